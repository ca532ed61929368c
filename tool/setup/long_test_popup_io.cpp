// The long test settings in setup and start-up files ("velkor.longtest").
#include "long_test_popup.h"

#include "ccd.h"
#include "conversion.h"

#include <cstdio>
#include <memory>

namespace {
// Gives null while the shared object or its long test settings are absent, so callers here need no
// test of their own on ccd_obj.
LONG_TEST_OBJ* settings() {
    return ccd_obj ? ccd_obj->long_test_obj : nullptr;
}
} // namespace

void extract_long_test_setup(mydb_opaque db) {
    // The resource type is set before the loop because the keys are looked up under it.
    if (!db) return;
    mydb_set(db, MYDB_RESOURCE_TYPE, LONG_TEST_RESOURCE_TYPE);
    for (int tag = LONG_TEST_TAG_FIRST; tag <= LONG_TEST_TAG_LAST_SAVED; ++tag)
        if (const char* text = mydb_get(db, MYDB_RESOURCE, long_test_io_strings[tag]))
            extract_long_test_setup_value(tag, text);
    // One refresh after the loop brings the window in line with the settings, including those the
    // file had no key for.
    reset_long_test_panel(settings());
}

// Null text is converted as an empty one.
void extract_long_test_setup_value(int tag, const char* text) {
    int value = 0;
    switch (tag) {
    case TIMING_LONG_SELECT:
        value = char2boolean(text ? text : "");
        break;
    case TIMING_LONG_NUM:
        value = char2int(text ? text : "");
        break;
    default:
        std::printf("ERROR>  extract_long_test_setup_value(): %d\n", tag);
        // Leaves before the store below, so an unknown tag changes no setting.
        return;
    }
    set_long_test_value(settings(), {{long_test_int_tag{tag}, value}});
}

const char* insert_long_test_setup(const LONG_TEST_OBJ* obj, int tag) {
    if (!obj) return nullptr;
    switch (tag) {
    case TIMING_LONG_SELECT:
        return boolean2char(obj->timing_long_select);
    case TIMING_LONG_NUM:
        return int2char(obj->timing_long_num);
    default:
        return nullptr;
    }
}

int save_long_test_setup(const char* path, int append) {
    LONG_TEST_OBJ* obj = settings();
    if (!obj || !path) return -1;
    // Takes over what the window shows now, so the file matches the screen even if nothing was
    // applied before.
    store_long_test_settings(obj);
    // The handle frees the database on each return below.
    std::unique_ptr<MYDB_OBJ, void (*)(mydb_opaque)> db(mydb_create(), mydb_destroy);
    if (!db) return -1;
    mydb_set(db.get(), MYDB_FILENAME, path);
    mydb_set(db.get(), MYDB_RESOURCE_TYPE, LONG_TEST_RESOURCE_TYPE);
    // Newest first in the file: timingLongNum, then timingLongSelect.
    for (int tag = LONG_TEST_TAG_FIRST; tag <= LONG_TEST_TAG_LAST_SAVED; ++tag)
        if (const char* text = insert_long_test_setup(obj, tag))
            mydb_set(db.get(), MYDB_RESOURCE, long_test_io_strings[tag], text);
    // save_as_setup_gfm_proc passes 1 here, to add these lines after those of save_setup.
    mydb_set(db.get(), MYDB_APPEND, append);
    return mydb_write(db.get()); // a failure is not reported
}
