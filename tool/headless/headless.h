// An observing script run without a window: the log lines on standard
// output and in a log file, the exit status says how it ended.
#pragma once

#include <string>

struct headless_options {
    std::string script;    // the .vks file
    bool dry_run = false;  // check and print the plan, send nothing
    int from = 1;          // the line to start at
    bool simulate = false; // the simulated controller
};

// Exit status: 0 every line done, 1 a line failed (or the controller did
// not open), 2 the script refused, 3 aborted by SIGINT or SIGTERM.
int velkor_run_headless(const headless_options& options);
