// Handlers of the DSP Command window.
#include "ccd.h"
#include "direct_dsp.h"
#include "direct_dsp_ui.h"

#include <QDialog>

void board_setting_callback(int index) {
    change_board(index);
}

void boot_command_callback(int index) {
    change_boot_command(index);
}

void sbus_command_callback(int index) {
    change_sbus_command(index);
}

void timing_command_callback(int index) {
    change_timing_command(index);
}

void utility_command_callback(int index) {
    change_utility_command(index);
}

void send_command_callback() {
    // The send waits for the controller: it runs outside the event loop.
    defer_operation(send_direct_dsp_command, Direct_dsp ? Direct_dsp->direct_dsp_popup : nullptr);
}

void abort_command_callback() {
    abort_send();
}
