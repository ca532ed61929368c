// zscale: sample geometry, the range in its edge cases, display values.
#include "zscale.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <set>
#include <utility>
#include <vector>

namespace {

// Pixel value that names its place: row * nx + col (fits 16 bits for 256x256).
template <typename T> std::vector<T> coded_image(int nx, int ny) {
    std::vector<T> im(static_cast<size_t>(nx) * ny);
    for (int r = 0; r < ny; ++r)
        for (int c = 0; c < nx; ++c)
            im[static_cast<size_t>(r) * nx + c] = static_cast<T>(r * nx + c);
    return im;
}

struct Geometry {
    int size;
    int expected_count;
    int col_step;
    std::vector<int> rows;
};

} // namespace

TEST(ZscaleSample, GeometryOfTheDisplaySample) {
    const Geometry cases[] = {
        {256, 602, 3, {17, 53, 89, 125, 161, 197, 233}},
        {1024, 684, 9, {84, 254, 424, 594, 764, 934}},
    };
    for (const auto& g : cases) {
        SCOPED_TRACE(g.size);
        // 32-bit elements so every place has its own value.
        const auto im = coded_image<std::int32_t>(g.size, g.size);
        std::vector<float> sample;
        const int n = sampleImage(std::as_bytes(std::span(im)), ZS_INT32, sample, g.size, g.size,
                                  ZS_SAMPLE_SIZE, ZS_LINE_LENGTH);
        ASSERT_EQ(n, g.expected_count);
        ASSERT_EQ(sample.size(), static_cast<size_t>(n));
        const int per_row = n / static_cast<int>(g.rows.size());
        for (int k = 0; k < n; ++k) {
            const int v = static_cast<int>(sample[k]);
            ASSERT_EQ(v / g.size, g.rows[k / per_row]) << "value " << k;
            ASSERT_EQ(v % g.size, (k % per_row) * g.col_step) << "value " << k;
        }
    }
}

TEST(ZscaleSample, SixteenBitPixelsEnterSigned) {
    // 65535 is -1 in the sample; 32768 is -32768. Two lines: only row 0 is read.
    std::vector<std::uint16_t> im = {65535, 1, 32768, 3, 9, 9, 9, 9, //
                                     7,     7, 7,     7, 7, 7, 7, 7};
    std::vector<float> sample;
    const int n = sampleImage(std::as_bytes(std::span(im)), ZS_INT16, sample, 8, 2, 600, 120);
    EXPECT_EQ(n, 4);
    EXPECT_EQ(sample, (std::vector<float>{-1.f, -32768.f, 9.f, 9.f}));
}

TEST(ZscaleSample, TooSmallImagesGiveNoSampleAndNoOverrun) {
    std::vector<std::uint16_t> one_line(50, 5);
    std::vector<float> sample;
    EXPECT_EQ(sampleImage(std::as_bytes(std::span(one_line)), ZS_INT16, sample, 50, 1, 600, 120),
              0);
    EXPECT_EQ(sampleImage(std::as_bytes(std::span(one_line)), ZS_INT16, sample, 0, 50, 600, 120),
              0);
    // A buffer shorter than width x height counts only its whole lines.
    EXPECT_EQ(sampleImage(std::as_bytes(std::span(one_line)), ZS_INT16, sample, 10, 1000, 600, 120),
              10);
}

TEST(Zscale, EmptySampleTakesTheImageRange) {
    // A single frame's counts are unsigned, as a FITS reader of its file
    // takes them; a dual frame's differences are signed.
    std::vector<std::uint16_t> line = {300, 120, 65535, 450};
    float z1 = -7, z2 = -7;
    zscale(std::span<const std::uint16_t>(line), 4, 1, z1, z2);
    EXPECT_EQ(z1, 120.f);
    EXPECT_EQ(z2, 65535.f);
    std::vector<std::int32_t> dual = {300, -120, 65535, -65535};
    zscale(std::span<const std::int32_t>(dual), 4, 1, z1, z2);
    EXPECT_EQ(z1, -65535.f);
    EXPECT_EQ(z2, 65535.f);
    zscale(std::span<const std::uint16_t>(), 0, 0, z1, z2);
    EXPECT_EQ(z1, 0.f);
    EXPECT_EQ(z2, 0.f);
}

