// The application object, the deferred-operation loop and the shell's
// error list.
#pragma once

#include <string>

class QEventLoop;
class QScreen;
class QWidget;
struct EXPCTL_OBJ;
struct SETUP_OBJ;
struct DIRECT_DSP_OBJ;
struct DSP_ATTR;
struct LONG_TEST_OBJ;
struct FITS_OBJ;
struct gfm_popup_objects;

using ccd_operation = int (*)();

enum class velkor_operation;

class dsp_image_memory;
class expose_frame;
class array_temperature;
struct script_window_state;

struct CCD_OBJ {
    EXPCTL_OBJ* expctl_obj = nullptr;
    SETUP_OBJ* setup_obj = nullptr;
    DIRECT_DSP_OBJ* direct_dsp_obj = nullptr;
    DSP_ATTR* dsp_obj = nullptr;
    // The image memory: the last image, for the display and Save to Disk.
    dsp_image_memory* image_memory = nullptr;
    // The last frame read, over image_memory: what is saved and displayed.
    expose_frame* frame = nullptr;
    LONG_TEST_OBJ* long_test_obj = nullptr;
    FITS_OBJ* fits_obj = nullptr;
    gfm_popup_objects* Gfm = nullptr;
    QScreen* ccd_dpy = nullptr;
    ccd_operation next_func_ptr = nullptr; // the deferred operation, or null
    int state = 0;                // 2 when a setup is queued, 1 after any operation returned
    velkor_operation operation{}; // the one running operation (idle: none)
    int debug_level = 0;
    std::string logfile;
    // -s: the controller link opens the simulated controller.
    bool simulate = false;
    // The event loop notify_start runs, for notify_stop; null when none runs.
    QEventLoop* running_loop = nullptr;
    // The array's temperature: its monitor, the night's log, the timer.
    array_temperature* temperature = nullptr;
    // The Script window and its run, made when the window is first shown.
    script_window_state* script = nullptr;
};

// What the command line asks of the start-up.
struct velkor_options {
    bool simulate = false;  // -s
    std::string run_script; // --run FILE: the script, run without a window
    bool dry_run = false;   // --dry-run: check it and print the plan
    int from_line = 1;      // --from N
};

extern CCD_OBJ* ccd_obj;
extern int velkor_debug;

extern int ccd_errno;
extern const char* const ccd_errlist[];
extern const int ccd_nerr;
void ccd_perror(const char* s);

// Command line: returns -1 to go on, or the exit status to end with; the
// flags that shape the start-up go into `options`.
int parse_command_line(int argc, char** argv, velkor_options& options);
// The whole start-up after the command line, as main() runs it.
int velkor_start(int& argc, char** argv, const velkor_options& options);
// The forms, the object graph and the log, inside an existing QApplication
// (velkor_start and the tests call it).
void velkor_build(const velkor_options& options);
// The main loop: returns the exit status (1) when the event loop comes back
// with no operation pending.
int run_main_loop();

int initialize(const velkor_options& options);
CCD_OBJ* create_objects(const velkor_options& options);
CCD_OBJ* create_ccd_obj();

// Event pump used while an operation waits: inserts pending log text,
// dispatches pending window events and flushes the display.
int refresh();

// Runs the event loop until notify_stop(); notify_stop() only stops a loop
// that is running.
void notify_start();
void notify_stop();
bool notify_running();

// Queues a long operation to run outside the event loop. While another
// runs, nothing is queued and a notice over `over` (the main window when
// null) names the running one; false then.
bool defer_operation(ccd_operation op, QWidget* over = nullptr);

int load_startup_config();
int load_config_db(const char* file);

// The main window's close request: asks "Really Quit?". Returns true when
// the quit was confirmed (the log is gone and the loop is asked to stop).
bool destroy_checking();
// Ends the process with status 1.
[[noreturn]] int quit();
// Ends the process when a quit was confirmed during the running operation
// (the link's reply function became quit()).
void quit_if_confirmed();
