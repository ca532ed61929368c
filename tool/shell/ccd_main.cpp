// Command line, start-up and the deferred-operation loop.
//
// Long operations never run inside an event handler: the handler stores the
// operation in next_func_ptr and stops the event loop; the main loop runs it
// and starts the event loop again. While the operation waits for the
// controller, refresh() lets window events (Abort, Pause, repaint) through.
#include "about_ui.h"
#include "ccd.h"
#include "ccd_ui.h"
#include "ccd_utils.h"
#include "direct_dsp_ui.h"
#include "dsp.h"
#include "expctl_ui.h"
#include "fits_ui.h"
#include "keyboard.h"
#include "long_test_popup_ui.h"
#include "message.h"
#include "operation.h"
#include "properties_ui.h"
#include "setup_ui.h"

#include "message_view.h"
#include <QApplication>
#include <QEventLoop>
#include <QMainWindow>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>

CCD_OBJ* ccd_obj = nullptr;
int velkor_debug = 0;

namespace {

void print_usage(const char* prog) {
    std::printf("usage: %s <flags>\n", prog);
    std::printf("   where flags are:\n");
    std::printf("       -d   debug mode\n");
    std::printf("       -s   the simulated controller\n");
    std::printf("       --run FILE   run the observing script FILE without a window\n");
    std::printf("       --dry-run    with --run: check the script and print its plan\n");
    std::printf("       --from N     with --run: start at line N\n");
    std::fflush(stdout);
}

// A whole number from 1 up, or 0.
int line_number(const char* s) {
    char* end = nullptr;
    errno = 0;
    const long n = std::strtol(s, &end, 10);
    if (errno || end == s || *end || n < 1 || n > 1000000) return 0;
    return static_cast<int>(n);
}

} // namespace

int parse_command_line(int argc, char** argv, velkor_options& options) {
    const char* prog = argc > 0 ? argv[0] : "velkor";
    // A usage error ends with 1, or 2 with --run: a script's runner tells
    // a refused start from a failed night.
    bool running = false;
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--run") == 0) running = true;
    const int usage_status = running ? 2 : 1;
    bool dry_run = false, from = false;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (arg[0] != '-') {
            print_usage(prog);
            return usage_status;
        }
        if (std::strcmp(arg, "--version") == 0) {
            std::printf("velkor %s\n", VELKOR_VERSION);
            std::fflush(stdout);
            return 0;
        }
        if (std::strcmp(arg, "--run") == 0 || std::strcmp(arg, "--from") == 0) {
            if (i + 1 >= argc) {
                print_usage(prog);
                return usage_status;
            }
            const char* value = argv[++i];
            if (arg[2] == 'r') {
                options.run_script = value;
            } else {
                options.from_line = line_number(value);
                from = true;
                if (options.from_line == 0) {
                    std::printf("--from needs a line number from 1, not \"%s\"\n", value);
                    print_usage(prog);
                    return usage_status;
                }
            }
        } else if (std::strcmp(arg, "--dry-run") == 0) {
            dry_run = options.dry_run = true;
        } else if (arg[1] == 'd') {
            velkor_debug = 1;
            std::printf("Debugging activated\n");
        } else if (arg[1] == 's') {
            options.simulate = true; // the simulated controller
        } else {
            std::printf("bad flag ignored\n");
        }
    }
    if ((dry_run || from) && options.run_script.empty()) {
        print_usage(prog);
        return usage_status;
    }
    std::fflush(stdout);
    return -1;
}

void notify_start() {
    message_flush();
    QEventLoop loop;
    if (ccd_obj) ccd_obj->running_loop = &loop;
    loop.exec();
    if (ccd_obj) ccd_obj->running_loop = nullptr;
}

void notify_stop() {
    // An exit() with no loop running would be remembered by Qt and end the
    // next modal notice at once: only stop a loop that runs.
    if (notify_running()) ccd_obj->running_loop->exit(0);
}

