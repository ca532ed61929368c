// The interface board at start-up: open it, reset it, and make the windows
// that talk to the controller usable only while it is open.
#include "sbus.h"

#include "ccd.h"
#include "ccd_ui.h"
#include "direct_dsp_ui.h"
#include "dsp.h"
#include "dsp_command.h"
#include "expctl_ui.h"
#include "message.h"
#include "setup_ui.h"
#include "sim.h"

#include <QAction>
#include <QDialog>
#include <QEventLoop>
#include <QMainWindow>
#include <QMenu>
#include <QPushButton>
#include <QTimer>

#include <chrono>
#include <cstring>

namespace {

constexpr const char* SBUS_DEVICE0 = "/dev/vediz0";
constexpr const char* SBUS_DEVICE1 = "/dev/vediz1";
constexpr const char* SIM_PREFIX = "sim:";
constexpr const char* SIM_DEVICE0 = "sim:0";
constexpr const char* SIM_DEVICE1 = "sim:1";

const char* device0(bool simulate) {
    return simulate ? SIM_DEVICE0 : SBUS_DEVICE0;
}
const char* device1(bool simulate) {
    return simulate ? SIM_DEVICE1 : SBUS_DEVICE1;
}

// "sim:" names open the simulated controller, others the device node.
std::unique_ptr<dsp_driver> open_backend(const char* name) {
    if (std::strncmp(name, SIM_PREFIX, std::strlen(SIM_PREFIX)) == 0)
        return sim_backend_open(name + std::strlen(SIM_PREFIX));
    return dsp_device_open(name);
}

// Runs the event loop for `ms`: an event is handled the moment it comes.
void wait_with_events(std::int64_t ms) {
    QEventLoop loop;
    QTimer::singleShot(std::chrono::milliseconds(ms), Qt::PreciseTimer, &loop, &QEventLoop::quit);
    loop.exec();
    // A quit confirmed meanwhile ends the operation here, as the reply
    // function would.
    quit_if_confirmed();
}

QWidget* main_window() {
    return Ccd ? Ccd->ccd : nullptr;
}

} // namespace

DSP_ATTR* create_dsp_obj(bool simulate) {
    DSP_ATTR* dsp = dsp_create();
    if (!dsp) return nullptr;
    if (dsp_set(dsp, {{SBUS_DEV0, device0(simulate)},
                      {SBUS_DEV1, device1(simulate)},
                      {REPLY_ACTION, REPLY_CALLBACK},
                      {REPLY_FUNC_PTR, refresh},
                      {PRINT_PTR, message_write}}) != DSP_DONE)
        return nullptr;
    dsp_set_backend(dsp, open_backend);
    dsp_set_event_wait(dsp, wait_with_events);
    return dsp;
}

int check_sbus() {
    const bool simulate = ccd_obj && ccd_obj->simulate;
    const char* names[] = {device0(simulate), device1(simulate)};
    for (const char* name : names)
        if (!name || !*name) return -1;
    return 1;
}

void setup_sbus_interface() {
    DSP_ATTR* dsp = ccd_obj ? ccd_obj->dsp_obj : nullptr;
    if (dsp && dsp_open(dsp) == DSP_DONE) {
        dsp_command(dsp, SBUS_BOARD, dspcmd::Res);
        sbus_interface_open(1);
    } else {
        message_popup(main_window(),
                      {notice_line("Unable to open the SBUS interface."), notice_focus(0, 0)});
        dsp_perror("setup_sbus_interface");
        sbus_interface_open(0);
    }
    if (velkor_debug) sbus_interface_open(1);
}

void show_sbus_error(int status) {
    if (status != -1) return;
    message_popup(main_window(), {notice_line("You must specify an"),
                                  notice_line("SBUS device to open."), notice_focus(0, 0)});
}

void sbus_interface_open(int open) {
    const bool on = open != 0;
    if (!on && ccd_obj && ccd_obj->dsp_obj) dsp_close(ccd_obj->dsp_obj);
    if (Ccd) {
        // The titled menu's first entry is "Configure IR Array ...".
        if (Ccd->setup_menu && !Ccd->setup_menu->actions().isEmpty())
            Ccd->setup_menu->actions().first()->setEnabled(on);
        if (Ccd->expctl_button) Ccd->expctl_button->setEnabled(on);
        if (Ccd->direct_dsp_button) Ccd->direct_dsp_button->setEnabled(on);
    }
    // Closed: the DSP Command, setup and exposure windows are unpinned and
    // hidden here as they join.
    if (!on && Direct_dsp) Direct_dsp->direct_dsp_popup->hide(); // DSP Command
    if (!on && Setup) Setup->setup_popup->hide();                // setup
    if (!on && Expctl) Expctl->expctl_popup->hide();             // exposure form
}
