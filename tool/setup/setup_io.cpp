// Setup files ("velkor.setup", with the long test's "velkor.longtest"
// appended) and the download file choice, through the shared chooser.
#include "setup.h"
#include "setup_ui.h"

#include "ccd.h"
#include "conversion.h"
#include "gfm.h"
#include "long_test_popup.h"
#include "message.h"

#include <QDialog>
#include <QFileDialog>
#include <QLineEdit>

#include <cstdio>
#include <memory>
#include <string>

namespace {

using db_handle = std::unique_ptr<MYDB_OBJ, void (*)(mydb_opaque)>;

// The chooser calls back with only a directory and a file name, so the callbacks reach the
// settings through this lookup.
SETUP_OBJ* settings() {
    return ccd_obj ? ccd_obj->setup_obj : nullptr;
}

QWidget* setup_window() {
    return Setup ? Setup->setup_popup : nullptr;
}

gfm_popup_objects* chooser() {
    return ccd_obj ? ccd_obj->Gfm : nullptr;
}

// "/data" and "a.setup" give "/data/a.setup". A null part counts as empty, but the slash is still
// put in.
std::string join(const char* directory, const char* file) {
    return std::string(directory ? directory : "") + "/" + (file ? file : "");
}

// Relies on the tag numbers 1 to 6 being consecutive. HARDWARE_TEST_SETTING is 2 and so falls
// inside the range: Short or Long is read and written as a boolean like the step ticks.
bool is_flag(int tag) {
    return tag >= DO_HARDWARE_TEST && tag <= DO_DIMENSIONS;
}

} // namespace

// Only opens the chooser; the reading happens in load_setup_gfm_proc once a file is picked. The
// pattern accepts "a.setup" but not "a.setup.bak".
void load_setup() {
    if (!chooser()) return;
    gfm_set_title(chooser(), "Load Setup");
    gfm_activate(chooser(), nullptr, "^.*\\.setup$", nullptr, load_setup_gfm_proc, nullptr,
                 GFM_LOAD);
}

int load_setup_gfm_proc(gfm_popup_objects*, const char* directory, const char* file) {
    const std::string path = join(directory, file);
    message_write("Loading CCD setup: %s\n", path.c_str());
    // The handle destroys the database on each way out, including the early return after a failed
    // open.
    db_handle db(mydb_create(), mydb_destroy);
    if (!db || mydb_open(db.get(), path) == -1) {
        message_popup(setup_window(), {notice_line("Cannot open the specified"),
                                       notice_line("configuration file.")});
        message_write("Load ABORTED.\n");
        return 0;
    }
    // Both sections are taken from the same open database, so this must come before the handle
    // goes out of scope.
    extract_setup(db.get());
    extract_long_test_setup(db.get());
    message_write("Load complete.\n");
    return 0;
}

void extract_setup(mydb_opaque db) {
    if (!db) return;
    // Has to come before the lookups, since the keys are qualified by the resource type.
    mydb_set(db, MYDB_RESOURCE_TYPE, SETUP_RESOURCE_TYPE);
    for (int tag = SETUP_TAG_FIRST; tag <= SETUP_TAG_LAST_SAVED; ++tag)
        if (const char* text = mydb_get(db, MYDB_RESOURCE, setup_io_strings[tag]))
            extract_setup_value(tag, text);
    // Refreshes the whole form once, after all the keys. Fields whose keys were not found show
    // their stored settings again, so edits not yet applied are lost.
    reset_setup_panel(settings());
}

// Each tag has its own conversion, and insert_setup is the reverse; a change to the file form of a
// setting has to be made in both.
void extract_setup_value(int tag, const char* text) {
    const std::string_view s = text ? text : "";
    SETUP_OBJ* setup = settings();
    if (is_flag(tag) || tag == HARDWARE_TEST_SETTING) {
        set_setup_value(setup, {{setup_int_tag{tag}, char2boolean(s)}});
    } else if (tag == TIMING_SETTING) {
        set_setup_value(setup, {{TIMING_SETTING, board_setting2int(s)}});
    } else if (tag == TIMING_LDA) {
        set_setup_value(setup, {{TIMING_LDA, char2int(s)}});
    } else if (tag == NCOLS || tag == NROWS) {
        // Checked at Apply: a text that is no whole number is kept as such,
        // never turned into its leading digits or a wrapped number.
        const int n = char2int_strict(s);
        // The user is told now, but the value is still stored and the load goes on; check_setup
        // judges it when the step is ticked. The length is passed with the text because a
        // string_view need not end in a null character.
        if (n == BAD_VALUE)
            message_write("%s.%s: \"%.*s\" is not a whole number.\n", SETUP_RESOURCE_TYPE,
                          setup_io_strings[tag], static_cast<int>(s.size()), s.data());
        set_setup_value(setup, {{setup_int_tag{tag}, n}});
    } else if (tag == TIMING_FILENAME) {
        set_setup_value(setup, {{TIMING_FILENAME, s}});
    } else {
        // Reached for tags outside 1 to 11, which have no file key.
        std::printf("extract_setup_value() error: %d\n", tag);
    }
}

