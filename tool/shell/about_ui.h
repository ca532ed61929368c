// The About window ("About IR Array").
#pragma once

// Record of the About window's widgets. Start-up has it created with the main window as owner and
// keeps it in the global pointer, through which the Setup menu's About item shows the dialog.
class QDialog;
class QLabel;
class QWidget;

struct about_about_popup_objects {
    QDialog* about_popup = nullptr;
    QWidget* controls1 = nullptr;
    QLabel* message5 = nullptr; // the picture
    QLabel* message1 = nullptr; // "TAVIK  v. 1.0"
    QLabel* message3 = nullptr;
    QLabel* message2 = nullptr;
    QLabel* message6 = nullptr;
    QLabel* message4 = nullptr;
    QLabel* message7 = nullptr;
};

about_about_popup_objects* about_about_popup_objects_initialize(about_about_popup_objects* ip,
                                                                QWidget* owner);

extern about_about_popup_objects* About_about_popup;
