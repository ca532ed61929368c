// The board's device node as a driver backend.
#include "dsp_driver.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

// Passes the link's calls straight to the system calls on one descriptor, which it owns. Results
// and errno reach the link unchanged, except that read_now supplies EAGAIN itself.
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
    ssize_t read_now(std::span<std::byte> into) override {
        pollfd p{fd_, POLLIN, 0};
        // A zero time-out makes poll return at once, so the read below runs only when input is
        // reported.
        const int ready = ::poll(&p, 1, 0);
        if (ready < 0) return -1;
        if (ready == 0 || !(p.revents & POLLIN)) {
            errno = EAGAIN;
            return -1;
        }
        return ::read(fd_, into.data(), into.size());
    }
    int close() override {
        const int rc = ::close(fd_);
        // Marks the descriptor as gone so the destructor does not close it again, when the number
        // might already belong to another file.
        fd_ = -1;
        return rc;
    }
    int descriptor() const override { return fd_; }

  private:
    int fd_;
};

} // namespace

std::unique_ptr<dsp_driver> dsp_device_open(const char* name) {
    // A null or empty name never reaches open; errno is set here because callers read the reason
    // from it.
    if (!name || !*name) {
        errno = ENOENT;
        return nullptr;
    }
    const int fd = ::open(name, O_RDWR);
    if (fd < 0) return nullptr;
    return std::make_unique<device_driver>(fd);
}
