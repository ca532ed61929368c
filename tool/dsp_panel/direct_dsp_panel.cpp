// The DSP Command window's rules: which choices and boxes a board and a
// command make available, and reading the boxes.
#include "ccd.h"
#include "conversion.h"
#include "direct_dsp.h"
#include "direct_dsp_ui.h"
#include "dsp.h"
#include "dsp_command.h"

#include <QLineEdit>
#include <QPushButton>

#include <array>
#include <cstdio>

// Decides which command choices, value boxes and Send state the DSP Command window offers for the
// chosen board and command. A choice's handler turns its button index into a code or board number,
// stores it in the record and calls update_direct_dsp_panel, which runs the board rules, the
// command rules or both. Three globals carry state between these calls: the last command that was
// not an SBUS one, whether the manual layout is up, and a flag that holds Send back once. Board
// rules run before command rules, since they may clear the command the others work from.
int previous_command = -1;
int previous_board = -1;
int ACTIVE = 0;

namespace {

using namespace dspcmd;

// The order in these four lists must match the button labels the window creates, because a
// button's index is looked up here directly: index 2 in BOOT_COMMANDS is RST, the third boot
// button.
constexpr std::array<int, 4> SBUS_COMMANDS{CSR, ADR, BCR, Res};
constexpr std::array<int, 5> BOOT_COMMANDS{LDA, RDM, RST, TDL, WRM};
constexpr std::array<int, 8> TIMING_COMMANDS{CLR, HGN, IDL, LGN, RAD, RDC, SBV, STP};
constexpr std::array<int, 8> UTILITY_COMMANDS{AEX, CSH, OSH, PEX, PON, REX, SEX, SYR};

template <std::size_t N> bool in(const std::array<int, N>& set, int code) {
    for (int c : set)
        if (c == code) return true;
    return false;
}

// An index outside the list, including the -1 of an emptied choice, gives -1, which means no
// command. With the four SBUS commands, index 3 gives Res and index 4 gives -1.
template <std::size_t N> int code_at(const std::array<int, N>& set, int index) {
    return index >= 0 && index < static_cast<int>(N) ? set[static_cast<std::size_t>(index)] : -1;
}

DIRECT_DSP_OBJ* the_obj() {
    return ccd_obj ? ccd_obj->direct_dsp_obj : nullptr;
}

void set_active(QWidget* w, bool active) {
    if (w) w->setEnabled(active);
}

void set_send_active(bool active) {
    if (Direct_dsp) set_active(Direct_dsp->send_command_button, active);
}

void change_command(int code) {
    DIRECT_DSP_OBJ* obj = the_obj();
    if (!obj) return;
    set_direct_dsp_value(obj, {{DIRECT_DSP_COMMAND, code}});
    update_direct_dsp_panel(obj, 2);
}

} // namespace

int sbus_command_code(int index) {
    return code_at(SBUS_COMMANDS, index);
}
int boot_command_code(int index) {
    return code_at(BOOT_COMMANDS, index);
}
int timing_command_code(int index) {
    return code_at(TIMING_COMMANDS, index);
}
int utility_command_code(int index) {
    return code_at(UTILITY_COMMANDS, index);
}

// Buttons count from 0 and boards from 1, so index 2 becomes board 3. An index outside 0 to 3
// stores -1, a board that no case of the layout rules matches.
void change_board(int index) {
    DIRECT_DSP_OBJ* obj = the_obj();
    if (!obj) return;
    set_direct_dsp_value(obj, {{DIRECT_DSP_BOARD, index >= 0 && index <= 3 ? index + 1 : -1}});
    update_direct_dsp_panel(obj, 1);
}

void change_sbus_command(int index) {
    change_command(sbus_command_code(index));
}
void change_boot_command(int index) {
    change_command(boot_command_code(index));
}
void change_timing_command(int index) {
    change_command(timing_command_code(index));
}
void change_utility_command(int index) {
    change_command(utility_command_code(index));
}

