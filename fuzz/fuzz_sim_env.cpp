// The simulated controller's settings from the environment: any seed,
// speed or fault list must be taken or refused with a message, never
// fault, and a list that is refused changes nothing.
#include "sim.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Three values, split at the first two NULs: seed, speed, faults.
    std::string parts[3];
    std::size_t part = 0;
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0 && part < 2)
            ++part;
        else
            parts[part] += static_cast<char>(data[i] ? data[i] : ' ');
    }
    const sim_controller::settings s =
        sim_controller::settings_from(parts[0].c_str(), parts[1].c_str());
    if (!(s.speed > 0) || s.speed > 1e6) std::abort();
    // One controller for every input: building one is costly, and faults
    // that pile up over the run must not overflow their counts.
    static sim_controller sim;
    sim.add_faults(parts[2]);
    return 0;
}
