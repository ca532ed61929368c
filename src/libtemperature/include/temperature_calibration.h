// A temperature sensor's calibration and the settings that say where the
// controller keeps the sensor's reading and the set point.
#pragma once

#include "mydb.h"

#include <optional>
#include <string>
#include <vector>

inline constexpr double KELVIN_AT_ZERO_C = 273.15;

// The fit of one sensor (see temperature.h): Z = (reading - offset) / gain.
struct temperature_calibration {
    std::vector<float> coefficients;
    int n = 0;
    float zl = 0, zu = 0, gain = 0;
    int offset = 0;

    // NaN when the calibration cannot be evaluated.
    double kelvin(double reading) const;
    // The reading that stands for `k` (within the 0.5 degree tolerance of
    // the search).
    int reading_for(double k) const;
    // True when `reading` lies within the fit's range of Z.
    bool covers(int reading) const;
};

// The resource type of a calibration file: coefficients (blank-separated
// numbers), n, zl, zu, gain, offset.
inline constexpr const char* CALIBRATION_RESOURCE_TYPE = "velkor.calibration";

// Reads a calibration file; nothing, with the reason in `why`, when a
// value is missing or is no number.
std::optional<temperature_calibration> temperature_read_calibration(const std::string& path,
                                                                    std::string& why);

// The resource type of the temperature settings.
inline constexpr const char* TEMPERATURE_RESOURCE_TYPE = "velkor.temperature";

// Where the sensor is read and the set point written, how often, the
// limits and the ramp. A board of 0 means "not set".
struct temperature_settings {
    int read_board = 0;
    char read_space = 'Y';
    int read_address = -1;
    int set_board = 0;
    char set_space = 'Y';
    int set_address = -1;
    double poll_seconds = 10;
    double low_k = 0;  // 0: no lower limit
    double high_k = 0; // 0: no upper limit
    double ramp_k_per_min = 1;
    std::string calibration; // the calibration file

    // True when a reading can be asked for.
    bool reads() const { return read_board > 0 && read_address >= 0 && !calibration.empty(); }
    // True when a set point can be written.
    bool writes() const { return set_board > 0 && set_address >= 0; }
};

// The velkor.temperature.* values of `db` over `defaults`; each value that
// does not read is left at its default and named in `problems`. A relative
// calibration file is taken from `base_directory`.
temperature_settings temperature_settings_from(mydb_opaque db, const temperature_settings& defaults,
                                               const std::string& base_directory,
                                               std::vector<std::string>& problems);

// "77.31 K (-195.84 C)".
std::string temperature_text(double kelvin);
