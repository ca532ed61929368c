// The exposure settings from a settings database ("velkor.expctl" keys).
// Nothing writes them back: the form's settings are read, never saved.
#include "ccd.h"
#include "conversion.h"
#include "expctl.h"
#include "message.h"

#include <string_view>

namespace {
// Null until both the program object and its exposure settings exist.
EXPCTL_OBJ* settings() {
    return ccd_obj ? ccd_obj->expctl_obj : nullptr;
}
} // namespace

// Looks up each tag's key in the database and hands the text to extract_expctl_setup_value(). A
// tag without a key or without an entry keeps its current setting, so a partial database changes
// only what it names. The form is refreshed once, after the loop.
void extract_expctl_setup(mydb_opaque db) {
    if (!db) return;
    mydb_set(db, MYDB_RESOURCE_TYPE, EXPCTL_RESOURCE_TYPE);
    // The tag is also the index into expctl_io_strings, so the order of that table must follow the
    // tag values.
    for (int tag = DO_DUAL_IMAGE; tag <= EXPCTL_TAG_LAST_SAVED; ++tag)
        if (const char* key = expctl_io_strings[tag])
            if (const char* text = mydb_get(db, MYDB_RESOURCE, key))
                extract_expctl_setup_value(tag, text);
    reset_expctl_panel(settings());
}

void extract_expctl_setup_value(int tag, const char* text) {
    // A string_view cannot be built from a null pointer, so a null text is read as an empty one.
    const std::string_view s = text ? text : "";
    EXPCTL_OBJ* expctl = settings();
    switch (tag) {
    case DO_DUAL_IMAGE:
    case DO_READOUT_CCD:
    case DO_SAVE_IMAGE:
    case DO_BEEP:
    case DO_DISPLAY_IMAGE:
    case DO_AUTO_INCREMENT:
        set_expctl_value(expctl, {{expctl_int_tag{tag}, char2boolean(s)}});
        break;
    case EXPOSURE_TIME:
        set_expctl_value(expctl, {{EXPOSURE_TIME, char2int(s)}});
        break;
    case IMAGE_DIRECTORY:
    case IMAGE_FILENAME:
        set_expctl_value(expctl, {{expctl_text_tag{tag}, s}});
        break;
    default:
        message_write("extract_expctl_setup_value_error\n");
        break;
    }
}
