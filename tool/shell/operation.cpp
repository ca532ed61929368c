/*
 * Keeps one operation value in the application object and moves it between idle and busy. A start
 * goes through only from idle and an end does something only when busy, so the velkor_busy(1) and
 * velkor_busy(0) made here come in pairs. Both also clear the pause, abort and time flags, so a
 * request left from one operation does not reach the next.
 */
#include "operation.h"

#include "ccd.h"
#include "ccd_utils.h"
#include "dsp.h"
#include "expctl.h"
#include "message.h"

#include <string>

namespace {

// The state lives in the application object; before it exists nothing
// runs and nothing can start.
velkor_operation state() {
    return ccd_obj ? ccd_obj->operation : velkor_operation::idle;
}

void set_state(velkor_operation op) {
    if (ccd_obj) ccd_obj->operation = op;
}

void clear_requests() {
    pause_flag = abort_flag = time_flag = 0;
    // The flags are cleared even when there is no DSP object to reset.
    if (ccd_obj && ccd_obj->dsp_obj) dsp_set(ccd_obj->dsp_obj, {{DSP_ABORT, 0}});
}

} // namespace

velkor_operation operation_current() {
    return state();
}

bool operation_busy() {
    return state() != velkor_operation::idle;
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
    case velkor_operation::running_script:
        return "running a script";
    }
    // Reached only by a value outside the enumerators.
    return "busy";
}

bool operation_start(velkor_operation op) {
    // Without the ccd_obj test a start would lock with no state stored, and operation_end, reading
    // idle, would return before unlocking.
    if (!ccd_obj || state() != velkor_operation::idle || op == velkor_operation::idle) return false;
    set_state(op);
    clear_requests();
    velkor_busy(1);
    return true;
}

void operation_set(velkor_operation op) {
    // Idle is ignored here because only operation_end also unlocks.
    if (state() != velkor_operation::idle && op != velkor_operation::idle) set_state(op);
}

void operation_end() {
    if (state() == velkor_operation::idle) return;
    set_state(velkor_operation::idle);
    velkor_busy(0);
    clear_requests();
    // The operation's closing lines are in the log file when it has ended.
    message_save();
}

void operation_hold(int busy, velkor_operation op) {
    if (busy) {
        // While exposing, a call with (1, paused) fails to start and so becomes the current step;
        // one later 0 ends the whole operation, however many steps were set.
        if (!operation_start(op)) operation_set(op);
    } else {
        operation_end();
    }
}

bool operation_refused(QWidget* over) {
    if (!operation_busy()) return false;
    message_popup(over, {notice_line(std::string("The program is ") +
                                     operation_name(operation_current()) + ":"),
                         notice_line("nothing else can start until it ends or is aborted.")});
    return true;
}
