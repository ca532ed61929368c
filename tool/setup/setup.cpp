// The setup sequence: the steps ticked in the setup form, each against the
// timing board, each reporting in the message log. A deferred operation:
// Apply stores the form and queues do_setup; Abort Setup ends the waits.
#include "setup.h"
#include "setup_steps.h"
#include "setup_ui.h"

#include "ccd.h"
#include "ccd_utils.h"
#include "conversion.h"
#include "dsp.h"
#include "dsp_command.h"
#include "dsp_download.h"
#include "dsp_image.h"
#include "dsp_memory_map.h"
#include "keyboard.h"
#include "long_test_popup.h"
#include "message.h"
#include "operation.h"

#include <QDialog>
#include <QPushButton>

#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace dspcmd;

// Looked up at each call, because the root object or its setup part may be null; callers have to
// test the result.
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
    // Without O_NONBLOCK, opening a pipe that has no writer would block right here, before its
    // type could be checked.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat st {};
    // The check is made on the open descriptor, so it describes the very file that was opened,
    // even if the path is replaced meanwhile. A directory opens for reading too, and is refused
    // here.
    const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    ::close(fd);
    return regular;
}

// "/data/tim.lod" gives "tim.lod"; a path without a slash comes back whole.
std::string base_name(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// do_setup leaves through here on all its paths, so that it does not stay queued as the next
// deferred operation.
int end_operation() {
    if (ccd_obj) ccd_obj->next_func_ptr = nullptr;
    return 0;
}

} // namespace

// Runs in three stages: preconditions and checks, which may refuse with nothing sent by the steps;
// the ticked steps in a fixed order; then the closing line. The return value is 0 in every case,
// so the outcome shows only in the log, the notices and CCD_SETUP_COMPLETE.
int do_setup() {
    SETUP_OBJ* setup = settings();
    DSP_ATTR* dsp = link();
    if (!setup || !dsp) return end_operation();
    if (operation_busy()) return end_operation();
    // Apply has stored the setup form, but the long test window has its own settings, which are
    // taken over here.
    store_long_test_settings(ccd_obj->long_test_obj);

    // Checked before setup_busy(1), so a refused setup does not swap the buttons or write the
    // starting lines.
    const int code = check_setup();
    if (code != 1) {
        show_setup_error(code);
        return end_operation();
    }
    message_write("**************\n");
    message_write("Starting setup...\n");
    // This also clears the abort flag. One left over from earlier would make every ticked step
    // below count as not done.
    setup_busy(1);
    // A failed step has said so in the log; the next ones still run unless
    // Abort Setup was pressed. The last line names every ticked step that
    // was not done.
    std::vector<setup_step> not_done;
    // An unticked step is neither run nor reported. The abort flag is tested before run(), so
    // after an abort the remaining ticked steps are skipped yet still listed. For example, with
    // all five ticked and an abort during the hardware test, the list gets that test, the timing
    // board, camera on and the dimensions.
    auto step = [&](setup_int_tag tick, setup_step which, auto run) {
        if (!flag(setup, tick)) return;
        if (dsp->abort || !run()) not_done.push_back(which);
    };
    // The steps report success in two ways: reset, camera on and dimensions return a reply status
    // to compare with DSP_DONE, while the hardware test and the timing board return 0. Each lambda
    // turns its own kind into true for success.
    step(DO_RESET_TIMING, setup_step::reset, [&] { return do_reset_timing(dsp) == DSP_DONE; });
    step(DO_HARDWARE_TEST, setup_step::hardware_test, [&] { return do_hardware_test(dsp) == 0; });
    step(DO_TIMING_BOARD, setup_step::timing_board,
         [&] { return do_timing_board(setup, dsp) == 0; });
    step(DO_CAMERA_ON, setup_step::camera_on, [&] { return do_camera_on(dsp) == DSP_DONE; });
    step(DO_DIMENSIONS, setup_step::dimensions,
         [&] { return do_dimensions(setup, dsp) == DSP_DONE; });
    // Has to be read before setup_busy(0), which clears the flag; read later, an aborted setup
    // would be reported as one that was not.
    const bool aborted = dsp->abort != 0;
    // Exposures may start after a setup that failed: the observer decides.
    set_setup_value(setup, {{CCD_SETUP_COMPLETE, 1}});
    setup_busy(0);
    message_write("%s\n", setup_closing_line(not_done, aborted).c_str());
    return end_operation();
}

