// Exposure control: the exposure settings, the exposure sequence (start,
// countdown, read-out, save, display), the two stand-alone actions (read
// the array out, save the image in memory) and the file-name numbering.
#pragma once

#include "expose_stats.h"
#include "mydb.h"
#include "settings_item.h"

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct DSP_ATTR;
class expose_frame;
struct FITS_OBJ;
struct SETUP_OBJ;
struct gfm_popup_objects;

using expctl_beeper = std::function<void()>;

// What the display takes away from each frame before showing it.
enum expctl_subtract : int {
    EXPCTL_SUBTRACT_NONE = 0,
    EXPCTL_SUBTRACT_PREVIOUS = 1, // the frame read before this one
    EXPCTL_SUBTRACT_FILE = 2,     // a FITS file (subtract_file)
};

// The values of the last frame read, as a FITS reader gets them, kept for
// "Subtract before display: previous frame".
struct expctl_frame_copy {
    std::vector<std::int32_t> values; // empty while none is held
    int columns = 0;
    int rows = 0;
    bool dual = false;
    int coadds = 1;
};

struct EXPCTL_OBJ {
    gfm_popup_objects* Gfm = nullptr; // not used
    mydb_opaque db = nullptr;         // owned; replacing it releases the old one
    int do_flush_ccd = 0;             // no tag reads or writes it
    int do_dual_image = 0;            // "Diagnostic": set means a single exposure (SEX)
    int do_readout_ccd = 0;
    int do_save = 0;
    int do_beep = 0;
    int do_display = 0;
    int do_plot = 0; // no tag reads or writes it
    int do_auto_increment = 0;
    int exposure_time = 0; // milliseconds, or NO_VALUE
    int msecs = 0;         // no tag reads or writes it
    std::string directory;
    std::string filename;
    int coadds = 1;         // exposures added into one frame, or BAD_VALUE
    int saturation = 65535; // raw counts, or BAD_VALUE
    int subtract = EXPCTL_SUBTRACT_NONE;
    std::string subtract_file;  // the FITS file of EXPCTL_SUBTRACT_FILE
    expctl_beeper beeper;       // see set_expctl_beeper; empty for the default
    expctl_frame_copy previous; // the last frame read
};

// Tags (expctl_tags). Each constant's type says what a set_expctl_value
// list carries with it, so a value of the wrong kind does not compile;
// every tag converts to its number for switches and tables.
enum EXPCTL_TAGS : int {
    EXPCTL_TAG_FIRST = 1,
    EXPCTL_TAG_LAST = 16, // tags 2 to 11 and 13 to 16 are in the files

};

struct EXPCTL_OBJ;
using expctl_int_tag = settings_tag<EXPCTL_OBJ, 0>;  // an int
using expctl_text_tag = settings_tag<EXPCTL_OBJ, 1>; // a text (copied)
using expctl_db_tag = settings_tag<EXPCTL_OBJ, 2>;   // a settings-database handle

inline constexpr expctl_int_tag DO_FLUSH_CCD{1}; // not served
inline constexpr expctl_int_tag DO_DUAL_IMAGE{2};
inline constexpr expctl_int_tag DO_READOUT_CCD{3};
inline constexpr expctl_int_tag DO_SAVE_IMAGE{4};
inline constexpr expctl_int_tag DO_BEEP{5};
inline constexpr expctl_int_tag DO_DISPLAY_IMAGE{6};
inline constexpr expctl_int_tag DO_PLOT_IMAGE{7}; // not served
inline constexpr expctl_int_tag DO_AUTO_INCREMENT{8};
inline constexpr expctl_int_tag EXPOSURE_TIME{9};
inline constexpr expctl_text_tag IMAGE_DIRECTORY{10};
inline constexpr expctl_text_tag IMAGE_FILENAME{11};
inline constexpr expctl_db_tag EXPCTL_DB{12};
inline constexpr expctl_int_tag COADDS{13};
inline constexpr expctl_int_tag SATURATION{14}; // no field: the settings file only
inline constexpr expctl_int_tag SUBTRACT{15};   // an expctl_subtract
inline constexpr expctl_text_tag SUBTRACT_FILE{16};

// One entry of a set_expctl_value / set_expctl_panel list.
using expctl_item = settings_item<expctl_int_tag, expctl_text_tag, expctl_db_tag>;

// The settings keys by tag (null where a tag has none), qualified by this
// resource type; built by init_expctl_defaults.
inline constexpr const char* EXPCTL_RESOURCE_TYPE = "velkor.expctl";
extern const char* expctl_io_strings[EXPCTL_TAG_LAST + 1];

// tool/expose/expctl_data.cpp
// Allocates the settings, puts the defaults in, shows them in the form and
// installs the transfer's hooks; null when memory is short.
EXPCTL_OBJ* create_expctl();
void init_expctl_defaults(EXPCTL_OBJ* expctl);
// Stores each value (texts are copied); any other tag prints
// "bad set_setup_value\n" on standard output and the list is read on.
int set_expctl_value(EXPCTL_OBJ* expctl, std::initializer_list<expctl_item> items);
// A tag it does not serve prints "bad get_expctl_value\n" and gives -1
// (null for the text and handle tags).
int get_expctl_value(const EXPCTL_OBJ* expctl, expctl_int_tag tag);
const char* get_expctl_value(const EXPCTL_OBJ* expctl, expctl_text_tag tag);
mydb_opaque get_expctl_value(const EXPCTL_OBJ* expctl, expctl_db_tag tag);

