// The wire trace. Lines, in hex:
//   send REQUEST WORD...     (each word's low 24 bits; none for a reset)
//   register REQUEST VALUE   (a register read)
//   reply HEADER VALUE | reply ENAME
//   image BYTES | image ENAME   (the byte count in hex too)
// and, behind the simulated controller, what it noticed, as it words it
// ("download while running").
#include "trace.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

std::string error_name(int e) {
    switch (e) {
    case ETIME:
        return "ETIME";
    case EINTR:
        return "EINTR";
    case EIO:
        return "EIO";
    case EBADF:
        return "EBADF";
    case EINVAL:
        return "EINVAL";
    case ENXIO:
        return "ENXIO";
    case EPERM:
        return "EPERM";
    case ENOLCK:
        return "ENOLCK";
    default:
        return "E" + std::to_string(e);
    }
}

class trace_driver final : public dsp_driver {
  public:
    trace_driver(std::unique_ptr<dsp_driver> inner, std::FILE* file)
        : inner_(std::move(inner)), file_(file) {
        inner_->set_note([this](std::string_view note) { emit(std::string(note)); });
    }
    ~trace_driver() override {
        inner_->set_note({});
        std::fclose(file_);
    }

    int ioctl(std::uint32_t request, std::span<std::int32_t, DSP_BUFFER_WORDS> words) override {
        const bool to_driver = request & 0x80000000u;
        std::string line;
        char buf[32];
        if (to_driver) {
            std::snprintf(buf, sizeof buf, "send %08x", request);
            line = buf;
            const std::size_t n = std::min<std::size_t>(((request >> 16) & 0xFF) / 4, words.size());
            for (std::size_t i = 0; i < n; ++i) {
                std::snprintf(buf, sizeof buf, " %06x",
                              static_cast<unsigned>(words[i]) & 0xFFFFFFu);
                line += buf;
            }
            if (request == SBUS_CONTROL) control_word_ = words[0];
            // Before the request goes: what the controller notes follows it.
            emit(line);
        }
        const int rc = inner_->ioctl(request, words);
        const int saved = errno;
        if (!to_driver) {
            std::snprintf(buf, sizeof buf, "register %08x", request);
            line = buf;
            if (rc == -1) {
                line += " " + error_name(saved);
            } else {
                std::snprintf(buf, sizeof buf, " %08x", static_cast<unsigned>(words[0]));
                line += buf;
            }
            emit(line);
        }
        errno = saved;
        return rc;
    }

    ssize_t read(std::span<std::byte> into, const dsp_wait_func& waiting) override {
        const ssize_t n = inner_->read(into, waiting);
        trace_read(into, n, errno);
        return n;
    }

    // Only what arrives is traced: finding nothing is not traffic.
    ssize_t read_now(std::span<std::byte> into) override {
        const ssize_t n = inner_->read_now(into);
        if (n >= 0 || errno != EAGAIN) trace_read(into, n, errno);
        return n;
    }

    int close() override {
        const int rc = inner_->close();
        const int saved = errno;
        emit("close");
        errno = saved;
        return rc;
    }
    int descriptor() const override { return inner_->descriptor(); }

  private:
    void trace_read(std::span<std::byte> into, ssize_t n, int saved) {
        // The board delivers an image while the control word is 1.
        const bool image = control_word_ == 1;
        std::string line = image ? "image" : "reply";
        char buf[32];
        if (n < 0) {
            line += " " + error_name(saved);
        } else if (image) {
            std::snprintf(buf, sizeof buf, " %zx", static_cast<std::size_t>(n));
            line += buf;
        } else {
            std::uint32_t w[2] = {0, 0};
            std::memcpy(w, into.data(), std::min<std::size_t>(sizeof w, into.size()));
            std::snprintf(buf, sizeof buf, " %06x %06x", w[0] & 0xFFFFFFu, w[1] & 0xFFFFFFu);
            line += buf;
        }
        emit(line);
        errno = saved;
    }

    void emit(const std::string& line) {
        std::fputs(line.c_str(), file_);
        std::fputc('\n', file_);
        std::fflush(file_);
    }

    std::unique_ptr<dsp_driver> inner_;
    std::FILE* file_;
    int control_word_ = 0;
};

} // namespace

std::unique_ptr<dsp_driver> dsp_trace_wrap(std::unique_ptr<dsp_driver> driver, const char* path) {
    std::FILE* file = std::fopen(path, "a");
    if (!file) {
        std::fprintf(stderr, "VELKOR_TRACE: cannot append to \"%s\"\n", path);
        return driver;
    }
    return std::make_unique<trace_driver>(std::move(driver), file);
}
