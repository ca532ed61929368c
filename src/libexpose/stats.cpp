// The quick look: exact median and robust sigma through histograms (a
// frame of one exposure spans at most 131071 counts, so the histogram is
// cheaper than sorting millions of pixels; a sum of many coadds whose
// values spread too far for one is selected in place), and the saturation
// counted in the raw reads.
#include "expose_stats.h"

#include "conversion.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

namespace {

// Widest span of values (max - min + 1) counted in a histogram; wider
// spans are selected in a copy.
constexpr std::int64_t MAX_HISTOGRAM_BINS = std::int64_t{1} << 20;

using counts = std::vector<std::uint32_t>;

// The value of rank k (0 the smallest) in a histogram whose bin b holds
// the value b + offset.
std::int64_t rank_value(const counts& histogram, std::int64_t offset, std::size_t k) {
    std::size_t below = 0;
    for (std::size_t b = 0; b < histogram.size(); ++b) {
        below += histogram[b];
        if (below > k) return static_cast<std::int64_t>(b) + offset;
    }
    return static_cast<std::int64_t>(histogram.size()) - 1 + offset;
}

// Twice the median: an integer even when the count is even.
std::int64_t twice_median(const counts& histogram, std::int64_t offset, std::size_t n) {
    if (n % 2 == 1) return 2 * rank_value(histogram, offset, n / 2);
    return rank_value(histogram, offset, n / 2 - 1) + rank_value(histogram, offset, n / 2);
}

// Twice the median of values in place (reordered).
template <typename T> std::int64_t twice_median(std::vector<T>& v) {
    const std::size_t n = v.size();
    auto mid = v.begin() + static_cast<std::ptrdiff_t>(n / 2);
    std::nth_element(v.begin(), mid, v.end());
    const std::int64_t upper = *mid;
    if (n % 2 == 1) return 2 * upper;
    const std::int64_t lower = *std::max_element(v.begin(), mid);
    return lower + upper;
}

// Median, sigma, minimum and maximum from a histogram of n values whose
// bin b holds the value b + offset.
void from_histogram(const counts& histogram, std::int64_t offset, std::size_t n,
                    expose_frame_stats& s) {
    const auto lowest =
        std::find_if(histogram.begin(), histogram.end(), [](std::uint32_t c) { return c; });
    const auto highest =
        std::find_if(histogram.rbegin(), histogram.rend(), [](std::uint32_t c) { return c; });
    const auto lo = static_cast<std::size_t>(lowest - histogram.begin());
    const auto hi = static_cast<std::size_t>(histogram.rend() - highest - 1);
    s.minimum = static_cast<std::int32_t>(static_cast<std::int64_t>(lo) + offset);
    s.maximum = static_cast<std::int32_t>(static_cast<std::int64_t>(hi) + offset);
    const std::int64_t median2 = twice_median(histogram, offset, n);
    // Deviations from a median that may end in .5 are kept doubled, so they
    // stay whole numbers in a histogram of their own.
    counts deviations(2 * (hi - lo + 1) + 1);
    for (std::size_t b = lo; b <= hi; ++b)
        if (histogram[b])
            deviations[static_cast<std::size_t>(
                std::llabs(2 * (static_cast<std::int64_t>(b) + offset) - median2))] += histogram[b];
    s.median = static_cast<double>(median2) / 2.0;
    s.sigma = 1.4826 * static_cast<double>(twice_median(deviations, 0, n)) / 4.0;
}

// The same of 32-bit values.
void from_values(std::span<const std::int32_t> v, expose_frame_stats& s) {
    const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
    const std::int64_t low = *lo;
    if (static_cast<std::int64_t>(*hi) - low + 1 <= MAX_HISTOGRAM_BINS) {
        counts histogram(static_cast<std::size_t>(*hi - low + 1));
        for (const std::int32_t x : v)
            ++histogram[static_cast<std::size_t>(x - low)];
        from_histogram(histogram, low, v.size(), s);
        return;
    }
    // A sum of many coadds spread over more values than a histogram should
    // hold: selected in a copy.
    s.minimum = *lo;
    s.maximum = *hi;
    std::vector<std::int32_t> values(v.begin(), v.end());
    const std::int64_t median2 = twice_median(values);
    std::vector<std::int64_t> deviations(v.size());
    for (std::size_t i = 0; i < v.size(); ++i)
        deviations[i] = std::llabs(2 * static_cast<std::int64_t>(v[i]) - median2);
    s.median = static_cast<double>(median2) / 2.0;
    s.sigma = 1.4826 * static_cast<double>(twice_median(deviations)) / 4.0;
}

// The first raw pixel of the read that saturates: a dual frame keeps the
// reset read first and the signal read behind it, and the signal read is
// the one that fills up.
std::size_t saturating_read(const expose_frame& frame) {
    return frame.kind() == expose_frame_kind::dual ? frame.pixels() : 0;
}

} // namespace

