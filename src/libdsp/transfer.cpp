// Image memory and the image transfer.
#include "dsp.h"
#include "link_internal.h"

#include <algorithm>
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
