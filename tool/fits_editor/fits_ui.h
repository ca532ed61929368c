// The "FITS Header Editor" window: its form record, the copying between
// form and header object, its handlers, and header files on its File menu.
#pragma once

#include "fits.h"

#include <initializer_list>

class QButtonGroup;
class QComboBox;
class QDialog;
class QFrame;
class QLabel;
class QLineEdit;
class QMenu;
class QPushButton;
class QWidget;
struct gfm_popup_objects;

struct fits_fits_popup_objects {
    QDialog* fits_popup = nullptr;
    QFrame* controls1 = nullptr;
    QPushButton* fits_file_button = nullptr;
    QMenu* fits_file_menu = nullptr;
    QPushButton* fits_apply_button = nullptr;
    QPushButton* fits_reset_button = nullptr;
    QLabel* message5 = nullptr;
    QLabel* message6 = nullptr;
    QWidget* group4 = nullptr;
    QButtonGroup* fits_simple_setting = nullptr; // items "F" (0) and "T" (1)
    QComboBox* fits_bitpix_setting = nullptr;
    QLineEdit* fits_naxis_text = nullptr;
    QLineEdit* fits_naxis1_text = nullptr;
    QLineEdit* fits_naxis2_text = nullptr;
    QLineEdit* fits_prescan_text = nullptr;
    QLineEdit* fits_postscan_text = nullptr;
    QLineEdit* fits_istart_text = nullptr;
    QLineEdit* fits_jstart_text = nullptr;
    QLineEdit* fits_exptime_text = nullptr;
    QLineEdit* fits_date_obs_text = nullptr;
    QLineEdit* fits_ut_start_text = nullptr;
    QFrame* controls3 = nullptr;
    QLabel* message3 = nullptr;
    QLabel* message4 = nullptr;
    QWidget* group3 = nullptr;
    QLineEdit* fits_exptype_text = nullptr;
    QLineEdit* fits_irafname_text = nullptr;
    QLineEdit* fits_observatory_text = nullptr;
    QLineEdit* fits_telescope_text = nullptr;
    QLineEdit* fits_object_text = nullptr;
    QLineEdit* fits_observer_text = nullptr;
    QLineEdit* fits_instrument_text = nullptr;
    QLineEdit* fits_detector_text = nullptr;
    QLineEdit* fits_filter_text = nullptr;
    QFrame* controls4 = nullptr;
    QLabel* message7 = nullptr;
    QLabel* message10 = nullptr;
    QWidget* group1 = nullptr;
    QLabel* message8 = nullptr;
    QLabel* message9 = nullptr;
    QWidget* group5 = nullptr;
    // Row i of the user keywords: keyword[i], keyword_value[i] and its group
    // (group14, group6, group15, group9, group7, group8, group10, group12,
    // group11 in row order).
    QLineEdit* keyword[FITS_USER_KEYWORDS] = {};
    QLineEdit* keyword_value[FITS_USER_KEYWORDS] = {};
    QWidget* keyword_group[FITS_USER_KEYWORDS] = {};
    QFrame* controls2 = nullptr;
    QLabel* message1 = nullptr;
    QLabel* message2 = nullptr;
    QWidget* group2 = nullptr;
    QLineEdit* fits_sidereal_time_text = nullptr;
    QLineEdit* fits_ra_text = nullptr;
    QLineEdit* fits_dec_text = nullptr;
    QLineEdit* fits_epoch_text = nullptr;
    QLineEdit* fits_airmass_text = nullptr;
};

extern fits_fits_popup_objects* Fits_fits_popup;
extern fits_fits_popup_objects* Fits;

// Creates the elements whose handle is still empty (a new record when `ip`
// is null); the window starts hidden.
fits_fits_popup_objects* fits_fits_popup_objects_initialize(fits_fits_popup_objects* ip,
                                                            QWidget* owner);

// The program's header object, made at start-up and shown in the form.
FITS_OBJ* create_fits_obj();

// Form <-> object (tool/fits_panel.cpp).
void fits_panel_update();
void update_fits_object();
// Form -> object: 0, or -1 with a notice and nothing stored when a user
// keyword row names a keyword the header cannot take.
int store_fits_settings(FITS_OBJ* fits);
void reset_fits_panel(FITS_OBJ* fits);
// Values as in a fits_set list, but SIMPLE and BITPIX carry item numbers.
void set_fits_panel(FITS_OBJ* fits, std::initializer_list<fits_item> items);
char simple_value(int item);
int simple_panel(char c);
int bitpix_value(int item);
int bitpix_panel(int bitpix);

// Handlers (tool/fits_stubs.cpp).
void fits_apply_button_callback();
// While an operation runs, the header it writes is not changed from the
// editor: Apply and Load FITS Header... are inactive.
void fits_editor_busy(int busy);
void fits_reset_button_callback();
void load_fits_header_callback();
void save_fits_header_callback();
void save_as_fits_header_callback();

// Header files through the chooser (tool/fits_io.cpp).
void load_fits();
void save_as_fits();
int load_fits_gfm_proc(gfm_popup_objects* chooser, const char* directory, const char* file);
int save_as_fits_gfm_proc(gfm_popup_objects* chooser, const char* directory, const char* file);
// Reads the cards of an open header file into the program's header object
// and shows them in the form.
void extract_fits(int fd);
// Writes the form's values as a header file to the object's
// directory/filename; `path` names it in the log. 0, or -1 on failure.
int save_fits(const char* path);