bool notify_running() {
    return ccd_obj && ccd_obj->running_loop != nullptr;
}

bool defer_operation(ccd_operation op, QWidget* over) {
    // One operation at a time: a start while one runs is refused, and so is
    // a second start queued before the first has begun.
    if (!ccd_obj) return false;
    if (operation_refused(over ? over : (Ccd ? Ccd->ccd : nullptr))) return false;
    if (ccd_obj->next_func_ptr) return false;
    ccd_obj->next_func_ptr = op;
    notify_stop();
    return true;
}

int refresh() {
    // The log's own timer inserts pending text when due.
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    QGuiApplication::sync();
    return 0;
}

int run_main_loop() {
    for (;;) {
        notify_start();
        if (!ccd_obj || !ccd_obj->next_func_ptr) return 1;
        ccd_obj->next_func_ptr();
        ccd_obj->state = 1;
        // A quit confirmed during the operation's last wait met no further
        // wait to end it: end here rather than run on without the log file.
        quit_if_confirmed();
    }
}

void quit_if_confirmed() {
    if (ccd_obj && ccd_obj->dsp_obj && ccd_obj->dsp_obj->reply_func_ptr == quit) quit();
}

int quit() {
    message_save();
    std::fflush(nullptr);
    // The windows and the image memory go with the process; skip the
    // destructors of Qt objects still inside a running operation.
    std::_Exit(1);
}

void velkor_build(const velkor_options& options) {
    QApplication::setQuitOnLastWindowClosed(false);
    // The program's own settings (the main window's place) are found by these.
    QCoreApplication::setOrganizationName("velkor");
    QCoreApplication::setApplicationName("velkor");
    // Qt takes the observer's locale for the whole process; numbers in FITS
    // cards, settings files, the display's WCS text and the forms must keep
    // their decimal point.
    std::setlocale(LC_NUMERIC, "C");
    keyboard_install();

    // Forms, main window first; each owned by the main window.
    Ccd_ccd = ccd_ccd_objects_initialize(nullptr, nullptr);
    Ccd = Ccd_ccd;
    QWidget* owner = Ccd->ccd;
    Setup_setup_popup = setup_setup_popup_objects_initialize(nullptr, owner);
    Setup = Setup_setup_popup;
    Direct_dsp_direct_dsp_popup = direct_dsp_direct_dsp_popup_objects_initialize(nullptr, owner);
    Direct_dsp = Direct_dsp_direct_dsp_popup;
    Expctl_expctl_popup = expctl_expctl_popup_objects_initialize(nullptr, owner);
    Expctl = Expctl_expctl_popup;
    Properties_properties_popup = properties_properties_popup_objects_initialize(nullptr, owner);
    About_about_popup = about_about_popup_objects_initialize(nullptr, owner);
    Long_test_popup_hardware_long_test_popup =
        long_test_popup_hardware_long_test_popup_objects_initialize(nullptr, owner);
    Long_test = Long_test_popup_hardware_long_test_popup;
    // The FITS header editor, last of the forms.
    Fits_fits_popup = fits_fits_popup_objects_initialize(nullptr, owner);
    Fits = Fits_fits_popup;

    Ccd->ccd->setWindowTitle("TAVIK v. 1.0  3/19/97");
    ccd_restore_window_place(Ccd);
    Ccd->ccd->show();
    QGuiApplication::sync();

    initialize(options);
    busy_window(Ccd->ccd, Ccd->messages, 0);
}

int velkor_start(int& argc, char** argv, const velkor_options& options) {
    // A window's update request is delivered at the next turn of the event
    // loop rather than after Qt's 5 ms of coalescing: a button pressed
    // during a countdown shows it at once. The program paints little; the
    // log batches its own text.
    if (!qEnvironmentVariableIsSet("QT_QPA_UPDATE_IDLE_TIME"))
        qputenv("QT_QPA_UPDATE_IDLE_TIME", "0");
    QApplication app(argc, argv);
    velkor_build(options);
    return run_main_loop();
}
