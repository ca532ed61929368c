// The image memory and the image transfer of the controller link.
#pragma once

#include "dsp.h"

#include <cstddef>
#include <functional>
#include <span>
#include <sys/types.h>

// The image memory: 16-bit pixels, most significant byte first.
inline constexpr std::size_t EXPDATA_BYTES = 10'240'000;
inline constexpr std::size_t EXPDATA_WORDS = EXPDATA_BYTES / 4;
extern unsigned char expdata[EXPDATA_BYTES];
// Sets the first `words` 32-bit words of expdata to 0 (clamped to its size).
void clear_image_buf(long words);

// How the transfer reaches the front end that runs it: the exposure
// window's footer and busy state, the observer's requests and progress.
// Every member may be left empty. The request flags are the front end's:
// its Pause, Abort Exposure and Change Exposure Time buttons only set
// them (their handlers run inside controller waits, where talking to the
// controller would take another command's reply); the countdown acts on
// them once a second and clears them.
enum class dsp_transfer_stage { countdown, readout };
struct dsp_transfer_hooks {
    std::function<void(const char* text)> footer; // the exposure window's left footer
    std::function<void(int busy)> readout_busy;   // 1 when the read-out starts
    std::function<void()> pause_expose;           // pauses, blocks until resumed
    std::function<void()> abort_expose;           // asks; sets the link's abort on "Yes"
    std::function<int(DSP_ATTR* dsp, int elapsed_ms)> change_time; // the new remaining ms
    int* pause_flag = nullptr;
    int* abort_flag = nullptr;
    int* time_flag = nullptr;
    // Countdown: elapsed of total ms; read-out: bytes read of the total.
    std::function<void(dsp_transfer_stage stage, long done, long total)> progress;
};
// Installs the hooks for the transfers from now on (a copy is kept).
void dsp_set_transfer_hooks(const dsp_transfer_hooks& hooks);

// Runs a whole exposure (SEX/RRR with a directory) or a read-out (RDC):
// countdown, image read into expdata and, with save > 0, the pixels
// written into the file behind its 2880-byte header.
int image_transfer(DSP_ATTR* dsp, int board, const char* directory, const char* file, int save,
                   int numbytes, int exposure_ms);

// Reads `into` from the link's driver as an image (control word handling is
// the caller's); returns the byte count or -1 with the error number in
// *error_number.
ssize_t dsp_read_image(DSP_ATTR* dsp, std::span<std::byte> into, int* error_number);
