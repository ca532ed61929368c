// The driver's side of the controller link: open, setup steps, exposure.
// It keeps the link's headers out of the files that include the INDI
// library (which has a dsp.h of its own) and holds the link's print
// function and event hook.
//
// Not thread-safe, like the link: one thread at a time. Only
// request_abort(), abort_pending() and take_messages() may be called from
// another thread.
#pragma once

#include "camera_temperature.h"
#include "frame_region.h"
#include "setup_steps.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

struct DSP_ATTR;
class dsp_image_memory;
class expose_frame;

class camera_link {
  public:
    camera_link();
    camera_link(const camera_link&) = delete;
    camera_link& operator=(const camera_link&) = delete;
    ~camera_link();

    // Opens the controller by name ("sim:..." the simulated one, else a
    // device node) and resets the interface board; false with the reason.
    bool open(const std::string& name, std::string& error);
    void close();
    bool is_open() const { return dsp_ != nullptr; }
    // The link's command trace (printed as debug messages).
    void set_trace(bool on);
    bool trace() const;

    // What the timing board's Y:1 and Y:2 say about the image size.
    enum class size_reading {
        held,       // a size a frame can have
        none,       // no such size: the setup has not written one
        link_failed // the controller did not answer; `why` says what the link saw
    };
    size_reading dimensions(int& columns, int& rows, std::string& why);

    // The first pixel of the frame on the array (Y:8 column, Y:7 row), 1 for
    // a value outside the frame, as the program's own image headers take it.
    void first_pixel(int columns, int rows, int& istart, int& jstart);
    using setup_request = ::setup_request;
    struct setup_result {
        std::string failure;  // the first failed step's own message; empty if none failed
        bool aborted = false; // request_abort() stopped it: the later steps did not run
    };
    // Runs the requested steps in the setup form's order; a failed step does
    // not stop the next ones, an abort does.
    setup_result setup(const setup_request& request);

    // Bytes one frame may have in the image memory.
    static std::size_t frame_limit(bool dual);

    enum class outcome { done, failed, aborted };
    // What one exposure is: `exposure_ms` for each of `coadds` exposures
    // added into one frame, and the raw counts from which a pixel is
    // saturated.
    struct exposure {
        int exposure_ms = 0;
        int coadds = 1;
        bool dual = false;
        int saturation = 65535;
    };
    // What the countdown knows: the ms the coadds after the running one
    // take, and the ms the running one has still to expose (0 from its
    // read-out on, until the next one starts).
    struct time_left {
        long after_ms = 0;
        long this_ms = 0;
    };
    // A whole exposure of the size last read: time to X:1, SEX (RRR when
    // dual) with the image transfer into frame(). `remaining` hears the
    // time left as each coadd starts, at each poll of the controller's
    // elapsed time (none in a coadd's last 4 s) and as each read-out
    // begins. `why` says why it failed.
    outcome expose(const exposure& what, const std::function<void(time_left)>& remaining,
                   std::string& why);

    // Opens (OSH) or closes (CSH) the shutter on the utility board; false
    // with the link's reason when the controller refuses or does not answer.
    bool shutter(bool open, std::string& why);

    // The engine's quick look at the last frame read (`valid` false when
    // none was).
    struct frame_figures {
        bool valid = false;
        double median = 0, sigma = 0;
        long minimum = 0, maximum = 0;
        long saturated = 0;
        double saturated_percent = 0, full_scale_percent = 0;
    };
    const frame_figures& figures() const { return figures_; }

    // Asks the exposure or setup at work to stop: the link's event hook
    // turns this into the link's abort at its next wait or countdown step.
    void request_abort(bool on);
    bool abort_pending() const;
    // Lines the link printed since the last call.
    std::deque<std::string> take_messages();

    // The last frame read (empty after a failure), with its kind and size.
    const expose_frame& frame() const { return *frame_; }
    // The whole FITS file of frame() (its structure the frame's own) with
    // `cards`, whole 80-character header cards: those of the header's own
    // keywords (EXPTIME, OBJECT, DATE-OBS...) fill its fields, the others
    // follow them. Empty when no frame is held. A region other than the
    // whole array gives the file that region, binned (see frame_region.h).
    std::string fits_file(std::span<const std::string> cards,
                          const frame_region& region = {}) const;
    // The cards the engine gave the last exposure of its own (the array's
    // temperature at its start and after its read-out, the set point).
    const std::vector<std::string>& exposure_cards() const { return exposure_cards_; }

    // The array's temperature: the monitor the exposures take along, and
    // a reading now (between operations, on the thread that holds the link).
    camera_temperature& temperature() { return temperature_; }
    void poll_temperature();

    // Prints as the link does: the text goes into take_messages() line by line.
    void print(const char* fmt, ...) __attribute__((format(printf, 2, 3)));

  private:
    // The link's event hook: turns a requested abort into the link's own.
    void on_link_event();
    void print_text(std::string_view text);
    std::string last_line();
    void forget_last_line();

    DSP_ATTR* dsp_ = nullptr;
    // Set by the event loop, read by the link's event hook on the thread
    // that runs the link.
    std::atomic<bool> abort_requested_{false};
    // What the link printed, from any thread, cut into lines.
    struct link_messages {
        std::mutex mutex;
        std::string partial;
        std::deque<std::string> lines;
        std::string last; // the last line printed: a failed step's own message
    };
    link_messages messages_;
    // The driver's image memory, the frame read into it, and the frame
    // size last read.
    std::unique_ptr<dsp_image_memory> memory_;
    std::unique_ptr<expose_frame> frame_;
    int columns_ = 0, rows_ = 0;
    camera_temperature temperature_;
    std::vector<std::string> exposure_cards_;
    frame_figures figures_;
};

// How grave a line the link printed is. The link and the steps print
// through one printf-style function without a level; their failure texts
// say what they are in their words ("***ERR", "Data transfer time out",
// "Timing Board can not be configured.").
enum class link_line_level { info, warning, error };
link_line_level link_line_level_of(const std::string& line);
