// The exposure settings from a settings database ("velkor.expctl" keys).
// Nothing writes them back: the form's settings are read, never saved.
#include "ccd.h"
#include "conversion.h"
#include "expctl.h"
#include "message.h"

#include <cctype>
#include <optional>
#include <string>
#include <string_view>

namespace {
// Loads settings from a database into the exposure object that ccd_obj holds. One function walks
// the tags and fetches the text under each key, a second converts the text by tag and stores it,
// and the form is refreshed once at the end. The keys must have been filled in by
// init_expctl_defaults. With no object to fill, texts are still converted and complaints still
// sent, but nothing is stored.
EXPCTL_OBJ* settings() {
    return ccd_obj ? ccd_obj->expctl_obj : nullptr;
}
} // namespace

// Case and outer blanks do not count, inner ones do: " Previous Frame " gives
// EXPCTL_SUBTRACT_PREVIOUS, while two blanks between the words give nullopt, as an empty text
// does.
std::optional<int> expctl_subtract_of(std::string_view text) {
    std::string t;
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // a plain char may hold.
    for (char c : text)
        t += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back())))
        t.pop_back();
    while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front())))
        t.erase(0, 1);
    if (t == "none") return EXPCTL_SUBTRACT_NONE;
    if (t == "previous frame" || t == "previous") return EXPCTL_SUBTRACT_PREVIOUS;
    if (t == "file" || t == "file...") return EXPCTL_SUBTRACT_FILE;
    return std::nullopt;
}

// A tag without a key, or a key for which mydb_get gives null, leaves its setting as it was.
void extract_expctl_setup(mydb_opaque db) {
    if (!db) return;
    mydb_set(db, MYDB_RESOURCE_TYPE, EXPCTL_RESOURCE_TYPE);
    for (int tag = DO_DUAL_IMAGE; tag <= EXPCTL_TAG_LAST; ++tag)
        if (const char* key = expctl_io_strings[tag])
            if (const char* text = mydb_get(db, MYDB_RESOURCE, key))
                extract_expctl_setup_value(tag, text);
    reset_expctl_panel(settings());
}

void extract_expctl_setup_value(int tag, const char* text) {
    // A string_view must not be built from a null pointer, so null is read as an empty text.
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
    case EXPOSURE_TIME: {
        // Checked at EXPOSE: a text that is no whole number of ms is kept
        // as such, never turned into its leading digits.
        const int ms = char2int_strict(s);
        // The bad value is reported and stored all the same, so the form shows BAD_VALUE_TEXT
        // instead of an earlier time.
        if (ms == BAD_VALUE)
            message_write("%s.%s: \"%.*s\" is not a whole number of milliseconds.\n",
                          EXPCTL_RESOURCE_TYPE, expctl_io_strings[EXPOSURE_TIME],
                          static_cast<int>(s.size()), s.data());
        set_expctl_value(expctl, {{EXPOSURE_TIME, ms}});
        break;
    }
    case COADDS:
    case SATURATION: {
        // Checked at EXPOSE, as the exposure time is.
        const int n = char2int_strict(s);
        if (n == BAD_VALUE)
            message_write("%s.%s: \"%.*s\" is not a whole number.\n", EXPCTL_RESOURCE_TYPE,
                          expctl_io_strings[tag], static_cast<int>(s.size()), s.data());
        set_expctl_value(expctl, {{expctl_int_tag{tag}, n}});
        break;
    }
    case SUBTRACT: {
        const std::optional<int> choice = expctl_subtract_of(s);
        if (!choice) {
            message_write("%s.%s: \"%.*s\" is none of none, previous frame, file: nothing is "
                          "subtracted.\n",
                          EXPCTL_RESOURCE_TYPE, expctl_io_strings[tag], static_cast<int>(s.size()),
                          s.data());
        }
        // Unlike a bad number, an unknown word is not kept: it replaces any earlier choice with
        // none.
        set_expctl_value(expctl, {{SUBTRACT, choice.value_or(EXPCTL_SUBTRACT_NONE)}});
        break;
    }
    case IMAGE_DIRECTORY:
    case IMAGE_FILENAME:
    case SUBTRACT_FILE:
        set_expctl_value(expctl, {{expctl_text_tag{tag}, s}});
        break;
    default:
        message_write("extract_expctl_setup_value_error\n");
        break;
    }
}
