// What the simulated array sees, as a pure function: bias with a column
// pattern, dark current and sky growing with the exposure, stars with a
// seeing profile, photon and read noise, hot pixels and saturation. It
// knows nothing of boards or words.
#pragma once

#include <cstdint>
#include <vector>

enum class sim_frame {
    signal, // the array after the exposure time
    reset,  // read just after the reset: bias, reset level and read noise only
};

struct sim_seed {
    std::uint64_t sky = 1;      // the scene, the bias pattern, the hot pixels
    std::uint64_t exposure = 0; // each pixel's reset level, the same in both frames of one exposure
    std::uint64_t frame = 0;    // the noise of one read
};

// The first `rows` rows (all of them when negative or beyond the height)
// of a width × height frame, row after row; empty for a size of 0 or
// below. The rows read do not change what is in them.
std::vector<std::uint16_t> sim_image(int width, int height, std::int64_t exposure_ms,
                                     sim_frame kind, sim_seed seed, int rows = -1);
