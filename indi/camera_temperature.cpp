/*
 * Builds a temperature monitor from the driver's settings and stands between it and the clients.
 * Requests from clients are stored in pending_; poll(), on the thread that holds the link, hands
 * them to the monitor and then lets it read the sensor. The monitor answers through the events
 * object, which updates view_ and lines_, and snapshot() and take_lines() copy these out. One
 * non-recursive mutex guards the shared state, so the monitor has to be polled with the lock
 * released: its reports take the lock themselves.
 */
#include "camera_temperature.h"

#include "conversion.h"
#include "dsp.h"
#include "dsp_driver.h"
#include "dsp_memory_map.h"
#include "share_dir.h"
#include "temperature_monitor.h"
#include "temperature_night_log.h"

#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <sstream>

namespace {

constexpr char SIM_PREFIX[] = "sim:";
constexpr char SIM_CALIBRATION[] = "sim-temperature.cal";

// "3 Y 0x10" (or "3:Y:0x10"): false when it is not a board, a memory space
// and an address.
bool parse_address(const std::string& text, int& board, char& space, int& address) {
    // Colons and commas become blanks, so one extraction reads every accepted form: "3:y:0x10"
    // gives board 3, space 'Y', address 16.
    std::string spaced = text;
    for (char& c : spaced)
        if (c == ':' || c == ',') c = ' ';
    std::istringstream in(spaced);
    std::string b, s, a, rest;
    // A fourth word is refused too, so trailing text cannot pass unnoticed.
    if (!(in >> b >> s >> a) || (in >> rest) || s.size() != 1) return false;
    char* end = nullptr;
    // Base 0 takes the base from the prefix: "0x10" is 16, "16" is 16 and "010" is 8. A number too
    // large for long comes back as the type's limit, which the range test refuses.
    const long board_number = std::strtol(b.c_str(), &end, 0);
    if (*end != '\0' || board_number < 1 || board_number > 3) return false;
    const long where = std::strtol(a.c_str(), &end, 0);
    if (*end != '\0' || where < 0 || where > 0xFFFF) return false;
    const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(s[0])));
    if (letter != 'X' && letter != 'Y' && letter != 'P') return false;
    // Written after the last check, so a refused text leaves the caller's values as they were.
    board = static_cast<int>(board_number);
    space = letter;
    address = static_cast<int>(where);
    return true;
}

std::string clock_text(std::int64_t wall_ms) {
    // The division drops the milliseconds: 3661000 becomes 3661 s, shown as "01:01:01 UTC".
    const std::time_t t = static_cast<std::time_t>(wall_ms / 1000);
    std::tm utc{};
    // gmtime_r fills the caller's own buffer, where gmtime would share one between threads.
    gmtime_r(&t, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%H:%M:%S UTC", &utc);
    return text;
}

std::int64_t wall_now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

} // namespace

// The monitor's observer: what it says becomes the view and the lines the
// loop sends, whichever thread polled.
class camera_temperature::events final : public temperature_observer {
  public:
    events(std::mutex& mutex, view& shown, std::deque<line>& lines)
        : mutex_(mutex), view_(shown), lines_(lines), log_(temperature_log_directory()) {}

    void reading(const temperature_sample& sample) override {
        std::string why;
        // Appended before the lock is taken, so a slow disk does not hold up snapshot() or the
        // queueing calls.
        const bool logged = log_.append(sample, why);
        std::lock_guard lock(mutex_);
        ++view_.polls;
        view_.reading = true;
        view_.kelvin = sample.kelvin;
        view_.last_good_ms = sample.wall_ms;
        view_.why.clear();
        // The monitor has judged this reading against its limits already.
        if (monitor_) view_.outside = monitor_->state() == temperature_state::outside_limits;
        // One line when the log stops working, not one per reading.
        if (!logged && log_ok_)
            lines_.push_back({line::level::warning, "The night's temperature log " +
                                                        log_.path_for(sample.wall_ms) +
                                                        " cannot be written: " + why + "."});
        // Updated at every reading, so a log that recovers and then fails again gets a new
        // warning.
        log_ok_ = logged;
    }
    void no_reading(std::int64_t last_good_ms, const std::string& why) override {
        std::lock_guard lock(mutex_);
        // Counted before the test below: a first poll that fails makes this 1 and is reported,
        // although no reading came before it.
        ++view_.polls;
        // Said when the readings stop, not at every poll that finds none.
        if (view_.reading || view_.polls == 1)
            lines_.push_back({line::level::warning, "Array temperature: no reading (" + why + ")" +
                                                        since(last_good_ms) + "."});
        // Cleared after the test above, which needs the previous poll's state. kelvin is left
        // alone and still holds the last good value.
        view_.reading = false;
        view_.why = why;
        view_.last_good_ms = last_good_ms;
    }
    void limits_left(double kelvin, double low_k, double high_k) override {
        std::lock_guard lock(mutex_);
        view_.outside = true;
        lines_.push_back({line::level::warning, "Array temperature " + temperature_text(kelvin) +
                                                    " is outside the limits " +
                                                    limits_text(low_k, high_k) + "."});
    }
    void limits_back(double kelvin) override {
        std::lock_guard lock(mutex_);
        view_.outside = false;
        lines_.push_back({line::level::info, "Array temperature " + temperature_text(kelvin) +
                                                 " is back within the limits."});
    }
    void setpoint_written(double kelvin, int adu, bool final_step) override {
        std::lock_guard lock(mutex_);
        lines_.push_back(
            {line::level::info, text_printf("Set point %.2f K written as reading %d.%s", kelvin,
                                            adu, final_step ? "" : " (a ramp step)")});
    }

