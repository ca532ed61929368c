// The object graph, the message log and the start-up configuration.
#include "array_temperature.h"
#include "ccd.h"
#include "ccd_ui.h"
#include "ccd_utils.h"
#include "direct_dsp.h"
#include "dsp.h"
#include "dsp_image.h"
#include "expctl.h"
#include "expose_frame.h"
#include "fits_ui.h"
#include "gfm.h"
#include "long_test_popup.h"
#include "message.h"
#include "mydb.h"
#include "sao-iis.h"
#include "sbus.h"
#include "setup.h"

#include <QMainWindow>
#include <QPushButton>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <unistd.h>

namespace {

[[noreturn]] void creation_failed(const char* label, int code) {
    ccd_errno = code;
    ccd_perror(label);
    std::exit(-1);
}

// A fresh log file in /tmp, created exclusively and readable by the owner
// only (a name picked first and opened later could be taken in between).
std::string make_logfile() {
    char name[] = "/tmp/ccdXXXXXX";
    int fd = mkstemp(name);
    if (fd < 0) {
        std::perror("velkor: cannot create the log file in /tmp");
        return {};
    }
    close(fd);
    return name;
}

// Process death (terminate, hang-up, interrupt) ends as a confirmed quit
// without asking: the log file goes and the status is 1. The path was set
// before the handler went in and never changes, so reading it here neither
// allocates nor races.
extern "C" void process_death(int) {
    if (ccd_obj && !ccd_obj->logfile.empty()) unlink(ccd_obj->logfile.c_str());
    _exit(1);
}

void remove_log_on_process_death() {
    // A file-size limit met by the log gives that write EFBIG, which the log
    // reports, instead of ending the program in the middle of the night.
    std::signal(SIGXFSZ, SIG_IGN);
    struct sigaction sa {};
    sa.sa_handler = process_death;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGTERM, SIGHUP, SIGINT})
        sigaction(sig, &sa, nullptr);
}

} // namespace

CCD_OBJ* create_ccd_obj() {
    return new (std::nothrow) CCD_OBJ;
}

CCD_OBJ* create_objects(const velkor_options& options) {
    CCD_OBJ* obj = create_ccd_obj();
    if (!obj) creation_failed("create ccd obj", 2);
    obj->simulate = options.simulate;
    // The subsystem objects join here, in this order: exposure settings,
    // setup settings, manual command, controller link, FITS header, long test.
    obj->expctl_obj = create_expctl();
    if (!obj->expctl_obj) creation_failed("create expctl", 3);
    obj->setup_obj = create_setup();
    if (!obj->setup_obj) creation_failed("create setup", 4);
    obj->direct_dsp_obj = create_direct_dsp(); // manual command
    if (!obj->direct_dsp_obj) creation_failed("create direct_dsp", 7);
    obj->dsp_obj = create_dsp_obj(obj->simulate);
    if (!obj->dsp_obj) creation_failed("create dsp_obj", 5);
    obj->image_memory = new (std::nothrow) dsp_image_memory;
    if (!obj->image_memory) creation_failed("create image memory", 5);
    dsp_set_image_memory(obj->dsp_obj, obj->image_memory);
    obj->frame = new (std::nothrow) expose_frame(*obj->image_memory);
    if (!obj->frame) creation_failed("create image memory", 5);
    // The display's read-back waits keep the windows live, as the link's do.
    si_set_wait_hook([] { refresh(); });
    // The FITS header, shown in its editor.
    obj->fits_obj = create_fits_obj();
    if (!obj->fits_obj) creation_failed("create fits_obj", 6);
    obj->long_test_obj = create_long_test();
    if (!obj->long_test_obj) creation_failed("create long_test_obj", 8);
    obj->temperature = create_array_temperature();

    obj->Gfm = gfm_initialize(nullptr, Ccd ? Ccd->ccd : nullptr, "Load");
    obj->ccd_dpy = Ccd && Ccd->ccd ? Ccd->ccd->screen() : nullptr;
    return obj;
}

int initialize(const velkor_options& options) {
    ccd_obj = create_objects(options);
    velkor_debug_level(1);
    ccd_obj->logfile = make_logfile();
    remove_log_on_process_death();
    message_attach(Ccd ? Ccd->messages : nullptr, ccd_obj->logfile);
    if (Ccd && Ccd->ccd) {
        Ccd->ccd->setWindowTitle("TAVIK v. 1.0  3/19/97");
        Ccd->ccd->show();
        Ccd->direct_dsp_button->show();
    }
    message_write("Welcome to TAVIK\n");
    load_startup_config();
    return 0;
}

bool destroy_checking() {
    int answer =
        message_popup(Ccd ? Ccd->ccd : nullptr,
                      {notice_line("Really Quit?"), notice_button("No"), notice_button("Yes")});
    if (answer == 1) return false; // "No": nothing changes
    ccd_save_window_place(Ccd);
    if (ccd_obj && !ccd_obj->logfile.empty()) unlink(ccd_obj->logfile.c_str());
    // A running operation ends at its next wait: the controller link's reply
    // function becomes quit() here.
    if (ccd_obj && ccd_obj->dsp_obj) dsp_set(ccd_obj->dsp_obj, {{REPLY_FUNC_PTR, quit}});
    notify_stop();
    return true;
}

int load_config_db(const char* file) {
    std::unique_ptr<MYDB_OBJ, void (*)(mydb_opaque)> db(mydb_create(), mydb_destroy);
    if (!db || mydb_open(db.get(), file) == -1) return -1;
    // The setup, exposure and long-test settings take their values here, in
    // that order.
    extract_setup(db.get());
    extract_expctl_setup(db.get());
    extract_long_test_setup(db.get());
    extract_temperature_setup(db.get(), file);
    return 1;
}

int load_startup_config() {
    std::string user;
    if (const char* home = std::getenv("HOME")) user = std::string(home) + "/.velkorrc";
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    std::string system = std::string("/usr/local/etc/velkor/tavikconfig.") + host;
    load_config_db(system.c_str());
    if (!user.empty()) load_config_db(user.c_str());
    if (check_sbus() == 1)
        setup_sbus_interface();
    else
        message_popup(Ccd ? Ccd->ccd : nullptr,
                      {notice_line("You need to check your SBUS device"),
                       notice_line("setup.  There seems to be a problem."), notice_focus(0, 0)});
    array_temperature_start();
    return 0;
}
