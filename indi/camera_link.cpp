#include "camera_link.h"

#include "dsp.h"
#include "dsp_command.h"
#include "dsp_image.h"
#include "setup_steps.h"
#include "sim.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <unistd.h>

namespace {

constexpr char SIM_PREFIX[] = "sim:";
// Timing board memory: exposure time (ms) in X:1, image size in Y:1
// (columns) and Y:2 (rows).
constexpr int X_EXPOSURE_TIME = 1;
constexpr int Y_NCOLS = 1;
constexpr int Y_NROWS = 2;

// Set by the event loop, read by the link's event hook on the thread that
// runs the link.
std::atomic<bool> abort_requested{false};
std::atomic<DSP_ATTR*> hooked_link{nullptr};

int on_link_event() {
    DSP_ATTR* dsp = hooked_link.load();
    if (dsp && abort_requested.load()) dsp->abort = 1;
    return 0;
}

// The link's print function: text from any thread, cut into lines.
struct link_messages {
    std::mutex mutex;
    std::string partial;
    std::deque<std::string> lines;
    std::string last; // the last line printed: a failed step's own message
};
link_messages messages;

int link_print(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
int link_print(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    va_list copy;
    va_copy(copy, ap);
    const int n = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    std::string text(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
    if (n > 0) std::vsnprintf(text.data(), text.size() + 1, fmt, ap);
    va_end(ap);
    std::lock_guard lock(messages.mutex);
    messages.partial += text;
    std::size_t nl;
    while ((nl = messages.partial.find('\n')) != std::string::npos) {
        std::string line = messages.partial.substr(0, nl);
        messages.partial.erase(0, nl + 1);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
            line.pop_back();
        const std::size_t start = line.find_first_not_of(' ');
        if (start == std::string::npos) continue;
        messages.last = line.substr(start);
        messages.lines.push_back(std::move(line));
    }
    return n;
}

std::string last_line() {
    std::lock_guard lock(messages.mutex);
    return messages.last;
}

void forget_last_line() {
    std::lock_guard lock(messages.mutex);
    messages.last.clear();
}

std::unique_ptr<dsp_driver> open_backend(const char* name) {
    if (std::strncmp(name, SIM_PREFIX, sizeof SIM_PREFIX - 1) == 0)
        return sim_backend_open(name + sizeof SIM_PREFIX - 1);
    return dsp_device_open(name);
}

// Why the last transfer brought no image, in the link's terms.
std::string failure_text(const dsp_transfer_report& r) {
    std::string why;
    switch (r.failure) {
    case dsp_transfer_failure::none:
    case dsp_transfer_failure::aborted:
        why = "no image";
        break;
    case dsp_transfer_failure::refused:
        why = "the frame does not fit the image memory";
        break;
    case dsp_transfer_failure::open:
        why = "the scratch image file could not be opened";
        break;
    case dsp_transfer_failure::start:
        why = "the controller did not start the exposure";
        break;
    case dsp_transfer_failure::read:
        why = "image read failed: " + std::to_string(r.bytes_read) + " of " +
              std::to_string(r.bytes_wanted) + " bytes";
        break;
    case dsp_transfer_failure::write:
        why = "the scratch image file could not be written";
        break;
    }
    if (r.error_number != 0) why += std::string(" (") + std::strerror(r.error_number) + ")";
    if (dsp_errno > 0 && dsp_errno < dsp_nerr) why += std::string(", ") + dsp_errlist[dsp_errno];
    return why;
}

} // namespace

bool camera_link::open(const std::string& name, std::string& error) {
    close();
    DSP_ATTR* dsp = dsp_create();
    if (!dsp) {
        error = dsp_errlist[DSP_ERR_MEMORY];
        return false;
    }
    dsp_set(dsp, {{SBUS_DEV0, name.c_str()},
                  {REPLY_ACTION, REPLY_CALLBACK},
                  {REPLY_FUNC_PTR, on_link_event},
                  {PRINT_PTR, link_print}});
    dsp_set_backend(dsp, open_backend);
    errno = 0;
    if (dsp_open(dsp) != DSP_DONE) {
        const int e = errno;
        error = dsp_errlist[DSP_ERR_OPEN];
        if (e) error += std::string(": ") + std::strerror(e);
        delete dsp;
        return false;
    }
    dsp_ = dsp;
    hooked_link = dsp_;
    dsp_command(dsp_, SBUS_BOARD, dspcmd::Res);
    return true;
}

void camera_link::close() {
    if (!dsp_) return;
    hooked_link = nullptr;
    dsp_close(dsp_);
    delete dsp_;
    dsp_ = nullptr;
}

void camera_link::set_trace(bool on) {
    if (dsp_) dsp_set(dsp_, {{DEBUG_LEVEL, on ? 2 : 0}});
}

bool camera_link::trace() const {
    return dsp_ && dsp_->debug_level >= 2;
}

camera_link::size_reading camera_link::dimensions(int& columns, int& rows, std::string& why) {
    columns = rows = 0;
    why.clear();
    if (!dsp_) {
        why = "not connected";
        return size_reading::link_failed;
    }
    // A status in place of a value: the controller did not answer. The
    // link's own words say how ("Data transfer time out").
    auto read = [&](int address, int& value) {
        dsp_errno = DSP_NO_ERROR;
        forget_last_line();
        value = dsp_command(dsp_, TIMING_BOARD, dspcmd::RDM, {'Y', address});
        if (value >= 0) return true;
        if (value == DSP_ABORTED) {
            why = "aborted";
            dsp_->abort = 0;
        } else {
            why = last_line();
            if (why.empty())
                why = dsp_errno > 0 && dsp_errno < dsp_nerr ? dsp_errlist[dsp_errno] : "no reply";
        }
        return false;
    };
    int c = 0, r = 0;
    if (!read(Y_NCOLS, c) || !read(Y_NROWS, r)) return size_reading::link_failed;
    if (c <= 0 || r <= 0 || c > sim_controller::MAX_SIDE || r > sim_controller::MAX_SIDE)
        return size_reading::none;
    columns = c;
    rows = r;
    return size_reading::held;
}

void camera_link::first_pixel(int columns, int rows, int& istart, int& jstart) {
    istart = jstart = 1;
    if (!dsp_) return;
    const int i = dsp_command(dsp_, TIMING_BOARD, dspcmd::RDM, {'Y', 8});
    const int j = dsp_command(dsp_, TIMING_BOARD, dspcmd::RDM, {'Y', 7});
    if (i > 0 && i <= columns) istart = i;
    if (j > 0 && j <= rows) jstart = j;
}

camera_link::setup_result camera_link::setup(const setup_request& q) {
    setup_result result;
    if (!dsp_) {
        result.failure = "Not connected to the controller.";
        return result;
    }
    if (q.timing && !q.file.empty() && ::access(q.file.c_str(), R_OK) != 0) {
        result.failure = "The filename specified for the Timing board does not exist.";
        return result;
    }
    std::string& first = result.failure;
    auto check = [&](bool failed) {
        if (failed && first.empty()) first = last_line();
    };
    // Between steps as inside them: once asked, no later step runs.
    auto stopping = [&] {
        if (abort_requested.load()) dsp_->abort = 1;
        return dsp_->abort != 0;
    };
    forget_last_line();
    link_print("Starting setup...\n");
    if (q.reset && !stopping()) check(setup_reset_timing(dsp_) == DSP_ERROR);
    if (q.test && !stopping()) {
        link_print("Doing hardware test...\n");
        if (q.long_test) {
            link_print("     Testing Timing board...\n");
            const long tenth = std::max(1, q.test_words / 10);
            const int errors =
                setup_long_test(dsp_, q.test_words, TIMING_BOARD, [&](long done, long total) {
                    if (!dsp_->abort && done > 0 && done < total && done % tenth == 0)
                        link_print("     %ld of %ld test words sent\n", done, total);
                });
            // Words cut short by an abort are not errors of the board.
            if (!stopping()) {
                link_print("Number of errors for Timing board:  %d of %d\n", errors, q.test_words);
                check(errors > 0);
            }
        } else {
            const int errors = setup_short_test(dsp_);
            if (errors > 0 && first.empty())
                first = "Number of errors for Timing board: " + std::to_string(errors);
        }
        if (!stopping()) link_print("Hardware test complete.\n");
    }
    if (q.timing && !stopping()) {
        setup_timing t;
        t.setting = q.file.empty() ? 0 : 1;
        t.application = q.application;
        t.file = q.file;
        check(setup_timing_board(dsp_, t) != 0);
    }
    if (q.camera_on && !stopping()) check(setup_camera_on(dsp_) != DSP_DONE);
    if (q.size && !stopping()) check(setup_dimensions(dsp_, q.columns, q.rows) != DSP_DONE);
    result.aborted = stopping();
    // The abort has done its work; the next command must go out. A command
    // whose wait it cut short may still be answered: that reply is not the
    // next command's.
    if (result.aborted) dsp_->out_of_step = true;
    dsp_->abort = 0;
    return result;
}

std::size_t camera_link::frame_limit(bool dual) {
    return dual ? EXPDATA_DUAL_FRAME_BYTES : EXPDATA_BYTES;
}

camera_link::outcome camera_link::expose(int exposure_ms, bool dual, const std::string& scratch_dir,
                                         std::span<std::uint16_t> out,
                                         const std::function<void(long)>& remaining,
                                         std::string& why) {
    if (!dsp_) {
        why = "not connected";
        return outcome::failed;
    }
    const int numbytes = static_cast<int>(out.size() * 2);
    dsp_transfer_hooks hooks;
    hooks.progress = [&](dsp_transfer_stage stage, long done, long total) {
        if (remaining) remaining(stage == dsp_transfer_stage::countdown ? total - done : 0);
    };
    dsp_set_transfer_hooks(hooks);

    outcome result = outcome::done;
    if (dsp_command(dsp_, TIMING_BOARD, dspcmd::WRM, {'X', X_EXPOSURE_TIME, exposure_ms}) !=
        DSP_DONE) {
        result = dsp_->abort ? outcome::aborted : outcome::failed;
        why = "the exposure time could not be written";
    } else {
        const int rc =
            dsp_command(dsp_, TIMING_BOARD, dual ? dspcmd::RRR : dspcmd::SEX,
                        {scratch_dir.c_str(), CAMERA_SCRATCH_FILE, 0, numbytes, exposure_ms});
        const dsp_transfer_report& r = dsp_last_transfer();
        if (rc == DSP_ABORTED || r.failure == dsp_transfer_failure::aborted)
            result = outcome::aborted;
        else if (rc != DSP_DONE || r.failure != dsp_transfer_failure::none) {
            result = outcome::failed;
            why = failure_text(r);
        }
    }
    dsp_set_transfer_hooks({});
    // The abort has done its work; the next command must go out.
    dsp_->abort = 0;
    if (result == outcome::done) {
        // The image memory holds big-endian 16-bit pixels.
        for (std::size_t i = 0; i < out.size(); ++i)
            out[i] = static_cast<std::uint16_t>((expdata[2 * i] << 8) | expdata[2 * i + 1]);
    }
    return result;
}

void camera_link::request_abort(bool on) {
    abort_requested = on;
}

bool camera_link::abort_pending() {
    return abort_requested.load();
}

std::deque<std::string> camera_link::take_messages() {
    std::deque<std::string> lines;
    std::lock_guard lock(messages.mutex);
    lines.swap(messages.lines);
    return lines;
}
