// What the simulated array sees, as a pure function: bias with a column
// pattern, dark current and sky growing with the exposure, stars with a
// seeing profile, photon and read noise, hot pixels and saturation. It
// knows nothing of boards or words.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

enum class sim_frame {
    signal, // the array after the exposure time
    reset,  // read just after the reset: bias, reset level and read noise only
    dark,   // after the exposure time behind a closed shutter: no sky, no stars
};

struct sim_seed {
    std::uint64_t sky = 1;      // the scene, the bias pattern, the hot pixels
    std::uint64_t exposure = 0; // each pixel's reset level, the same in both frames of one exposure
    std::uint64_t frame = 0;    // the noise of one read
};

// One frame, made a row at a time: a read-out needs no more than a row of
// working memory beside the pixels it delivers. Each pixel depends only on
// its place, the exposure time, the kind and the seed, so a row reads the
// same whichever rows are made before it.
class sim_sky {
  public:
    // A width × height frame; no rows at all for a size of 0 or below.
    // `sky_adu` 0 or more replaces the model's sky of a signal frame (which
    // grows with the time) by that many counts. A signal frame also gets
    // `saturated_stars` stars far brighter than full scale, whatever the
    // time: their cores read 65535 while the reset read under them stays
    // at the bias.
    sim_sky(int width, int height, std::int64_t exposure_ms, sim_frame kind, sim_seed seed,
            double sky_adu = -1, int saturated_stars = 0);

    int width() const { return width_; }
    int height() const { return height_; }
    // Row y (0 at the top) into the first width() pixels of `out`; nothing
    // for a row outside the frame or an `out` shorter than a row.
    void row(int y, std::span<std::uint16_t> out);

  private:
    struct star {
        double cx, cy, peak;
        long x0;
    };
    int width_ = 0, height_ = 0;
    double t_ = 0;
    double sky_adu_ = -1;
    std::uint64_t sky_ = 0, level_ = 0, noise_ = 0;
    std::vector<double> column_;           // each column's bias
    std::vector<star> stars_;              // in the order their light is added
    std::vector<std::uint32_t> row_first_; // stars touching row y: row_stars_[row_first_[y] ...
    std::vector<std::uint32_t> row_stars_; //  ... row_first_[y + 1]), in star order
    std::vector<double> signal_;           // one row's signal, reused
};

// The first `rows` rows (all of them when negative or beyond the height)
// of a width × height frame, row after row; empty for a size of 0 or
// below. The rows read do not change what is in them.
std::vector<std::uint16_t> sim_image(int width, int height, std::int64_t exposure_ms,
                                     sim_frame kind, sim_seed seed, int rows = -1);
