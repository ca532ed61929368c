// The image memory and the image transfer: start, countdown, read-out into
// the caller's image memory. The link writes no files: the exposure engine
// saves images.
#include "dsp_command.h"
#include "dsp_image.h"
#include "dsp_memory_map.h"
#include "link_internal.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

using dsp_internal::print;

namespace {

constexpr long LAST_WAIT_MS = DSP_LAST_WAIT_MS;
constexpr long POLL_MS = 1000;
// Between polls the countdown lets events through this often, so a click
// or a screen reader's query never waits for the next poll.
constexpr long DISPATCH_MS = 10;
// Driver time-outs, in ticks of 50 ms of controller time.
constexpr int POLL_TIMEOUT_TICKS = 75;
constexpr int SHORT_EXPOSURE_TIMEOUT_TICKS = 1500;

// The driver's time-out for an image read, by frame size.
int readout_timeout_ticks(int numbytes) {
    return numbytes < 2'000'000 ? 200 : numbytes < 8'000'000 ? 600 : 1500;
}

// One transfer's state: the link, the memory, the hooks and the report.
class transfer {
  public:
    transfer(DSP_ATTR* dsp, dsp_image_memory& memory, const dsp_transfer_request& request,
             const dsp_transfer_hooks& hooks)
        : dsp_(dsp), memory_(memory), request_(request), hooks_(hooks) {
        report_.bytes_wanted = request.numbytes;
        report_.total_ms = request.exposure_ms;
    }

    dsp_transfer_report run();

  private:
    // The countdown's view of the exposure: its total (a new time changes
    // it) and what the last poll left of it.
    struct countdown {
        long total;
        long remaining;
    };

    bool dual() const { return request_.kind == dsp_transfer_kind::dual; }
    bool readout() const { return request_.kind == dsp_transfer_kind::readout; }
    int numbytes() const { return request_.numbytes; }

    bool refused();
    bool start();
    bool read_reset_frame();
    long count_down();
    void act_on_requests(countdown& c);
    void read_image(long left_ms, bool control_set);
    dsp_transfer_report ended(int result, dsp_transfer_failure failure) {
        report_.result = result;
        report_.failure = failure;
        if (failure != dsp_transfer_failure::none) memory_.forget_image();
        return report_;
    }
    void footer(const char* text) {
        if (hooks_.footer) hooks_.footer(text);
    }
    void progress(dsp_transfer_stage stage, long done, long total) {
        if (hooks_.progress) hooks_.progress(stage, std::max(0L, done), total);
    }
    dsp_transfer_requests take_requests() {
        return hooks_.take_requests ? hooks_.take_requests() : dsp_transfer_requests{};
    }
    // Sleeps a poll's interval in short slices with the events let through.
    void wait_poll() {
        for (long slept = 0; slept < POLL_MS && !dsp_->abort; slept += DISPATCH_MS)
            dsp_internal::wait_slice(dsp_, DISPATCH_MS, noted_action_ == REPLY_CALLBACK);
    }
    long read_frame(std::size_t at, bool control_set, const std::function<void()>& waiting = {});
    void stop_exposure();

