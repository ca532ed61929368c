// The simulated camera's cryostat: the array rests near 77 K, a heater
// moves it towards the set point written to the utility board (at most
// 1 K a minute), and its sensor is read through the calibration shipped
// for the simulated camera (share/sim-temperature.cal). Deterministic for a
// given seed; time is the controller's.
#pragma once

#include "temperature_calibration.h"

#include <cstdint>

class sim_cryostat {
  public:
    static constexpr double REST_K = 77.0;
    static constexpr double HEATER_K_PER_MIN = 1.0;
    static constexpr double WARM_K_PER_MIN = 0.3; // the cryogen has run out
    static constexpr double NOISE_K = 0.02;

    explicit sim_cryostat(std::uint32_t seed = 1) : seed_(seed) {}

    // The simulated camera's calibration, the values of sim-temperature.cal.
    static temperature_calibration calibration();

    // The sensor's reading at controller time `now_ms`.
    int reading(std::int64_t now_ms);
    // A set point written (a reading of the sensor); 0 lets the array rest.
    void write_setpoint(int adu, std::int64_t now_ms);
    int setpoint() const { return setpoint_adu_; }
    void set_warm(bool on, std::int64_t now_ms);
    // The array's temperature without noise.
    double kelvin(std::int64_t now_ms);

  private:
    void advance(std::int64_t now_ms);

    std::uint32_t seed_;
    temperature_calibration cal_ = calibration();
    double k_ = REST_K;
    std::int64_t t_ms_ = -1; // -1: not started
    int setpoint_adu_ = 0;
    double target_k_ = REST_K;
    bool warm_ = false;
};
