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
// A dual-image exposure holds two frames one after the other.
inline constexpr std::size_t EXPDATA_DUAL_FRAME_BYTES = EXPDATA_BYTES / 2;
extern unsigned char expdata[EXPDATA_BYTES];
// Offsets in expdata: where the next image read puts its bytes, and where
// the pixels written into the file begin.
extern std::size_t exp_byte;
extern std::size_t extr;
// Sets the first `words` 32-bit words of expdata to 0 (clamped to its size).
void clear_image_buf(long words);

// Longest "directory/file" path the transfer and save_image take; a
// longer one is refused, never cut.
inline constexpr std::size_t DSP_IMAGE_PATH_MAX = 157;
// Where the pixels go in the image file: behind one FITS header block.
inline constexpr long DSP_IMAGE_DATA_OFFSET = 2880;

// How the transfer reaches the front end that runs it: the exposure
// window's footer and busy state, the observer's requests and progress.
// Every member may be left empty. The request flags are the front end's:
// its Pause, Abort Exposure and Change Exposure Time buttons only set
// them (their handlers run inside controller waits, where talking to the
// controller would take another command's reply); the countdown acts on
// them once a second, in that order, and clears them.
enum class dsp_transfer_stage { countdown, readout };
struct dsp_transfer_hooks {
    std::function<void(const char* text)> footer; // the exposure window's left footer
    // 1 once the countdown is over and the read-out begins (not while the
    // countdown runs, so Pause, Abort and Change Time stay usable).
    std::function<void(int busy)> readout_busy;
    std::function<void()> pause_expose; // pauses, blocks until resumed
    std::function<void()> abort_expose; // asks; sets the link's abort on "Yes"
    std::function<int(DSP_ATTR* dsp, int elapsed_ms)> change_time; // the new remaining ms
    int* pause_flag = nullptr;
    int* abort_flag = nullptr;
    int* time_flag = nullptr;
    // Countdown: elapsed of total ms, after every poll; read-out: bytes
    // read of the total, before and after the final read.
    std::function<void(dsp_transfer_stage stage, long done, long total)> progress;
};
// Installs the hooks for the transfers from now on (a copy is kept).
void dsp_set_transfer_hooks(const dsp_transfer_hooks& hooks);

// Why the last transfer did not bring the image (and save it when asked).
enum class dsp_transfer_failure {
    none,    // DSP_DONE: the frame(s) arrived whole and, with save > 0, are in the file
    refused, // numbytes or the path out of bounds: nothing sent, no file touched
    open,    // the image file could not be opened or created: nothing sent
    start,   // the start command was refused (ERR or no acknowledgement)
    read,    // an image read failed or came up short: nothing written to the file
    write,   // the image is in expdata, but writing it into the file failed
    aborted, // DSP_ABORTED: the link's abort flag ended it; no pixels written
};
// What the last image_transfer (dsp_command SEX/RRR/RDC with a directory)
// did; RDC returns 1 whatever happened, so this is how its caller knows.
struct dsp_transfer_report {
    int result = DSP_DONE; // what the transfer returned
    dsp_transfer_failure failure = dsp_transfer_failure::none;
    long bytes_wanted = 0;  // numbytes, the bytes of one frame
    long bytes_read = 0;    // bytes of the last frame read (0 for a failed read)
    long bytes_written = 0; // pixel bytes written into the file
    int error_number = 0;   // errno of the failed read or write, else 0
};
const dsp_transfer_report& dsp_last_transfer();

// Runs a whole single-image exposure as SEX with a directory does:
// countdown, image read into expdata and, with save > 0, the pixels
// written into the file behind its 2880-byte header. DSP_DONE,
// DSP_ERROR (see dsp_last_transfer) or DSP_ABORTED.
int image_transfer(DSP_ATTR* dsp, int board, const char* directory, const char* file, int save,
                   int numbytes, int exposure_ms);

// Writes the first `numbytes` bytes of expdata into the existing file
// "directory/file" at byte 2880. 0, or -1 with errno telling why: the file
// cannot be opened, a short write or a full disk (ENOSPC, EFBIG, EIO),
// numbytes outside the image memory (EINVAL), a path too long
// (ENAMETOOLONG).
int save_image(const char* directory, const char* file, int numbytes);

// Reads `into` from the link's driver as an image (control word handling is
// the caller's); returns the byte count or -1 with the error number in
// *error_number.
ssize_t dsp_read_image(DSP_ATTR* dsp, std::span<std::byte> into, int* error_number);
