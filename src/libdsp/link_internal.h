// Shared between the link's own sources only.
#pragma once

#include "dsp.h"
#include "dsp_image.h"

#include <span>

namespace dsp_internal {
// The command/reply buffer of the link.
std::span<std::int32_t, DSP_BUFFER_WORDS> buffer();
// Formats and hands the text to the link's print function (stdout when
// none is installed).
void print(const DSP_ATTR* dsp, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// What a blocking read calls while it waits: the reply function (when
// the link calls back) and a check of the abort flag.
dsp_wait_func waiter(DSP_ATTR* dsp);
// The same, and the wait ends (EINTR) once the clock reaches `deadline_ms`.
dsp_wait_func waiter(DSP_ATTR* dsp, std::int64_t deadline_ms);
// Before a command to `board`: DSP_DONE when it may go out, the link in
// step (owed replies discarded, see link.cpp); DSP_ABORTED; or DSP_ERROR
// when the link could not get in step, said in the log: the command is
// held back and the reply reads that follow fail at once.
int prepare_command(DSP_ATTR* dsp, int board, int code);
// send_command for controller words whose prepare_command has just
// answered DSP_DONE: not prepared a second time.
int send_prepared(DSP_ATTR* dsp, std::span<const int> words);
// Runs the reply function when the link calls back: always when `force`
// (before a wait that may block), otherwise at most once per 10 ms of wall
// time, so a run of quick commands does not pay for a dispatch each.
void dispatch(DSP_ATTR* dsp, bool force);
// The unforced dispatch with the steady clock read by the caller (µs).
void dispatch_if_due(DSP_ATTR* dsp, std::int64_t now_us);
// The steady clock in µs, as dispatch reads it.
std::int64_t wall_us();
// Waits `ms`; with `events`, in the program's own event wait where it has
// one, else asleep and then through the reply function (see dispatch).
void wait_slice(DSP_ATTR* dsp, std::int64_t ms, bool events);

// The five-argument SEX (one frame), RRR (a reset frame at the start and
// the signal at the end) and RDC (a read-out with no exposure): the
// transfer into the link's image memory with the link's hooks. The
// directory and file are not used: save > 0 is refused before anything is
// sent, as the link writes no files.
int image_transfer(DSP_ATTR* dsp, dsp_transfer_kind kind, int board, int save, int numbytes,
                   int exposure_ms);
} // namespace dsp_internal
