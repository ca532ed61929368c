// Opening the interface board at start-up and switching the windows that
// need it.
#pragma once

struct DSP_ATTR;

// The controller link of the application: dsp_create, then the device
// names (the simulator's when `simulate`, -s), event dispatch as reply
// function and the message log as print function. Null when it cannot be
// created.
DSP_ATTR* create_dsp_obj(bool simulate);

// 1 when both device names are set, else -1.
int check_sbus();
// Opens the board (resetting it), or tells the observer it cannot.
void setup_sbus_interface();
// Notice for a status of -1 from check_sbus.
void show_sbus_error(int status);
// Nonzero: "Configure IR Array ...", "Expose..." and "DSP..." active.
// 0: the link closed, the three inactive, the board's windows hidden.
void sbus_interface_open(int open);