    DSP_ATTR* dsp_;
    dsp_image_memory& memory_;
    const dsp_transfer_request& request_;
    const dsp_transfer_hooks& hooks_;
    dsp_transfer_report report_;
    int noted_action_ = REPLY_WAIT;
};

// Reads one frame into the memory at `at` with the control word 1 around
// it; the bytes read (0 for a failed read).
long transfer::read_frame(std::size_t at, bool control_set, const std::function<void()>& waiting) {
    const auto numbytes = static_cast<std::size_t>(request_.numbytes);
    if (!control_set) send_ww(dsp_, 1);
    int error_number = 0;
    const ssize_t n =
        dsp_read_image(dsp_, std::as_writable_bytes(memory_.bytes().subspan(at, numbytes)),
                       &error_number, waiting);
    if (n < 0) report_errno(dsp_, error_number);
    send_ww(dsp_, 0);
    report_.error_number = n < 0 ? error_number : 0;
    // Without hardware nothing is read and, as every reply check there,
    // the read counts as whole; the memory keeps what it held.
    if (dsp_->debug_level == 10) return request_.numbytes;
    return n < 0 ? 0 : static_cast<long>(n);
}

// Stops the controller's exposure after an abort or a failed read. The
// link's abort flag would swallow AEX, so it is lifted for this one
// command, without event dispatch (no handler runs meanwhile); the board
// reset drops a reply the abort left unread.
void transfer::stop_exposure() {
    const int abort = dsp_->abort;
    const int action = dsp_->reply_action;
    dsp_->abort = 0;
    if (action == REPLY_CALLBACK) dsp_->reply_action = REPLY_WAIT;
    send_reset(dsp_);
    send_timeout(dsp_, POLL_TIMEOUT_TICKS);
    dsp_command(dsp_, TIMING_BOARD, dspcmd::AEX);
    dsp_->reply_action = action;
    dsp_->abort = abort;
}

// Refuses, saying why, what would read past the image memory or ask for
// a time the controller cannot count; nothing has been sent yet.
bool transfer::refused() {
    const std::size_t limit = dual() ? EXPDATA_DUAL_FRAME_BYTES : EXPDATA_BYTES;
    if (numbytes() <= 0 || static_cast<std::size_t>(numbytes()) > limit) {
        print(dsp_,
              "\nImage transfer refused: %d bytes per frame, the image memory takes 1 to %zu\n",
              numbytes(), limit);
        return true;
    }
    if (!readout() &&
        (request_.exposure_ms < 0 || request_.exposure_ms > dsp_map::MAX_EXPOSURE_MS)) {
        print(dsp_, "\nImage transfer refused: %d ms is not a time the controller can count\n",
              request_.exposure_ms);
        return true;
    }
    return false;
}

// A read-out reads the array as it is; an exposure starts and must be
// acknowledged (an aborted wait goes on to the abort after the countdown).
bool transfer::start() {
    if (readout()) {
        send_rdc(dsp_, request_.board);
        return true;
    }
    if (dual())
        send_rrr(dsp_, request_.board);
    else
        send_sex(dsp_, request_.board);
    if (dsp_get_reply(dsp_, request_.board, dspcmd::DON, 1) != DSP_ERROR) return true;
    // Nothing read leaves the header at 0: the controller was silent.
    report_.start_answered = dsp_->last_header != 0;
    return false;
}

// The reset frame, read as the exposure starts; false when it came short.
bool transfer::read_reset_frame() {
    send_timeout(dsp_, readout_timeout_ticks(numbytes()));
    report_.bytes_read = read_frame(0, false);
    if (dsp_->abort || report_.bytes_read == numbytes()) return true;
    print(dsp_, "\nImage read failed: %ld of %d bytes of the reset frame\n", report_.bytes_read,
          numbytes());
    return false;
}

// Acts on what the observer asked for since the last poll.
void transfer::act_on_requests(countdown& c) {
    const dsp_transfer_requests asked = take_requests();
    if (asked.pause && hooks_.pause_expose) hooks_.pause_expose();
    if (asked.abort && hooks_.abort_expose) hooks_.abort_expose();
    if (asked.change_time && hooks_.change_time && !dsp_->abort) {
        // The time the controller has exposed: a failed poll knows none.
        const long exposed = std::clamp(c.total - c.remaining, 0L, c.total);
        c.total = hooks_.change_time(dsp_, exposed, c.total);
        c.remaining = c.total - exposed;
    }
}

// Polls the elapsed time once a second until the last seconds, which the
// image read waits through; the milliseconds the exposure has still to run.
long transfer::count_down() {
    countdown c{request_.exposure_ms, request_.exposure_ms};
    char text[64];
    while (c.remaining > LAST_WAIT_MS && !dsp_->abort) {
        wait_poll();
        if (dsp_->abort) break;
        send_timeout(dsp_, POLL_TIMEOUT_TICKS);
        // A failed poll returns a status, not a time: remaining grows past
        // the total and the countdown goes on.
        const long elapsed =
            dsp_command(dsp_, TIMING_BOARD, dspcmd::RDM, {'X', dsp_map::X_ELAPSED});
        c.remaining = c.total - elapsed;
        act_on_requests(c);
        if (noted_action_ == REPLY_CALLBACK) dsp_internal::dispatch(dsp_, true);
        std::snprintf(text, sizeof text, "Exposure time remaining (secs): %ld", c.remaining / 1000);
        footer(text);
        progress(dsp_transfer_stage::countdown, c.total - c.remaining, c.total);
        if (hooks_.between_polls && c.remaining > LAST_WAIT_MS && !dsp_->abort)
            hooks_.between_polls(c.remaining);
    }
    report_.total_ms = c.total;
    // What was asked for during the last poll or a countdown too short to
    // poll cannot act any more: it must not reach the next exposure.
    take_requests();
    return c.remaining;
}

// Reads the image (of a dual image, the signal frame behind the reset
// frame). The read waits through the `left_ms` the exposure has still to
// run; the read-out is said to begin only once that time has run (Pause,
// Abort and Change Time are of no use any more from here).
void transfer::read_image(long left_ms, bool control_set) {
    const std::int64_t readout_at = dsp_get_clock().now_ms() + left_ms;
    bool announced = false;
    auto announce = [&] {
        if (announced) return;
        announced = true;
        print(dsp_, "Reading out CCD...\n");
        if (hooks_.readout_busy) hooks_.readout_busy(1);
        footer("Reading out CCD...");
        progress(dsp_transfer_stage::readout, 0, numbytes());
    };
    if (dsp_get_clock().now_ms() >= readout_at) announce();
    send_timeout(dsp_, readout_timeout_ticks(numbytes()));
    report_.bytes_read =
        read_frame(dual() ? static_cast<std::size_t>(numbytes()) : 0, control_set, [&] {
            if (dsp_get_clock().now_ms() >= readout_at) announce();
        });
    // A backend that blocks without calling back: the read-out is over.
    announce();
    progress(dsp_transfer_stage::readout, report_.bytes_read, numbytes());
}

dsp_transfer_report transfer::run() {
    if (refused()) return ended(DSP_ERROR, dsp_transfer_failure::refused);

    memory_.forget_image();
    if (!readout()) {
        memory_.clear(static_cast<long>(EXPDATA_WORDS));
        dsp_->first_done = 0;
    }
    noted_action_ = dsp_->reply_action;

    if (!start()) return ended(DSP_ERROR, dsp_transfer_failure::start);
    if (dual() && !dsp_->abort && !read_reset_frame()) {
        stop_exposure();
        return ended(DSP_ERROR, dsp_transfer_failure::read);
    }

    // Too short to poll: the control word goes up now and the read waits
    // through the whole exposure.
    const bool control_set = !readout() && request_.exposure_ms <= LAST_WAIT_MS;
    if (control_set) {
        send_ww(dsp_, 1);
        send_timeout(dsp_, SHORT_EXPOSURE_TIMEOUT_TICKS);
    }
    dsp_->first_done = 1;
    const long left_ms = readout() ? 0L : std::max(0L, count_down());

    if (dsp_->abort) {
        stop_exposure();
        return ended(DSP_ABORTED, dsp_transfer_failure::aborted);
    }
    read_image(left_ms, control_set);
    if (dsp_->abort) {
        stop_exposure();
        return ended(DSP_ABORTED, dsp_transfer_failure::aborted);
    }
    // A partial image is not the image, and a controller that has not sent
    // it is stopped.
    if (report_.bytes_read != numbytes()) {
        print(dsp_, "\nImage read failed: %ld of %d bytes\n", report_.bytes_read, numbytes());
        stop_exposure();
        return ended(DSP_ERROR, dsp_transfer_failure::read);
    }

    // A dual image keeps both reads, reset first: its difference needs 17
    // bits and is the engine's to take.
    memory_.set_image(static_cast<std::size_t>(numbytes()), dual());
    return ended(DSP_DONE, dsp_transfer_failure::none);
}

} // namespace