long expose_saturated_pixels(const expose_frame& frame, int level) {
    const std::size_t n = frame.pixels();
    if (frame.empty() || n == 0) return 0;
    const std::size_t first = saturating_read(frame);
    const std::span<const unsigned char> bytes = frame.raw().bytes();
    if (bytes.size() < 2 * (first + n)) return 0;
    long count = 0;
    for (std::size_t i = first; i < first + n; ++i) {
        const int v = (bytes[2 * i] << 8) | bytes[2 * i + 1];
        if (v >= level) ++count;
    }
    return count;
}

long expose_mark_saturated(const expose_frame& frame, int level, std::vector<std::uint8_t>& mask) {
    const std::size_t n = frame.pixels();
    if (frame.empty() || n == 0) return 0;
    if (mask.size() != n) mask.assign(n, 0);
    const std::size_t first = saturating_read(frame);
    const std::span<const unsigned char> bytes = frame.raw().bytes();
    if (bytes.size() < 2 * (first + n)) return 0;
    long marked = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t at = 2 * (first + i);
        const int v = (bytes[at] << 8) | bytes[at + 1];
        if (v >= level && !mask[i]) {
            mask[i] = 1;
            ++marked;
        }
    }
    return marked;
}

expose_frame_stats expose_statistics(const expose_frame& frame, int saturation_level,
                                     long saturated) {
    expose_frame_stats s;
    s.saturation_level = saturation_level;
    s.saturated = std::max(saturated, 0L);
    const std::size_t n = frame.pixels();
    if (frame.empty() || n == 0) return s;
    s.pixels = n;

    if (frame.wide()) {
        from_values(frame.signed_pixels(), s);
    } else {
        // A single read: 0..65535, one histogram over the whole range. A
        // sky fills few bins, so neighbouring pixels often hit the same
        // one: four histograms taken in turn keep the increments apart.
        const std::span<const unsigned char> bytes = frame.raw().bytes();
        constexpr std::size_t BINS = static_cast<std::size_t>(EXPOSE_FULL_SCALE) + 1;
        counts parts(4 * BINS);
        std::uint32_t* h = parts.data();
        std::size_t i = 0;
        const unsigned char* p = bytes.data();
        // Four pixels a load: eight bytes, most significant first.
        for (; i + 4 <= n; i += 4) {
            std::uint64_t w = 0;
            std::memcpy(&w, p + 2 * i, 8);
            w = __builtin_bswap64(w); // pixel i in the top 16 bits
            ++h[w >> 48];
            ++h[BINS + ((w >> 32) & 0xFFFF)];
            ++h[2 * BINS + ((w >> 16) & 0xFFFF)];
            ++h[3 * BINS + (w & 0xFFFF)];
        }
        for (; i < n; ++i)
            ++h[static_cast<std::size_t>((p[2 * i] << 8) | p[2 * i + 1])];
        counts histogram(BINS);
        for (std::size_t b = 0; b < BINS; ++b)
            histogram[b] = h[b] + h[BINS + b] + h[2 * BINS + b] + h[3 * BINS + b];
        from_histogram(histogram, 0, n, s);
        if (saturated < 0) {
            // The read is the frame: its saturated pixels are the top bins.
            long above = 0;
            for (std::size_t b =
                     static_cast<std::size_t>(std::clamp(saturation_level, 0, EXPOSE_FULL_SCALE));
                 b < BINS; ++b)
                above += histogram[b];
            s.saturated = saturated = above;
        }
    }
    if (saturated < 0) s.saturated = saturated = expose_saturated_pixels(frame, saturation_level);

    const double coadds = std::max(frame.coadds(), 1);
    s.saturated_percent = 100.0 * static_cast<double>(saturated) / static_cast<double>(n);
    s.full_scale_percent = 100.0 * s.median / (EXPOSE_FULL_SCALE * coadds);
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
