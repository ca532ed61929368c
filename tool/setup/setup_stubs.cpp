// Handlers of the "IR Array Setup" form.
#include "setup.h"
#include "setup_ui.h"

#include "ccd.h"
#include "long_test_popup.h"
#include "operation.h"

#include <QButtonGroup>
#include <QDialog>
#include <QLineEdit>

#include <cstdio>

namespace {
// Turns the form's menu, button and choice events into calls that load, save, store, run, reset or
// abort a setup. Apply and the two resets reach the settings through settings(), which gives null
// while there is no ccd_obj. Apply stores the form's fields before it defers do_setup.
SETUP_OBJ* settings() {
    return ccd_obj ? ccd_obj->setup_obj : nullptr;
}
} // namespace

void load_setup_callback() {
    load_setup();
}

void save_as_setup_callback() {
    save_as_setup();
}

void timing_file_load_callback() {
    filename_browse("Timing Board Download Filename");
}

void hardware_test_setting_callback(int value) {
    long_test_hide_vme(); // the VME row has no setting
    if (value == 1) show_long_test_popup();
}

void timing_board_setting_callback(int value) {
    setup_panel_buttons(TIMING_SETTING, value);
    if (!Setup) return;
    // Focus follows the choice: 1 (Download) goes to the file name, 0 to the application number.
    QLineEdit* shown =
        value == 1 ? Setup->timing_board_filename_value : Setup->timing_board_lda_value;
    shown->setFocus();
    if (value == 1) filename_browse("Timing Board Download Filename");
}

void ccd_setup_apply_callback() {
    // The form is not taken while another operation uses the settings.
    QWidget* form = Setup ? Setup->setup_popup : nullptr;
    if (!ccd_obj || operation_refused(form)) return;
    store_setup_settings(settings());
    // State 2 is set only when defer_operation returns true; otherwise the state stays as it was.
    if (defer_operation(do_setup, form)) ccd_obj->state = 2;
}

void select_all_button_callback() {
    set_setup_checkmarks(1);
}

void clear_all_button_callback() {
    set_setup_checkmarks(0);
}

void ccd_setup_reset_callback() {
    reset_setup_panel(settings());
}

void abort_setup_callback() {
    std::fputs("ccd: abort_setup_callback\n", stderr);
    abort_setup();
}

// Runs on the dialog's finished signal, so closing ends in the same panel reset as the Reset
// button.
void setup_unmap() {
    if (Setup) Setup->setup_popup->hide();
    reset_setup_panel(settings());
}
