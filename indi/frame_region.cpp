/*
 * Checks a requested part of the array and cuts it out of the full frame, turning each box of
 * bin_x by bin_y pixels into one mean value. frame_region_take() applies frame_region_refusal()
 * before anything else, and its loops rely on that: they index the frame without testing bounds.
 */
#include "frame_region.h"

#include <algorithm>

namespace {

std::string size_text(int w, int h) {
    return std::to_string(w) + " x " + std::to_string(h);
}

} // namespace

// The first failing check gives the sentence. The order matters: the binning is known to be at
// least 1 before the remainders at the end divide by it.
std::string frame_region_refusal(const frame_region& r, int columns, int rows) {
    if (columns <= 0 || rows <= 0)
        return "The controller holds no image size yet: run the setup (VELKOR_SETUP) first.";
    if (r.bin_x < 1 || r.bin_y < 1 || r.bin_x > FRAME_REGION_MAX_BIN ||
        r.bin_y > FRAME_REGION_MAX_BIN)
        return "A binning of " + size_text(r.bin_x, r.bin_y) + " is not possible: 1 to " +
               std::to_string(FRAME_REGION_MAX_BIN) + " on each side.";
    if (r.width <= 0 || r.height <= 0)
        return "A frame of " + size_text(r.width, r.height) +
               " pixels has no pixels: the width and height must be at least 1.";
    if (r.x < 0 || r.y < 0)
        return "A frame cannot start at " + std::to_string(r.x) + ", " + std::to_string(r.y) +
               ": the array's first pixel is 0, 0.";
    // In 64 bits: a start and a width near INT_MAX must not wrap.
    if (static_cast<long long>(r.x) + r.width > columns ||
        static_cast<long long>(r.y) + r.height > rows)
        return "A " + size_text(r.width, r.height) + " frame at " + std::to_string(r.x) + ", " +
               std::to_string(r.y) + " goes outside the " + size_text(columns, rows) + " array.";
    // A width of 10 binned by 4 leaves a remainder of 2 and is refused; 8 gives two whole bins.
    if (r.width % r.bin_x != 0 || r.height % r.bin_y != 0)
        return "A " + size_text(r.width, r.height) + " frame does not divide into whole " +
               size_text(r.bin_x, r.bin_y) + " bins: choose a width and height that do.";
    return {};
}

std::vector<std::int32_t> frame_region_take(std::span<const std::int32_t> values, int columns,
                                            int rows, const frame_region& r) {
    // The size is multiplied as size_t, so a large array does not overflow int. A frame of the
    // wrong length is refused because the row offsets below would point at the wrong pixels.
    if (!frame_region_refusal(r, columns, rows).empty() ||
        values.size() != static_cast<std::size_t>(columns) * static_cast<std::size_t>(rows))
        return {};
    const int w = r.binned_width(), h = r.binned_height();
    std::vector<std::int32_t> out(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
    for (int j = 0; j < h; ++j) {
        for (int i = 0; i < w; ++i) {
            // At most 16 values of 32 bits: the sum fits 64 bits.
            long long sum = 0;
            for (int dy = 0; dy < r.bin_y; ++dy) {
                // With y = 2, bin_y = 2, j = 3 and dy = 1 this is row 9. In an array of 100
                // columns, x = 4, i = 5 and bin_x = 2 then start at index 914.
                const std::size_t row = static_cast<std::size_t>(r.y + j * r.bin_y + dy);
                const std::size_t at = row * static_cast<std::size_t>(columns) +
                                       static_cast<std::size_t>(r.x + i * r.bin_x);
                for (int dx = 0; dx < r.bin_x; ++dx)
                    sum += values[at + static_cast<std::size_t>(dx)];
            }
            // The mean, halves rounded away from zero: within the range of
            // the values summed, so it fits their type.
            const long long n = static_cast<long long>(r.bin_x) * r.bin_y;
            // Adding n before dividing by 2n rounds to nearest in whole numbers. A sum of 6 over 4
            // pixels gives (12 + 4) / 8 = 2, and a sum of 5 gives 14 / 8 = 1. The sign is taken
            // off first and put back below, so -6 gives -2.
            const long long mean = (2 * (sum < 0 ? -sum : sum) + n) / (2 * n);
            out[static_cast<std::size_t>(j) * static_cast<std::size_t>(w) +
                static_cast<std::size_t>(i)] = static_cast<std::int32_t>(sum < 0 ? -mean : mean);
        }
    }
    return out;
}
