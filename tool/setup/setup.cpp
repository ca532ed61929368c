// The setup sequence: the steps ticked in the setup form, each against the
// timing board, each reporting in the message log. A deferred operation:
// Apply stores the form and queues do_setup; Abort Setup ends the waits.
#include "setup.h"
#include "setup_ui.h"

#include "ccd.h"
#include "ccd_utils.h"
#include "conversion.h"
#include "dsp.h"
#include "dsp_command.h"
#include "dsp_download.h"
#include "long_test_popup.h"
#include "message.h"

#include <QDialog>
#include <QPushButton>

#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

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

SETUP_OBJ* settings() {
    return ccd_obj ? ccd_obj->setup_obj : nullptr;
}

DSP_ATTR* link() {
    return ccd_obj ? ccd_obj->dsp_obj : nullptr;
}

QWidget* setup_window() {
    return Setup ? Setup->setup_popup : nullptr;
}

int flag(const SETUP_OBJ* setup, setup_int_tag tag) {
    return get_setup_value(setup, tag) == 1;
}

// A regular file that can be opened for reading (a pipe or a device would
// hold the download, or the check itself, forever).
bool readable_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat st {};
    const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    ::close(fd);
    return regular;
}

std::string base_name(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

int end_operation() {
    if (ccd_obj) ccd_obj->next_func_ptr = nullptr;
    return 0;
}

} // namespace

int do_setup() {
    SETUP_OBJ* setup = settings();
    DSP_ATTR* dsp = link();
    if (!setup || !dsp) return end_operation();
    store_long_test_settings(ccd_obj->long_test_obj);

    const int code = check_setup();
    if (code != 1) {
        show_setup_error(code);
        return end_operation();
    }
    message_write("**************\n");
    message_write("Starting setup...\n");
    setup_busy(1);
    // A failed step has said so in the log; the next ones still run unless
    // Abort Setup was pressed.
    if (flag(setup, DO_RESET_TIMING) && !dsp->abort) do_reset_timing(dsp);
    if (flag(setup, DO_HARDWARE_TEST) && !dsp->abort) do_hardware_test(dsp);
    if (flag(setup, DO_TIMING_BOARD) && !dsp->abort) do_timing_board(setup, dsp);
    if (flag(setup, DO_CAMERA_ON) && !dsp->abort) do_camera_on(dsp);
    if (flag(setup, DO_DIMENSIONS) && !dsp->abort) do_dimensions(setup, dsp);
    set_setup_value(setup, {{CCD_SETUP_COMPLETE, 1}});
    setup_busy(0);
    message_write("Setup complete.\n");
    return end_operation();
}

int check_setup() {
    const SETUP_OBJ* setup = settings();
    if (!setup) return -1;
    const bool timing = flag(setup, DO_TIMING_BOARD);
    const int setting = get_setup_value(setup, TIMING_SETTING);
    const std::string filename = get_setup_value(setup, TIMING_FILENAME);
    if (timing && setting == 0 && get_setup_value(setup, TIMING_LDA) == NO_VALUE) return -3;
    if (timing && setting == 1 && filename.empty()) return -4;
    if (timing && setting == 1 && !readable_file(filename)) return -12;
    const bool dimensions = flag(setup, DO_DIMENSIONS);
    if (dimensions && get_setup_value(setup, NCOLS) == NO_VALUE) return -8;
    if (dimensions && get_setup_value(setup, NROWS) == NO_VALUE) return -9;
    return 1;
}

void show_setup_error(int code) {
    const char* first = nullptr;
    const char* second = nullptr;
    switch (code) {
    case -3:
    case -4:
        first = "You must specify an application";
        second = "number for the Timing board.";
        break;
    case -12:
        first = "The filename specified for the";
        second = "Timing board does not exist.";
        break;
    case -8:
        first = "You must specify the number of";
        second = "columns for the IR Array image.";
        break;
    case -9:
        first = "You must specify the number of";
        second = "rows for the IR Array image.";
        break;
    default:
        return;
    }
    message_popup(setup_window(), {notice_line(first), notice_line(second)});
}

int do_reset_timing(DSP_ATTR* dsp) {
    message_write("Resetting Timing Board\n");
    // The board hears nothing while its control word is 7; it announces
    // itself with SYR once let go.
    send_ww(dsp, RESET_CONTROL_WORD);
    send_tdl(dsp, TIMING_BOARD, RESET_TEST_WORD);
    send_ww(dsp, 0);
    return dsp_get_reply(dsp, TIMING_BOARD, SYR, 1);
}

