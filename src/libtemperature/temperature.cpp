// Sensor reading <-> temperature through a Chebyshev calibration. Every
// step is computed in double precision from the values kept so far and
// its result kept as a float, so two programs reading the same fit agree
// to the last bit.
#include "temperature.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>

namespace {

constexpr double ABSOLUTE_ZERO = -273.15;
constexpr double TOLERANCE = 0.5; // deg C
constexpr int MAX_EVALUATIONS = 30;

float kept(double v) {
    return static_cast<float>(v);
}

} // namespace

float ccd_temperature(std::span<const float> coefficients, int n, float zu, float zl, float gain,
                      int offset, float reading) {
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    if (n < 1 || gain == 0.0f) return nan;
    // Coefficients past the series' room or past the array are not there.
    const int terms = std::min({n, TEMPERATURE_MAX_TERMS, static_cast<int>(coefficients.size())});
    auto c = [&](int i) { return i < terms ? static_cast<double>(coefficients[i]) : 0.0; };

    const float z = kept((static_cast<double>(reading) - offset) / gain);
    if (n <= 2) return kept(c(0) + c(1) * z);

    if (zu == zl) return nan;
    const float x = kept(((static_cast<double>(z) - zl) - (static_cast<double>(zu) - z)) /
                         (static_cast<double>(zu) - zl));
    float t[TEMPERATURE_MAX_TERMS] = {1.0f, x};
    for (int i = 2; i < terms; ++i)
        t[i] = kept(2.0 * x * t[i - 1] - t[i - 2]);
    float sum = kept(ABSOLUTE_ZERO);
    for (int i = 0; i < terms; ++i)
        sum = kept(sum + c(i) * t[i]);
    return sum;
}

int calc_temp_adu(std::span<const float> coefficients, int n, float zu, float zl, float gain,
                  int offset, float wanted) {
    float a = zu;
    float b = zl;
    float m = kept((static_cast<double>(a) + b) * 0.5);
    float reading = kept(static_cast<double>(m) * gain + offset);
    float current = kept(ABSOLUTE_ZERO);
    auto off = [&] { return std::fabs(static_cast<double>(current) - wanted) > TOLERANCE; };
    for (int evaluations = 0; off() && evaluations < MAX_EVALUATIONS; ++evaluations) {
        current = ccd_temperature(coefficients, n, zu, zl, gain, offset, reading);
        if (!off()) break; // close enough, or NaN: no direction to move in
        if (current < wanted)
            a = m;
        else
            b = m;
        m = kept((static_cast<double>(a) + b) * 0.5);
        reading = kept(static_cast<double>(m) * gain + offset);
    }
    if (std::isnan(reading)) return 0;
    return static_cast<int>(std::clamp<double>(reading, INT_MIN, INT_MAX));
}
