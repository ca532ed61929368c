// Tests reach the simulated controller through the backend they create.
#pragma once

#include "dsp_driver.h"
#include "sim.h"

#include <string_view>

// A backend factory as the program's: "sim:" names open the simulated
// controller, whose pointer it keeps in `sim` so a test can inject faults
// and look inside; other names open the device node.
inline dsp_backend_factory sim_opener(sim_controller*& sim) {
    return [&sim](const char* name) -> std::unique_ptr<dsp_driver> {
        if (!std::string_view(name).starts_with("sim:")) return dsp_device_open(name);
        auto backend = sim_backend_open(name + 4);
        sim = &backend->controller();
        return backend;
    };
}
