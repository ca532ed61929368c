// The image memory and the image transfer of the controller link.
#pragma once

#include "dsp.h"

#include <cstddef>
#include <span>
#include <sys/types.h>

// The image memory: 16-bit pixels, most significant byte first.
inline constexpr std::size_t EXPDATA_BYTES = 10'240'000;
inline constexpr std::size_t EXPDATA_WORDS = EXPDATA_BYTES / 4;
extern unsigned char expdata[EXPDATA_BYTES];
// Sets the first `words` 32-bit words of expdata to 0 (clamped to its size).
void clear_image_buf(long words);

// The transfer (SEX/RRR with a directory, RDC) is built with the exposure
// sequence; until then image_transfer refuses.
int image_transfer(DSP_ATTR* dsp, int board, const char* directory, const char* file, int save,
                   int numbytes, int exposure_ms);

// Reads `into` from the link's driver as an image (control word handling is
// the caller's); returns the byte count or -1 with the error number in
// *error_number.
ssize_t dsp_read_image(DSP_ATTR* dsp, std::span<std::byte> into, int* error_number);
