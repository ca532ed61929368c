// The array's temperature as the driver sees it: the monitor of the
// sensor behind the controller link, what it said last, and the changes
// the clients ask for. Like camera_link.h it keeps the link's headers out
// of the files that include the INDI library.
//
// The monitor is used by whichever thread holds the link: the event loop
// between exposures, the worker during one (the engine polls it between
// the countdown's polls). The loop therefore never touches the monitor
// while a worker runs: it reads snapshot() and queues its changes, which
// the link's thread applies before its next poll.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

struct DSP_ATTR;
class temperature_monitor;

class camera_temperature {
  public:
    // Where the sensor is, as the driver's VELKOR_TEMP_SETTINGS give it:
    // each address "BOARD SPACE ADDRESS" ("3 Y 0x10"). Empty values take
    // the simulated camera's for a "sim:" controller, else nothing.
    struct config {
        std::string calibration;
        std::string read;
        std::string setpoint;
        double poll_seconds = 1;
        double low_k = 0, high_k = 0; // 0: no limit
        double ramp_k_per_min = 1;
    };

    // What the monitor said last.
    struct view {
        bool on = false;
        bool can_set = false;          // a set-point address is known
        std::uint64_t polls = 0;       // counts readings and failed reads alike
        bool reading = false;          // the last poll gave a temperature
        double kelvin = 0;             // the last good reading
        std::int64_t last_good_ms = 0; // its Unix time, 0 for never
        std::string why;               // why the last poll gave none
        bool outside = false;          // the last reading is outside the limits
        double target_k = 0;           // 0: no set point asked for
        double low_k = 0, high_k = 0;
    };

    struct line {
        enum class level { info, warning };
        level grade = level::info;
        std::string text;
    };

    camera_temperature();
    ~camera_temperature();
    camera_temperature(const camera_temperature&) = delete;
    camera_temperature& operator=(const camera_temperature&) = delete;

    // Makes the monitor for the controller `device` from `c` (no worker may
    // run); a "sim:" controller's calibration defaults to the one shipped
    // for the simulated camera. Empty when it is on; else why it is off, in
    // a sentence.
    std::string start(const config& c, const std::string& device);
    void stop();
    bool on() const;

    // Queued for the link's thread. set_target is false, with the reason,
    // when the monitor is off or knows no set-point address.
    bool set_target(double kelvin, std::string& why);
    void set_ramp(double k_per_min);
    void set_limits(double low_k, double high_k);

    view snapshot() const;
    // What the driver should tell its clients since the last call.
    std::deque<line> take_lines();

    // On the thread that holds the link only.
    temperature_monitor* monitor();
    void apply_pending();
    void poll(DSP_ATTR* dsp);

  private:
    class events;
    struct pending {
        double target_k = 0;
        double ramp = 0;
        bool limits = false;
        double low_k = 0, high_k = 0;
    };
    mutable std::mutex mutex_; // guards pending_ and the events' view and lines
    pending pending_;
    view view_;
    std::deque<line> lines_;
    std::unique_ptr<events> events_;
    std::unique_ptr<temperature_monitor> monitor_;
};