void save_as_setup() {
    if (!chooser()) return;
    gfm_set_title(chooser(), "Save Setup As...");
    gfm_activate(chooser(), nullptr, "^.*\\.setup$", nullptr, save_as_setup_gfm_proc, nullptr,
                 GFM_SAVE);
}

int save_as_setup_gfm_proc(gfm_popup_objects*, const char* directory, const char* file) {
    const std::string path = join(directory, file);
    // This write comes first with append 0 and the long test's second with append 1. The order
    // matters, as both go to the same path.
    save_setup(path.c_str(), 0);
    // The long test's lines follow in the same file.
    save_long_test_setup(path.c_str(), 1);
    return 0;
}

int save_setup(const char* path, int append) {
    SETUP_OBJ* setup = settings();
    message_write("Saving CCD setup as: %s\n", path ? path : "");
    if (!setup || !path) return -1;
    // Saves what the form shows, applied or not. As a side effect the settings in memory change
    // too, even if the write then fails.
    store_setup_settings(setup);
    db_handle db(mydb_create(), mydb_destroy);
    if (!db) return -1;
    mydb_set(db.get(), MYDB_FILENAME, path);
    mydb_set(db.get(), MYDB_RESOURCE_TYPE, SETUP_RESOURCE_TYPE);
    // The database writes the newest record first: nrows first in the file.
    for (int tag = SETUP_TAG_FIRST; tag <= SETUP_TAG_LAST_SAVED; ++tag)
        if (const char* text = insert_setup(setup, tag))
            mydb_set(db.get(), MYDB_RESOURCE, setup_io_strings[tag], text);
    mydb_set(db.get(), MYDB_APPEND, append);
    if (mydb_write(db.get()) == -1) {
        message_popup(setup_window(), {notice_line("Cannot write to the specified"),
                                       notice_line("configuration file.")});
        message_write("Save ABORTED.\n");
        return -1;
    }
    message_write("Save Complete.\n");
    return 0;
}

// Null means that save_setup writes no line for the tag. An empty file name is not null, so its
// key is still written, with an empty value. The pointer returned for the file name points into
// the settings and holds only until that name changes.
const char* insert_setup(const SETUP_OBJ* setup, int tag) {
    if (!setup) return nullptr;
    if (is_flag(tag) || tag == HARDWARE_TEST_SETTING)
        return boolean2char(get_setup_value(setup, setup_int_tag{tag}));
    if (tag == TIMING_SETTING) return int2board_setting(setup->timing_setting);
    if (tag == TIMING_LDA || tag == NCOLS || tag == NROWS) {
        const int n = get_setup_value(setup, setup_int_tag{tag});
        // Keeps a count that was no whole number recognisable in the file. TIMING_LDA is left out
        // because it is read with char2int, not with the strict conversion.
        if (tag != TIMING_LDA && n == BAD_VALUE) return BAD_VALUE_TEXT;
        return int2char(n);
    }
    if (tag == TIMING_FILENAME) return setup->timing_filename.c_str();
    return nullptr;
}

// The title does more than label the window: download_gfm_proc looks at it, and only one starting
// with "Tim" lets the choice reach the form.
void filename_browse(const char* title) {
    if (!chooser()) return;
    gfm_set_title(chooser(), title);
    gfm_activate(chooser(), nullptr, "^.*\\.lod$", nullptr, download_gfm_proc, nullptr,
                 GFM_SET_FILENAME);
}

int download_gfm_proc(gfm_popup_objects* from, const char* directory, const char* file) {
    const std::string path = join(directory, file);
    // The chooser is shared: only a choice made for the timing board lands
    // in "File:". The setting itself changes at the next Apply.
    const QString title = from && from->popup ? from->popup->windowTitle() : QString();
    // The comparison is case-sensitive. The path is decoded for display, and store_setup_settings
    // encodes it again when the form is stored.
    if (title.startsWith("Tim") && Setup)
        Setup->timing_board_filename_value->setText(gfm_decode_name(path));
    std::fprintf(stderr, "download gfm_proc:  %s\n", path.c_str());
    return 0;
}
