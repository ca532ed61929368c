// The setup steps: each sends its commands to the timing board and says
// in the front end's log (the link's print function) what it did.
#include "setup_steps.h"

#include "dsp.h"
#include "dsp_command.h"
#include "dsp_download.h"
#include "dsp_image.h"
#include "dsp_memory_map.h"

namespace {

using namespace dspcmd;

// The long test's words run from 16777000 / n up to at most 16777000
// (0xFFFF28), inside 24 bits.
constexpr int LONG_TEST_SPAN = 16777000;
constexpr int SHORT_TEST_WORDS = 10;
// The timing board's control word while it is held in reset.
constexpr int RESET_CONTROL_WORD = 7;
constexpr int RESET_TEST_WORD = 0x0F0F0F0F;
// X:0 bit 0: the timing board's application is running.
constexpr int X_STATUS = 0;
constexpr int Y_NCOLS = 1;
constexpr int Y_NROWS = 2;
// Log lines of the download's progress, one per this many words.
constexpr long DOWNLOAD_LOG_STEP = 1024;

} // namespace

const char* setup_step_name(setup_step step) {
    switch (step) {
    case setup_step::reset:
        return "Reset Controller";
    case setup_step::hardware_test:
        return "Hardware Test";
    case setup_step::timing_board:
        return "Timing Board";
    case setup_step::camera_on:
        return "Camera On";
    case setup_step::dimensions:
        return "Dimensions";
    }
    return "?";
}

std::string setup_closing_line(std::span<const setup_step> not_done, bool aborted) {
    if (not_done.empty()) return aborted ? "Setup aborted." : "Setup complete.";
    std::string line = aborted ? "Setup aborted; not done: " : "Setup failed: ";
    for (std::size_t i = 0; i < not_done.size(); ++i) {
        if (i) line += ", ";
        line += setup_step_name(not_done[i]);
    }
    return line + ".";
}

int setup_reset_timing(DSP_ATTR* dsp) {
    dsp_print(dsp, "Resetting Timing Board\n");
    // The board hears nothing while its control word is 7; it announces
    // itself with SYR once let go, and nothing else it sends is the answer.
    send_ww(dsp, RESET_CONTROL_WORD);
    send_tdl(dsp, TIMING_BOARD, RESET_TEST_WORD);
    send_ww(dsp, 0);
    const int rc = dsp_await_reply(dsp, TIMING_BOARD, DSP_RESET_REPLY);
    if (rc != DSP_DONE && rc != DSP_ABORTED)
        dsp_print(dsp, "Reset Controller failed: no SYR from the timing board.\n");
    return rc;
}

namespace {

// Sends the words, each a TDL whose echo must come back, until the list
// ends or an abort stops it.
template <typename Word>
setup_test_result echo_test(DSP_ATTR* dsp, int n, int board, Word word_of,
                            const setup_progress& progress) {
    setup_test_result r;
    r.total = n;
    for (int i = 1; i <= n; ++i) {
        const int word = word_of(i);
        const int result = dsp_command(dsp, board, TDL, {word});
        // A word cut off by the abort, or not sent after it, is no error.
        if (result == DSP_ABORTED || dsp->abort) {
            r.aborted = true;
            break;
        }
        ++r.words;
        // A run of bad headers: after the tenth the link stops testing them.
        if (dsp_errno == DSP_ERR_HEADER && dsp_bad_header_count > 0) {
            ++dsp_bad_header_count;
            dsp_errno = 0;
        }
        if (result != word) ++r.errors;
        if (progress) progress(i, n);
    }
    return r;
}

} // namespace

int setup_short_test(DSP_ATTR* dsp) {
    dsp_print(dsp, "     Testing Timing Board...\n");
    const setup_test_result r =
        echo_test(dsp, SHORT_TEST_WORDS, TIMING_BOARD, [](int i) { return i; }, {});
    setup_log_test_result(dsp, r, "Hardware test");
    return r.errors;
}

