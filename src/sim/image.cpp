// The simulated sky through the array.
#include "sim_image.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr double BIAS = 1000.0;           // ADU
constexpr double COLUMN_PATTERN = 25.0;   // ADU between the outputs' bias levels
constexpr int OUTPUT_COLUMNS = 32;        // columns read through one output
constexpr double RESET_NOISE = 30.0;      // ADU rms of the reset level (kTC)
constexpr double READ_NOISE = 8.0;        // ADU rms of one read
constexpr double GAIN = 4.0;              // electrons per ADU, for the photon noise
constexpr double DARK_PER_MS = 0.02;      // ADU per ms
constexpr double SKY_PER_MS = 0.05;       // ADU per ms
constexpr double HOT_PER_MS = 3.0;        // ADU per ms on a hot pixel
constexpr std::uint64_t HOT_MASK = 0xFFF; // one pixel in 4096 is hot
constexpr double SEEING_FWHM = 2.6;       // pixels
constexpr double MOFFAT_BETA = 3.0;
constexpr int STAR_RADIUS = 8; // pixels around a star's centre
constexpr double PIXELS_PER_STAR = 3000.0;

std::uint64_t mix(std::uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

double uniform(std::uint64_t h) {
    return static_cast<double>(h >> 11) * 0x1.0p-53;
}

// Nearly normal, unit variance: the sum of four uniforms from one hash
// (cheap enough for millions of pixels a frame).
double gaussian(std::uint64_t h) {
    const double sum = static_cast<double>((h & 0xFFFF) + ((h >> 16) & 0xFFFF) +
                                           ((h >> 32) & 0xFFFF) + (h >> 48)) /
                       65536.0;
    return (sum - 2.0) * 1.7320508075688772; // sqrt(3): the sum's variance is 1/3
}

} // namespace

std::vector<std::uint16_t> sim_image(int width, int height, std::int64_t exposure_ms,
                                     sim_frame kind, sim_seed seed, int rows) {
    if (width <= 0 || height <= 0) return {};
    if (rows < 0 || rows > height) rows = height;
    const auto w = static_cast<std::size_t>(width);
    const std::size_t pixels = w * static_cast<std::size_t>(rows);
    const bool reset = kind == sim_frame::reset;
    const double t = reset ? 0.0 : static_cast<double>(std::max<std::int64_t>(exposure_ms, 0));
    const std::uint64_t sky = mix(seed.sky);
    const std::uint64_t level = mix(sky ^ mix(seed.exposure ^ 0x5EED));
    const std::uint64_t noise = mix(level ^ mix(seed.frame));

    // Each output has its own bias; even and odd columns differ a little.
    std::vector<double> column(w);
    for (std::size_t x = 0; x < w; ++x)
        column[x] = BIAS + COLUMN_PATTERN * gaussian(mix(sky ^ (0xC0100000 + x / OUTPUT_COLUMNS))) +
                    ((x & 1) ? 3.0 : -3.0);

    // Signal in ADU: dark and sky, hot pixels, then the stars.
    std::vector<double> signal(pixels, (DARK_PER_MS + SKY_PER_MS) * t);
    if (t > 0) {
        for (std::size_t i = 0; i < pixels; ++i)
            if ((mix(sky ^ i) & HOT_MASK) == 0) signal[i] += HOT_PER_MS * t;
        const double alpha =
            SEEING_FWHM / (2.0 * std::sqrt(std::pow(2.0, 1.0 / MOFFAT_BETA) - 1.0));
        const double frame_pixels = static_cast<double>(w) * height;
        const auto stars = static_cast<std::size_t>(std::max(3.0, frame_pixels / PIXELS_PER_STAR));
        for (std::size_t s = 0; s < stars; ++s) {
            const std::uint64_t star = mix(sky + 0x100000 + s);
            const double cx = uniform(mix(star ^ 1)) * static_cast<double>(w);
            const double cy = uniform(mix(star ^ 2)) * static_cast<double>(height);
            // Brightness spread over three decades.
            const double peak = 0.05 * std::pow(10.0, 3.0 * uniform(mix(star ^ 3))) * t;
            const long x0 = static_cast<long>(cx), y0 = static_cast<long>(cy);
            for (long y = std::max(0L, y0 - STAR_RADIUS); y <= y0 + STAR_RADIUS && y < rows; ++y) {
                for (long x = std::max(0L, x0 - STAR_RADIUS); x <= x0 + STAR_RADIUS && x < width;
                     ++x) {
                    const double dx = static_cast<double>(x) + 0.5 - cx;
                    const double dy = static_cast<double>(y) + 0.5 - cy;
                    const double r2 = (dx * dx + dy * dy) / (alpha * alpha);
                    signal[static_cast<std::size_t>(y) * w + static_cast<std::size_t>(x)] +=
                        peak * std::pow(1.0 + r2, -MOFFAT_BETA);
                }
            }
        }
    }

    std::vector<std::uint16_t> image(pixels);
    for (std::size_t i = 0; i < pixels; ++i) {
        const double s = signal[i];
        // Photon noise of the signal and read noise, then the converter,
        // which saturates at its top.
        const double sigma = std::sqrt(READ_NOISE * READ_NOISE + s / GAIN);
        const double v = column[i % w] + RESET_NOISE * gaussian(mix(level ^ i)) + s +
                         sigma * gaussian(mix(noise ^ (i * 0x2545F4914F6CDD1Dull)));
        image[i] = static_cast<std::uint16_t>(std::clamp(std::round(v), 0.0, 65535.0));
    }
    return image;
}
