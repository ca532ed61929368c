// The part of the array a client asked for (CCD_FRAME) and its binning
// (CCD_BINNING), taken from the whole frame after the read-out: the
// controller always reads the whole array. Pure functions of the values,
// so a test can check them without a controller.
//
// Binning averages the pixels of each box (halves rounded away from zero):
// a binned frame keeps the values, the 16- or 32-bit form and the
// saturation level of the frame read, nothing clips, and a 16-bit frame
// stays one that every client (Ekos's focus and align among them) shows.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

struct frame_region {
    // In the array's pixels, from 0, the binning left out.
    int x = 0, y = 0, width = 0, height = 0;
    int bin_x = 1, bin_y = 1;

    int binned_width() const { return bin_x > 0 ? width / bin_x : 0; }
    int binned_height() const { return bin_y > 0 ? height / bin_y : 0; }
    // The whole array, one pixel each.
    bool whole(int columns, int rows) const {
        return x == 0 && y == 0 && width == columns && height == rows && bin_x == 1 && bin_y == 1;
    }
};

inline constexpr int FRAME_REGION_MAX_BIN = 4;

// Why the region cannot be taken from a columns x rows array, in a
// sentence for the client; empty when it can.
std::string frame_region_refusal(const frame_region& region, int columns, int rows);

// The region's values (row-major, first row first), binned. `values` is
// the whole columns x rows frame. Empty when the region is refused above
// or `values` is not the whole frame.
std::vector<std::int32_t> frame_region_take(std::span<const std::int32_t> values, int columns,
                                            int rows, const frame_region& region);