setup_test_result setup_long_test_words(DSP_ATTR* dsp, int n, int board,
                                        const setup_progress& progress) {
    if (n <= 0) {
        dsp_print(dsp, "Long test skipped: the number of test words must be positive.\n");
        return {};
    }
    dsp_bad_header_count = 1;
    const int step = LONG_TEST_SPAN / n;
    if (progress) progress(0, n);
    const setup_test_result r = echo_test(
        dsp, n, board, [step](int i) { return i * step; }, progress);
    dsp_bad_header_count = 0;
    return r;
}

void setup_log_test_result(DSP_ATTR* dsp, const setup_test_result& r, const char* what) {
    if (r.aborted) dsp_print(dsp, "%s aborted after %d of %d words.\n", what, r.words, r.total);
    dsp_print(dsp, "Number of errors for Timing board:  %d of %d\n", r.errors, r.words);
}

int setup_long_test(DSP_ATTR* dsp, int n, int board, const setup_progress& progress) {
    return setup_long_test_words(dsp, n, board, progress).errors;
}

int setup_timing_board(DSP_ATTR* dsp, const setup_timing& timing, const setup_progress& progress) {
    dsp_print(dsp, "Configuring Timing board...\n");
    bool failed = false;
    if (timing.setting == 0) {
        if (dsp_command(dsp, TIMING_BOARD, LDA, {timing.application}) != DSP_DONE) failed = true;
    } else {
        auto download = [&] {
            dsp_print(dsp, "     downloading...\n");
            return dsp_download(dsp, TIMING_BOARD, timing.file.c_str(), [&](long done, long total) {
                if (progress) progress(done, total);
                if (done % DOWNLOAD_LOG_STEP == 0 || done == total)
                    dsp_print(dsp, "     %ld of %ld words written\n", done, total);
            });
        };
        // The application must not run while its program memory is written:
        // stop it first and start it again afterwards. A status that could
        // not be read counts as running.
        const int status = dsp_command(dsp, TIMING_BOARD, RDM, {'X', X_STATUS});
        if (status < 0 || (status & 1)) {
            dsp_print(dsp, "     sending STP...\n");
            if (dsp_command(dsp, TIMING_BOARD, STP) != DSP_DONE) failed = true;
            if (download() == DSP_ERROR) failed = true;
            dsp_print(dsp, "     sending IDL...\n");
            if (dsp_command(dsp, TIMING_BOARD, IDL) == DSP_ERROR) failed = true;
        } else {
            if (download() == DSP_ERROR) failed = true;
        }
    }
    // An aborted load or download leaves the board unconfigured.
    if (dsp->abort) failed = true;
    dsp_print(dsp, failed ? "Timing Board can not be configured.\n" : "Timing Board configured.\n");
    return failed ? 1 : 0;
}

int setup_camera_on(DSP_ATTR* dsp) {
    dsp_print(dsp, "Doing camera on...\n");
    const int rc = dsp_command(dsp, TIMING_BOARD, CON);
    dsp_print(dsp, rc == DSP_DONE ? "Camera on complete.\n" : "Camera on can not be completed.\n");
    return rc;
}

setup_size_problem setup_check_dimensions(int columns, int rows) {
    if (columns < 1 || columns > dsp_map::MAX_SIDE) return setup_size_problem::columns;
    if (rows < 1 || rows > dsp_map::MAX_SIDE) return setup_size_problem::rows;
    const auto bytes = static_cast<unsigned long long>(columns) * static_cast<unsigned>(rows) * 2;
    if (bytes > EXPDATA_BYTES) return setup_size_problem::memory;
    return setup_size_problem::none;
}

