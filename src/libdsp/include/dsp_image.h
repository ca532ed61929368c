// The image memory and the image transfer of the controller link.
#pragma once

#include "dsp.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <sys/types.h>

// The image memory: 16-bit pixels, most significant byte first.
inline constexpr std::size_t EXPDATA_BYTES = 10'240'000;
inline constexpr std::size_t EXPDATA_WORDS = EXPDATA_BYTES / 4;
// A dual-image exposure holds two frames one after the other.
inline constexpr std::size_t EXPDATA_DUAL_FRAME_BYTES = EXPDATA_BYTES / 2;

// One block of EXPDATA_BYTES the caller owns (one per process is the
// rule: the program and the INDI driver each make theirs). It keeps the
// last image for the display and a later save, and knows whether it holds
// one: a failed or aborted read leaves it holding none.
class dsp_image_memory {
  public:
    dsp_image_memory();
    dsp_image_memory(const dsp_image_memory&) = delete;
    dsp_image_memory& operator=(const dsp_image_memory&) = delete;

    std::span<unsigned char> bytes() { return {data_.get(), EXPDATA_BYTES}; }
    std::span<const unsigned char> bytes() const { return {data_.get(), EXPDATA_BYTES}; }
    // Sets the first `words` 32-bit words to 0 (clamped to the size).
    void clear(long words);

    // The image the memory holds: the bytes of one frame, 0 for none. A
    // dual image holds two reads of that size, the reset read first and
    // the signal read behind it.
    std::size_t image_bytes() const { return image_bytes_; }
    bool image_dual() const { return image_dual_; }
    void set_image(std::size_t bytes, bool dual) {
        image_bytes_ = bytes;
        image_dual_ = dual;
    }
    void forget_image() { image_bytes_ = 0; }
    // Pixel i of the first frame, in host order.
    std::uint16_t pixel(std::size_t i) const {
        return static_cast<std::uint16_t>((data_[2 * i] << 8) | data_[2 * i + 1]);
    }

  private:
    std::unique_ptr<unsigned char[]> data_;
    std::size_t image_bytes_ = 0;
    bool image_dual_ = false;
};

// What the observer asked for since the last poll.
struct dsp_transfer_requests {
    bool pause = false;
    bool abort = false;
    bool change_time = false;
};

// How a transfer reaches whoever runs it, given per call: footer and busy
// state, the observer's requests and the handlers that act on them,
// progress. Every member may be left empty. The requests are taken (and so
// cleared) once a second by the countdown, and once more as it ends so
// that none outlives it; they are acted on in the order pause, abort,
// change time.
enum class dsp_transfer_stage { countdown, readout };
// The countdown stops polling this long before the end, so that the read
// is already waiting when the controller sends the image; nothing else may
// talk to the controller from then until the image is in.
inline constexpr long DSP_LAST_WAIT_MS = 4000;
struct dsp_transfer_hooks {
    std::function<void(const char* text)> footer;
    // 1 once the countdown is over and the read-out begins.
    std::function<void(int busy)> readout_busy;
    std::function<dsp_transfer_requests()> take_requests;
    std::function<void()> pause_expose; // pauses, blocks until resumed
    std::function<void()> abort_expose; // asks; sets the link's abort on "Yes"
    // The new total (ms) of the running exposure, given the elapsed ms;
    // the old total when the time did not change.
    std::function<long(DSP_ATTR* dsp, long elapsed_ms, long total_ms)> change_time;
    // Countdown: elapsed of total ms, after every poll; read-out: bytes
    // read of the total, before and after the final read.
    std::function<void(dsp_transfer_stage stage, long done, long total)> progress;
    // After each countdown poll that leaves more than DSP_LAST_WAIT_MS to
    // run, with the ms left: a moment the link is free for a short command
    // of the caller's own (the array's temperature).
    std::function<void(long remaining_ms)> between_polls;
};

enum class dsp_transfer_kind { single, dual, readout };
struct dsp_transfer_request {
    dsp_transfer_kind kind = dsp_transfer_kind::single;
    int board = TIMING_BOARD;
    int numbytes = 0;    // bytes of one frame
    int exposure_ms = 0; // the time in X:1
};

// Runs one exposure (SEX, RRR with its reset frame and the signal frame)
// or read-out (RDC): start, countdown, the frame(s) read into `memory`.
// Writes no file: image files are the exposure engine's. An exposure
// clears the memory first.
dsp_transfer_report dsp_image_transfer(DSP_ATTR* dsp, dsp_image_memory& memory,
                                       const dsp_transfer_request& request,
                                       const dsp_transfer_hooks& hooks = {});

// The memory the link's five-argument SEX, RRR and RDC (dsp_command:
// directory, file, save, numbytes, time) read into, owned by the caller;
// null refuses them. They run dsp_image_transfer and touch no file: the
// directory and file are not used, and save > 0 is refused before
// anything is sent.
void dsp_set_image_memory(DSP_ATTR* dsp, dsp_image_memory* memory);
// The hooks those commands run their transfer with (a copy is kept).
void dsp_set_transfer_hooks(DSP_ATTR* dsp, const dsp_transfer_hooks& hooks);
// What the last of them did.
const dsp_transfer_report& dsp_last_transfer(const DSP_ATTR* dsp);

// Reads `into` from the link's driver as an image (control word handling is
// the caller's); returns the byte count or -1 with the error number in
// *error_number.
// `waiting`, when given, is called whenever the driver waits (as the
// link's event dispatch is).
ssize_t dsp_read_image(DSP_ATTR* dsp, std::span<std::byte> into, int* error_number,
                       const std::function<void()>& waiting = {});

// Lets window and accessibility events through now, when the link calls
// back (its reply function); what code that works outside a controller
// wait calls between chunks of work.
void dsp_refresh(DSP_ATTR* dsp);
