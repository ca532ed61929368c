// Busy interlock and debug level.
#pragma once

class QWidget;

// Locks (nonzero) or unlocks (0) the working forms while an operation runs.
int velkor_busy(int busy);
// Watch pointer on `window` when busy is 1, the arrow for any other value.
int busy_window(QWidget* frame, QWidget* window, int busy);
// Sets the controller link's debug level; in debug mode always 10.
int velkor_debug_level(int level);
