// The shared file chooser: a non-native, non-modal file dialog that lists
// only the names its regular expression accepts and calls back with the
// directory and file chosen.
#pragma once

#include <string>
#include <string_view>

class QString;
class QWidget;
class QFileDialog;

enum gfm_mode : int {
    GFM_LOAD = 0,
    GFM_SAVE = 1,
    GFM_CREATE = 2,
    GFM_SET_FILENAME = 3,
    GFM_DEFAULT = 4,
};

struct gfm_popup_objects;

// Called with the chosen directory and file name; 0 closes the chooser,
// anything else keeps it open.
using gfm_callback = int (*)(gfm_popup_objects* chooser, const char* directory, const char* file);

struct gfm_popup_objects {
    QFileDialog* popup = nullptr; // the chooser window (non-modal)
    gfm_callback callback = nullptr;
    std::string filter; // regular expression; empty lists every file
    gfm_mode mode = GFM_LOAD;
};

gfm_popup_objects* gfm_initialize(gfm_popup_objects* ip, QWidget* owner, const char* label);
void gfm_set_title(gfm_popup_objects* chooser, const char* title);
// `directory`, `filter_callback` and `glyph` are always null in this program.
void gfm_activate(gfm_popup_objects* chooser, const char* directory, const char* filter,
                  void* filter_callback, gfm_callback callback, void* glyph, gfm_mode mode);
// True when `file` (a bare name) passes the chooser's current filter.
bool gfm_accepts(const gfm_popup_objects* chooser, const std::string& file);
// What the action button does: checks the name against the filter, calls
// the callback, closes on 0. Returns the callback's result, or -1 when the
// name was refused.
int gfm_choose(gfm_popup_objects* chooser, const std::string& path);

// While an operation runs the chooser takes no name (gfm_choose refuses
// with a notice); the busy interlock also greys it.
void gfm_lock(gfm_popup_objects* chooser, bool locked);

// File and directory names are bytes, not always UTF-8 (a folder named in
// Latin-1 holds byte 0xE9). A form shows a name through these two: valid
// UTF-8 reads as its characters, any other byte b as the lone surrogate
// U+DC00 + b, which goes back to the byte b; so a name typed, shown and
// read back is the same bytes.
QString gfm_decode_name(std::string_view bytes);
std::string gfm_encode_name(const QString& name);
