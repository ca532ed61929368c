// The "IR Array Setup" form: its record, its creator and its handlers.
#pragma once

class QButtonGroup;
class QCheckBox;
class QDialog;
class QFrame;
class QLabel;
class QLineEdit;
class QMenu;
class QProgressBar;
class QPushButton;
class QToolButton;
class QWidget;

struct setup_setup_popup_objects {
    QDialog* setup_popup = nullptr;
    QFrame* controls1 = nullptr;
    QPushButton* file_button = nullptr;
    QCheckBox* reset_select = nullptr;
    QLabel* reset_timing_message = nullptr;
    QCheckBox* hardware_test_select = nullptr;
    QButtonGroup* hardware_test_setting = nullptr; // "Short" (0), "Long" (1)
    QLabel* hardware_test_message = nullptr;
    QCheckBox* timing_board_select = nullptr;
    QButtonGroup* timing_board_setting = nullptr; // "Load Application" (0), "Download" (1)
    QToolButton* timing_browse_button = nullptr;
    QLineEdit* timing_board_lda_value = nullptr;
    QLineEdit* timing_board_filename_value = nullptr;
    QCheckBox* camera_on_select = nullptr;
    QLabel* camera_on_message = nullptr;
    QCheckBox* dimensions_select = nullptr;
    QLabel* dimensions_message = nullptr;
    QLineEdit* ncols_text = nullptr;
    QLineEdit* nrows_text = nullptr;
    QPushButton* apply_button = nullptr;
    QPushButton* select_all_button = nullptr;
    QPushButton* abort_button = nullptr;
    QPushButton* clear_all_button = nullptr;
    QPushButton* reset_button = nullptr;
    // Beside the footer: words done of total during a long test or a download.
    QProgressBar* progress = nullptr;
    QMenu* file_menu = nullptr;
    QMenu* timing_browse_menu = nullptr;
};

extern setup_setup_popup_objects* Setup_setup_popup;
extern setup_setup_popup_objects* Setup;

// Creates the form, hidden, with an empty record when `ip` is null.
setup_setup_popup_objects* setup_setup_popup_objects_initialize(setup_setup_popup_objects* ip,
                                                                QWidget* owner);
// Shows a text field together with its label.
void setup_show_field(QWidget* field, bool shown);
// Pins and shows the form ("Configure IR Array ..." in the Setup menu).
void show_setup_popup();

// Handlers (tool/setup/setup_stubs.cpp).
void load_setup_callback();
void save_as_setup_callback();
void timing_file_load_callback();
void hardware_test_setting_callback(int value);
void timing_board_setting_callback(int value);
void ccd_setup_apply_callback();
void select_all_button_callback();
void clear_all_button_callback();
void ccd_setup_reset_callback();
void abort_setup_callback();
void setup_unmap();
