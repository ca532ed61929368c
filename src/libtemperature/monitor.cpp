// The temperature monitor: reads, ramps, limits.
#include "temperature_monitor.h"

#include "dsp.h"
#include "dsp_command.h"

#include <algorithm>
#include <cmath>

// Polls the sensor, judges the temperature against the limits and moves the set point towards its
// target. The front end asks due() and then calls poll(), which stores the sample, tells the
// observer and hands over to step_setpoint(). The setters only store values, which take effect at
// the next good reading. The observer is held by reference and must outlive the monitor.
temperature_monitor::temperature_monitor(temperature_settings settings,
                                         temperature_calibration calibration,
                                         temperature_observer& observer)
    : settings_(std::move(settings)), calibration_(std::move(calibration)), observer_(observer) {}

bool temperature_monitor::due(std::int64_t now_ms) const {
    return settings_.reads() && (!polled_ || now_ms >= next_poll_ms_);
}

bool temperature_monitor::in_limits(double k) const {
    // A limit of 0 is off, and the bounds themselves count as inside: with 0 and 80, 80.0 passes
    // and 80.1 does not.
    return (settings_.low_k <= 0 || k >= settings_.low_k) &&
           (settings_.high_k <= 0 || k <= settings_.high_k);
}

bool temperature_monitor::poll(DSP_ATTR* dsp, std::int64_t now_ms, std::int64_t wall_ms) {
    if (!settings_.reads() || !dsp) return false;
    polled_ = true;
    // Set before the read, so a failed or aborted poll also waits the whole interval: 10 s gives
    // now_ms + 10000.
    next_poll_ms_ = now_ms + static_cast<std::int64_t>(settings_.poll_seconds * 1000.0);
    const int value = dsp_command(dsp, settings_.read_board, dspcmd::RDM,
                                  {static_cast<int>(settings_.read_space), settings_.read_address});
    if (dsp->abort) return false; // an operation's abort: no verdict on the sensor
    // A read's value may hold any word, ERR's letters too: only a reading
    // inside the calibration's range is a temperature.
    const double k = calibration_.covers(value) ? calibration_.kelvin(value) : std::nan("");
    if (!std::isfinite(k)) {
        state_ = temperature_state::no_reading;
        std::string why = "the reading " + std::to_string(value) + " is outside the calibration";
        if (value < 0) why = "the controller gave no reading";
        if (value == dspcmd::ERR) why = "the sensor answered ERR";
        observer_.no_reading(last_.wall_ms, why);
        return false;
    }
    last_ = {wall_ms, value, k, written_k_};
    const bool inside = in_limits(k);
    // Kept before state_ is overwritten, since a crossing is found by comparing the old state with
    // the new one.
    const temperature_state was = state_;
    state_ = inside ? temperature_state::in_limits : temperature_state::outside_limits;
    observer_.reading(last_);
    if (!inside && was != temperature_state::outside_limits)
        observer_.limits_left(k, settings_.low_k, settings_.high_k);
    else if (inside && was == temperature_state::outside_limits)
        observer_.limits_back(k);
    step_setpoint(dsp, now_ms);
    return true;
}

bool temperature_monitor::set_target(double kelvin) {
    if (!settings_.writes() || !std::isfinite(kelvin) || kelvin <= 0) return false;
    target_k_ = kelvin;
    return true;
}

void temperature_monitor::set_ramp(double k_per_min) {
    // A NaN pace would make the comparison with the gap in step_setpoint() false and send the set
    // point to the target at once.
    if (std::isfinite(k_per_min) && k_per_min > 0) settings_.ramp_k_per_min = k_per_min;
}

void temperature_monitor::set_limits(double low_k, double high_k) {
    settings_.low_k = std::isfinite(low_k) ? std::max(0.0, low_k) : 0;
    settings_.high_k = std::isfinite(high_k) ? std::max(0.0, high_k) : 0;
}

void temperature_monitor::step_setpoint(DSP_ATTR* dsp, std::int64_t now_ms) {
    if (target_k_ <= 0 || written_k_ == target_k_ || !settings_.writes()) return;
    // The ramp starts from the set point written last, or the array itself.
    if (written_k_ <= 0) {
        // The ramp's clock starts here too, so nothing is allowed yet and the first write waits
        // for a later poll, unless the array is already at the target.
        written_k_ = last_.kelvin;
        written_at_ms_ = now_ms;
    }
    const double allowed =
        settings_.ramp_k_per_min * static_cast<double>(now_ms - written_at_ms_) / 60000.0;
    const double gap = target_k_ - written_k_;
    double next = target_k_;
    bool final_step = true;
    if (std::fabs(gap) > allowed) {
        // Whole steps of the search's tolerance: never finer than what the
        // reading can hold.
        const double step = std::floor(allowed / STEP_K) * STEP_K;
        // Returning leaves written_at_ms_ alone, so the allowance builds up: at 1 K/min and 10 s
        // polls it is 0.17, 0.33, then 0.5 K, which is written.
        if (step < STEP_K) return;
        next = written_k_ + std::copysign(step, gap);
        final_step = false;
    }
    const int adu = calibration_.reading_for(next);
    const int rc = dsp_command(dsp, settings_.set_board, dspcmd::WRM,
                               {static_cast<int>(settings_.set_space), settings_.set_address, adu});
    if (rc != DSP_DONE) return; // tried again at the next poll
    // Only a confirmed write moves the ramp on; after a failure the time keeps counting, and the
    // next step may be larger.
    written_k_ = next;
    written_at_ms_ = now_ms;
    last_.setpoint_k = written_k_;
    observer_.setpoint_written(next, adu, final_step);
}
