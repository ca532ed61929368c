// The setup steps: each sends its commands to the timing board and says
// in the front end's log (the link's print function) what it did.
#include "setup_steps.h"

#include "dsp.h"
#include "dsp_command.h"
#include "dsp_download.h"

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

int setup_reset_timing(DSP_ATTR* dsp) {
    dsp_print(dsp, "Resetting Timing Board\n");
    // The board hears nothing while its control word is 7; it announces
    // itself with SYR once let go.
    send_ww(dsp, RESET_CONTROL_WORD);
    send_tdl(dsp, TIMING_BOARD, RESET_TEST_WORD);
    send_ww(dsp, 0);
    return dsp_get_reply(dsp, TIMING_BOARD, SYR, 1);
}

int setup_short_test(DSP_ATTR* dsp) {
    dsp_print(dsp, "     Testing Timing Board...\n");
    int errors = 0;
    for (int i = 1; i <= SHORT_TEST_WORDS; ++i) {
        const int result = dsp_command(dsp, TIMING_BOARD, TDL, {i});
        if (result != i && result != DSP_ABORTED) ++errors;
    }
    dsp_print(dsp, "Number of errors for Timing board:  %d of %d\n", errors, SHORT_TEST_WORDS);
    return errors;
}

int setup_long_test(DSP_ATTR* dsp, int n, int board, const setup_progress& progress) {
    if (n <= 0) {
        dsp_print(dsp, "Long test skipped: the number of test words must be positive.\n");
        return 0;
    }
    dsp_bad_header_count = 1;
    int errors = 0;
    const int step = LONG_TEST_SPAN / n;
    int word = 0;
    if (progress) progress(0, n);
    for (int i = 1; i <= n; ++i) {
        word += step;
        const int result = dsp_command(dsp, board, TDL, {word});
        // A run of bad headers: after the tenth the link stops testing them.
        if (dsp_errno == DSP_ERR_HEADER) {
            ++dsp_bad_header_count;
            dsp_errno = 0;
        }
        if (result != word) ++errors;
        if (progress) progress(i, n);
    }
    dsp_bad_header_count = 0;
    return errors;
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

int setup_dimensions(DSP_ATTR* dsp, int columns, int rows) {
    dsp_print(dsp, "Setting dimensions...\n");
    const int cols = dsp_command(dsp, TIMING_BOARD, WRM, {'Y', Y_NCOLS, columns});
    const int rws = dsp_command(dsp, TIMING_BOARD, WRM, {'Y', Y_NROWS, rows});
    const bool failed = cols != DSP_DONE || rws != DSP_DONE;
    dsp_print(dsp, failed ? "Dimensions can not be set.\n" : "Dimensions set.\n");
    return failed ? DSP_ERROR : DSP_DONE;
}
