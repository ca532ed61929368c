// Handlers of the exposure form. EXPOSE and the two actions start their
// operation outside the event loop; PAUSE, Abort Exposure and Change
// Exposure Time only raise a request: they run inside controller waits,
// where talking to the controller would take another command's reply, so
// the countdown acts on them at its next poll.
#include "ccd.h"
#include "conversion.h"
#include "expctl.h"
#include "expctl_ui.h"
#include "expose_engine.h"
#include "message.h"
#include "operation.h"

#include <QDialog>
#include <QLineEdit>

#include <cstdio>
#include <string>

int pause_flag = 0;
int abort_flag = 0;
int time_flag = 0;

namespace {
QWidget* form() {
    return Expctl ? Expctl->expctl_popup : nullptr;
}
} // namespace

void expose_callback() {
    defer_operation(do_expose, form());
}

void readout_ccd_callback() {
    defer_operation(read_out_ccd, form());
}

void save_to_disk_callback() {
    // Nothing of the form is taken while another operation uses it.
    if (operation_refused(form())) return;
    // The name is checked before the save is queued, as EXPOSE checks it:
    // a name too long to be kept whole is refused, never cut.
    if (EXPCTL_OBJ* expctl = ccd_obj ? ccd_obj->expctl_obj : nullptr) {
        store_expctl_settings(expctl);
        if (const int code = check_image_filename(); code != 1) {
            show_expctl_error(code);
            return;
        }
    }
    defer_operation(save_to_disk, form());
}

void pause_callback() {
    pause_flag = 1;
}

void abort_exposure_callback() {
    abort_flag = 1;
}

// The countdown reads the new time in whole seconds; a text that is no
// time between 0 and the controller's limit is refused here, so it never
// becomes some other time.
void change_exp_callback() {
    const std::string text = Expctl ? Expctl->change_time_field->text().toStdString() : "";
    // Plain decimals only: "1e3" would be read as 1 s.
    const bool plain = text.find_first_of("eE") == std::string::npos;
    const int ms = seconds2ms_strict(text);
    if (plain && ms != NO_VALUE && ms >= 0 && ms <= expose_max_time_ms()) {
        time_flag = 1;
        return;
    }
    char limit[64];
    std::snprintf(limit, sizeof limit, "between 0 and %.3f seconds.",
                  expose_max_time_ms() / 1000.0);
    message_popup(Expctl ? Expctl->expctl_popup : nullptr,
                  {notice_line("The new exposure time must be"), notice_line(limit)});
}

void abort_readout_callback() {
    abort_expose();
}

void abort2_exposure_callback() {
    abort_read_save();
}
