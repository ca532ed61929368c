// The setup steps against the timing board, shared by the setup form and
// the INDI driver. No Qt: each step reports through the link's print
// function and, where it runs long, through a progress callback.
#pragma once

#include <functional>
#include <string>

struct DSP_ATTR;

using setup_progress = std::function<void(long done, long total)>;

// Holds the timing board in reset and lets it go; the status of the wait
// for its SYR.
int setup_reset_timing(DSP_ATTR* dsp);
// The short hardware test: TDL 1 to 10; the number of wrong echoes.
int setup_short_test(DSP_ATTR* dsp);
// The long hardware test: n words spread over 24 bits echoed by the board;
// the number of wrong echoes (0 and a log line when n is not positive).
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
// Writes the image size to Y:1 (columns) and Y:2 (rows); DSP_DONE or
// DSP_ERROR.
int setup_dimensions(DSP_ATTR* dsp, int columns, int rows);
