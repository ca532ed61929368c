// Handlers of the exposure form. EXPOSE and the two actions start their
// operation outside the event loop; PAUSE, Abort Exposure and Change
// Exposure Time only raise a request: they run inside controller waits,
// where talking to the controller would take another command's reply, so
// the countdown acts on them at its next poll.
#include "ccd.h"
#include "expctl.h"

int pause_flag = 0;
int abort_flag = 0;
int time_flag = 0;

void expose_callback() {
    defer_operation(do_expose);
}

void readout_ccd_callback() {
    defer_operation(read_out_ccd);
}

void save_to_disk_callback() {
    defer_operation(save_to_disk);
}

void pause_callback() {
    pause_flag = 1;
}

void abort_exposure_callback() {
    abort_flag = 1;
}

void change_exp_callback() {
    time_flag = 1;
}

void abort_readout_callback() {
    abort_expose();
}

void abort2_exposure_callback() {
    abort_read_save();
}
