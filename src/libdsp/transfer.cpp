// Image memory and the image transfer: start, countdown, read-out into
// the image memory and the pixels into the file behind its header.
#include "dsp_command.h"
#include "dsp_image.h"
#include "link_internal.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

unsigned char expdata[EXPDATA_BYTES];
std::size_t exp_byte = 0;
std::size_t extr = 0;

using dsp_internal::print;
using dsp_internal::transfer_kind;

namespace {

dsp_transfer_hooks hooks;
dsp_transfer_report report;

// The countdown stops polling this long before the end, so that the read
// is already waiting when the controller sends the image.
constexpr int LAST_WAIT_MS = 4000;
constexpr int POLL_MS = 1000;
constexpr int POLL_TIMEOUT = 75;
constexpr int SHORT_EXPOSURE_TIMEOUT = 1500;
constexpr int X_ELAPSED = 2;

// The driver's time-out for an image read, by frame size.
int readout_timeout(int numbytes) {
    return numbytes < 2'000'000 ? 200 : numbytes < 8'000'000 ? 600 : 1500;
}

// The image file, closed on every way out.
class image_file {
  public:
    image_file(const std::string& path, int flags) : fd_(::open(path.c_str(), flags, 0660)) {}
    image_file(const image_file&) = delete;
    image_file& operator=(const image_file&) = delete;
    ~image_file() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool is_open() const { return fd_ >= 0; }
    // Writes all of `bytes` at `offset`; the bytes written, with the cause
    // of a shortfall in `error`.
    long write_at(std::span<const unsigned char> bytes, long offset, int& error) {
        std::size_t done = 0;
        error = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::pwrite(fd_, bytes.data() + done, bytes.size() - done,
                                       static_cast<off_t>(offset + static_cast<long>(done)));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                error = n < 0 ? errno : EIO;
                break;
            }
            done += static_cast<std::size_t>(n);
        }
        return static_cast<long>(done);
    }
    // Closes now; a failure here (a deferred write error) counts as one.
    int close() {
        const int rc = ::close(fd_);
        fd_ = -1;
        return rc;
    }

  private:
    int fd_;
};

// "directory/file"; a missing part reads as empty.
std::string image_path(const char* directory, const char* file) {
    std::string path = directory ? directory : "";
    path += '/';
    path += file ? file : "";
    return path;
}

int ended(int result, dsp_transfer_failure failure) {
    report.result = result;
    report.failure = failure;
    return result;
}

void footer(const char* text) {
    if (hooks.footer) hooks.footer(text);
}

void progress(dsp_transfer_stage stage, long done, long total) {
    if (hooks.progress) hooks.progress(stage, std::max(0L, done), total);
}

// Acts on a request flag the front end set, then clears it.
bool requested(int* flag) {
    if (!flag || !*flag) return false;
    *flag = 0;
    return true;
}

// Reads one frame of `numbytes` at exp_byte with the control word 1
// around it; the bytes read (0 for a failed read).
long read_frame(DSP_ATTR* dsp, int numbytes, bool control_set) {
    if (!control_set) send_ww(dsp, 1);
    int error_number = 0;
    const ssize_t n = dsp_read_image(
        dsp,
        std::as_writable_bytes(std::span(expdata + exp_byte, static_cast<std::size_t>(numbytes))),
        &error_number);
    if (n < 0) report_errno(dsp, error_number);
    send_ww(dsp, 0);
    report.error_number = n < 0 ? error_number : 0;
    // Without hardware nothing is read and, as every reply check there,
    // the read counts as whole; the memory keeps what it held.
    if (dsp->debug_level == 10) return numbytes;
    return n < 0 ? 0 : static_cast<long>(n);
}

// Stops the controller's exposure after an abort or a failed read. The
// link's abort flag would swallow AEX, so it is lifted for this one
// command, without event dispatch (no handler runs meanwhile); the board
// reset drops a reply the abort left unread.
void stop_exposure(DSP_ATTR* dsp) {
    const int abort = dsp->abort;
    const int action = dsp->reply_action;
    dsp->abort = 0;
    if (action == REPLY_CALLBACK) dsp->reply_action = REPLY_WAIT;
    send_reset(dsp);
    send_timeout(dsp, POLL_TIMEOUT);
    dsp_command(dsp, TIMING_BOARD, dspcmd::AEX);
    dsp->reply_action = action;
    dsp->abort = abort;
}