dsp_image_memory::dsp_image_memory() : data_(new unsigned char[EXPDATA_BYTES]()) {}

void dsp_image_memory::clear(long words) {
    if (words <= 0) return;
    const auto n = std::min<std::size_t>(static_cast<std::size_t>(words), EXPDATA_WORDS);
    std::memset(data_.get(), 0, n * 4);
    image_bytes_ = 0;
}

dsp_transfer_report dsp_image_transfer(DSP_ATTR* dsp, dsp_image_memory& memory,
                                       const dsp_transfer_request& request,
                                       const dsp_transfer_hooks& hooks) {
    if (!dsp) {
        dsp_transfer_report r;
        r.result = DSP_ERROR;
        r.failure = dsp_transfer_failure::refused;
        r.bytes_wanted = request.numbytes;
        return r;
    }
    return transfer(dsp, memory, request, hooks).run();
}

void dsp_set_image_memory(DSP_ATTR* dsp, dsp_image_memory* memory) {
    if (dsp) dsp->image_memory = memory;
}

void dsp_set_transfer_hooks(DSP_ATTR* dsp, const dsp_transfer_hooks& hooks) {
    if (dsp) dsp->transfer_hooks = std::make_shared<const dsp_transfer_hooks>(hooks);
}

const dsp_transfer_report& dsp_last_transfer(const DSP_ATTR* dsp) {
    static const dsp_transfer_report none{};
    return dsp ? dsp->last_transfer : none;
}

