/*
 * Holds a single state value that leaves idle through operation_start and returns to it through
 * operation_end, with operation_set moving between the steps in between. Both ends also reset the
 * request flags and switch velkor_busy, so the state and the busy signal change together.
 */
#include "operation.h"

#include "ccd.h"
#include "ccd_utils.h"
#include "dsp.h"
#include "expctl.h"

namespace {

velkor_operation current = velkor_operation::idle;

// The DSP abort flag is written only when both the ccd object and its dsp object exist; the three
// program flags are cleared regardless.
void clear_requests() {
    pause_flag = abort_flag = time_flag = 0;
    if (ccd_obj && ccd_obj->dsp_obj) dsp_set(ccd_obj->dsp_obj, {{DSP_ABORT, 0}});
}

} // namespace

velkor_operation operation_current() {
    return current;
}

bool operation_busy() {
    return current != velkor_operation::idle;
}

const char* operation_name(velkor_operation op) {
    switch (op) {
    case velkor_operation::idle:
        return "idle";
    case velkor_operation::setting_up:
        return "setting up";
    case velkor_operation::exposing:
        return "exposing";
    case velkor_operation::paused:
        return "paused";
    case velkor_operation::reading_out:
        return "reading out";
    case velkor_operation::saving:
        return "saving";
    case velkor_operation::aborting:
        return "aborting";
    case velkor_operation::sending_command:
        return "sending a command";
    }
    return "busy";
}

bool operation_start(velkor_operation op) {
    if (current != velkor_operation::idle || op == velkor_operation::idle) return false;
    current = op;
    clear_requests();
    velkor_busy(1);
    return true;
}

// Ignored while idle, since a step set then would skip velkor_busy(1); idle is refused because
// only operation_end unlocks.
void operation_set(velkor_operation op) {
    if (current != velkor_operation::idle && op != velkor_operation::idle) current = op;
}

// A repeated call returns early and leaves pending requests alone.
void operation_end() {
    if (current == velkor_operation::idle) return;
    current = velkor_operation::idle;
    velkor_busy(0);
    clear_requests();
}