// The first problem found decides the code, so the user sees one notice at a time. Settings of a
// step that is not ticked are not looked at: an empty file name does no harm while DO_TIMING_BOARD
// is off.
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
    // A missing count is caught before the size check, so that it gets the notice asking for a
    // number and not the one about the range.
    if (dimensions && get_setup_value(setup, NCOLS) == NO_VALUE) return -8;
    if (dimensions && get_setup_value(setup, NROWS) == NO_VALUE) return -9;
    if (dimensions) {
        // Nothing goes to the controller that it or the image memory
        // cannot hold: a setup file or ~/.velkorrc may say anything.
        switch (
            setup_check_dimensions(get_setup_value(setup, NCOLS), get_setup_value(setup, NROWS))) {
        case setup_size_problem::columns:
            return -10;
        case setup_size_problem::rows:
            return -11;
        case setup_size_problem::memory:
            return -13;
        case setup_size_problem::none:
            break;
        }
    }
    return 1;
}

void show_setup_error(int code) {
    const char* first = nullptr;
    const char* second = nullptr;
    // Kept outside the switch because first or second may point into its text until the
    // message_popup call at the end.
    const std::string side_range =
        "must be a whole number from 1 to " + std::to_string(dsp_map::MAX_SIDE) + ".";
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
    case -10:
        first = "The number of columns (# of Cols)";
        second = side_range.c_str();
        break;
    case -11:
        first = "The number of rows (# of Rows)";
        second = side_range.c_str();
        break;
    // This notice has three lines made from the current settings, so it opens its own popup and
    // returns before the shared two-line one. A frame of 1024 x 1024, for instance, needs 1024 x
    // 1024 x 2 = 2097152 bytes.
    case -13: {
        const SETUP_OBJ* setup = settings();
        const std::string frame = "A " + std::to_string(get_setup_value(setup, NCOLS)) + " x " +
                                  std::to_string(get_setup_value(setup, NROWS)) +
                                  " frame does not fit the image memory:";
        const std::string limit = "# of Cols x # of Rows x 2 bytes must be at most " +
                                  std::to_string(EXPDATA_BYTES) + ",";
        const std::string dual = "and at most " + std::to_string(EXPDATA_DUAL_FRAME_BYTES) +
                                 " for a dual-image exposure.";
        message_popup(setup_window(), {notice_line(frame), notice_line(limit), notice_line(dual)});
        return;
    }
    // Codes without a text, such as 1 or the -1 for absent settings, show nothing.
    default:
        return;
    }
    message_popup(setup_window(), {notice_line(first), notice_line(second)});
}

int do_reset_timing(DSP_ATTR* dsp) {
    return setup_reset_timing(dsp);
}

