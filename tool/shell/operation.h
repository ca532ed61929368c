// The program's one operation at a time. Starting one locks every window
// that could change what it uses (the setup form, the exposure form, the
// DSP Command window, the FITS Header Editor), clears the observer's
// requests and the link's abort; ending it unlocks. A second start while
// one runs is refused, never nested. The forms' busy functions show this
// state; they do not keep one of their own.
#pragma once

class QWidget;

enum class velkor_operation {
    idle,
    setting_up,
    exposing,
    paused,
    reading_out,
    saving,
    aborting,
    sending_command,
    running_script, // the Script window's run, its exposures and setups included
};

velkor_operation operation_current();
bool operation_busy();
// What the operation is, in the observer's words ("exposing").
const char* operation_name(velkor_operation op);
// Starts `op`: false, and nothing changes, while another runs.
bool operation_start(velkor_operation op);
// A step within the running operation (paused, reading out, aborting).
void operation_set(velkor_operation op);
// Ends the running operation and unlocks.
void operation_end();
// A form's busy routine: 1 starts `op` (or, inside a running operation,
// makes it the current step), 0 ends the operation.
void operation_hold(int busy, velkor_operation op);
// True when an operation runs; then the observer has been told over
// `over`, naming it, that nothing else can start until it ends.
bool operation_refused(QWidget* over);