// The pixels of the second frame minus the first, modulo 65536, into the
// first frame: the signal without the reset level.
void difference(int numbytes) {
    unsigned char* first = expdata;
    const unsigned char* second = expdata + numbytes;
    for (int i = 0; i + 1 < numbytes; i += 2) {
        const unsigned a = (first[i] << 8) | first[i + 1];
        const unsigned b = (second[i] << 8) | second[i + 1];
        const unsigned d = (b - a) & 0xFFFF;
        first[i] = static_cast<unsigned char>(d >> 8);
        first[i + 1] = static_cast<unsigned char>(d & 0xFF);
    }
}

} // namespace

void clear_image_buf(long words) {
    if (words <= 0) return;
    const auto n = std::min<std::size_t>(static_cast<std::size_t>(words), EXPDATA_WORDS);
    std::memset(expdata, 0, n * 4);
}

void dsp_set_transfer_hooks(const dsp_transfer_hooks& h) {
    hooks = h;
}

const dsp_transfer_report& dsp_last_transfer() {
    return report;
}

int dsp_internal::image_transfer(DSP_ATTR* dsp, transfer_kind kind, int board,
                                 const char* directory, const char* file, int save, int numbytes,
                                 int exposure_ms) {
    report = {};
    report.bytes_wanted = numbytes;
    if (!dsp) return ended(DSP_ERROR, dsp_transfer_failure::refused);
    const bool dual = kind == transfer_kind::dual;

    // Nothing may read past the image memory, and the path is taken whole
    // or not at all: both are refused before anything is sent.
    const std::size_t limit = dual ? EXPDATA_DUAL_FRAME_BYTES : EXPDATA_BYTES;
    if (numbytes <= 0 || static_cast<std::size_t>(numbytes) > limit) {
        print(dsp,
              "\nImage transfer refused: %d bytes per frame, the image memory takes 1 to %zu\n",
              numbytes, limit);
        return ended(DSP_ERROR, dsp_transfer_failure::refused);
    }
    const std::string path = image_path(directory, file);
    if (path.size() > DSP_IMAGE_PATH_MAX) {
        print(dsp, "\nImage transfer refused: the file name has %zu characters, at most %zu: %s\n",
              path.size(), DSP_IMAGE_PATH_MAX, path.c_str());
        return ended(DSP_ERROR, dsp_transfer_failure::refused);
    }

    if (kind != transfer_kind::readout) {
        clear_image_buf(static_cast<long>(EXPDATA_WORDS));
        dsp->first_done = 0;
    }
    exp_byte = 0;
    image_file out(path, O_RDWR | O_CREAT | O_CLOEXEC);
    if (!out.is_open()) {
        report.error_number = errno;
        std::fputs("\nNot able to open image file\n", stdout);
        std::fflush(stdout);
        return ended(DSP_ERROR, dsp_transfer_failure::open);
    }
    const int noted_action = dsp->reply_action;

    // A read-out reads the array as it is; an exposure starts and must be
    // acknowledged (an aborted wait goes on to the abort below).
    if (kind == transfer_kind::readout) {
        send_rdc(dsp, board);
    } else {
        if (dual)
            send_rrr(dsp, board);
        else
            send_sex(dsp, board);
        if (dsp_get_reply(dsp, board, dspcmd::DON, 1) == DSP_ERROR)
            return ended(DSP_ERROR, dsp_transfer_failure::start);
    }

    // The reset frame, read as the exposure starts.
    if (dual && !dsp->abort) {
        send_timeout(dsp, readout_timeout(numbytes));
        report.bytes_read = read_frame(dsp, numbytes, false);
        if (!dsp->abort && report.bytes_read != numbytes) {
            print(dsp, "\nImage read failed: %ld of %d bytes of the reset frame\n",
                  report.bytes_read, numbytes);
            stop_exposure(dsp);
            return ended(DSP_ERROR, dsp_transfer_failure::read);
        }
        exp_byte += static_cast<std::size_t>(numbytes);
    }

    const bool counting = kind != transfer_kind::readout;
    bool control_set = false;
    if (counting && exposure_ms <= LAST_WAIT_MS) {
        send_ww(dsp, 1);
        control_set = true;
        send_timeout(dsp, SHORT_EXPOSURE_TIMEOUT);
    }

    dsp->first_done = 1;
    long remaining = exposure_ms;
    long total = exposure_ms;
    char text[64];
    while (counting && remaining > LAST_WAIT_MS && !dsp->abort) {
        dsp_get_clock().sleep_ms(POLL_MS);
        send_timeout(dsp, POLL_TIMEOUT);
        // A failed poll returns a status, not a time: remaining grows past
        // the total and the countdown goes on.
        const long elapsed = dsp_command(dsp, TIMING_BOARD, dspcmd::RDM, {'X', X_ELAPSED});
        remaining = total - elapsed;
        if (requested(hooks.pause_flag) && hooks.pause_expose) hooks.pause_expose();
        if (requested(hooks.abort_flag) && hooks.abort_expose) hooks.abort_expose();
        if (requested(hooks.time_flag) && hooks.change_time) {
            remaining = hooks.change_time(dsp, static_cast<int>(total - remaining));
            total = elapsed + remaining;
        }
        if (noted_action == REPLY_CALLBACK && dsp->reply_func_ptr) dsp->reply_func_ptr();
        std::snprintf(text, sizeof text, "Exposure time remaining (secs): %ld", remaining / 1000);
        footer(text);
        progress(dsp_transfer_stage::countdown, total - remaining, total);
    }

    if (dsp->abort) {
        stop_exposure(dsp);
        return ended(DSP_ABORTED, dsp_transfer_failure::aborted);
    }

    // The read-out: Pause, Abort and Change Time are of no use any more.
    print(dsp, "Reading out CCD...\n");
    if (hooks.readout_busy) hooks.readout_busy(1);
    footer("Reading out CCD...");
    send_timeout(dsp, readout_timeout(numbytes));
    extr = 0;
    progress(dsp_transfer_stage::readout, 0, numbytes);
    report.bytes_read = read_frame(dsp, numbytes, control_set);
    progress(dsp_transfer_stage::readout, report.bytes_read, numbytes);
    if (dsp->abort) {
        stop_exposure(dsp);
        return ended(DSP_ABORTED, dsp_transfer_failure::aborted);
    }
    // A partial image is not the image: nothing goes into the file, and a
    // controller that has not sent it is stopped.
    if (report.bytes_read != numbytes) {
        print(dsp, "\nImage read failed: %ld of %d bytes\n", report.bytes_read, numbytes);
        stop_exposure(dsp);
        return ended(DSP_ERROR, dsp_transfer_failure::read);
    }

    if (dual) difference(numbytes);

    if (save > 0) {
        int error = 0;
        report.bytes_written = out.write_at(
            std::span<const unsigned char>(expdata + extr, static_cast<std::size_t>(numbytes)),
            DSP_IMAGE_DATA_OFFSET, error);
        if (error == 0 && out.close() != 0) error = errno;
        if (error != 0) {
            report.error_number = error;
            print(dsp, "\nImage write failed: %ld of %d bytes written to %s: %s\n",
                  report.bytes_written, numbytes, path.c_str(), std::strerror(error));
            return ended(DSP_ERROR, dsp_transfer_failure::write);
        }
    }
    return ended(DSP_DONE, dsp_transfer_failure::none);
}