// tool/expose/expctl_io.cpp
// Takes the "velkor.expctl" keys found in an open database into the
// settings and shows them; keys not found leave their settings alone.
void extract_expctl_setup(mydb_opaque db);
// The choice a settings file names ("none", "previous frame", "file"),
// case-blind; nothing for another text.
std::optional<int> expctl_subtract_of(std::string_view text);
// Converts and stores one value; a tag without a conversion writes
// "extract_expctl_setup_value_error\n" to the message log.
void extract_expctl_setup_value(int tag, const char* text);

// tool/expose/expctl_panel.cpp: form <-> settings.
// Writes values into the form only; any other tag prints
// "ERROR:  set_expctl_panel(): %d\n".
void set_expctl_panel(EXPCTL_OBJ* expctl, std::initializer_list<expctl_item> items);
void store_expctl_settings(EXPCTL_OBJ* expctl);
void reset_expctl_panel(EXPCTL_OBJ* expctl);
// The form's part of velkor_busy: the busy pointer over its four panels,
// its settings locked, "Save to Disk" and "Readout IRA" inactive.
void expctl_busy(int busy);
// The bar beside the footer: `done` of `total` with `text` on it; a total
// of 0 or less hides it.
void expctl_show_progress(const char* text, long done, long total);
// What an exposure shows in the form, for a front end that runs the engine
// itself (a script): the footer, the countdown on the bar ("3 of 30 s"),
// the read-out's share, and the quick look's "Last frame" line.
void expctl_show_footer(std::string_view text);
void expctl_show_countdown(long elapsed_ms, long total_ms);
void expctl_show_readout(long done_bytes, long total_bytes);
void expctl_show_frame_statistics(const expose_frame_stats& stats);

// tool/expose/expctl_stubs.cpp: the request flags the form's PAUSE, Abort
// Exposure and Change Exposure Time buttons set and the countdown clears.
extern int pause_flag;
extern int abort_flag;
extern int time_flag;
void expose_callback();
void readout_ccd_callback();
void save_to_disk_callback();
void pause_callback();
void abort_exposure_callback();
void change_exp_callback();
void abort_readout_callback();
void abort2_exposure_callback();

// tool/expose/expctl.cpp: the sequence.
// Exposure time (ms) in force for the current or last exposure.
extern int target_time;
// 0: the exposure starts with SEX (one frame); 1: with RRR (the reset
// frame and the signal frame, whose difference is kept).
extern int dual_image_mode;

// Deferred operations (each clears next_func_ptr as its last step).
int do_expose();
int read_out_ccd();
int save_to_disk();

// 1 when the settings allow an exposure, else the code of the first
// problem: -3 setup not complete, -2 no exposure time, -1 no file name,
// -4 file cannot be created, -5 no dimensions (or a size the setup would
// refuse), -6 a time the controller
// cannot count (or no number at all), -7 a file name too long to be kept
// whole, -8 coadds out of 1..EXPOSE_MAX_COADDS (or no number), -9 a
// saturation level out of 1..65535.
int check_expose();
// 1, or -7 when the settings' file name is longer than
// EXPOSE_MAX_FILENAME_BYTES.
int check_image_filename();
void show_expctl_error(int code);
// Shows the image in memory (width x height pixels) on the display
// server, less what "Subtract before display" names (the file keeps the
// frame as read), titled `title` ("Frame HH:MM:SS" UT when empty); 1, or 0
// after the log line saying which step failed (also put in `why` when
// given).
int do_display(const expose_frame& frame, std::string* why = nullptr,
               const std::string& title = {});
// Keeps the frame's values as the previous frame for the next display.
void expctl_keep_frame(EXPCTL_OBJ* expctl, const expose_frame& frame);
// "Subtract before display:" chose "file...": opens the file chooser.
void expctl_choose_subtract_file();
// Advances the number at the end of the settings' file name into the
// form's Filename field; 1 when the name changed, 0 when not.
int increment_filename(EXPCTL_OBJ* expctl);
// The name with the run of digits at its end advanced by one, its width
// kept while the number fits and grown by one digit when not; nothing for
// a name that does not end in a digit. Works on the digits themselves, so
// a run of any length is counted without overflow.
std::optional<std::string> next_filename(std::string_view name);

// "Abort Readout": asks "Really Abort?" and stops the exposure on "Yes".
void abort_expose();
void abort_read_save();

// The File Control panel's line: "Writing: PATH" while an exposure writes
// it, "Last saved: PATH at HH:MM:SS" once it is whole.
void expctl_show_file_status(const std::string& text);
// The quick look at the last frame ("Last frame: median ..."); hidden
// while empty.
void expctl_show_last_frame(const std::string& text);
// Says `text` to assistive technology (see announce.h).
void expctl_announce(const std::string& text);

int expose_busy(int busy);
int readout_busy(int busy);
int read_busy(int busy);
int save_busy(int busy);

// What Beep does once the image has been read (QApplication::beep by
// default); tests install their own. An empty one restores the default.
expctl_beeper set_expctl_beeper(EXPCTL_OBJ* expctl, expctl_beeper beeper);
