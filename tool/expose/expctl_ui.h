// The "Exposure Control" window: its form record and creator.
#pragma once

#include <string>

class QCheckBox;
class QComboBox;
class QDialog;
class QFrame;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QWidget;

struct expctl_expctl_popup_objects {
    QDialog* expctl_popup = nullptr;
    QFrame* controls4 = nullptr; // empty top strip
    QFrame* controls1 = nullptr; // left: settings and the exposure buttons
    QLabel* exposure_control_message = nullptr;
    QCheckBox* do_dual_image = nullptr; // "Diagnostic"
    QCheckBox* do_readout_ccd = nullptr;
    QCheckBox* do_save = nullptr;
    QCheckBox* do_display = nullptr;
    QCheckBox* do_beep = nullptr;
    QPushButton* change_exp_time = nullptr;
    QLineEdit* exposure_time_setting = nullptr;
    QLineEdit* change_time_field = nullptr;
    QLineEdit* coadds_field = nullptr;    // "Coadds:"
    QComboBox* subtract_choice = nullptr; // "Subtract before display:"
    QLabel* last_frame = nullptr;         // "Last frame: median ...", hidden while empty
    QPushButton* abort_button = nullptr;
    QPushButton* abort_readout = nullptr;
    QPushButton* expose_button = nullptr;
    QPushButton* pause_button = nullptr;
    QFrame* controls2 = nullptr; // right: the actions
    QLabel* actions_message = nullptr;
    QPushButton* readout_ccd_button = nullptr;
    QPushButton* abort_button2 = nullptr;
    QPushButton* save_to_disk_button = nullptr;
    QPushButton* abort_button3 = nullptr;
    QFrame* controls3 = nullptr; // bottom: the file
    QLabel* file_control_message = nullptr;
    QLineEdit* directory_field = nullptr;
    QLineEdit* filename_field = nullptr;
    QCheckBox* auto_increment_setting = nullptr;
    // The file the running exposure writes ("Writing: DIR/NAME"), then the
    // last one written ("Last saved: DIR/NAME at HH:MM:SS").
    QLabel* file_status = nullptr;
    QProgressBar* progress = nullptr; // beside the footer text
    // Says the countdown to a screen reader now and then (shows nothing).
    QWidget* announcer = nullptr;

    // The countdown's figures, kept so that a pause can show "paused" on
    // the bar at the same place; total 0 while none runs.
    long countdown_elapsed_ms = 0;
    long countdown_total_ms = 0;
    // "Last saved: ..." of the last file written, shown again after a save
    // that did not happen.
    std::string last_saved;
};

// Makes the record when given none and creates only the controls whose
// slot is still empty; the window starts hidden.
expctl_expctl_popup_objects* expctl_expctl_popup_objects_initialize(expctl_expctl_popup_objects* ip,
                                                                    QWidget* owner);

extern expctl_expctl_popup_objects* Expctl_expctl_popup;
extern expctl_expctl_popup_objects* Expctl;