void update_direct_dsp_panel(DIRECT_DSP_OBJ* obj, int what) {
    if (!obj) return;
    // On the SBUS board an empty command is replaced by the remembered one before any rule runs;
    // if nothing is remembered it stays -1.
    if (obj->command == -1 && obj->board == 1) obj->command = previous_command;
    if (obj->board == 4) obj->command = -1;
    if (what == 1) {
        update_direct_dsp_board(obj);
        if (obj->board != 4) update_direct_dsp_command(obj);
    } else if (what == 2) {
        update_direct_dsp_command(obj);
    }
    // SBUS commands are left out so that previous_command can serve as the fallback when one of
    // them turns up on another board. An empty command is remembered as -1, so going to the manual
    // board forgets the earlier one.
    if (!in(SBUS_COMMANDS, obj->command)) previous_command = obj->command;
}

void update_direct_dsp_board(DIRECT_DSP_OBJ* obj) {
    if (!obj || !Direct_dsp) return;
    auto* ip = Direct_dsp;
    switch (obj->board) {
    case 1:
        // A 0 here means no command was remembered when the SBUS board was chosen; the command
        // rules then keep Send disabled once on board 2 or 3.
        ACTIVE = previous_command != -1 ? 1 : 0;
        ip->timing_command_setting->hide();
        ip->utility_command_setting->hide();
        set_active(ip->boot_command_setting, false);
        // clear() does not call the choice's handler, so emptying a choice here cannot re-enter
        // these rules.
        ip->sbus_command_setting->clear();
        ip->sbus_command_setting->show();
        break;
    case 2:
        ip->sbus_command_setting->hide();
        ip->utility_command_setting->hide();
        set_active(ip->boot_command_setting, true);
        ip->timing_command_setting->clear();
        ip->timing_command_setting->show();
        break;
    case 3:
        ip->sbus_command_setting->hide();
        ip->timing_command_setting->hide();
        set_active(ip->boot_command_setting, true);
        ip->utility_command_setting->clear();
        ip->utility_command_setting->show();
        break;
    case 4:
        for (panel_choice* c : {ip->sbus_command_setting, ip->boot_command_setting,
                                ip->timing_command_setting, ip->utility_command_setting}) {
            c->clear();
            c->hide();
        }
        // The manual board reuses the address and data boxes under the names Header and Command
        // and adds the two argument boxes.
        direct_dsp_relabel(ip->data_text, "Command");
        set_active(ip->data_text, true);
        ip->mem_space_setting->hide();
        direct_dsp_relabel(ip->address_text, "Header");
        set_active(ip->address_text, true);
        direct_dsp_show_box(ip->arg1_field, true);
        direct_dsp_show_box(ip->arg2_field, true);
        set_send_active(true);
        previous_board = 4;
        break;
    default:
        break;
    }
    // Undoes the manual layout once, on the first move away from board 4. With previous_board back
    // at -1, later moves skip this block.
    if (previous_board == 4 && obj->board != 4) {
        ip->boot_command_setting->show();
        direct_dsp_show_box(ip->arg1_field, false);
        direct_dsp_show_box(ip->arg2_field, false);
        set_send_active(true);
        direct_dsp_relabel(ip->data_text, "Data");
        set_active(ip->data_text, false);
        ip->mem_space_setting->show();
        set_active(ip->mem_space_setting, false);
        direct_dsp_relabel(ip->address_text, "Address");
        set_active(ip->address_text, false);
        previous_board = -1;
    }
    // SBUS commands and the five boot commands outlive a board change. A timing or utility command
    // such as CLR becomes -1, and the command rules then disable Send.
    const int c = obj->command;
    if (!(in(SBUS_COMMANDS, c) || c == RST || c == TDL || c == RDM || c == WRM || c == LDA))
        obj->command = -1;
}

