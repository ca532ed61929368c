// Keyboard use that every window shares.
#pragma once

#include <initializer_list>

class QWidget;

// Installs, once for the application (velkor_build calls it): Enter and
// keypad Enter press the focused push or tool button as Space does, in
// every window, dialog or not; and a note, per window, of where the focus
// went when the control holding it was hidden or locked, for hand_focus.
void keyboard_install();

// `to` takes the place of the buttons in `from` (shown while they hide):
// the focus moves to `to` when it is on one of them, or was pushed off one
// of them as it hid or was locked and has not moved since. A control the
// lock pushed the focus off (a text field) gets it back once it is open
// again. Focus elsewhere stays where it is; another window's is never taken.
void hand_focus(std::initializer_list<QWidget*> from, QWidget* to);
