// Image memory and the image transfer.
#include "dsp_image.h"
#include "link_internal.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

unsigned char expdata[EXPDATA_BYTES];

void clear_image_buf(long words) {
    if (words <= 0) return;
    const auto n = std::min<std::size_t>(static_cast<std::size_t>(words), EXPDATA_WORDS);
    std::memset(expdata, 0, n * 4);
}

// The exposure sequence brings the transfer itself (countdown, DMA read,
// file write). Until then an exposure with a directory is refused here,
// before anything is sent.
int image_transfer(DSP_ATTR* dsp, int /*board*/, const char* /*directory*/, const char* /*file*/,
                   int /*save*/, int /*numbytes*/, int /*exposure_ms*/) {
    dsp_internal::print(dsp, "\nImage transfer is not available\n");
    return DSP_ERROR;
}

ssize_t dsp_read_image(DSP_ATTR* dsp, std::span<std::byte> into, int* error_number) {
    int err = 0;
    ssize_t n = -1;
    if (dsp && dsp->debug_level == 10) {
        // No hardware: an open simulator would only wait out its time-out.
        n = 0;
    } else if (dsp && dsp->driver && !dsp->abort) {
        n = dsp->driver->read(into, dsp_internal::waiter(dsp));
        if (n < 0) err = errno;
    } else {
        err = (dsp && dsp->abort) ? EINTR : EBADF;
    }
    if (error_number) *error_number = err;
    return n;
}
