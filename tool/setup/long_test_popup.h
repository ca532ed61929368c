// The long hardware test's settings: whether to test the timing board and
// with how many words. Edited in the "Long Test" window, saved with setup
// files, read from setup and start-up files.
#pragma once

#include "mydb.h"
#include "settings_item.h"

#include <initializer_list>

struct gfm_popup_objects;

struct LONG_TEST_OBJ {
    gfm_popup_objects* Gfm = nullptr; // not used
    mydb_opaque db = nullptr;         // owned; replacing it releases the old one
    int timing_long_select = 1;       // 0 or 1
    int timing_long_num = 10000;      // test words, or NO_VALUE
};

// Tags (LONG_TEST_TAGS), typed as the setup tags are.
enum LONG_TEST_TAGS : int {
    LONG_TEST_TAG_FIRST = 1,
    LONG_TEST_TAG_LAST_SAVED = 2,
    LONG_TEST_TAG_LAST = 3,
};

struct LONG_TEST_OBJ;
using long_test_int_tag = settings_tag<LONG_TEST_OBJ, 0>;
using long_test_db_tag = settings_tag<LONG_TEST_OBJ, 2>;

inline constexpr long_test_int_tag TIMING_LONG_SELECT{1};
inline constexpr long_test_int_tag TIMING_LONG_NUM{2};
inline constexpr long_test_db_tag LONG_DB{3};

using long_test_item = settings_item<long_test_int_tag, settings_no_text_tag, long_test_db_tag>;

inline constexpr const char* LONG_TEST_RESOURCE_TYPE = "velkor.longtest";
extern const char* long_test_io_strings[LONG_TEST_TAG_LAST_SAVED + 1];

// tool/setup/long_test_popup_data.cpp
// Allocates the settings, puts the defaults in and shows them in the
// window; null when memory is short.
LONG_TEST_OBJ* create_long_test();
void init_long_test_defaults(LONG_TEST_OBJ* obj);
// A tag outside 1 to 3 prints "ERROR:  set_long_test_value(): %d\n" and
// the list is read on.
int set_long_test_value(LONG_TEST_OBJ* obj, std::initializer_list<long_test_item> items);
// A tag outside 1 to 3 prints "ERROR:  get_long_test_value(): %d\n" and
// gives -1 (null for the handle).
int get_long_test_value(const LONG_TEST_OBJ* obj, long_test_int_tag tag);
mydb_opaque get_long_test_value(const LONG_TEST_OBJ* obj, long_test_db_tag tag);

// tool/setup/long_test_popup_panel.cpp: window <-> settings.
void store_long_test_settings(LONG_TEST_OBJ* obj);
// A tag outside 1 and 2 prints "ERROR> set_long_test_panel(): %d\n".
void set_long_test_panel(LONG_TEST_OBJ* obj, std::initializer_list<long_test_item> items);
void reset_long_test_panel(LONG_TEST_OBJ* obj);
void set_long_test_checkmarks(int value);
// Hides the VME board row (no setting belongs to it).
void long_test_hide_vme();
// Pins and shows the window.
void show_long_test_popup();

// tool/setup/long_test_popup_io.cpp
// Takes the "velkor.longtest" keys found in an open database.
void extract_long_test_setup(mydb_opaque db);
void extract_long_test_setup_value(int tag, const char* text);
// Appends (append 1) or writes the window's settings to `path`; a failed
// write is not reported.
int save_long_test_setup(const char* path, int append);
const char* insert_long_test_setup(const LONG_TEST_OBJ* obj, int tag);
