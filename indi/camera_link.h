// The driver's side of the controller link: open, setup steps, exposure.
// It keeps the link's headers out of the files that include the INDI
// library (which has a dsp.h of its own) and holds the link's print
// function and event hook.
//
// Not thread-safe, like the link: one thread at a time. Only
// request_abort() and take_messages() may be called from another thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <string>

struct DSP_ATTR;
class dsp_image_memory;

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

    // The image size the timing board holds (Y:1, Y:2); false when it
    // holds none that a frame can have.
    bool dimensions(int& columns, int& rows);

    // The first pixel of the frame on the array (Y:8 column, Y:7 row), 1 for
    // a value outside the frame, as the program's own image headers take it.
    void first_pixel(int columns, int rows, int& istart, int& jstart);
    struct setup_request {
        bool reset = false, test = false, timing = false, camera_on = false, size = false;
        int application = 0;
        std::string file; // a ".lod" file instead of the application number
        int columns = 0, rows = 0;
    };
    // Runs the requested steps in the setup form's order; a failed step does
    // not stop the next ones. Empty, or the first failed step's message.
    std::string setup(const setup_request& request);

    // Bytes one frame may have in the image memory.
    static std::size_t frame_limit(bool dual);

    enum class outcome { done, failed, aborted };
    // A whole exposure: time to X:1, SEX (RRR when dual) with the image
    // transfer, the pixels into `out` in host order. `remaining` hears the
    // countdown (ms left). `why` says why it failed.
    outcome expose(int exposure_ms, bool dual, const std::string& scratch_dir,
                   std::span<std::uint16_t> out, const std::function<void(long)>& remaining,
                   std::string& why);

    // Asks the exposure at work to stop: the link's event hook turns this
    // into the link's abort at its next wait or countdown step.
    static void request_abort(bool on);
    // Lines the link printed since the last call.
    static std::deque<std::string> take_messages();

  private:
    DSP_ATTR* dsp_ = nullptr;
    // The driver's image memory, and the frame size last read.
    std::unique_ptr<dsp_image_memory> memory_;
    int columns_ = 0, rows_ = 0;
};

// The scratch file the transfer writes its image file to.
inline constexpr char CAMERA_SCRATCH_FILE[] = "frame.raw";