    // The monitor's constructor needs the observer, so this object exists first and learns of the
    // monitor afterwards. The pointer is not owned.
    void watch(const temperature_monitor* monitor) { monitor_ = monitor; }

    // A time of 0 means there has been no good reading. The text begins with a semicolon because
    // no_reading() puts it in the middle of its sentence.
    static std::string since(std::int64_t last_good_ms) {
        return last_good_ms > 0 ? "; the last good one at " + clock_text(last_good_ms)
                                : "; no good one yet";
    }

  private:
    // Expects at least one limit above 0. A low of 70 with a high of 0 gives "(at least 70.00 K)".
    static std::string limits_text(double low_k, double high_k) {
        if (low_k > 0 && high_k > 0) return text_printf("%.2f K to %.2f K", low_k, high_k);
        if (low_k > 0) return text_printf("(at least %.2f K)", low_k);
        return text_printf("(at most %.2f K)", high_k);
    }

    std::mutex& mutex_;
    view& view_;
    std::deque<line>& lines_;
    temperature_night_log log_;
    // Starts true so that a failure at the very first reading is reported.
    bool log_ok_ = true;
    const temperature_monitor* monitor_ = nullptr;
};

camera_temperature::camera_temperature() = default;

// Defaulted here, where events and temperature_monitor are complete types that unique_ptr can
// delete. Members are destroyed in reverse order of declaration, so the monitor goes before the
// observer it was given.
camera_temperature::~camera_temperature() = default;

std::string camera_temperature::start(const config& c, const std::string& device) {
    // Stopping first means a refusal below leaves the temperature off, not running with the
    // previous controller's monitor. stop() takes the mutex itself, so it must be called before
    // the lock further down.
    stop();
    // A search limited to position 0 is a prefix test: "sim:0" matches, a name with "sim:" further
    // in does not.
    const bool sim = device.rfind(SIM_PREFIX, 0) == 0;
    temperature_settings s;
    s.calibration = c.calibration;
    // The simulated camera's calibration ships with the program.
    if (s.calibration.empty() && sim) s.calibration = velkor_share_file(SIM_CALIBRATION);
    std::string read = c.read, set = c.setpoint;
    // The simulated camera's cryostat sits behind the utility board.
    if (sim && read.empty())
        read = text_printf("%d Y 0x%X", UTILITY_BOARD, dsp_map::UTIL_Y_TEMP_READING);
    if (sim && set.empty())
        set = text_printf("%d Y 0x%X", UTILITY_BOARD, dsp_map::UTIL_Y_TEMP_SETPOINT);
    if (read.empty() || s.calibration.empty())
        return "Array temperature: off (no calibration file and sensor address in "
               "VELKOR_TEMP_SETTINGS).";
    if (!parse_address(read, s.read_board, s.read_space, s.read_address))
        return "Array temperature: off (the sensor address \"" + read +
               "\" is not BOARD SPACE ADDRESS, e.g. \"3 Y 0x10\").";
    // The set point is optional: an empty address still allows readings, while a malformed one
    // turns the whole temperature off.
    if (!set.empty() && !parse_address(set, s.set_board, s.set_space, s.set_address))
        return "Array temperature: off (the set-point address \"" + set +
               "\" is not BOARD SPACE ADDRESS, e.g. \"3 Y 0x11\").";
    std::string why;
    auto calibration = temperature_read_calibration(s.calibration, why);
    if (!calibration)
        return "Array temperature: off (the calibration " + s.calibration +
               " cannot be read: " + why + ").";
    // Zero, a negative value and NaN all fail the comparison and give one second.
    s.poll_seconds = c.poll_seconds > 0 ? c.poll_seconds : 1;
    s.low_k = c.low_k;
    s.high_k = c.high_k;
    // A ramp that is not positive leaves the default of temperature_settings in force.
    if (c.ramp_k_per_min > 0) s.ramp_k_per_min = c.ramp_k_per_min;
    // Taken after the calibration has been read, so no other thread waits on that file.
    std::lock_guard lock(mutex_);
    view_ = {};
    view_.on = true;
    view_.can_set = s.writes();
    view_.low_k = s.low_k;
    view_.high_k = s.high_k;
    // set_ramp() and set_limits() queue even while the temperature is off. Such requests are
    // dropped here, since the configuration brings the ramp and limits to start with.
    pending_ = {};
    // The observer comes first because the monitor is built with a reference to it. The lock is
    // held here, so the monitor's constructor must not report anything.
    events_ = std::make_unique<events>(mutex_, view_, lines_);
    monitor_ = std::make_unique<temperature_monitor>(s, std::move(*calibration), *events_);
    events_->watch(monitor_.get());
    return {};
}

