// The manual-command state: board, command and the values last used.
#include "direct_dsp.h"

#include <cstdio>
#include <new>

// Keeps the last used values of a manual command in one record that is written through lists of
// tagged values and read back one tag at a time. Creation uses the non-throwing new, so an
// allocation failure comes back as a null pointer, which both accessors answer with -1. Since -1
// is also a value a field can hold, such as no command, the result alone does not tell the two
// apart.
DIRECT_DSP_OBJ* create_direct_dsp() {
    // The defaults (board 1, no command, no address or data) are the
    // record's own.
    return new (std::nothrow) DIRECT_DSP_OBJ;
}

int set_direct_dsp_value(DIRECT_DSP_OBJ* obj, std::initializer_list<direct_dsp_setting> settings) {
    if (!obj) return -1;
    for (const direct_dsp_setting& s : settings) {
        switch (s.tag) {
        case DIRECT_DSP_BOARD:
            obj->board = s.value;
            break;
        case DIRECT_DSP_COMMAND:
            obj->command = s.value;
            break;
        case DIRECT_DSP_MEM_SPACE:
            // Narrowed to one character: 88 is stored as 'X' and read back as 88.
            obj->mem_space = static_cast<char>(s.value);
            break;
        case DIRECT_DSP_ADDRESS:
            obj->address = s.value;
            break;
        case DIRECT_DSP_DATA:
            obj->data = s.value;
            break;
        case DIRECT_DSP_HEADER_FIELD:
            obj->header_field = s.value;
            break;
        case DIRECT_DSP_COMMAND_FIELD:
            obj->command_field = s.value;
            break;
        default:
            std::fputs("bad set_direct_dsp_value\n", stdout);
            break;
        }
    }
    // An unknown tag is only reported on stdout; the settings before and after it are stored and
    // the result is still 1.
    return 1;
}

int get_direct_dsp_value(const DIRECT_DSP_OBJ* obj, direct_dsp_tag tag) {
    if (!obj) return -1;
    switch (tag) {
    case DIRECT_DSP_BOARD:
        return obj->board;
    case DIRECT_DSP_COMMAND:
        return obj->command;
    case DIRECT_DSP_MEM_SPACE:
        return obj->mem_space;
    case DIRECT_DSP_ADDRESS:
        return obj->address;
    case DIRECT_DSP_DATA:
        return obj->data;
    case DIRECT_DSP_HEADER_FIELD:
        return obj->header_field;
    case DIRECT_DSP_COMMAND_FIELD:
        return obj->command_field;
    default:
        std::fputs("bad direct dsp value\n", stdout);
        return -1;
    }
}
