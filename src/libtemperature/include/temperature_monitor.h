// The array's temperature watched all night: the sensor read through the
// controller link every poll interval, the set point written in ramp
// steps, the limits kept. The monitor only talks to the controller when a
// front end calls poll(), which it does between operations and between the
// countdown's own polls, never while the interface waits for an image.
#pragma once

#include "temperature_calibration.h"

#include <cstdint>
#include <string>

struct DSP_ATTR;

// One reading.
struct temperature_sample {
    std::int64_t wall_ms = 0; // Unix time
    int adu = 0;
    double kelvin = 0;
    double setpoint_k = 0; // the set point written, 0 when none was
};

enum class temperature_state { off, no_reading, in_limits, outside_limits };

// How the monitor reaches its front end.
class temperature_observer {
  public:
    virtual ~temperature_observer() = default;
    virtual void reading(const temperature_sample& sample) = 0;
    // A read failed: `last_good_ms` (Unix time, 0 for never) and what failed.
    virtual void no_reading(std::int64_t last_good_ms, const std::string& why) = 0;
    // Once per crossing: the temperature left the limits, or came back.
    virtual void limits_left(double kelvin, double low_k, double high_k) = 0;
    virtual void limits_back(double kelvin) = 0;
    // The set point written, as the reading that stands for it.
    virtual void setpoint_written(double kelvin, int adu, bool final_step) = 0;
};

class temperature_monitor {
  public:
    temperature_monitor(temperature_settings settings, temperature_calibration calibration,
                        temperature_observer& observer);

    const temperature_settings& settings() const { return settings_; }
    // True when a poll is due at `now_ms` (the link's clock).
    bool due(std::int64_t now_ms) const;
    // Reads the sensor now and, when one is due, writes the next ramp step.
    // `wall_ms` is the Unix time the reading is stamped with. False when the
    // link gave no reading (the observer has heard why) or was aborted.
    bool poll(DSP_ATTR* dsp, std::int64_t now_ms, std::int64_t wall_ms);

    // The set point to reach, approached at the ramp's pace from the one
    // written last (or from the temperature read last). False, and nothing
    // changes, when the settings name no set-point address or `kelvin` is
    // not a temperature.
    bool set_target(double kelvin);
    void set_ramp(double k_per_min);
    void set_limits(double low_k, double high_k);

    temperature_state state() const { return state_; }
    // The last good reading (wall_ms 0 before the first).
    const temperature_sample& last() const { return last_; }
    double target_k() const { return target_k_; }
    double written_k() const { return written_k_; }
    // True while the written set point has not reached the target.
    bool ramping() const { return target_k_ > 0 && written_k_ != target_k_; }
    // The calibration's reading for a temperature and back.
    const temperature_calibration& calibration() const { return calibration_; }

    // The smallest step the set point moves by, but for its last one: the
    // tolerance of the search for a reading.
    static constexpr double STEP_K = 0.5;

  private:
    bool in_limits(double k) const;
    void step_setpoint(DSP_ATTR* dsp, std::int64_t now_ms);

    temperature_settings settings_;
    temperature_calibration calibration_;
    temperature_observer& observer_;
    temperature_state state_ = temperature_state::no_reading;
    temperature_sample last_;
    std::int64_t next_poll_ms_ = 0;
    bool polled_ = false;
    double target_k_ = 0;  // 0: no target
    double written_k_ = 0; // 0: nothing written
    std::int64_t written_at_ms_ = 0;
};
