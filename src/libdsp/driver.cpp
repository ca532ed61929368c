// Driver backends: the board's device node, or the simulated controller
// for "sim:" names; the wire trace wraps either.
#include "dsp.h"
#include "sim.h"
#include "trace.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

class device_driver final : public dsp_driver {
  public:
    explicit device_driver(int fd) : fd_(fd) {}
    ~device_driver() override {
        if (fd_ >= 0) ::close(fd_);
    }
    int ioctl(std::uint32_t request, std::span<std::int32_t, DSP_BUFFER_WORDS> words) override {
        return ::ioctl(fd_, static_cast<unsigned long>(request), words.data());
    }
    // The board's driver blocks until its own time-out; it cannot be
    // woken, so `waiting` is not called.
    ssize_t read(std::span<std::byte> into, const dsp_wait_func&) override {
        return ::read(fd_, into.data(), into.size());
    }
    int close() override {
        const int rc = ::close(fd_);
        fd_ = -1;
        return rc;
    }
    int descriptor() const override { return fd_; }

  private:
    int fd_;
};

} // namespace

std::unique_ptr<dsp_driver> dsp_driver_open(const char* name) {
    if (!name || !*name) {
        errno = ENOENT;
        return nullptr;
    }
    std::unique_ptr<dsp_driver> driver;
    if (std::strncmp(name, "sim:", 4) == 0) {
        driver = sim_driver_open(name + 4);
    } else {
        const int fd = ::open(name, O_RDWR);
        if (fd < 0) return nullptr;
        driver = std::make_unique<device_driver>(fd);
    }
    if (!driver) return nullptr;
    const char* trace = std::getenv("VELKOR_TRACE");
    if (trace && *trace) return dsp_trace_wrap(std::move(driver), trace);
    return driver;
}