void camera_temperature::stop() {
    std::lock_guard lock(mutex_);
    // The monitor goes before the observer it refers to. lines_ is not cleared, so messages not
    // yet collected can still be sent.
    monitor_.reset();
    events_.reset();
    view_ = {};
    pending_ = {};
}

bool camera_temperature::on() const {
    std::lock_guard lock(mutex_);
    return view_.on;
}

bool camera_temperature::set_target(double kelvin, std::string& why) {
    std::lock_guard lock(mutex_);
    if (!view_.on) {
        why = "The array temperature is off: give the calibration and the sensor's address in "
              "VELKOR_TEMP_SETTINGS.";
        return false;
    }
    if (!view_.can_set) {
        why = "No set-point address in VELKOR_TEMP_SETTINGS: the set point cannot be written.";
        return false;
    }
    // NaN compares false with 0, so it needs the separate finite test.
    if (!std::isfinite(kelvin) || kelvin <= 0) {
        why = "A set point must be above 0 K.";
        return false;
    }
    // A second request before the next poll replaces the first. The view shows the target at once,
    // before anything reaches the controller.
    pending_.target_k = kelvin;
    view_.target_k = kelvin;
    return true;
}

void camera_temperature::set_ramp(double k_per_min) {
    std::lock_guard lock(mutex_);
    // A value of 0 or less has no effect: apply_pending() reads it as no request.
    pending_.ramp = k_per_min;
}

void camera_temperature::set_limits(double low_k, double high_k) {
    std::lock_guard lock(mutex_);
    // The flag is needed because 0 is a valid limit, meaning none, and so cannot mark an empty
    // queue.
    pending_.limits = true;
    pending_.low_k = low_k;
    pending_.high_k = high_k;
    view_.low_k = low_k;
    view_.high_k = high_k;
}

camera_temperature::view camera_temperature::snapshot() const {
    std::lock_guard lock(mutex_);
    return view_;
}

std::deque<camera_temperature::line> camera_temperature::take_lines() {
    std::deque<line> taken;
    std::lock_guard lock(mutex_);
    // Swapping under the lock hands over each message once and keeps the lock short, however many
    // there are.
    taken.swap(lines_);
    return taken;
}

temperature_monitor* camera_temperature::monitor() {
    // Null while the temperature is off. The pointer is good until the next start() or stop().
    return monitor_.get();
}

void camera_temperature::apply_pending() {
    if (!monitor_) return;
    pending p;
    {
        std::lock_guard lock(mutex_);
        // Copied and cleared under one lock, so a request from another thread lands either in this
        // batch or in the next. The lock ends with the block because the monitor's reports take
        // the same mutex.
        p = pending_;
        pending_ = {};
    }
    // The ramp first: a new target starts at the new pace.
    if (p.ramp > 0) monitor_->set_ramp(p.ramp);
    if (p.limits) monitor_->set_limits(p.low_k, p.high_k);
    if (p.target_k > 0) monitor_->set_target(p.target_k);
}

void camera_temperature::poll(DSP_ATTR* dsp) {
    // With no link the queue is left untouched, and its requests wait for a later poll.
    if (!monitor_ || !dsp) return;
    apply_pending();
    monitor_->poll(dsp, dsp_get_clock().now_ms(), wall_now_ms());
}
