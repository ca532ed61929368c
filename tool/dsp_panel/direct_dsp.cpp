// Sending the DSP Command window's command: a deferred operation that
// resets the interface board when the command needs it, sends, waits for
// the reply and shows it in the window's footer.
#include "direct_dsp.h"

#include "ccd.h"
#include "ccd_utils.h"
#include "conversion.h"
#include "direct_dsp_ui.h"
#include "dsp.h"
#include "dsp_command.h"
#include "keyboard.h"
#include "message.h"
#include "operation.h"

#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

using namespace dspcmd;

// Null until the window object exists; message_popup and write_frame are handed the result as it
// is.
QWidget* window() {
    return Direct_dsp ? Direct_dsp->direct_dsp_popup : nullptr;
}

// Looked up afresh by each caller, because it is null when either ccd_obj or its dsp_obj is
// missing. Callers test the result before using it.
DSP_ATTR* link() {
    return ccd_obj ? ccd_obj->dsp_obj : nullptr;
}

// A value the command needs is missing: tell the observer over the window
// and end the operation with nothing sent.
int missing(const char* text) {
    message_popup(window(), {notice_line(text)});
    send_busy(0);
    return 0;
}

// The manual command reuses two of these boxes: its header is typed in the address box and its
// command in the data box. Any other tag gives null, which too_wide passes over.
QLineEdit* box_of(int tag) {
    if (!Direct_dsp) return nullptr;
    switch (tag) {
    case DIRECT_DSP_ADDRESS:
        return Direct_dsp->address_text;
    case DIRECT_DSP_DATA:
        return Direct_dsp->data_text;
    case DIRECT_DSP_ARG1:
        return Direct_dsp->arg1_field;
    case DIRECT_DSP_ARG2:
        return Direct_dsp->arg2_field;
    default:
        return nullptr;
    }
}

// Every value goes out in one 24-bit word, which would silently drop the
// higher digits of a longer one: the first box in `tags` whose value does
// not fit gets a notice naming it, and nothing is sent. True when one did.
bool too_wide(std::initializer_list<int> tags) {
    constexpr unsigned long long WORD = 0xFFFFFF;
    for (int tag : tags) {
        QLineEdit* box = box_of(tag);
        // A box without a value is not an error here. Whether the value is required is decided by
        // the callers' NO_VALUE checks.
        if (!box || get_direct_dsp_panel_value(nullptr, tag) == NO_VALUE) continue;
        const std::string text = box->text().trimmed().toStdString();
        // strtoull sets errno on overflow but never clears it, so an ERANGE left by an earlier
        // call would reject a good value.
        errno = 0;
        const unsigned long long v = std::strtoull(text.c_str(), nullptr, 16);
        // Hex FFFFFF passes; 1000000, one digit longer, is refused.
        if (errno != ERANGE && v <= WORD) continue;
        QString label = direct_dsp_label_of(box) ? direct_dsp_label_of(box)->text() : QString();
        // Cuts the label at its colon, so "Data:" would be shown as "Data". Without a colon
        // indexOf gives -1 and left(-1) keeps the whole text.
        label = label.left(label.indexOf(':')).trimmed();
        message_popup(window(),
                      {notice_line(label.toStdString() + " value " + text + " does not fit"),
                       notice_line("in a 24-bit word (six hex digits at most).")});
        // The hold is released here, so a caller that gets true only has to return.
        send_busy(0);
        return true;
    }
    return false;
}

// The two reply codes are tested before the number is formatted, for register reads too. Otherwise
// a register shows eight hex digits and other replies six: 0x1a appears as 0000001a or 00001a.
void show_result(int value, bool register_read) {
    char text[64];
    if (value == DSP_DONE)
        std::snprintf(text, sizeof text, "Reply: DON");
    else if (value == DSP_ERROR)
        std::snprintf(text, sizeof text, "Reply: ERR");
    else if (register_read)
        std::snprintf(text, sizeof text, "Returned value:  %08x", static_cast<unsigned>(value));
    else
        std::snprintf(text, sizeof text, "Returned value:  %06x", static_cast<unsigned>(value));
    write_frame(window(), FRAME_LEFT_FOOTER, text);
}

// Clears the pending function pointer. send_direct_dsp_command leaves through here on every path,
// including the one where it finds another operation busy.
int end_operation() {
    if (ccd_obj) ccd_obj->next_func_ptr = nullptr;
    return 0;
}

