// The simulated controller as a driver backend.
#include "sim.h"

#include <cstdio>
#include <cstdlib>

namespace {

class sim_driver final : public dsp_driver {
  public:
    explicit sim_driver(sim_controller::settings s) : controller_(s) {}
    int ioctl(std::uint32_t request, std::span<std::int32_t, DSP_BUFFER_WORDS> words) override {
        return controller_.ioctl(request, words);
    }
    ssize_t read(std::span<std::byte> into, const dsp_wait_func& waiting) override {
        return controller_.read(into, waiting);
    }
    int close() override { return 0; }
    // Far above any descriptor the process holds; only shown in sbus_fd.
    int descriptor() const override { return 1000; }
    sim_controller& controller() { return controller_; }

  private:
    sim_controller controller_;
};

} // namespace

std::unique_ptr<dsp_driver> sim_driver_open(const char* /*name*/) {
    auto driver = std::make_unique<sim_driver>(sim_controller::settings_from_env());
    if (const char* faults = std::getenv("VELKOR_SIM_FAULTS"); faults && *faults) {
        if (!driver->controller().add_faults(faults))
            std::fprintf(stderr, "VELKOR_SIM_FAULTS: unknown fault in \"%s\"\n", faults);
    }
    return driver;
}

sim_controller* sim_driver_controller(dsp_driver* driver) {
    auto* sim = dynamic_cast<sim_driver*>(driver);
    return sim ? &sim->controller() : nullptr;
}
