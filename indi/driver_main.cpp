// The driver's one device; the INDI driver library supplies main() and
// routes the server's requests to it.
#include "velkor_ccd.h"

#include <memory>

static std::unique_ptr<VelkorCCD> velkor_ccd(new VelkorCCD());
