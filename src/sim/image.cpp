// The simulated sky through the array.
#include "sim_image.h"

#include <algorithm>
#include <cmath>
#include <utility>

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
constexpr double SATURATED_PEAK = 50.0 * 65535.0; // ADU: a core some 8 pixels across clips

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

sim_sky::sim_sky(int width, int height, std::int64_t exposure_ms, sim_frame kind, sim_seed seed,
                 double sky_adu, int saturated_stars) {
    if (width <= 0 || height <= 0) return;
    // Only an open shutter lets the sky and the stars in; the dark current
    // and the hot pixels grow behind a closed one too.
    const bool lit = kind == sim_frame::signal;
    sky_adu_ = lit ? sky_adu : 0;
    width_ = width;
    height_ = height;
    const auto w = static_cast<std::size_t>(width);
    t_ = kind == sim_frame::reset ? 0.0
                                  : static_cast<double>(std::max<std::int64_t>(exposure_ms, 0));
    sky_ = mix(seed.sky);
    level_ = mix(sky_ ^ mix(seed.exposure ^ 0x5EED));
    noise_ = mix(level_ ^ mix(seed.frame));

    // Each output has its own bias; even and odd columns differ a little.
    column_.resize(w);
    for (std::size_t x = 0; x < w; ++x)
        column_[x] = BIAS +
                     COLUMN_PATTERN * gaussian(mix(sky_ ^ (0xC0100000 + x / OUTPUT_COLUMNS))) +
                     ((x & 1) ? 3.0 : -3.0);
    signal_.resize(w);

    const double frame_pixels = static_cast<double>(w) * height;
    const auto stars =
        t_ > 0 && lit ? static_cast<std::size_t>(std::max(3.0, frame_pixels / PIXELS_PER_STAR)) : 0;
    const auto bright = lit && saturated_stars > 0 ? static_cast<std::size_t>(saturated_stars) : 0;
    if (stars + bright == 0) return;
    stars_.reserve(stars + bright);
    for (std::size_t s = 0; s < stars; ++s) {
        const std::uint64_t star = mix(sky_ + 0x100000 + s);
        const double cx = uniform(mix(star ^ 1)) * static_cast<double>(w);
        const double cy = uniform(mix(star ^ 2)) * static_cast<double>(height);
        // Brightness spread over three decades.
        const double peak = 0.05 * std::pow(10.0, 3.0 * uniform(mix(star ^ 3))) * t_;
        stars_.push_back({cx, cy, peak, static_cast<long>(cx)});
    }
    // The saturated ones come after the model's, so the rest of the scene
    // reads as it would without them.
    for (std::size_t s = 0; s < bright; ++s) {
        const std::uint64_t star = mix(sky_ + 0x5A7000 + s);
        const double cx = uniform(mix(star ^ 1)) * static_cast<double>(w);
        const double cy = uniform(mix(star ^ 2)) * static_cast<double>(height);
        stars_.push_back({cx, cy, SATURATED_PEAK, static_cast<long>(cx)});
    }
    // Which stars light each row, each row's list in star order, so every
    // pixel adds its stars' light in the same order whatever rows are made.
    const auto rows_of = [&](const star& s) {
        const long y0 = static_cast<long>(s.cy);
        return std::pair{std::max(0L, y0 - STAR_RADIUS),
                         std::min<long>(height - 1, y0 + STAR_RADIUS)};
    };
    row_first_.assign(static_cast<std::size_t>(height) + 1, 0);
    for (const star& s : stars_) {
        const auto [a, b] = rows_of(s);
        for (long y = a; y <= b; ++y)
            ++row_first_[static_cast<std::size_t>(y) + 1];
    }
    for (std::size_t y = 1; y < row_first_.size(); ++y)
        row_first_[y] += row_first_[y - 1];
    row_stars_.resize(row_first_.back());
    std::vector<std::uint32_t> fill(row_first_.begin(), row_first_.end() - 1);
    for (std::size_t i = 0; i < stars_.size(); ++i) {
        const auto [a, b] = rows_of(stars_[i]);
        for (long y = a; y <= b; ++y)
            row_stars_[fill[static_cast<std::size_t>(y)]++] = static_cast<std::uint32_t>(i);
    }
}

void sim_sky::row(int y, std::span<std::uint16_t> out) {
    const auto w = static_cast<std::size_t>(width_);
    if (y < 0 || y >= height_ || out.size() < w) return;
    const std::size_t first = static_cast<std::size_t>(y) * w; // the pixel index of x = 0

    // Signal in ADU: dark and sky, hot pixels, then the stars.
    const double sky = sky_adu_ >= 0 ? sky_adu_ : SKY_PER_MS * t_;
    std::fill(signal_.begin(), signal_.end(), DARK_PER_MS * t_ + sky);
    if (t_ > 0) {
        for (std::size_t x = 0; x < w; ++x)
            if ((mix(sky_ ^ (first + x)) & HOT_MASK) == 0) signal_[x] += HOT_PER_MS * t_;
    }
    if (!stars_.empty()) {
        const double alpha =
            SEEING_FWHM / (2.0 * std::sqrt(std::pow(2.0, 1.0 / MOFFAT_BETA) - 1.0));
        const double dy_pixel = static_cast<double>(y) + 0.5;
        for (std::uint32_t k = row_first_[static_cast<std::size_t>(y)];
             k < row_first_[static_cast<std::size_t>(y) + 1]; ++k) {
            const star& s = stars_[row_stars_[k]];
            for (long x = std::max(0L, s.x0 - STAR_RADIUS); x <= s.x0 + STAR_RADIUS && x < width_;
                 ++x) {
                const double dx = static_cast<double>(x) + 0.5 - s.cx;
                const double dy = dy_pixel - s.cy;
                const double r2 = (dx * dx + dy * dy) / (alpha * alpha);
                signal_[static_cast<std::size_t>(x)] += s.peak * std::pow(1.0 + r2, -MOFFAT_BETA);
            }
        }
    }

    for (std::size_t x = 0; x < w; ++x) {
        const std::size_t i = first + x;
        const double s = signal_[x];
        // Photon noise of the signal and read noise, then the converter,
        // which saturates at its top.
        const double sigma = std::sqrt(READ_NOISE * READ_NOISE + s / GAIN);
        const double v = column_[x] + RESET_NOISE * gaussian(mix(level_ ^ i)) + s +
                         sigma * gaussian(mix(noise_ ^ (i * 0x2545F4914F6CDD1Dull)));
        out[x] = static_cast<std::uint16_t>(std::clamp(std::round(v), 0.0, 65535.0));
    }
}

std::vector<std::uint16_t> sim_image(int width, int height, std::int64_t exposure_ms,
                                     sim_frame kind, sim_seed seed, int rows) {
    if (width <= 0 || height <= 0) return {};
    if (rows < 0 || rows > height) rows = height;
    sim_sky sky(width, height, exposure_ms, kind, seed);
    const auto w = static_cast<std::size_t>(width);
    std::vector<std::uint16_t> image(w * static_cast<std::size_t>(rows));
    for (int y = 0; y < rows; ++y)
        sky.row(y, std::span(image).subspan(static_cast<std::size_t>(y) * w, w));
    return image;
}