int dsp_internal::image_transfer(DSP_ATTR* dsp, dsp_transfer_kind kind, int board, int save,
                                 int numbytes, int exposure_ms) {
    if (!dsp) return DSP_ERROR;
    dsp_transfer_report& report = dsp->last_transfer;
    report = {};
    report.bytes_wanted = numbytes;
    auto refuse = [&](const char* why) {
        print(dsp, "\nImage transfer refused: %s\n", why);
        report.result = DSP_ERROR;
        report.failure = dsp_transfer_failure::refused;
        return DSP_ERROR;
    };
    // A save asked of the link would be a second writer beside the
    // engine's atomic file: refused before anything is sent.
    if (save > 0) return refuse("the link writes no files; the exposure engine saves images");
    if (!dsp->image_memory) return refuse("no image memory");
    const dsp_transfer_hooks no_hooks{};
    report = dsp_image_transfer(dsp, *dsp->image_memory, {kind, board, numbytes, exposure_ms},
                                dsp->transfer_hooks ? *dsp->transfer_hooks : no_hooks);
    return report.result;
}

ssize_t dsp_read_image(DSP_ATTR* dsp, std::span<std::byte> into, int* error_number,
                       const std::function<void()>& waiting) {
    int err = 0;
    ssize_t n = -1;
    if (dsp && dsp->debug_level == 10) {
        // No hardware: an open simulator would only wait out its time-out.
        n = 0;
    } else if (dsp && dsp->driver && !dsp->abort) {
        dsp_wait_func wait = dsp_internal::waiter(dsp);
        if (waiting)
            wait = [&waiting, inner = std::move(wait)] {
                waiting();
                return inner();
            };
        n = dsp->driver->read(into, wait);
        if (n < 0) err = errno;
    } else {
        err = (dsp && dsp->abort) ? EINTR : EBADF;
    }
    if (error_number) *error_number = err;
    return n;
}

void dsp_refresh(DSP_ATTR* dsp) {
    if (dsp && dsp->reply_action == REPLY_CALLBACK) dsp_internal::dispatch(dsp, true);
}
