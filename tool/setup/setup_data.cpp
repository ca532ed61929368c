// The setup settings object: defaults, tags and the file keys.
#include "setup.h"

#include "conversion.h"

#include <cstdio>
#include <new>

// Indexed by tag, so it has 12 places for tags 1 to 11 and place 0 stays null. copy_keys fills it
// from SETUP_KEYS.
const char* setup_io_strings[SETUP_TAG_LAST_SAVED + 1] = {};

namespace {

// Each key travels with its tag, so the order of the table's rows has no effect on which key a tag
// gets.
struct tag_key {
    int tag;
    const char* key;
};

// Each saved tag needs a row here, or its place in setup_io_strings stays null and the loops in
// setup_io.cpp would use a null key. A tag above SETUP_TAG_LAST_SAVED must not be added without
// raising that limit, since copy_keys would write past the array.
constexpr tag_key SETUP_KEYS[] = {
    {DO_HARDWARE_TEST, "doHardwareTest"},
    {HARDWARE_TEST_SETTING, "hardwareTestSetting"},
    {DO_TIMING_BOARD, "doTimingBoard"},
    {DO_CAMERA_ON, "doCameraOn"},
    {DO_RESET_TIMING, "doResetTiming"},
    {DO_DIMENSIONS, "doDimensions"},
    {TIMING_SETTING, "timingSetting"},
    {TIMING_LDA, "timingLDA"},
    {TIMING_FILENAME, "timingFilename"},
    {NCOLS, "ncols"},
    {NROWS, "nrows"},
};

// The int field of a tag, or null.
void copy_keys() {
    // Repeating the copy gives the same table, so it may run both before main() and from
    // init_setup_defaults.
    for (const tag_key& k : SETUP_KEYS)
        setup_io_strings[k.tag] = k.key;
}

// The keys are in place before main(): the start-up files may be read
// without a settings object.
[[maybe_unused]] const bool keys_copied = (copy_keys(), true);

// One switch serves reading and writing, so a new int setting needs its case only here. The object
// must not be null; the callers test that first. The text and handle tags give null, like unknown
// ones.
int* int_field(SETUP_OBJ* setup, int tag) {
    switch (tag) {
    case DO_HARDWARE_TEST:
        return &setup->do_hardware_test;
    case HARDWARE_TEST_SETTING:
        return &setup->hardware_test_setting;
    case DO_TIMING_BOARD:
        return &setup->do_timing_board;
    case DO_CAMERA_ON:
        return &setup->do_camera_on;
    case DO_RESET_TIMING:
        return &setup->do_reset_timing;
    case DO_DIMENSIONS:
        return &setup->do_dimensions;
    case TIMING_SETTING:
        return &setup->timing_setting;
    case TIMING_LDA:
        return &setup->timing_lda;
    case NCOLS:
        return &setup->ncols;
    case NROWS:
        return &setup->nrows;
    case CCD_SETUP_COMPLETE:
        return &setup->ccd_setup_complete;
    default:
        return nullptr;
    }
}

void bad_set(int tag) {
    std::printf("(setup_data) bad set_setup_value %d\n", tag);
}

void bad_get(int tag) {
    std::printf("(setup_data) bad get_setup_value %d\n", tag);
}

} // namespace

SETUP_OBJ* create_setup() {
    // The nothrow form gives null when memory is short, instead of throwing.
    auto* setup = new (std::nothrow) SETUP_OBJ;
    if (!setup) return nullptr;
    // The defaults must be in before the form is filled from them.
    init_setup_defaults(setup);
    reset_setup_panel(setup);
    return setup;
}

void init_setup_defaults(SETUP_OBJ* setup) {
    // Comes before the null test, so the keys are set even without an object.
    copy_keys();
    if (!setup) return;
    // DB is not in the list, so a database handle already held is kept.
    set_setup_value(setup, {{DO_HARDWARE_TEST, 0},
                            {HARDWARE_TEST_SETTING, 0},
                            {DO_TIMING_BOARD, 0},
                            {DO_CAMERA_ON, 0},
                            {DO_RESET_TIMING, 0},
                            {DO_DIMENSIONS, 0},
                            {TIMING_SETTING, 1},
                            {TIMING_LDA, NO_VALUE},
                            {TIMING_FILENAME, ""},
                            {NCOLS, NO_VALUE},
                            {NROWS, NO_VALUE},
                            {CCD_SETUP_COMPLETE, 0}});
}

// Gives -1 only for a null object; a bad tag is printed and the result is still 1. Items are
// stored in order, so the last one wins when a tag appears twice.
int set_setup_value(SETUP_OBJ* setup, std::initializer_list<setup_item> items) {
    if (!setup) return -1;
    for (const setup_item& item : items) {
        switch (item.kind) {
        case setup_item::INTEGER:
            // The tag's type does not prove its number: setup_int_tag{9} compiles, but 9 is the
            // file name, so int_field gives null and the item is reported.
            if (int* field = int_field(setup, item.tag))
                *field = item.i;
            else
                bad_set(item.tag);
            break;
        case setup_item::TEXT:
            // The item only views the caller's text; assign makes the copy that outlives the call.
            if (item.tag == TIMING_FILENAME)
                setup->timing_filename.assign(item.s);
            else
                bad_set(item.tag);
            break;
        case setup_item::HANDLE:
            // Setting the handle already held does nothing; destroying it first would leave a
            // freed handle in the object. A null handle releases the old one and leaves none.
            if (item.tag != DB) {
                bad_set(item.tag);
            } else if (item.db != setup->db) {
                if (setup->db) mydb_destroy(setup->db);
                setup->db = item.db;
            }
            break;
        case setup_item::INVALID:
            bad_set(item.tag);
            break;
        }
    }
    return 1;
}

// A result of -1 can mean a null object, a bad tag or a stored -1, so it is no proof of an error.
int get_setup_value(const SETUP_OBJ* setup, setup_int_tag tag) {
    if (!setup) return -1;
    // The const is cast away only to share int_field with the setter; the field is just read.
    if (const int* field = int_field(const_cast<SETUP_OBJ*>(setup), tag)) return *field;
    bad_get(tag);
    return -1;
}

// The pointer is into the object's own string, so it holds only until the file name changes or the
// object is freed. Copy the text to keep it longer.
const char* get_setup_value(const SETUP_OBJ* setup, setup_text_tag tag) {
    if (!setup) return nullptr;
    if (tag == TIMING_FILENAME) return setup->timing_filename.c_str();
    bad_get(tag);
    return nullptr;
}

// The object still owns the handle, so the caller must not destroy it.
mydb_opaque get_setup_value(const SETUP_OBJ* setup, setup_db_tag tag) {
    if (!setup) return nullptr;
    if (tag == DB) return setup->db;
    bad_get(tag);
    return nullptr;
}