// Setting 0 runs the short test and any other value the long one. In the long case, with the
// timing box unticked, no words are sent and passed keeps its initial true.
int do_hardware_test(DSP_ATTR* dsp) {
    const SETUP_OBJ* setup = settings();
    message_write("Doing hardware test...\n");
    bool passed = true;
    if (get_setup_value(setup, HARDWARE_TEST_SETTING) == 0) {
        // The abort flag is tested as well, so a test cut short does not count as passed just
        // because it had found no errors so far.
        passed = setup_short_test(dsp) == 0 && !dsp->abort;
    } else {
        const LONG_TEST_OBJ* long_test = ccd_obj ? ccd_obj->long_test_obj : nullptr;
        if (get_long_test_value(long_test, TIMING_LONG_SELECT) == 1) {
            const int n = get_long_test_value(long_test, TIMING_LONG_NUM);
            message_write("     Testing Timing board...\n");
            const setup_test_result result =
                setup_long_test_words(dsp, n, TIMING_BOARD, [](long done, long total) {
                    setup_show_progress("Long test: Timing board", done, total);
                });
            // Clears the bar and footer whether the test ended, failed or was aborted.
            setup_show_progress(nullptr, 0, 0);
            // With n of 0 or less no words were tested, so there is no result to log.
            if (n > 0) setup_log_test_result(dsp, result, "Long test");
            passed = result.passed();
        }
    }
    // An aborted test has said so; one with errors did not pass.
    if (passed)
        message_write("Hardware test complete.\n");
    else if (!dsp->abort)
        message_write("Hardware test failed.\n");
    return passed ? 0 : 1;
}

int execute_long_test(DSP_ATTR* dsp, int n, int board, const setup_progress& progress) {
    return setup_long_test(dsp, n, board, progress);
}

// Copies the three timing settings into one request. The application number and the file are both
// passed on, and timing.setting tells which applies.
int do_timing_board(SETUP_OBJ* setup, DSP_ATTR* dsp) {
    setup_timing timing;
    timing.setting = get_setup_value(setup, TIMING_SETTING);
    timing.application = get_setup_value(setup, TIMING_LDA);
    timing.file = get_setup_value(setup, TIMING_FILENAME);
    // The progress callback holds this string by reference, so it must live until
    // setup_timing_board returns.
    const std::string what = "Downloading " + base_name(timing.file);
    const int rc = setup_timing_board(dsp, timing, [&](long done, long total) {
        setup_show_progress(what.c_str(), done, total);
    });
    // Only a download (setting 1) has progress to clear; loading by application number leaves the
    // footer alone.
    if (timing.setting != 0) setup_show_progress(nullptr, 0, 0);
    return rc;
}

int do_camera_on(DSP_ATTR* dsp) {
    return setup_camera_on(dsp);
}

int do_dimensions(SETUP_OBJ* setup, DSP_ATTR* dsp) {
    return setup_dimensions(dsp, get_setup_value(setup, NCOLS), get_setup_value(setup, NROWS));
}

// Called in pairs by do_setup, 1 before the first step and 0 after the last. The forms are held
// and the abort flag is cleared even when the setup window does not exist.
int setup_busy(int busy) {
    operation_hold(busy, velkor_operation::setting_up);
    if (Setup) {
        for (QPushButton* b : {Setup->apply_button, Setup->select_all_button,
                               Setup->clear_all_button, Setup->reset_button})
            b->setVisible(!busy);
        Setup->abort_button->setVisible(busy != 0);
        // The button that had the keyboard focus may just have been hidden, so the focus moves to
        // one that is now visible: Abort Setup at the start, Apply at the end.
        if (busy)
            hand_focus({Setup->apply_button, Setup->select_all_button, Setup->clear_all_button,
                        Setup->reset_button},
                       Setup->abort_button);
        else
            hand_focus({Setup->abort_button}, Setup->apply_button);
    }
    if (DSP_ATTR* dsp = link()) dsp_set(dsp, {{DSP_ABORT, 0}});
    return 0;
}

// Runs while do_setup may still be inside a step. The flag raised here stays up until do_setup has
// read it and setup_busy(0) clears it, so do not clear it in this function.
int abort_setup() {
    if (DSP_ATTR* dsp = link()) {
        // A reply still on its way must not answer the next command.
        send_reset(dsp);
        dsp_set(dsp, {{DSP_ABORT, 1}});
    }
    // Also drops an operation that is queued but has not begun.
    if (ccd_obj) ccd_obj->next_func_ptr = nullptr;
    return 0;
}
