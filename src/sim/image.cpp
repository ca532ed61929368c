// The simulated sky through the array.
#include "sim_image.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr double BIAS = 1000.0;
constexpr double DARK_PER_MS = 0.02; // ADU per ms
constexpr double SKY_PER_MS = 0.05;  // ADU per ms
constexpr double READ_NOISE = 8.0;   // ADU rms
constexpr double HOT_PER_MS = 3.0;   // ADU per ms on a hot pixel
constexpr double PSF_SIGMA = 1.6;    // pixels
constexpr int PSF_RADIUS = 6;

std::uint64_t mix(std::uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

double uniform(std::uint64_t h) {
    return static_cast<double>(h >> 11) * 0x1.0p-53;
}

double gaussian(std::uint64_t h) {
    const double u1 = std::max(uniform(mix(h)), 1e-300);
    const double u2 = uniform(mix(h ^ 0x5851F42D4C957F2Dull));
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
}

} // namespace

std::vector<std::uint16_t> sim_image(int width, int height, std::int64_t exposure_ms,
                                     sim_frame kind, sim_seed seed) {
    if (width <= 0 || height <= 0) return {};
    const auto w = static_cast<std::size_t>(width);
    const auto h = static_cast<std::size_t>(height);
    const std::size_t pixels = w * h;
    const std::int64_t exposed = kind == sim_frame::reset ? 0 : exposure_ms;
    const double t = static_cast<double>(std::max<std::int64_t>(exposed, 0));
    const std::uint64_t sky = mix(seed.sky);
    const std::uint64_t frame = mix(sky ^ mix(seed.frame));

    std::vector<float> value(pixels);
    for (std::size_t i = 0; i < pixels; ++i) {
        const std::uint64_t where = mix(sky ^ i);
        double v = BIAS + (DARK_PER_MS + SKY_PER_MS) * t;
        if ((where & 0x7FF) == 0) v += HOT_PER_MS * t; // one pixel in 2048
        v += READ_NOISE * gaussian(frame ^ (i * 0x2545F4914F6CDD1Dull));
        value[i] = static_cast<float>(v);
    }

    // About one star per 3000 pixels, brightness spread over a few decades.
    const std::size_t stars = std::max<std::size_t>(3, pixels / 3000);
    for (std::size_t s = 0; s < stars; ++s) {
        const std::uint64_t star = mix(sky + 0x100000 + s);
        const double cx = uniform(mix(star ^ 1)) * static_cast<double>(w);
        const double cy = uniform(mix(star ^ 2)) * static_cast<double>(h);
        const double peak_per_ms = 0.05 * std::pow(10.0, 3.0 * uniform(mix(star ^ 3)));
        const double peak = peak_per_ms * t;
        const long x0 = static_cast<long>(cx), y0 = static_cast<long>(cy);
        for (long y = std::max(0L, y0 - PSF_RADIUS); y <= y0 + PSF_RADIUS && y < height; ++y) {
            for (long x = std::max(0L, x0 - PSF_RADIUS); x <= x0 + PSF_RADIUS && x < width; ++x) {
                const std::size_t i = static_cast<std::size_t>(y) * w + static_cast<std::size_t>(x);
                const double dx = static_cast<double>(x) + 0.5 - cx;
                const double dy = static_cast<double>(y) + 0.5 - cy;
                value[i] += static_cast<float>(
                    peak * std::exp(-(dx * dx + dy * dy) / (2 * PSF_SIGMA * PSF_SIGMA)));
            }
        }
    }

    std::vector<std::uint16_t> image(pixels);
    for (std::size_t i = 0; i < pixels; ++i) // saturation at the converter's top
        image[i] =
            static_cast<std::uint16_t>(std::clamp<double>(std::round(value[i]), 0.0, 65535.0));
    return image;
}
