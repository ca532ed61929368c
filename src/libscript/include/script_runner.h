// The script runner: the checked lines run one step at a time through the
// same setup steps, exposure engine and atomic image files as the buttons,
// reporting to an observer. A front end calls step() from its own loop (a
// window between events) or run() to the end; pause_after_frame() holds the
// run after the current frame; the link's abort flag (or abort()) stops the
// exposure in progress as Abort does.
//
// No Qt here; not thread-safe, like the link it drives.
#pragma once

#include "expose_stats.h"
#include "script.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

struct DSP_ATTR;
class expose_frame;
class temperature_monitor;

struct script_progress {
    int line = 0;      // the file's line running
    int last = 0;      // the file's line of the last command
    int frame = 0;     // of an expose line, 1-based (0 for other lines)
    int frames = 0;    // the line's count
    double left_s = 0; // the time the plan still gives
    // "line 7 of 12, frame 3 of 5, about 4 min left"
    std::string text() const;
};

class script_observer {
  public:
    virtual ~script_observer() = default;
    // A line for the log: the script's own, the engine's and the setup's.
    virtual void log(std::string_view line) {}
    // Before each line and each frame.
    virtual void progress(const script_progress& p) {}
    // A frame's file is whole on disk.
    virtual void frame_saved(int line, int frame, const std::string& path) {}
    // The engine's figures of the frame in progress, as the exposure
    // buttons show them: the short status, the countdown (ms), the read-out
    // (bytes) and the quick look of each frame read.
    virtual void footer(std::string_view text) {}
    virtual void countdown(long elapsed_ms, long total_ms) {}
    virtual void readout(long done_bytes, long total_bytes) {}
    virtual void frame_statistics(const expose_frame_stats& stats) {}
    // Called often inside every wait (at least every 100 ms): a front end
    // serves its events here and may set the link's abort flag.
    virtual void waiting() {}
};

class script_runner {
  public:
    enum class state { ready, paused, done, failed, aborted };

    // `frame` holds each image read; `temperature` may be null (then the
    // temperature lines fail). Lines above `start.from` that set something
    // are applied first, a setup above it runs again only when the
    // controller holds no frame size (Y:1, Y:2), and the expose line at
    // `start.from` resumes at its first frame not saved.
    script_runner(script s, DSP_ATTR* dsp, expose_frame& frame, temperature_monitor* temperature,
                  script_observer& observer, script_start start = {});
    ~script_runner();
    script_runner(const script_runner&) = delete;
    script_runner& operator=(const script_runner&) = delete;

    // Runs the next step: one line, or one frame of an expose line.
    state step();
    // Steps until the script ends, fails, is aborted or pauses.
    state run();
    // Holds the run after the current frame (or line): step() and run()
    // return paused; pause_after_frame(false), then run(), goes on.
    void pause_after_frame(bool on);
    // Aborts as the link's abort flag does: the exposure in progress ends
    // with nothing saved.
    void abort();

    state current() const;
    // Why the run stopped, in the front end's words:
    // "line 12 failed: the image did not arrive whole; 7 of 10 frames
    // saved; resume with --from 12 (count=3 left)".
    const std::string& stop_message() const;
    // The line to resume at (0 when none is left).
    int resume_line() const;
    int frames_saved() const;

  private:
    struct impl;
    std::unique_ptr<impl> impl_;
};