int do_hardware_test(DSP_ATTR* dsp) {
    const SETUP_OBJ* setup = settings();
    message_write("Doing hardware test...\n");
    if (get_setup_value(setup, HARDWARE_TEST_SETTING) == 0) {
        message_write("     Testing Timing Board...\n");
        int errors = 0;
        for (int i = 1; i <= SHORT_TEST_WORDS; ++i) {
            const int result = dsp_command(dsp, TIMING_BOARD, TDL, {i});
            if (result != i && result != DSP_ABORTED) ++errors;
        }
        message_write("Number of errors for Timing board:  %d of %d\n", errors, SHORT_TEST_WORDS);
    } else {
        const LONG_TEST_OBJ* long_test = ccd_obj ? ccd_obj->long_test_obj : nullptr;
        if (get_long_test_value(long_test, TIMING_LONG_SELECT) == 1) {
            const int n = get_long_test_value(long_test, TIMING_LONG_NUM);
            message_write("     Testing Timing board...\n");
            const int errors = execute_long_test(dsp, n, TIMING_BOARD, [](long done, long total) {
                setup_show_progress("Long test: Timing board", done, total);
            });
            setup_show_progress(nullptr, 0, 0);
            if (n > 0) message_write("Number of errors for Timing board:  %d of %d\n", errors, n);
        }
    }
    message_write("Hardware test complete.\n");
    return 0;
}

int execute_long_test(DSP_ATTR* dsp, int n, int board, const setup_progress& progress) {
    if (n <= 0) {
        message_write("Long test skipped: the number of test words must be positive.\n");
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

int do_timing_board(SETUP_OBJ* setup, DSP_ATTR* dsp) {
    message_write("Configuring Timing board...\n");
    bool failed = false;
    if (get_setup_value(setup, TIMING_SETTING) == 0) {
        if (dsp_command(dsp, TIMING_BOARD, LDA, {get_setup_value(setup, TIMING_LDA)}) != DSP_DONE)
            failed = true;
    } else {
        const std::string file = get_setup_value(setup, TIMING_FILENAME);
        const std::string what = "Downloading " + base_name(file);
        auto download = [&] {
            message_write("     downloading...\n");
            const int rc =
                dsp_download(dsp, TIMING_BOARD, file.c_str(), [&](long done, long total) {
                    setup_show_progress(what.c_str(), done, total);
                    if (done % DOWNLOAD_LOG_STEP == 0 || done == total)
                        message_write("     %ld of %ld words written\n", done, total);
                });
            setup_show_progress(nullptr, 0, 0);
            return rc;
        };
        // The application must not run while its program memory is written:
        // stop it first and start it again afterwards. A status that could
        // not be read counts as running.
        const int status = dsp_command(dsp, TIMING_BOARD, RDM, {'X', X_STATUS});
        if (status < 0 || (status & 1)) {
            message_write("     sending STP...\n");
            if (dsp_command(dsp, TIMING_BOARD, STP) != DSP_DONE) failed = true;
            if (download() == DSP_ERROR) failed = true;
            message_write("     sending IDL...\n");
            if (dsp_command(dsp, TIMING_BOARD, IDL) == DSP_ERROR) failed = true;
        } else {
            if (download() == DSP_ERROR) failed = true;
        }
    }
    // An aborted load or download leaves the board unconfigured.
    if (dsp->abort) failed = true;
    message_write(failed ? "Timing Board can not be configured.\n" : "Timing Board configured.\n");
    return failed ? 1 : 0;
}

int do_camera_on(DSP_ATTR* dsp) {
    message_write("Doing camera on...\n");
    const int rc = dsp_command(dsp, TIMING_BOARD, CON);
    message_write(rc == DSP_DONE ? "Camera on complete.\n" : "Camera on can not be completed.\n");
    return rc;
}

int do_dimensions(SETUP_OBJ* setup, DSP_ATTR* dsp) {
    message_write("Setting dimensions...\n");
    const int cols =
        dsp_command(dsp, TIMING_BOARD, WRM, {'Y', Y_NCOLS, get_setup_value(setup, NCOLS)});
    const int rows =
        dsp_command(dsp, TIMING_BOARD, WRM, {'Y', Y_NROWS, get_setup_value(setup, NROWS)});
    const bool failed = cols != DSP_DONE || rows != DSP_DONE;
    message_write(failed ? "Dimensions can not be set.\n" : "Dimensions set.\n");
    return failed ? DSP_ERROR : DSP_DONE;
}

int setup_busy(int busy) {
    velkor_busy(busy);
    if (Setup) {
        for (QPushButton* b : {Setup->apply_button, Setup->select_all_button,
                               Setup->clear_all_button, Setup->reset_button})
            b->setVisible(!busy);
        Setup->abort_button->setVisible(busy != 0);
    }
    if (DSP_ATTR* dsp = link()) dsp_set(dsp, {{DSP_ABORT, 0}});
    return 0;
}

int abort_setup() {
    if (DSP_ATTR* dsp = link()) {
        // A reply still on its way must not answer the next command.
        send_reset(dsp);
        dsp_set(dsp, {{DSP_ABORT, 1}});
    }
    if (ccd_obj) ccd_obj->next_func_ptr = nullptr;
    return 0;
}
