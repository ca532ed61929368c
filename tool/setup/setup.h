// Array setup: the setup settings, the setup sequence that configures the
// controller (reset, hardware test, application, camera on, dimensions)
// and the setup files.
#pragma once

#include "mydb.h"
#include "settings_item.h"
#include "setup_steps.h"

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

struct DSP_ATTR;
struct gfm_popup_objects;

struct SETUP_OBJ {
    gfm_popup_objects* Gfm = nullptr; // not used
    mydb_opaque db = nullptr;         // owned; replacing it releases the old one
    int do_hardware_test = 0;
    int hardware_test_setting = 0; // 0 Short, 1 Long
    int do_camera_on = 0;
    int do_timing_board = 0;
    int do_reset_timing = 0;
    int do_dimensions = 0;
    int timing_setting = 1;      // 0 Load Application, 1 Download
    int timing_lda = -123456;    // application number, or NO_VALUE
    std::string timing_filename; // download file (".lod")
    int ncols = -123456;         // or NO_VALUE
    int nrows = -123456;         // or NO_VALUE
    int ccd_setup_complete = 0;  // 1 once a setup sequence has run
};

// Tags (SETUP_TAGS). Each constant's type says what a set_setup_value list
// carries with it, so a value of the wrong kind does not compile; every tag
// converts to its number for switches and tables.
enum SETUP_TAGS : int {
    SETUP_TAG_FIRST = 1,
    SETUP_TAG_LAST_SAVED = 11, // tags 1 to 11 are in the form and the files
    SETUP_TAG_LAST = 13,
};

struct SETUP_OBJ;
using setup_int_tag = settings_tag<SETUP_OBJ, 0>;  // an int
using setup_text_tag = settings_tag<SETUP_OBJ, 1>; // a text (copied)
using setup_db_tag = settings_tag<SETUP_OBJ, 2>;   // a settings-database handle

inline constexpr setup_int_tag DO_HARDWARE_TEST{1};
inline constexpr setup_int_tag HARDWARE_TEST_SETTING{2};
inline constexpr setup_int_tag DO_TIMING_BOARD{3};
inline constexpr setup_int_tag DO_CAMERA_ON{4};
inline constexpr setup_int_tag DO_RESET_TIMING{5};
inline constexpr setup_int_tag DO_DIMENSIONS{6};
inline constexpr setup_int_tag TIMING_SETTING{7};
inline constexpr setup_int_tag TIMING_LDA{8};
inline constexpr setup_text_tag TIMING_FILENAME{9};
inline constexpr setup_int_tag NCOLS{10};
inline constexpr setup_int_tag NROWS{11};
inline constexpr setup_int_tag CCD_SETUP_COMPLETE{12};
inline constexpr setup_db_tag DB{13};

// One entry of a set_setup_value / set_setup_panel list.
using setup_item = settings_item<setup_int_tag, setup_text_tag, setup_db_tag>;

// The setup file keys by tag (1 to 11), qualified by this resource type.
inline constexpr const char* SETUP_RESOURCE_TYPE = "velkor.setup";
extern const char* setup_io_strings[SETUP_TAG_LAST_SAVED + 1];

// tool/setup/setup_data.cpp
// Allocates the settings, puts the defaults in and shows them in the form;
// null when memory is short.
SETUP_OBJ* create_setup();
void init_setup_defaults(SETUP_OBJ* setup);
// Stores each value; a tag outside 1 to 13 prints
// "(setup_data) bad set_setup_value %d\n" and the list is read on.
int set_setup_value(SETUP_OBJ* setup, std::initializer_list<setup_item> items);
// A tag outside 1 to 13 prints "(setup_data) bad get_setup_value %d\n" and
// gives -1 (null for the text and handle tags).
int get_setup_value(const SETUP_OBJ* setup, setup_int_tag tag);
const char* get_setup_value(const SETUP_OBJ* setup, setup_text_tag tag);
mydb_opaque get_setup_value(const SETUP_OBJ* setup, setup_db_tag tag);

// tool/setup/setup_panel.cpp: form <-> settings.
void store_setup_settings(SETUP_OBJ* setup);
// Shows the values; a tag outside 1 to 11 prints "Invalid tag %d in %s\n".
void set_setup_panel(SETUP_OBJ* setup, std::initializer_list<setup_item> items);
void reset_setup_panel(SETUP_OBJ* setup);
// TIMING_SETTING 0 shows "Application #:", 1 "File:" and the browse button;
// HARDWARE_TEST_SETTING 1 shows the long test window.
void setup_panel_buttons(int tag, int value);
// Ticks (1) or clears (0) the five step boxes.
void set_setup_checkmarks(int value);
// The footer while a long step runs: `what` beside a bar of `done` of
// `total` words; a total of 0 or less hides the bar and clears the footer.
void setup_show_progress(const char* what, long done, long total);
// The setup form's part of velkor_busy: the panel locked with the busy
// pointer and Apply inactive (Abort Setup stays usable).
void setup_popup_busy(int busy);

// tool/setup/setup_io.cpp: setup files through the shared chooser.
void load_setup();
int load_setup_gfm_proc(gfm_popup_objects* chooser, const char* directory, const char* file);
// Takes the "velkor.setup" keys found in an open database into the
// settings and shows them; keys not found leave their settings alone.
void extract_setup(mydb_opaque db);
void extract_setup_value(int tag, const char* text);
void save_as_setup();
int save_as_setup_gfm_proc(gfm_popup_objects* chooser, const char* directory, const char* file);
// Writes the form's settings (stored first) as "velkor.setup" lines; 0, or
// -1 after the notice when the file cannot be written.
int save_setup(const char* path, int append);
// The file text of a setting, or null when nothing is written for it.
const char* insert_setup(const SETUP_OBJ* setup, int tag);
// The download file choice: the chooser with the ".lod" filter.
void filename_browse(const char* title);
int download_gfm_proc(gfm_popup_objects* chooser, const char* directory, const char* file);

// tool/setup/setup.cpp: the setup sequence, a deferred operation.
int do_setup();
// 1, or the code of the first setting missing or wrong for a ticked step:
// -3 no application number, -4 no download file, -12 download file not
// readable, -8 no columns, -9 no rows, -10 columns and -11 rows not a
// whole number from 1 to the largest side, -13 a frame the image memory
// cannot hold.
int check_setup();
void show_setup_error(int code);
// Resets the timing board and waits for its "SYR"; the reply status.
int do_reset_timing(DSP_ATTR* dsp);
// The short or long test as the settings say; 0 when it passed, 1 after
// errors or an abort.
int do_hardware_test(DSP_ATTR* dsp);
// Sends n test words spread over 24 bits to `board` and returns how many
// did not come back. With n of 0 or less nothing is sent: it logs
// "Long test skipped: the number of test words must be positive." and
// returns 0 (the step 16777000 / n would divide by zero).
int execute_long_test(DSP_ATTR* dsp, int n, int board, const setup_progress& progress = {});
// 1 when the application could not be loaded (or the step was aborted),
// else 0.
int do_timing_board(SETUP_OBJ* setup, DSP_ATTR* dsp);
int do_camera_on(DSP_ATTR* dsp);
int do_dimensions(SETUP_OBJ* setup, DSP_ATTR* dsp);
// Locks the forms and swaps Apply, Select All, Clear All and Reset for
// Abort Setup (1), or the reverse (0); clears the link's abort flag.
int setup_busy(int busy);
// Abort Setup: the link stops its sends and waits; the rest is skipped.
int abort_setup();
