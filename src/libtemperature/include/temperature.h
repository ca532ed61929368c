// Temperature sensor readings (ADU) to degrees Celsius and back, with a
// calibration fit that is a Chebyshev series in the sensor's variable Z.
// No Qt: built as its own small library.
//
// A calibration: coefficients c0 ... c(n-1), the limits ZL and ZU of Z,
// and a gain and an offset with Z = (reading - offset) / gain. Every step
// is computed in double precision and its result kept as a float.
#pragma once

#include <span>

// Terms of the series evaluated at most; further coefficients are ignored.
inline constexpr int TEMPERATURE_MAX_TERMS = 11;

// The temperature (deg C) of `reading`. With n of 2 or less the result is
// c0 + c1 * Z; otherwise -273.15 + sum of c(i) * T(i)(x), with x = Z mapped
// from [ZL, ZU] onto [-1, 1].
//
// Only the first min(n, 11) coefficients are used, and none past the end
// of `coefficients` (n = 1 gives c0). The result is NaN, rather than a
// division by zero, when the calibration cannot be evaluated: n below 1,
// a gain of 0, or ZU equal to ZL with more than two terms (the n <= 2
// line does not use ZL and ZU).
float ccd_temperature(std::span<const float> coefficients, int n, float zu, float zl, float gain,
                      int offset, float reading);

// The reading whose temperature lies within 0.5 deg C of `wanted`, found by
// bisection of [ZL, ZU] in at most 30 evaluations, truncated to an int.
// A wanted temperature within 0.5 of -273.15 makes no evaluation and gives
// the midpoint's reading. A calibration ccd_temperature cannot evaluate
// (NaN) ends the search at its first evaluation, also at the midpoint's
// reading. A reading beyond the range of int is clamped to it (a NaN
// limit or gain gives 0).
int calc_temp_adu(std::span<const float> coefficients, int n, float zu, float zl, float gain,
                  int offset, float wanted);
