// The main window ("IR Array  Controller"): its form record and creator.
#pragma once

class QLabel;
class QMainWindow;
class QMenu;
class QPushButton;
class QWidget;
class message_view;

struct ccd_ccd_objects {
    QMainWindow* ccd = nullptr;          // the window
    QWidget* controls4 = nullptr;        // the button panel
    QPushButton* setup_button = nullptr; // menu button with the Setup menu
    QMenu* setup_menu = nullptr;
    QPushButton* expctl_button = nullptr;
    QPushButton* fits_button = nullptr;
    QPushButton* direct_dsp_button = nullptr;
    QPushButton* quit_button = nullptr;
    QPushButton* temperature_button = nullptr; // "Temperature..."
    QPushButton* script_button = nullptr;      // "Script..."
    QLabel* temperature_line = nullptr;        // "Array: 77.31 K, in limits"
    message_view* messages = nullptr;          // the message log
};

ccd_ccd_objects* ccd_ccd_objects_initialize(ccd_ccd_objects* ip, QWidget* owner);
// Moves "Quit" so that its right edge lies 10 pixels inside the window's.
void ccd_place_quit_button(ccd_ccd_objects* ip);

// The main window opens with room for this many log lines.
inline constexpr int ccd_log_lines_shown = 25;
// The window's size and place, kept between runs in the program's settings
// (QSettings under the application's organisation and name, in
// XDG_CONFIG_HOME): saved when a quit is confirmed, restored at start. The
// restore returns false, leaving the window as made, when none is kept.
void ccd_save_window_place(const ccd_ccd_objects* ip);
bool ccd_restore_window_place(ccd_ccd_objects* ip);

// Before a window's first show: puts it beside the main window (to its
// right, else below or to its left), on the screen and clear of the main
// window and of the program's other open windows as far as room allows,
// rather than centred over the log. Once placed, a window keeps the place
// the observer gives it; later calls change nothing.
void ccd_place_beside_main_window(QWidget* window);

extern ccd_ccd_objects* Ccd_ccd;
extern ccd_ccd_objects* Ccd;

// Handlers (tool/ccd_stubs.cpp).
void ccd_ccd_setup_menu_item0_callback(); // "Configure IR Array ..."
void ccd_ccd_setup_menu_item2_callback(); // "Properties..."
void ccd_ccd_setup_menu_item4_callback(); // "About TAVIK..."
void expctl_button_callback();
void fits_button_callback();
void direct_dsp_button_callback();
void quit_button_callback();
void temperature_button_callback();
void script_button_callback();

// The 64 by 50 one-bit picture used as icon and in the About window.
class QBitmap;
QBitmap tavik_picture();
