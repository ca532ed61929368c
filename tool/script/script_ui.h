// The "Script" window: its form record and creator.
#pragma once

class QLabel;
class QListWidget;
class QPushButton;
class QWidget;

struct script_popup_objects {
    QWidget* script_popup = nullptr;     // the window
    QLabel* file_line = nullptr;         // "Script: /path/night.vks"
    QPushButton* load_button = nullptr;  // "Load..."
    QListWidget* lines = nullptr;        // the file's lines; the current one selected
    QPushButton* start_button = nullptr; // "Start", "Resume" while paused
    QPushButton* pause_button = nullptr; // "Pause" (after the current frame)
    QPushButton* abort_button = nullptr; // "Abort"
    // "line 7 of 12, frame 3 of 5, about 4 min left", then how the run
    // ended; its accessible name is its text.
    QLabel* progress = nullptr;
};

// The window, hidden; the buttons call the handlers of script_window.h.
script_popup_objects* script_popup_objects_initialize(QWidget* owner);
