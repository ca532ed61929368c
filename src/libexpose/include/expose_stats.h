// The quick look after every frame and the saturation counted in its
// reads: pure functions of the frame in memory, so any front end can show
// the figures and a test can check them against another reader of the
// saved file. No Qt here.
#pragma once

#include "expose_frame.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The controller's full scale in raw counts.
inline constexpr int EXPOSE_FULL_SCALE = 65535;

struct expose_frame_stats {
    std::size_t pixels = 0;
    // Exact: the mean of the two middle values for an even count.
    double median = 0;
    // 1.4826 times the median absolute deviation from the median: the
    // standard deviation of a normal spread, untouched by stars and hot
    // pixels.
    double sigma = 0;
    std::int32_t minimum = 0;
    std::int32_t maximum = 0;
    // Pixels of the reads at or above the saturation level, and their share
    // of the frame in percent.
    long saturated = 0;
    double saturated_percent = 0;
    int saturation_level = EXPOSE_FULL_SCALE;
    // The median as a percentage of full scale (65535 x the coadds).
    double full_scale_percent = 0;
};

// The pixels of the frame's reads at or above `level` raw counts: a single
// frame's read, a dual frame's signal read (the difference has no level of
// its own). Each pixel counts once. Read from the raw memory, so it must
// still hold the frame's reads.
long expose_saturated_pixels(const expose_frame& frame, int level);
// The same for coadds: marks in `mask` (one byte a pixel, sized and zeroed
// on first use) the pixels of the frame's read at or above `level`; the
// number newly marked. The mask's count is the distinct pixels saturated
// in any read.
long expose_mark_saturated(const expose_frame& frame, int level, std::vector<std::uint8_t>& mask);

// The figures of the frame's pixels as a FITS reader gets them; all zero
// for an empty frame. `saturated` below 0: counted here from the frame's
// read (as expose_saturated_pixels does).
expose_frame_stats expose_statistics(const expose_frame& frame, int saturation_level,
                                     long saturated);

// One line for the log: "NAME: median 1134, sigma 22.1, min 890, max 65535,
// 1204 saturated (0.11%), 1.7% of full scale".
std::string expose_statistics_line(std::string_view name, const expose_frame_stats& s);
