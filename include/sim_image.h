// What the simulated array sees, as a pure function: bias, dark current
// and sky growing with the exposure, stars, read noise, hot pixels and
// saturation. It knows nothing of boards or words.
#pragma once

#include <cstdint>
#include <vector>

enum class sim_frame {
    signal, // the array after the exposure time
    reset,  // read just after the reset: bias and read noise only
};

struct sim_seed {
    std::uint64_t sky = 1;   // the same sky for the same seed
    std::uint64_t frame = 0; // each frame its own read noise
};

// width × height pixels, row after row; an empty image for a size of 0 or
// below.
std::vector<std::uint16_t> sim_image(int width, int height, std::int64_t exposure_ms,
                                     sim_frame kind, sim_seed seed);