void update_direct_dsp_command(DIRECT_DSP_OBJ* obj) {
    if (!obj || !Direct_dsp) return;
    auto* ip = Direct_dsp;
    // This is a first answer only: the board tests at the end may overrule it, so they have to
    // stay last.
    set_send_active(obj->command != -1);

    // An SBus-board command away from the SBus board falls back to the last
    // other command, once.
    for (int pass = 0; pass < 2; ++pass) {
        const int c = obj->command;
        if (in(BOOT_COMMANDS, c)) {
            ip->sbus_command_setting->clear();
            ip->timing_command_setting->clear();
            ip->utility_command_setting->clear();
        } else if (in(TIMING_COMMANDS, c)) {
            ip->sbus_command_setting->clear();
            ip->boot_command_setting->clear();
            ip->utility_command_setting->clear();
        } else if (in(UTILITY_COMMANDS, c)) {
            ip->sbus_command_setting->clear();
            ip->timing_command_setting->clear();
            ip->boot_command_setting->clear();
        } else if (in(SBUS_COMMANDS, c)) {
            if (obj->board == 1) {
                set_active(ip->boot_command_setting, false);
                ip->timing_command_setting->clear();
                ip->utility_command_setting->clear();
            } else {
                // The second pass empties the choices to suit the restored command. The panel
                // update stores no SBUS code in previous_command, so that pass does not come back
                // to this branch.
                obj->command = previous_command;
                continue;
            }
        }
        break;
    }

    const int c = obj->command;
    bool space = false, address = false, data = false;
    if (c == LDA || c == TDL) {
        data = true;
    } else if (c == RDM) {
        space = address = true;
    } else if (c == WRM) {
        space = address = data = true;
    }
    set_active(ip->mem_space_setting, space);
    set_active(ip->address_text, address);
    set_active(ip->data_text, data);

    // The SBUS board overrides the table above: it takes none of the three inputs and sends only
    // its own commands, so an RDM kept from another board leaves Send disabled.
    if (obj->board == 1) {
        set_active(ip->mem_space_setting, false);
        set_active(ip->address_text, false);
        set_active(ip->data_text, false);
        set_send_active(in(SBUS_COMMANDS, c));
    }
    // Uses up a 0 left in ACTIVE: Send stays disabled for this one update, and the next update
    // follows the command again.
    if ((obj->board == 2 || obj->board == 3) && ACTIVE == 0) {
        set_send_active(false);
        ACTIVE = 1;
    }
}

// Reads one input by number: 3 is the memory space as a letter, 4 to 7 are the address, data and
// argument boxes passed through char2hex. Without a window the boxes give NO_VALUE and the memory
// space gives -1.
int get_direct_dsp_panel_value(DIRECT_DSP_OBJ* obj, int tag) {
    (void)obj;
    auto box = [](QLineEdit* e) { return e ? char2hex(e->text().toStdString()) : NO_VALUE; };
    auto* ip = Direct_dsp;
    switch (tag) {
    case 1:
    case 2:
        std::fputs("not implemented at this time.\n", stdout);
        return -1;
    case 3: {
        static constexpr char letters[] = {'P', 'X', 'Y'};
        const int i = ip ? ip->mem_space_setting->value() : -1;
        return i >= 0 && i < 3 ? letters[i] : -1;
    }
    case 4:
        return ip ? box(ip->address_text) : NO_VALUE;
    case 5:
        return ip ? box(ip->data_text) : NO_VALUE;
    case 6:
        return ip ? box(ip->arg1_field) : NO_VALUE;
    case 7:
        return ip ? box(ip->arg2_field) : NO_VALUE;
    default:
        std::printf("ERROR in get_direct_dsp_panel_value(): %d\n", tag);
        return -1;
    }
}

// The record and the remembered state are reset even when no window exists. The choices are set
// without calling their handlers, so no update rule runs halfway through the reset.
void reset_direct_dsp_panel(DIRECT_DSP_OBJ* obj) {
    if (obj) *obj = DIRECT_DSP_OBJ{};
    previous_command = -1;
    previous_board = -1;
    ACTIVE = 0;
    auto* ip = Direct_dsp;
    if (!ip) return;
    ip->board_setting->set_value(0);
    for (panel_choice* c : {ip->sbus_command_setting, ip->boot_command_setting,
                            ip->timing_command_setting, ip->utility_command_setting})
        c->clear();
    ip->boot_command_setting->show();
    set_active(ip->boot_command_setting, false);
    ip->sbus_command_setting->show();
    ip->timing_command_setting->hide();
    ip->utility_command_setting->hide();
    ip->mem_space_setting->set_value(0);
    ip->mem_space_setting->show();
    set_active(ip->mem_space_setting, false);
    direct_dsp_relabel(ip->address_text, "Address:  $");
    direct_dsp_relabel(ip->data_text, "Data:  $");
    for (QLineEdit* e : {ip->header_field, ip->address_text, ip->command_field, ip->data_text,
                         ip->arg1_field, ip->arg2_field})
        e->clear();
    set_active(ip->address_text, false);
    set_active(ip->data_text, false);
    direct_dsp_show_box(ip->arg1_field, false);
    direct_dsp_show_box(ip->arg2_field, false);
    ip->abort_button->hide();
    ip->send_command_button->show();
    set_send_active(false);
}