int setup_dimensions(DSP_ATTR* dsp, int columns, int rows) {
    dsp_print(dsp, "Setting dimensions...\n");
    // The controller would take any word and send a frame nobody can hold.
    switch (setup_check_dimensions(columns, rows)) {
    case setup_size_problem::none:
        break;
    case setup_size_problem::columns:
    case setup_size_problem::rows:
        dsp_print(dsp, "Dimensions can not be set: %d x %d; each side must be 1 to %d.\n", columns,
                  rows, dsp_map::MAX_SIDE);
        return DSP_ERROR;
    case setup_size_problem::memory:
        dsp_print(dsp,
                  "Dimensions can not be set: a %d x %d frame needs %lld bytes; the image "
                  "memory holds %zu (%zu a frame for a dual image).\n",
                  columns, rows, 2LL * columns * rows, EXPDATA_BYTES, EXPDATA_DUAL_FRAME_BYTES);
        return DSP_ERROR;
    }
    const int cols = dsp_command(dsp, TIMING_BOARD, WRM, {'Y', Y_NCOLS, columns});
    const int rws = dsp_command(dsp, TIMING_BOARD, WRM, {'Y', Y_NROWS, rows});
    const bool failed = cols != DSP_DONE || rws != DSP_DONE;
    dsp_print(dsp, failed ? "Dimensions can not be set.\n" : "Dimensions set.\n");
    return failed ? DSP_ERROR : DSP_DONE;
}

setup_outcome setup_run(DSP_ATTR* dsp, const setup_request& q, const setup_hooks& hooks) {
    setup_outcome out;
    auto say = [&](const std::string& line) {
        if (hooks.say) hooks.say(line);
    };
    auto stopping = [&] { return hooks.stopping && hooks.stopping(); };
    auto failed = [&](setup_step step, int errors = 0) {
        out.not_done.push_back(step);
        if (hooks.failed) hooks.failed(step, errors);
    };
    // A step asked for runs unless the setup is stopping (then it is not
    // done).
    auto asked = [&](bool wanted, setup_step step) {
        if (!wanted) return false;
        if (!stopping()) return true;
        out.not_done.push_back(step);
        return false;
    };
    say("Starting setup...");
    if (asked(q.reset, setup_step::reset) && setup_reset_timing(dsp) != DSP_DONE)
        failed(setup_step::reset);
    if (asked(q.test, setup_step::hardware_test)) {
        say("Doing hardware test...");
        int errors = 0;
        if (q.long_test) {
            say("     Testing Timing board...");
            const long tenth = std::max(1, q.test_words / 10);
            const setup_test_result r =
                setup_long_test_words(dsp, q.test_words, TIMING_BOARD, [&](long done, long total) {
                    if (!stopping() && done > 0 && done < total && done % tenth == 0)
                        say("     " + std::to_string(done) + " of " + std::to_string(total) +
                            " test words sent");
                });
            // Words cut short by an abort are not errors of the board.
            if (r.aborted)
                say("Long test aborted after " + std::to_string(r.words) + " of " +
                    std::to_string(r.total) + " words.");
            else if (q.test_words > 0)
                setup_log_test_result(dsp, r, "Long test");
            errors = r.passed() ? 0 : std::max(1, r.errors);
        } else {
            errors = setup_short_test(dsp);
        }
        if (stopping()) {
            out.not_done.push_back(setup_step::hardware_test);
        } else if (errors > 0) {
            say("Hardware test failed.");
            failed(setup_step::hardware_test, errors);
        } else {
            say("Hardware test complete.");
        }
    }
    if (asked(q.timing, setup_step::timing_board)) {
        setup_timing t;
        t.setting = q.file.empty() ? 0 : 1;
        t.application = q.application;
        t.file = q.file;
        if (setup_timing_board(dsp, t) != 0) failed(setup_step::timing_board);
    }
    if (asked(q.camera_on, setup_step::camera_on) && setup_camera_on(dsp) != DSP_DONE)
        failed(setup_step::camera_on);
    if (asked(q.size, setup_step::dimensions) &&
        setup_dimensions(dsp, q.columns, q.rows) != DSP_DONE)
        failed(setup_step::dimensions);
    out.aborted = stopping();
    out.closing = setup_closing_line(out.not_done, out.aborted);
    say(out.closing);
    return out;
}
