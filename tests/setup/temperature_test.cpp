// Sensor readings to temperatures and back (no Qt needed; the library is
// linked as the application links it).
#include "temperature.h"

#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <cmath>
#include <vector>

namespace {

// A diode-like calibration: the temperature falls as Z grows, from about
// 139 C at ZL to about -167 C at ZU; readings run from 919 to 2065 ADU.
struct Calibration {
    std::vector<float> c{250.0f, -150.0f, 8.0f, -3.0f, 1.0f};
    float zu = 1.2f;
    float zl = 0.5f;
    float gain = 1638.0f;
    int offset = 100;

    float temperature(float reading) const {
        return ccd_temperature(c, static_cast<int>(c.size()), zu, zl, gain, offset, reading);
    }
    int reading(float wanted) const {
        return calc_temp_adu(c, static_cast<int>(c.size()), zu, zl, gain, offset, wanted);
    }
    int first() const { return static_cast<int>(std::ceil(zl * gain + offset)); }
    int last() const { return static_cast<int>(zu * gain + offset); }
};

TEST(Temperature, ChebyshevSeriesFromAbsoluteZero) {
    // x = 0.5: T0 = 1, T1 = 0.5, T2 = -0.5; 300 - 50 - 10 = 240 K.
    const std::array<float, 3> c{300.0f, -100.0f, 20.0f};
    EXPECT_NEAR(ccd_temperature(c, 3, 2.0f, 0.0f, 1.0f, 0, 1.5f), 240.0 - 273.15, 1e-4);
    // The same Z through a gain and an offset.
    EXPECT_NEAR(ccd_temperature(c, 3, 2.0f, 0.0f, 1000.0f, 200, 1700.0f), 240.0 - 273.15, 1e-4);
    // ZL maps to x = -1, ZU to +1: the sums of the coefficients with
    // alternating and equal signs.
    EXPECT_NEAR(ccd_temperature(c, 3, 2.0f, 0.0f, 1.0f, 0, 0.0f), 420.0 - 273.15, 1e-4);
    EXPECT_NEAR(ccd_temperature(c, 3, 2.0f, 0.0f, 1.0f, 0, 2.0f), 220.0 - 273.15, 1e-4);
}

TEST(Temperature, TwoTermsAreALineInZWhateverTheLimits) {
    const std::array<float, 2> c{10.0f, 2.0f};
    // Z = (7 - 1) / 2 = 3: 10 + 2 * 3, with ZU equal to ZL or both far off.
    for (auto [zu, zl] : {std::pair{5.0f, 5.0f}, {-4.0f, 9.0f}, {0.0f, 0.0f}})
        EXPECT_FLOAT_EQ(ccd_temperature(c, 2, zu, zl, 2.0f, 1, 7.0f), 16.0f) << zu << " " << zl;
    // One term: the constant.
    EXPECT_FLOAT_EQ(ccd_temperature(c, 1, 2.0f, 0.0f, 2.0f, 1, 7.0f), 10.0f);
}

TEST(Temperature, CalibrationsThatCannotBeEvaluatedGiveNaN) {
    const std::array<float, 3> c{300.0f, -100.0f, 20.0f};
    EXPECT_TRUE(std::isnan(ccd_temperature(c, 3, 1.0f, 1.0f, 1.0f, 0, 1.0f))); // ZU == ZL
    EXPECT_TRUE(std::isnan(ccd_temperature(c, 3, 2.0f, 0.0f, 0.0f, 0, 1.0f))); // gain 0
    EXPECT_TRUE(std::isnan(ccd_temperature(c, 2, 2.0f, 0.0f, 0.0f, 0, 1.0f)));
    EXPECT_TRUE(std::isnan(ccd_temperature(c, 0, 2.0f, 0.0f, 1.0f, 0, 1.0f))); // no terms
    EXPECT_TRUE(std::isnan(ccd_temperature(c, -3, 2.0f, 0.0f, 1.0f, 0, 1.0f)));
}

TEST(Temperature, AtMostElevenTermsAndNoneBeyondTheArray) {
    std::vector<float> c(13, 1.0f);
    c[11] = c[12] = 1e6f; // past the series' room: not used
    const float eleven = ccd_temperature(c, 11, 2.0f, 0.0f, 1.0f, 0, 0.3f);
    EXPECT_FALSE(std::isnan(eleven));
    EXPECT_EQ(ccd_temperature(c, 13, 2.0f, 0.0f, 1.0f, 0, 0.3f), eleven);
    // n larger than the array: only the coefficients there are.
    const std::span<const float> three(c.data(), 3);
    EXPECT_EQ(ccd_temperature(three, 5, 2.0f, 0.0f, 1.0f, 0, 0.3f),
              ccd_temperature(three, 3, 2.0f, 0.0f, 1.0f, 0, 0.3f));
}

TEST(Temperature, NearAbsoluteZeroNoEvaluationTheMidpointsReading) {
    const Calibration cal;
    const int midpoint = static_cast<int>(((cal.zu + cal.zl) * 0.5) * cal.gain + cal.offset);
    EXPECT_EQ(cal.reading(-273.0f), midpoint);
    EXPECT_EQ(cal.reading(-273.6f), midpoint);
}

TEST(Temperature, OutsideTheFitTheSearchEndsAtTheEndItRanTowards) {
    const Calibration cal;
    // Too warm: towards ZL; too cold: towards ZU.
    EXPECT_NEAR(cal.reading(1000.0f), cal.zl * cal.gain + cal.offset, 1.0);
    EXPECT_NEAR(cal.reading(-250.0f), cal.zu * cal.gain + cal.offset, 1.0);
}

TEST(Temperature, ReadingToTemperatureToReadingWithinOneBisectionStep) {
    const Calibration cal;
    // The fit's flattest part decides how many readings lie within the
    // search's 0.5 C; one more for the truncation, which may move the
    // temperature by the steepest step.
    double flattest = 1e9, steepest = 0;
    for (int r = cal.first(); r < cal.last(); ++r) {
        const double step =
            std::fabs(double(cal.temperature(float(r + 1))) - cal.temperature(float(r)));
        flattest = std::min(flattest, step);
        steepest = std::max(steepest, step);
    }
    ASSERT_GT(flattest, 0.0);
    const double within = 0.5 / flattest + 1.0;
    for (int r0 = cal.first(); r0 <= cal.last(); r0 += 37) {
        const float t0 = cal.temperature(float(r0));
        const int r1 = cal.reading(t0);
        EXPECT_LE(std::abs(r1 - r0), within) << r0 << " " << t0;
        EXPECT_LE(std::fabs(cal.temperature(float(r1)) - t0), 0.5 + steepest) << r0;
    }
}

TEST(Temperature, UnusableCalibrationsGiveTheMidpointWithoutLooping) {
    const std::array<float, 3> c{300.0f, -100.0f, 20.0f};
    // Gain 0: every reading is the offset.
    EXPECT_EQ(calc_temp_adu(c, 3, 2.0f, 0.0f, 0.0f, 42, 20.0f), 42);
    // ZU == ZL: the midpoint is the limit itself.
    EXPECT_EQ(calc_temp_adu(c, 3, 1.0f, 1.0f, 100.0f, 0, 20.0f), 100);
    // A reading beyond int is clamped.
    EXPECT_EQ(calc_temp_adu(c, 3, 1e30f, 1e30f, 1.0f, 0, 20.0f), INT_MAX);
}

} // namespace