// Expects send_busy(1) to have been called. Each way out releases that hold once, either directly
// or inside missing or too_wide, so a new early return must do the same.
int send_board_command(DIRECT_DSP_OBJ* obj, DSP_ATTR* dsp) {
    const int board = obj->board;
    const int command = obj->command;
    if (command == -1) {
        send_busy(0);
        return 0;
    }
    // All three values are read whatever the command is; NO_VALUE matters only in the branches
    // that use the value.
    const int space = get_direct_dsp_panel_value(obj, DIRECT_DSP_MEM_SPACE);
    const int address = get_direct_dsp_panel_value(obj, DIRECT_DSP_ADDRESS);
    const int data = get_direct_dsp_panel_value(obj, DIRECT_DSP_DATA);

    const bool register_read = command == CSR || command == BCR || command == ADR;
    // Checked before the reset: with such a value nothing goes out.
    if (command == LDA || command == TDL) {
        if (too_wide({DIRECT_DSP_DATA})) return 0;
    } else if (command == RDM) {
        if (too_wide({DIRECT_DSP_ADDRESS})) return 0;
    } else if (command == WRM) {
        if (too_wide({DIRECT_DSP_ADDRESS, DIRECT_DSP_DATA})) return 0;
    }
    // Register reads and Res go out without a reset before them; every other command is preceded
    // by one.
    if (!register_read && command != Res) send_reset(dsp);

    int result = DSP_ERROR;
    if (register_read || command == Res) {
        result = dsp_command(dsp, board, command);
    } else if (command == LDA || command == TDL) {
        if (data == NO_VALUE) return missing("You must specify a data value.");
        result = dsp_command(dsp, board, command, {data});
    } else if (command == RDM) {
        if (address == NO_VALUE) return missing("You must specify an address value.");
        result = dsp_command(dsp, board, command, {space, address});
    } else if (command == WRM) {
        if (address == NO_VALUE) return missing("You must specify an address value.");
        if (data == NO_VALUE) return missing("You must specify a data value.");
        result = dsp_command(dsp, board, command, {space, address, data});
    } else {
        // Commands not named above take no value from the boxes and are sent with a single
        // argument of 0.
        result = dsp_command(dsp, board, command, {0});
    }
    show_result(result, register_read);
    send_busy(0);
    return 0;
}

} // namespace

// Switches the hold, the buttons and the abort flag together. Send and abort are never both shown:
// any nonzero busy shows abort, zero shows send.
int send_busy(int busy) {
    operation_hold(busy, velkor_operation::sending_command);
    if (Direct_dsp) {
        Direct_dsp->send_command_button->setVisible(!busy);
        Direct_dsp->abort_button->setVisible(busy != 0);
        if (busy)
            hand_focus({Direct_dsp->send_command_button}, Direct_dsp->abort_button);
        else
            hand_focus({Direct_dsp->abort_button}, Direct_dsp->send_command_button);
    }
    // Cleared at the start and at the end of a send, so an abort requested during one command does
    // not carry over to the next.
    if (DSP_ATTR* dsp = link()) dsp_set(dsp, {{DSP_ABORT, 0}});
    return 0;
}

void direct_dsp_busy(int busy) {
    if (!Direct_dsp) return;
    Direct_dsp->controls1->setEnabled(!busy);
    // Disabling a parent widget disables its children in Qt, so the send button follows its
    // holder.
    if (QWidget* holder = Direct_dsp->send_command_button->parentWidget())
        holder->setEnabled(!busy);
    Direct_dsp->controls1->setCursor(busy ? Qt::WaitCursor : Qt::ArrowCursor);
}

int send_direct_dsp_command() {
    // Tested before send_busy(1), so a refused request leaves the running operation's hold,
    // buttons and abort flag untouched.
    if (operation_busy()) return end_operation();
    send_busy(1);
    DIRECT_DSP_OBJ* obj = ccd_obj ? ccd_obj->direct_dsp_obj : nullptr;
    DSP_ATTR* dsp = link();
    if (!obj || !dsp) {
        send_busy(0);
        return end_operation();
    }
    // Board 4 selects the manual command, whose words come straight from the boxes; other boards
    // use the command stored in obj.
    if (obj->board == 4)
        send_manual_command();
    else
        send_board_command(obj, dsp);
    return end_operation();
}

int send_manual_command() {
    DIRECT_DSP_OBJ* obj = ccd_obj ? ccd_obj->direct_dsp_obj : nullptr;
    DSP_ATTR* dsp = link();
    if (!dsp) {
        send_busy(0);
        return 0;
    }
    const int header = get_direct_dsp_panel_value(obj, DIRECT_DSP_ADDRESS);
    const int command = get_direct_dsp_panel_value(obj, DIRECT_DSP_DATA);
    const int arg1 = get_direct_dsp_panel_value(obj, DIRECT_DSP_ARG1);
    const int arg2 = get_direct_dsp_panel_value(obj, DIRECT_DSP_ARG2);
    // Comes before the missing-value checks, so an overlong argument is reported first even when
    // the header is empty.
    if (too_wide({DIRECT_DSP_ADDRESS, DIRECT_DSP_DATA, DIRECT_DSP_ARG1, DIRECT_DSP_ARG2})) return 0;
    if (header == NO_VALUE) return missing("You must specify a header.");
    if (command == NO_VALUE) return missing("You must specify a command.");
    // Arguments are packed without gaps, so arg2 alone would go out in arg1's position.
    if (arg2 != NO_VALUE && arg1 == NO_VALUE) return missing("You must specify arg1.");

    // The words go out as typed; no reset first.
    int words[4] = {header, command, 0, 0};
    // Counts the words really sent: 2 with no arguments, 3 with arg1, 4 with both. The unused
    // zeros in the array are not transmitted.
    std::size_t n = 2;
    if (arg1 != NO_VALUE) words[n++] = arg1;
    if (arg2 != NO_VALUE) words[n++] = arg2;
    send_command(dsp, std::span<const int>(words, n));
    // The reply is awaited with the header shifted down by eight bits: a header of 0x000203 gives
    // 2.
    show_result(dsp_get_reply(dsp, header >> 8, -1, 1), false);
    send_busy(0);
    return 0;
}

// Leaves the hold and the buttons alone; those are restored by the send_busy(0) of the command
// being aborted, which also clears the flag set here.
int abort_send() {
    if (DSP_ATTR* dsp = link()) {
        send_reset(dsp);
        dsp_set(dsp, {{DSP_ABORT, 1}});
    }
    if (ccd_obj) ccd_obj->next_func_ptr = nullptr;
    return 0;
}
