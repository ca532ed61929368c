// The array's temperature in the program: the monitor built from the
// velkor.temperature settings, polled by a timer between operations (the
// exposure engine polls it during exposures), its readings in the night's
// CSV, the main window's line, the Array Temperature window, the alarm and
// the log lines.
#pragma once

#include "mydb.h"
#include "temperature_calibration.h"

#include <cstdint>
#include <string>

class QWidget;
class temperature_monitor;
struct temperature_popup_objects;
class array_temperature;

// Made with the application object; owns the monitor, once there is one.
array_temperature* create_array_temperature();

// The velkor.temperature values of one start-up file over those read
// before it (a relative calibration file is taken from the file's folder).
void extract_temperature_setup(mydb_opaque db, const char* file);
// After the start-up files: the monitor is made from what they said (with
// `velkor -s`, over the simulated camera's addresses and calibration), or
// the log says the feature is off. The window's saved limits and ramp
// apply over the files'.
void array_temperature_start();
// Makes the monitor anew from `settings` (off when they do not read); the
// log says which. False when the calibration file does not read.
bool array_temperature_configure(const temperature_settings& settings);
// The settings `velkor -s` starts from: the simulator's sensor and set
// point, the calibration shipped for the simulated camera.
temperature_settings array_temperature_sim_defaults();

// The monitor, or null when the feature is off.
temperature_monitor* array_temperature_monitor();
// The timer's work: a reading when one is due and no operation runs.
// True when a reading was asked for.
bool array_temperature_tick();
// EXPOSE outside the limits asks first, over `over`; true to go on.
bool array_temperature_confirm_expose(QWidget* over);
// The main window's line ("Array: 77.31 K, in limits").
std::string array_temperature_line();
// Where the night's CSV lines go (empty while off).
std::string array_temperature_log_path(std::int64_t wall_ms);

// The Array Temperature window, made on first use.
temperature_popup_objects* array_temperature_window();
void show_temperature_window();
// The window's "Set point (K)" with Apply, and its limit and ramp fields:
// applied to the monitor and kept in the program's own settings.
bool array_temperature_apply_setpoint(double kelvin);
void array_temperature_apply_limits(double low_k, double high_k);
void array_temperature_apply_ramp(double k_per_min);
