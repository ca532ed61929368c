// A link opened on a fresh simulated controller, with the wire trace in a
// temporary file, a manual clock and the print function captured.
#pragma once

#include "dsp.h"
#include "dsp_command.h"
#include "dsp_image.h"
#include "sim_opener.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace linktest {

// Each test gets an open link to a simulated controller, watched through a trace file, captured
// output and a clock that the test moves. SetUp puts the environment, clock, print function and
// simulator opener in place before dsp_open, and TearDown undoes the process-wide settings after
// closing the link. The captured text is a global because the print callback has no context
// argument.
inline std::string printed;

inline int capture_print(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
inline int capture_print(const char* fmt, ...) {
    // Longer output is cut at 1023 characters, though the returned count is still the full length.
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    const int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    printed += buf;
    return n;
}

class Link : public ::testing::Test {
  protected:
    void SetUp() override {
        unsetenv("VELKOR_SIM_FAULTS");
        unsetenv("VELKOR_SIM_SPEED");
        unsetenv("VELKOR_SIM_SEED");
        char name[] = "/tmp/velkor-trace-XXXXXX";
        const int fd = mkstemp(name);
        ASSERT_GE(fd, 0);
        close(fd);
        trace_path = name;
        setenv("VELKOR_TRACE", name, 1);
        dsp_set_clock(&clock);
        dsp_errno = 0;
        dsp_bad_header_count = 0;
        printed.clear();
        dsp = dsp_create();
        ASSERT_EQ(dsp_set(dsp, {{SBUS_DEV0, "sim:0"},
                                {SBUS_DEV1, "sim:1"},
                                {PRINT_PTR, capture_print},
                                {DEBUG_LEVEL, 1}}),
                  DSP_DONE);
        // The opener fills in sim during dsp_open, so it can be checked only afterwards.
        dsp_set_backend(dsp, sim_opener(sim));
        ASSERT_EQ(dsp_open(dsp), DSP_DONE);
        ASSERT_NE(sim, nullptr);
    }
    void TearDown() override {
        dsp_close(dsp);
        delete dsp;
        // The clock is a member of the fixture, so the library must let go of it before the
        // fixture is destroyed.
        dsp_set_clock(nullptr);
        unsetenv("VELKOR_TRACE");
        std::remove(trace_path.c_str());
        dsp_bad_header_count = 0;
    }

    // Trace lines written since the last call.
    std::vector<std::string> trace() {
        std::ifstream in(trace_path);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        // The min keeps the start within the vector if the file now has fewer lines than were seen
        // before.
        std::vector<std::string> fresh(
            lines.begin() + static_cast<long>(std::min(seen, lines.size())), lines.end());
        seen = lines.size();
        return fresh;
    }

    dsp_manual_clock clock;
    DSP_ATTR* dsp = nullptr;
    sim_controller* sim = nullptr;
    std::string trace_path;
    std::size_t seen = 0;
};

using lines = std::vector<std::string>;

} // namespace linktest
