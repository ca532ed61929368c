// The DSP Command window's state and operations: one controller command
// sent by hand, and its reply shown in the window's footer.
#pragma once

#include <initializer_list>

struct DIRECT_DSP_OBJ {
    int board = 1;         // 1 SBus interface board, 2 timing, 3 utility, 4 manual
    int command = -1;      // selected command code, -1 for none
    char mem_space = 0;    // memory space letter
    int address = -123456; // NO_VALUE
    int data = -123456;    // NO_VALUE
    int header_field = 0;  // the four below are kept but unused by the panel
    int command_field = 0;
    int arg1_field = 0;
    int arg2_field = 0;
};

// Tags of set_direct_dsp_value / get_direct_dsp_value.
enum direct_dsp_tag : int {
    DIRECT_DSP_BOARD = 1,
    DIRECT_DSP_COMMAND = 2,
    DIRECT_DSP_MEM_SPACE = 3,
    DIRECT_DSP_ADDRESS = 4,
    DIRECT_DSP_DATA = 5,
    DIRECT_DSP_HEADER_FIELD = 6,
    DIRECT_DSP_COMMAND_FIELD = 7,
    // What get_direct_dsp_panel_value also reads from the form.
    DIRECT_DSP_ARG1 = 6,
    DIRECT_DSP_ARG2 = 7,
};

struct direct_dsp_setting {
    direct_dsp_tag tag;
    int value;
};

// tool/direct_dsp_data.cpp
DIRECT_DSP_OBJ* create_direct_dsp();
// A tag it does not serve prints "bad set_direct_dsp_value" and the next
// pair is read.
int set_direct_dsp_value(DIRECT_DSP_OBJ* obj, std::initializer_list<direct_dsp_setting> settings);
// A tag it does not serve prints "bad direct dsp value" and gives -1.
int get_direct_dsp_value(const DIRECT_DSP_OBJ* obj, direct_dsp_tag tag);

// tool/direct_dsp_panel.cpp: the panel rules.
extern int previous_command; // last command not for the SBus board, -1 initially
extern int previous_board;   // 4 while in manual mode, else -1
extern int ACTIVE;           // see update_direct_dsp_command
void change_board(int index);
void change_sbus_command(int index);
void change_boot_command(int index);
void change_timing_command(int index);
void change_utility_command(int index);
// what: 1 the board changed, 2 the command changed.
void update_direct_dsp_panel(DIRECT_DSP_OBJ* obj, int what);
void update_direct_dsp_board(DIRECT_DSP_OBJ* obj);
void update_direct_dsp_command(DIRECT_DSP_OBJ* obj);
// Reads the form: 3 the memory-space letter (-1 for none), 4 the address
// (or Header) box, 5 the data (or Command) box, 6 Arg1, 7 Arg2; an empty
// or unreadable box gives NO_VALUE.
int get_direct_dsp_panel_value(DIRECT_DSP_OBJ* obj, int tag);
// The code of a command choice (index from 0), -1 for none or out of range.
int sbus_command_code(int index);
int boot_command_code(int index);
int timing_command_code(int index);
int utility_command_code(int index);
// Puts the panel back in its start state (board SBUS, nothing chosen).
void reset_direct_dsp_panel(DIRECT_DSP_OBJ* obj);

// tool/direct_dsp.cpp: the send (a deferred operation) and its busy state.
int send_direct_dsp_command();
int send_manual_command();
int send_busy(int busy);
int abort_send();
// The window's part of velkor_busy: its controls and Send locked (Abort
// Command stays usable).
void direct_dsp_busy(int busy);

// tool/direct_dsp_stubs.cpp: handlers.
void board_setting_callback(int index);
void boot_command_callback(int index);
void sbus_command_callback(int index);
void timing_command_callback(int index);
void utility_command_callback(int index);
void send_command_callback();
void abort_command_callback();