int image_transfer(DSP_ATTR* dsp, int board, const char* directory, const char* file, int save,
                   int numbytes, int exposure_ms) {
    return dsp_internal::image_transfer(dsp, transfer_kind::single, board, directory, file, save,
                                        numbytes, exposure_ms);
}

int save_image(const char* directory, const char* file, int numbytes) {
    if (numbytes < 0 || static_cast<std::size_t>(numbytes) > EXPDATA_BYTES) {
        std::printf("\nNot able to save %d bytes: the image memory holds %zu\n", numbytes,
                    EXPDATA_BYTES);
        std::fflush(stdout);
        errno = EINVAL;
        return -1;
    }
    const std::string path = image_path(directory, file);
    if (path.size() > DSP_IMAGE_PATH_MAX) {
        std::printf("\nNot able to save: the file name has %zu characters, at most %zu: %s\n",
                    path.size(), DSP_IMAGE_PATH_MAX, path.c_str());
        std::fflush(stdout);
        errno = ENAMETOOLONG;
        return -1;
    }
    image_file out(path, O_RDWR | O_CLOEXEC);
    if (!out.is_open()) {
        const int error = errno;
        std::fputs("\nNot able to open image file\n", stdout);
        std::fflush(stdout);
        errno = error;
        return -1;
    }
    int error = 0;
    out.write_at(std::span<const unsigned char>(expdata, static_cast<std::size_t>(numbytes)),
                 DSP_IMAGE_DATA_OFFSET, error);
    if (error == 0 && out.close() != 0) error = errno;
    if (error != 0) {
        errno = error;
        return -1;
    }
    return 0;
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
