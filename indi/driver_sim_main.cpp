// The simulated camera's driver: the same device on the simulated
// controller, so a new observer can try it with no configuration.
#include "velkor_ccd.h"

#include <memory>

static std::unique_ptr<VelkorCCD> velkor_ccd(new VelkorCCD(VelkorCCD::entry::simulator));
