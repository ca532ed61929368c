// The setup steps against the timing board, shared by the setup form and
// the INDI driver. No Qt: each step reports through the link's print
// function and, where it runs long, through a progress callback.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <vector>

struct DSP_ATTR;

using setup_progress = std::function<void(long done, long total)>;

// The steps of a setup, in the order they run.
enum class setup_step { reset, hardware_test, timing_board, camera_on, dimensions };
// A step's name as the setup form shows it: "Reset Controller",
// "Hardware Test", "Timing Board", "Camera On", "Dimensions".
const char* setup_step_name(setup_step step);
// The line that ends a setup, one sentence: "Setup complete." when every
// step was done, else "Setup failed: Reset Controller, Camera On." naming
// those that were not; after an abort "Setup aborted; not done: Timing
// Board, Dimensions." (or "Setup aborted." when all were done).
std::string setup_closing_line(std::span<const setup_step> not_done, bool aborted);

// Holds the timing board in reset and lets it go; the status of the wait
// for its SYR (DSP_DONE, DSP_ERROR, DSP_ABORTED). Without SYR it says so:
// "Reset Controller failed: no SYR from the timing board."
int setup_reset_timing(DSP_ATTR* dsp);
// The short hardware test: TDL 1 to 10; the number of wrong echoes. Its
// log line counts the words sent (all 10 unless aborted, then it says so).
int setup_short_test(DSP_ATTR* dsp);

// How a hardware test went.
struct setup_test_result {
    int errors = 0; // words whose echo was wrong or did not come
    int words = 0;  // words sent and answered or timed out
    int total = 0;  // words the test was to send
    bool aborted = false;
    bool passed() const { return !aborted && errors == 0; }
};
// The long hardware test: n words spread over 24 bits echoed by the board.
// An abort ends it: the words not sent are no errors. When n is not
// positive nothing is sent and a log line says the test was skipped.
setup_test_result setup_long_test_words(DSP_ATTR* dsp, int n, int board,
                                        const setup_progress& progress = {});
// Logs a test's errors among the words sent, "Number of errors for Timing
// board:  E of W", after "Long test aborted after W of N words." when it
// was aborted (`what` names the test: "Long test").
void setup_log_test_result(DSP_ATTR* dsp, const setup_test_result& result, const char* what);
// The long test's number of errors, logging nothing more than the above.
int setup_long_test(DSP_ATTR* dsp, int n, int board, const setup_progress& progress = {});

// What configures the timing board: an application number (setting 0) or
// a ".lod" file to download (setting 1).
struct setup_timing {
    int setting = 0;
    int application = 0;
    std::string file;
};
// Loads or downloads the board's application; 0, or 1 when the board could
// not be configured. `progress` follows the download word by word.
int setup_timing_board(DSP_ATTR* dsp, const setup_timing& timing,
                       const setup_progress& progress = {});
// Powers the array; DSP_DONE or the status of the failed command.
int setup_camera_on(DSP_ATTR* dsp);
// What is wrong with an image size, checked before anything is written:
// each side must be 1 to dsp_map::MAX_SIDE, and the frame (columns x rows
// x 2 bytes) must fit the image memory, EXPDATA_BYTES. A dual-image
// exposure needs both reads in the memory (EXPDATA_DUAL_FRAME_BYTES a
// frame); the setup cannot know the mode, so the exposure checks that.
enum class setup_size_problem { none, columns, rows, memory };
setup_size_problem setup_check_dimensions(int columns, int rows);
// Writes the image size to Y:1 (columns) and Y:2 (rows); DSP_DONE or
// DSP_ERROR. A size setup_check_dimensions refuses is not sent: the log
// says why.
int setup_dimensions(DSP_ATTR* dsp, int columns, int rows);

// A whole setup: the steps asked for and their values, as the setup form's
// Apply takes them.
struct setup_request {
    bool reset = false, test = false, timing = false, camera_on = false, size = false;
    bool long_test = false; // the hardware test sends test_words words, not 10
    int test_words = 10000;
    int application = 0;
    std::string file; // a ".lod" file instead of the application number
    int columns = 0, rows = 0;
};
// How a setup reaches whoever runs it; each may be left empty.
struct setup_hooks {
    // The setup's own lines ("Starting setup...", "Hardware test complete.",
    // the closing line); the steps print theirs through the link.
    std::function<void(const std::string& line)> say;
    // True once an abort was asked: no later step runs.
    std::function<bool()> stopping;
    // A step that ran and failed (the hardware test with its errors).
    std::function<void(setup_step step, int errors)> failed;
};
struct setup_outcome {
    std::vector<setup_step> not_done; // asked for and not done, in order
    bool aborted = false;
    std::string closing; // the closing line, as said
};
// Runs the requested steps in the setup form's order: a failed step does
// not stop the next ones, an abort does (the steps left are not done).
setup_outcome setup_run(DSP_ATTR* dsp, const setup_request& request, const setup_hooks& hooks);