TEST(Zscale, FewerThanFiveGoodValuesGiveTheSampleRange) {
    // 8 columns, 2 lines: row 0 gives 4 values, below the 5 the fit needs.
    std::vector<std::uint16_t> im = {50,   0,    10,   0,    400,  0,    30,   0, //
                                     9999, 9999, 9999, 9999, 9999, 9999, 9999, 9999};
    float z1 = 0, z2 = 0;
    zscale(std::span<const std::uint16_t>(im), 8, 2, z1, z2);
    EXPECT_EQ(z1, 10.f);
    EXPECT_EQ(z2, 400.f);
}

TEST(Zscale, SkyWithStarsGetsARangeAroundTheSky) {
    const int n = 256;
    std::vector<std::uint16_t> im(n * n);
    std::mt19937 rng(42);
    std::normal_distribution<double> noise(1000.0, 10.0);
    std::uniform_int_distribution<int> pct(0, 99);
    for (auto& p : im)
        p = static_cast<std::uint16_t>(pct(rng) < 2 ? 30000 : noise(rng));
    float z1 = 0, z2 = 0;
    zscale(std::span<const std::uint16_t>(im), n, n, z1, z2);
    // A few sigma either side of the sky; the stars do not stretch it.
    EXPECT_GT(z1, 920.f);
    EXPECT_LT(z1, 990.f);
    EXPECT_GT(z2, 1010.f);
    EXPECT_LT(z2, 1080.f);
}

TEST(Zscale, ContrastZeroOrBelowKeepsTheSlope) {
    // A steep ramp on a flat sky: the fitted slope decides the range.
    const int n = 256;
    std::vector<std::uint16_t> im(n * n);
    std::mt19937 rng(7);
    std::normal_distribution<double> noise(2000.0, 40.0);
    for (auto& p : im)
        p = static_cast<std::uint16_t>(noise(rng));
    auto range = [&](float contrast) {
        float z1 = 0, z2 = 0;
        zscale(std::span<const std::uint16_t>(im), n, n, z1, z2, contrast, 600, 120);
        return std::pair(z1, z2);
    };
    const auto one = range(1.0f);
    EXPECT_EQ(range(0.0f), one);
    EXPECT_EQ(range(-2.0f), one);
    const auto quarter = range(0.25f);
    EXPECT_LT(quarter.first, one.first); // slope / 0.25 widens the range
    EXPECT_GT(quarter.second, one.second);
}

TEST(Zscale, FitLineSmallCounts) {
    float a = -1, b = -1;
    EXPECT_EQ(fitLine({}, a, b, 2.5f, 1, 5), 0);
    const std::vector<float> one = {42.f};
    EXPECT_EQ(fitLine(one, a, b, 2.5f, 1, 5), 1);
    EXPECT_EQ(a, 42.f);
    EXPECT_EQ(b, 0.f);
    // A straight line is fitted exactly; the slope is per sample position.
    std::vector<float> line(11);
    for (int i = 0; i < 11; ++i)
        line[i] = 100.f + 3.f * i;
    EXPECT_EQ(fitLine(line, a, b, 2.5f, 1, 5), 11);
    EXPECT_NEAR(a, 100.f, 1e-3);
    EXPECT_NEAR(b, 3.f, 1e-4);
}

TEST(Zscale, OutlierIsRejectedWithItsNeighbourBehind) {
    std::vector<float> s(20, 0.f);
    s[19] = 1000.f;
    float a = 0, b = 0;
    EXPECT_EQ(fitLine(s, a, b, 2.5f, 1, 5), 18);
    EXPECT_EQ(a, 0.f);
    EXPECT_EQ(b, 0.f);
}

