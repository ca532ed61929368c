// The "Long Test" window: its record and its creator.
#pragma once

class QCheckBox;
class QDialog;
class QFrame;
class QLabel;
class QLineEdit;
class QWidget;

struct long_test_popup_hardware_long_test_popup_objects {
    QDialog* hardware_long_test_popup = nullptr;
    QFrame* controls1 = nullptr;
    QCheckBox* vme_board_long_select = nullptr;
    QLineEdit* vme_board_long_num = nullptr;
    QLabel* vme_long_test_message = nullptr;
    QCheckBox* timing_board_long_select = nullptr;
    QLineEdit* timing_board_long_num = nullptr;
    QLabel* timing_long_test_message = nullptr;
};

extern long_test_popup_hardware_long_test_popup_objects* Long_test_popup_hardware_long_test_popup;
extern long_test_popup_hardware_long_test_popup_objects* Long_test;

// Creates the window, hidden, with an empty record when `ip` is null.
long_test_popup_hardware_long_test_popup_objects*
long_test_popup_hardware_long_test_popup_objects_initialize(
    long_test_popup_hardware_long_test_popup_objects* ip, QWidget* owner);
