// The quick look: exact median and robust sigma through histograms (a
// frame's values span at most 131071 counts, so the histogram is cheaper
// than sorting millions of pixels), and the saturation counted in the
// raw reads.
#include "expose_stats.h"

#include "conversion.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

namespace {

// The value of rank k (0 the smallest) in a histogram whose bin b holds
// the value b + offset.
long rank_value(const std::vector<long>& histogram, long offset, std::size_t k) {
    std::size_t below = 0;
    for (std::size_t b = 0; b < histogram.size(); ++b) {
        below += static_cast<std::size_t>(histogram[b]);
        if (below > k) return static_cast<long>(b) + offset;
    }
    return static_cast<long>(histogram.size()) - 1 + offset;
}

// Twice the median: an integer even when the count is even.
long twice_median(const std::vector<long>& histogram, long offset, std::size_t n) {
    if (n % 2 == 1) return 2 * rank_value(histogram, offset, n / 2);
    return rank_value(histogram, offset, n / 2 - 1) + rank_value(histogram, offset, n / 2);
}

} // namespace

long expose_saturated_pixels(const expose_frame& frame, int level) {
    const std::size_t n = frame.pixels();
    if (frame.empty() || n == 0) return 0;
    // A dual frame keeps the reset read first and the signal read behind
    // it; the signal read is the one that fills up.
    const std::size_t first = frame.kind() == expose_frame_kind::dual ? n : 0;
    const std::span<const unsigned char> bytes = frame.raw().bytes();
    if (bytes.size() < 2 * (first + n)) return 0;
    long count = 0;
    for (std::size_t i = first; i < first + n; ++i) {
        const int v = (bytes[2 * i] << 8) | bytes[2 * i + 1];
        if (v >= level) ++count;
    }
    return count;
}

expose_frame_stats expose_statistics(const expose_frame& frame, int saturation_level,
                                     long saturated) {
    expose_frame_stats s;
    s.saturation_level = saturation_level;
    s.saturated = saturated;
    const std::size_t n = frame.pixels();
    if (frame.empty() || n == 0) return s;
    s.pixels = n;

    // Single frames hold 0..65535, dual frames' differences -65535..65535.
    const bool dual = frame.kind() == expose_frame_kind::dual;
    const long offset = dual ? -EXPOSE_FULL_SCALE : 0;
    std::vector<long> histogram(
        static_cast<std::size_t>(dual ? 2 * EXPOSE_FULL_SCALE + 1 : EXPOSE_FULL_SCALE + 1));
    if (dual) {
        for (const std::int32_t v : frame.signed_pixels())
            ++histogram[static_cast<std::size_t>(v - offset)];
    } else {
        for (std::size_t i = 0; i < n; ++i)
            ++histogram[frame.raw().pixel(i)];
    }
    const auto lowest = std::find_if(histogram.begin(), histogram.end(), [](long c) { return c; });
    const auto highest =
        std::find_if(histogram.rbegin(), histogram.rend(), [](long c) { return c; });
    s.minimum = static_cast<std::int32_t>(lowest - histogram.begin() + offset);
    s.maximum = static_cast<std::int32_t>(histogram.rend() - highest - 1 + offset);

    // Deviations from a median that may end in .5 are kept doubled, so
    // they stay whole numbers in a histogram of their own.
    const long median2 = twice_median(histogram, offset, n);
    s.median = static_cast<double>(median2) / 2.0;
    std::vector<long> deviations(2 * histogram.size() + 1);
    for (std::size_t b = 0; b < histogram.size(); ++b)
        if (histogram[b])
            deviations[static_cast<std::size_t>(
                std::labs(2 * (static_cast<long>(b) + offset) - median2))] += histogram[b];
    const double mad = static_cast<double>(twice_median(deviations, 0, n)) / 4.0;
    s.sigma = 1.4826 * mad;

    s.saturated_percent = 100.0 * static_cast<double>(saturated) / static_cast<double>(n);
    s.full_scale_percent = 100.0 * s.median / EXPOSE_FULL_SCALE;
    return s;
}

std::string expose_statistics_line(std::string_view name, const expose_frame_stats& s) {
    const bool whole = s.median == std::floor(s.median);
    return text_printf("%.*s: median %.*f, sigma %.1f, min %d, max %d, %ld saturated (%.2f%%), "
                       "%.1f%% of full scale",
                       static_cast<int>(name.size()), name.data(), whole ? 0 : 1, s.median, s.sigma,
                       static_cast<int>(s.minimum), static_cast<int>(s.maximum), s.saturated,
                       s.saturated_percent, s.full_scale_percent);
}
