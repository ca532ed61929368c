// Fuzzes the frame-buffer table reader. The first four bytes give the image
// width and height; the rest is the table. A configuration found must hold
// the image; a search that fails must leave the outputs at -1.
#include "sao-iis.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

namespace {
void check(bool ok) {
    if (!ok) __builtin_trap();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    const int width = data[0] | (data[1] << 8);
    const int height = data[2] | (data[3] << 8);
    std::istringstream table(std::string(reinterpret_cast<const char*>(data) + 4, size - 4));

    // The reader's messages would drown libFuzzer's own output.
    static const int null_fd = open("/dev/null", O_WRONLY);
    const int saved = dup(2);
    dup2(null_fd, 2);
    int conf = 0, fbw = 0, fbh = 0;
    const int rc = si_read_fb_table(table, "fuzz", width, height, conf, fbw, fbh);
    dup2(saved, 2);
    close(saved);

    if (rc == 0) {
        check(fbw >= width && fbh >= height);
    } else {
        check(rc == -1 && conf == -1 && fbw == -1 && fbh == -1);
    }
    return 0;
}
