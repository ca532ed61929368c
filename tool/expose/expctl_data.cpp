// The exposure settings: defaults, tag-based accessors and the table of
// settings keys.
#include "expctl.h"

#include "conversion.h"
#include "expose_stats.h"

#include <array>
#include <cstdio>
#include <new>
#include <unistd.h>
#include <utility>

// Keeps the exposure settings and serves them by tag: two switches map a tag to an int or string
// member, and the set and get overloads both go through them. A new object gets its defaults first
// and is then shown in the form. Setting the defaults also fills this key array, which holds only
// nulls until then, so a database read finds no keys before the first object is initialised. A tag
// or kind that is not served is reported on standard output and the caller goes on.
const char* expctl_io_strings[EXPCTL_TAG_LAST + 1] = {};

namespace {

// expctlios: the keys of the settings files, by tag.
constexpr std::array<std::pair<int, const char*>, 13> expctlios{{
    {DO_DUAL_IMAGE, "doDualImage"},
    {DO_READOUT_CCD, "doReadoutCCD"},
    {DO_SAVE_IMAGE, "doSaveImage"},
    {DO_BEEP, "doBeep"},
    {DO_DISPLAY_IMAGE, "doDisplayImage"},
    {DO_AUTO_INCREMENT, "doAutoIncrement"},
    {EXPOSURE_TIME, "exposureTime"},
    {IMAGE_DIRECTORY, "imageDirectory"},
    {IMAGE_FILENAME, "imageFilename"},
    {COADDS, "coadds"},
    {SATURATION, "saturation"},
    {SUBTRACT, "subtract"},
    {SUBTRACT_FILE, "subtractFile"},
}};

void bad_set() {
    std::fputs("bad set_setup_value\n", stdout);
}

void bad_get() {
    std::fputs("bad get_expctl_value\n", stdout);
}

// Hands back the member's address so that setting and getting share one mapping; null means the
// tag has no integer here.
int* int_field(EXPCTL_OBJ* e, int tag) {
    switch (tag) {
    case DO_DUAL_IMAGE:
        return &e->do_dual_image;
    case DO_READOUT_CCD:
        return &e->do_readout_ccd;
    case DO_SAVE_IMAGE:
        return &e->do_save;
    case DO_BEEP:
        return &e->do_beep;
    case DO_DISPLAY_IMAGE:
        return &e->do_display;
    case DO_AUTO_INCREMENT:
        return &e->do_auto_increment;
    case EXPOSURE_TIME:
        return &e->exposure_time;
    case COADDS:
        return &e->coadds;
    case SATURATION:
        return &e->saturation;
    case SUBTRACT:
        return &e->subtract;
    default:
        return nullptr; // DO_FLUSH_CCD and DO_PLOT_IMAGE are not served
    }
}

std::string* text_field(EXPCTL_OBJ* e, int tag) {
    switch (tag) {
    case IMAGE_DIRECTORY:
        return &e->directory;
    case IMAGE_FILENAME:
        return &e->filename;
    case SUBTRACT_FILE:
        return &e->subtract_file;
    default:
        return nullptr;
    }
}

} // namespace

// Gives null when memory runs out. The defaults must be in place before the panel reset, which
// reads the settings back to show them.
EXPCTL_OBJ* create_expctl() {
    auto* expctl = new (std::nothrow) EXPCTL_OBJ;
    if (!expctl) return nullptr;
    init_expctl_defaults(expctl);
    reset_expctl_panel(expctl);
    return expctl;
}

void init_expctl_defaults(EXPCTL_OBJ* expctl) {
    char cwd[255] = {};
    // getcwd fails when the path and its terminator exceed 255 bytes; the buffer is then
    // unspecified, so it is emptied and the directory starts blank.
    if (!getcwd(cwd, sizeof cwd)) cwd[0] = '\0';
    // The exposure time is in milliseconds: 1000 shows in the form as 1.000. Texts are copied into
    // the object, so the local buffer may go afterwards.
    set_expctl_value(expctl, {{DO_DUAL_IMAGE, 0},
                              {DO_READOUT_CCD, 1},
                              {DO_SAVE_IMAGE, 1},
                              {DO_BEEP, 1},
                              {DO_DISPLAY_IMAGE, 1},
                              {DO_AUTO_INCREMENT, 0},
                              {EXPOSURE_TIME, 1000},
                              {IMAGE_DIRECTORY, cwd},
                              {IMAGE_FILENAME, "TEST0002"},
                              {COADDS, 1},
                              {SATURATION, EXPOSE_FULL_SCALE},
                              {SUBTRACT, EXPCTL_SUBTRACT_NONE},
                              {SUBTRACT_FILE, ""}});
    // Cleared first, so a tag that expctlios does not list stays null, which extract_expctl_setup
    // skips.
    for (const char*& key : expctl_io_strings)
        key = nullptr;
    for (const auto& [tag, key] : expctlios)
        expctl_io_strings[tag] = key;
}

// Items apply in order, so the last of two with one tag wins. A bad item is reported and skipped,
// and the result is still 1; only a null object gives -1.
int set_expctl_value(EXPCTL_OBJ* expctl, std::initializer_list<expctl_item> items) {
    if (!expctl) return -1;
    for (const expctl_item& item : items) {
        if (item.kind == expctl_item::INTEGER) {
            if (int* field = int_field(expctl, item.tag))
                *field = item.i;
            else
                bad_set();
        } else if (item.kind == expctl_item::TEXT) {
            if (std::string* field = text_field(expctl, item.tag))
                field->assign(item.s);
            else
                bad_set();
        } else if (item.kind == expctl_item::HANDLE && item.tag == EXPCTL_DB) {
            // The object owns its database: a different handle, or null, destroys the old one,
            // while setting the same handle again must leave it alive.
            if (expctl->db && expctl->db != item.db) mydb_destroy(expctl->db);
            expctl->db = item.db;
        } else {
            bad_set();
        }
    }
    return 1;
}

int get_expctl_value(const EXPCTL_OBJ* expctl, expctl_int_tag tag) {
    // The cast only lets a const object use int_field; the result is const again, so nothing is
    // written through it.
    if (const int* field = expctl ? int_field(const_cast<EXPCTL_OBJ*>(expctl), tag) : nullptr)
        return *field;
    bad_get();
    return -1;
}

// The pointer leads into the object's own string: copy the text if it must outlast the next change
// of that setting or the object itself.
const char* get_expctl_value(const EXPCTL_OBJ* expctl, expctl_text_tag tag) {
    if (const std::string* field =
            expctl ? text_field(const_cast<EXPCTL_OBJ*>(expctl), tag) : nullptr)
        return field->c_str();
    bad_get();
    return nullptr;
}

mydb_opaque get_expctl_value(const EXPCTL_OBJ* expctl, expctl_db_tag tag) {
    if (expctl && tag == EXPCTL_DB) return expctl->db;
    bad_get();
    return nullptr;
}
