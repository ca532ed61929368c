// The simulated controller as a driver backend.
#include "sim.h"

#include <cstdio>
#include <cstdlib>

std::unique_ptr<sim_backend> sim_backend_open(const char* /*name*/) {
    auto backend = std::make_unique<sim_backend>(sim_controller::settings_from_env());
    // An unset or empty variable adds no faults. A rejected list is only reported on stderr, and
    // the backend is returned all the same.
    if (const char* faults = std::getenv("VELKOR_SIM_FAULTS"); faults && *faults) {
        if (!backend->controller().add_faults(faults))
            std::fprintf(stderr, "VELKOR_SIM_FAULTS: unknown fault in \"%s\"\n", faults);
    }
    return backend;
}