TEST(Zscale, ComputeSigmaUsesGoodValuesOnly) {
    const std::vector<float> v = {1, 2, 3, 100, 4};
    const std::vector<std::int16_t> flags = {0, 0, 0, 1, 2};
    float mean = 0, sigma = 0;
    EXPECT_EQ(computeSigma(v, flags, 5, mean, sigma), 3);
    EXPECT_FLOAT_EQ(mean, 2.f);
    EXPECT_FLOAT_EQ(sigma, 1.f);
    const std::vector<std::int16_t> one_good = {1, 1, 0, 1, 1};
    EXPECT_EQ(computeSigma(v, one_good, 5, mean, sigma), 1);
    EXPECT_EQ(mean, 3.f);
    EXPECT_EQ(sigma, 0.f);
}

TEST(DisplayValues, ConversionTable) {
    struct Case {
        float z1, z2;
        std::uint16_t pixel;
        int expected;
    };
    const Case cases[] = {
        {100.5f, 300.5f, 100, 1},   // at int(z1): v = 0 is raised to 1
        {100.5f, 300.5f, 50, 1},    // below the range
        {100.5f, 300.5f, 150, 50},  // factor 200 / 200 = 1
        {100.5f, 300.5f, 300, 200}, // top of the range
        {100.5f, 300.5f, 301, 200}, // v = 201 held at 200
        {0.f, 1000.f, 65535, 200},  // 65535 maps as 65535, not as -1
        {10.2f, 10.9f, 0, 1},       // z1 and z2 truncate alike: all 1
        {10.2f, 10.9f, 11, 1},        {10.2f, 10.9f, 65535, 1},
        {0.999f, 1.001f, 65535, 200}, // a huge factor does not overflow
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.z1 << ".." << c.z2 << " pixel " << c.pixel);
        EXPECT_EQ(display_value(display_scale_for(c.z1, c.z2), c.pixel), c.expected);
    }
    const std::vector<std::uint16_t> in = {100, 150, 301};
    std::vector<std::uint8_t> out(3);
    display_values(100.5f, 300.5f, in, out);
    EXPECT_EQ(out, (std::vector<std::uint8_t>{1, 50, 200}));
}

// The table built from runs equals the value computed pixel by pixel, for
// ranges wide and narrow, beyond 16 bits, upside down, empty and not a number.
TEST(DisplayValues, TableEqualsEachValue) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    std::vector<std::pair<float, float>> ranges = {
        {100.5f, 300.5f}, {0.f, 65535.f}, {2913.f, 3068.f}, {10.2f, 10.9f},  {0.999f, 1.001f},
        {-5e9f, 5e9f},    {-300.f, -1.f}, {70000.f, 1e6f},  {300.f, 100.f},  {1.f, 1.f + 1e-7f},
        {0.f, inf},       {-inf, inf},    {nan, 10.f},      {1e-30f, 2e-30f}};
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> z(-1000.f, 70000.f);
    for (int i = 0; i < 50; ++i) {
        const float a = z(rng), b = z(rng);
        ranges.emplace_back(std::min(a, b), std::max(a, b));
    }
    std::vector<std::uint8_t> table(65536);
    for (const auto& [z1, z2] : ranges) {
        const display_scale s = display_scale_for(z1, z2);
        display_table(s, std::span<std::uint8_t, 65536>(table.data(), 65536));
        int wrong = 0;
        for (int p = 0; p < 65536; ++p)
            wrong += table[p] != display_value(s, static_cast<std::uint16_t>(p));
        EXPECT_EQ(wrong, 0) << z1 << ".." << z2;
    }
}

