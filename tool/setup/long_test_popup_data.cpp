// The long test settings object: defaults, tags and the file keys.
#include "long_test_popup.h"

#include <cstdio>
#include <new>

// Indexed by tag. Tags start at 1, so entry 0 stays null.
const char* long_test_io_strings[LONG_TEST_TAG_LAST_SAVED + 1] = {};

namespace {

struct tag_key {
    int tag;
    const char* key;
};

constexpr tag_key LONG_TEST_KEYS[] = {
    {TIMING_LONG_SELECT, "timingLongSelect"},
    {TIMING_LONG_NUM, "timingLongNum"},
};

void copy_keys() {
    for (const tag_key& k : LONG_TEST_KEYS)
        long_test_io_strings[k.tag] = k.key;
}

// The keys are in place before main(): the start-up files may be read
// without a settings object.
[[maybe_unused]] const bool keys_copied = (copy_keys(), true);

// Gives the field behind an integer tag, or null for any other tag, which the callers report.
// Setter and getter share it, so a new integer setting needs its case here and its key in
// LONG_TEST_KEYS.
int* int_field(LONG_TEST_OBJ* obj, int tag) {
    switch (tag) {
    case TIMING_LONG_SELECT:
        return &obj->timing_long_select;
    case TIMING_LONG_NUM:
        return &obj->timing_long_num;
    default:
        return nullptr;
    }
}

void bad_set(int tag) {
    std::printf("ERROR:  set_long_test_value(): %d\n", tag);
}

void bad_get(int tag) {
    std::printf("ERROR:  get_long_test_value(): %d\n", tag);
}

} // namespace

LONG_TEST_OBJ* create_long_test() {
    auto* obj = new (std::nothrow) LONG_TEST_OBJ;
    if (!obj) return nullptr;
    init_long_test_defaults(obj);
    reset_long_test_panel(obj);
    return obj;
}

void init_long_test_defaults(LONG_TEST_OBJ* obj) {
    // Done before the null test, so the keys are set even when there is no object.
    copy_keys();
    if (!obj) return;
    set_long_test_value(obj, {{TIMING_LONG_SELECT, 1}, {TIMING_LONG_NUM, 10000}});
}

// Items are applied in order. A bad one is printed and skipped, and the result is still 1; only a
// null object gives -1.
int set_long_test_value(LONG_TEST_OBJ* obj, std::initializer_list<long_test_item> items) {
    if (!obj) return -1;
    for (const long_test_item& item : items) {
        switch (item.kind) {
        case long_test_item::INTEGER:
            if (int* field = int_field(obj, item.tag))
                *field = item.i;
            else
                bad_set(item.tag);
            break;
        case long_test_item::HANDLE:
            if (item.tag != LONG_DB) {
                bad_set(item.tag);
            } else if (item.db != obj->db) {
                // The object owns its handle, so the old one is destroyed before the new one is
                // stored. Setting the same handle again must do nothing, or the object would keep
                // a destroyed one.
                if (obj->db) mydb_destroy(obj->db);
                obj->db = item.db;
            }
            break;
        case long_test_item::TEXT: // the long test has no text setting
        case long_test_item::INVALID:
            bad_set(item.tag);
            break;
        }
    }
    return 1;
}

int get_long_test_value(const LONG_TEST_OBJ* obj, long_test_int_tag tag) {
    if (!obj) return -1;
    // The const is cast away only to share int_field(); the value is read and never written.
    if (const int* field = int_field(const_cast<LONG_TEST_OBJ*>(obj), tag)) return *field;
    bad_get(tag);
    return -1;
}

mydb_opaque get_long_test_value(const LONG_TEST_OBJ* obj, long_test_db_tag tag) {
    if (!obj) return nullptr;
    if (tag == LONG_DB) return obj->db;
    bad_get(tag);
    return nullptr;
}
