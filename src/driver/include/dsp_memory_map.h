// The timing board's memory as host and controller share it: every
// address the link, the setup steps, the exposure engine, the INDI driver
// and the simulated controller read or write, and the limits of what the
// controller's words can hold.
#pragma once

#include <cstdint>

namespace dsp_map {

// A controller word carries 24 bits.
inline constexpr int WORD_BITS = 24;
inline constexpr std::int32_t WORD_MAX = (1 << WORD_BITS) - 1; // 16,777,215
// Any time the controller counts (ms) must fit one word.
inline constexpr int MAX_EXPOSURE_MS = WORD_MAX;

// X:0 bit 0 is set while an application runs on the board.
inline constexpr int X_STATUS = 0;
inline constexpr int X_STATUS_RUNNING = 1;
// X:1 the exposure time (ms) the next SEX or RRR runs.
inline constexpr int X_EXPOSURE_TIME = 1;
// X:2 the time (ms) the running exposure has been exposing.
inline constexpr int X_ELAPSED = 2;

// Y:1 and Y:2 the image's columns and rows.
inline constexpr int Y_COLUMNS = 1;
inline constexpr int Y_ROWS = 2;
// Y:7 and Y:8 the first pixel's row and column on the array.
inline constexpr int Y_FIRST_ROW = 7;
inline constexpr int Y_FIRST_COLUMN = 8;
// Y:0x18 a new total time (ms) for the running exposure.
inline constexpr int Y_NEW_TOTAL = 0x18;

// The utility board's temperature sensor: Y:0x10 its reading (ADU), Y:0x11
// the set point the heater holds, as a reading of the same sensor.
inline constexpr int UTIL_Y_TEMP_READING = 0x10;
inline constexpr int UTIL_Y_TEMP_SETPOINT = 0x11;

// The largest side of a frame the controller reads.
inline constexpr int MAX_SIDE = 4096;

} // namespace dsp_map

// Time-outs the interface board takes are counted in its ticks of 50 ms
// of controller time.
inline constexpr int DSP_TICK_MS = 50;