// Rows converted as a display converts them equal display_value for every
// pixel value, by either method, with rows of any length (the arithmetic
// works in blocks of 64 pixels and must not lose the tail).
TEST(DisplayValues, ConverterEqualsEachValue) {
    const float inf = std::numeric_limits<float>::infinity();
    std::vector<std::pair<float, float>> ranges = {{2913.f, 3068.f},
                                                   {100.5f, 300.5f},
                                                   {0.f, 65535.f},
                                                   {10.2f, 10.9f},
                                                   {0.999f, 1.001f},
                                                   {-5e9f, 5e9f},
                                                   {-300.f, -1.f},
                                                   {70000.f, 1e6f},
                                                   {300.f, 100.f},
                                                   {0.f, inf},
                                                   {1e-30f, 2e-30f},
                                                   {-9e6f, -8.9e6f},
                                                   {5527.89551f, 10171.1055f}};
    // Scales no formula takes: a factor of 0 or below, or beyond 2^20, or a
    // range that starts beyond 2^23.
    const int table_only = 6;
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> z(-1000.f, 66000.f);
    for (int i = 0; i < 30; ++i) {
        const float a = z(rng), b = z(rng);
        ranges.emplace_back(std::min(a, b), std::max(a, b));
    }
    std::vector<std::uint16_t> every(65536 + 37); // a tail that is no whole block
    for (std::size_t p = 0; p < every.size(); ++p)
        every[p] = static_cast<std::uint16_t>(p * 40503u); // every value, out of order
    std::vector<std::uint8_t> out(every.size());
    int arithmetic = 0;
    for (const auto& [z1, z2] : ranges) {
        const display_scale s = display_scale_for(z1, z2);
        for (const bool allow : {false, true}) {
            const display_converter conv(s, allow);
            if (!allow) {
                EXPECT_EQ(conv.used(), display_converter::method::table);
            }
            arithmetic += allow && conv.used() != display_converter::method::table;
            for (const std::size_t n : {every.size(), std::size_t{63}, std::size_t{1}}) {
                std::fill(out.begin(), out.end(), 0);
                conv.convert(std::span(every).first(n), out);
                int wrong = 0;
                for (std::size_t p = 0; p < n; ++p)
                    wrong += out[p] != display_value(s, every[p]);
                EXPECT_EQ(wrong, 0) << z1 << ".." << z2 << " allow " << allow << " n " << n;
                if (n < out.size()) {
                    EXPECT_EQ(out[n], 0) << "written past the row";
                }
            }
        }
    }
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
    if (__builtin_cpu_supports("avx2")) {
        // Arithmetic is what displays use here: single precision where its
        // rounding changes no value, else double precision.
        EXPECT_EQ(display_converter(display_scale_for(100.5f, 300.5f)).used(),
                  display_converter::method::float_arithmetic);
        EXPECT_EQ(display_converter(display_scale_for(2913.f, 3068.f)).used(),
                  display_converter::method::double_arithmetic);
        EXPECT_EQ(arithmetic, static_cast<int>(ranges.size()) - table_only) << arithmetic;
    }
#endif
}

TEST(Zscale, RangeIsNeverUpsideDown) {
    // Float pixels of extreme size: rounding in the running sums turns the
    // fitted slope of the sorted sample negative.
    const std::vector<float> values = {-4e19f, 0,  0,  0,  0,  0,  0,  0,    0,       0,
                                       0,      1,  2,  3,  4,  5,  6,  7,    8,       9,
                                       10,     11, 12, 13, 14, 15, 16, 9e9f, 1.6e29f, 1.6e29f};
    float a = 0, b = 0;
    ASSERT_LT(fitLine(values, a, b, 2.5f, 1, 5), 30);
    ASSERT_LT(b, 0.f);
    // Two lines of 60 floats: the sample is row 0 at every second column.
    std::vector<float> im(120, 0.f);
    for (size_t i = 0; i < values.size(); ++i)
        im[2 * i] = values[i];
    float z1 = 0, z2 = 0;
    zscale(std::as_bytes(std::span(im)), 60, 2, ZS_FLOAT, z1, z2, 0.25f, 600, 120);
    EXPECT_EQ(z1, -4e19f);
    EXPECT_EQ(z2, 1.6e29f);
}
