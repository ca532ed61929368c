// The board's device node as a driver backend.
#include "dsp_device.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sys/ioctl.h>
#include <thread>
#include <unistd.h>

namespace {

// How long the calling thread waits between two calls of `waiting`.
constexpr std::chrono::milliseconds SLICE{5};
// How long read_now gives a read the board says is ready: enough for one
// that is, and no wait at all to speak of for a board whose poll answers
// "ready" without knowing.
constexpr std::chrono::milliseconds READY_GRACE{2};

} // namespace

// The helper thread and the one read it may have in flight. The thread
// reads into its own buffer, so a caller that gave up may return at once.
struct dsp_device_node::reader {
    explicit reader(int descriptor) : fd(descriptor), thread([this] { run(); }) {}
    reader(const reader&) = delete;
    reader& operator=(const reader&) = delete;
    // Joins the thread: a read in flight ends with the board's time-out.
    ~reader() {
        {
            std::lock_guard lock(m);
            quit = true;
        }
        wake.notify_one();
        thread.join();
    }

    // Asks for a read of `size` bytes; only while none is in flight or held,
    // so the buffer is the caller's to size. Under the lock.
    void issue(std::size_t size) {
        if (capacity < size) {
            buffer = std::make_unique_for_overwrite<std::byte[]>(size);
            capacity = size;
        }
        wanted = size;
        asked = true;
        given_up = false;
        wake.notify_one();
    }

    // A read that was given up and then failed or brought nothing is
    // forgotten: the board's own time-out ended it, nothing came. Under the
    // lock.
    void forget_empty() {
        if (held && given_up && result <= 0) held = false;
    }

    // Copies what the finished read brought into `into` and frees the slot;
    // a longer delivery than `into` keeps only what fits. Under the lock.
    ssize_t hand_over(std::span<std::byte> into) {
        held = false;
        given_up = false;
        if (result < 0) {
            errno = error;
            return -1;
        }
        const std::size_t n = std::min(static_cast<std::size_t>(result), into.size());
        if (n) std::memcpy(into.data(), buffer.get(), n);
        return static_cast<ssize_t>(n);
    }

    void run() {
        std::unique_lock lock(m);
        for (;;) {
            wake.wait(lock, [this] { return quit || asked; });
            if (quit) return;
            std::byte* into = buffer.get();
            const std::size_t size = wanted;
            lock.unlock();
            ssize_t n;
            do
                n = ::read(fd, into, size);
            while (n < 0 && errno == EINTR); // a signal is not the board's answer
            const int e = errno;
            lock.lock();
            result = n;
            error = e;
            asked = false;
            held = true;
            ended.notify_all();
        }
    }

    std::mutex m;
    std::condition_variable wake;  // the thread waits for a read to do
    std::condition_variable ended; // callers wait for it to end
    const int fd;
    bool quit = false;
    bool asked = false;    // a read is asked for or running
    bool held = false;     // a finished read waits to be handed over
    bool given_up = false; // no caller waits for it: it is the next reply
    std::size_t wanted = 0;
    std::unique_ptr<std::byte[]> buffer;
    std::size_t capacity = 0;
    ssize_t result = 0;
    int error = 0;
    std::thread thread; // last: it starts once the rest is set
};

dsp_device_node::dsp_device_node(int fd) : fd_(fd) {}

dsp_device_node::~dsp_device_node() {
    reader_.reset();
    if (fd_ >= 0) ::close(fd_);
}

int dsp_device_node::ioctl(std::uint32_t request, std::span<std::int32_t, DSP_BUFFER_WORDS> words) {
    return ::ioctl(fd_, static_cast<unsigned long>(request), words.data());
}

ssize_t dsp_device_node::read(std::span<std::byte> into, const dsp_wait_func& waiting) {
    if (fd_ < 0) {
        errno = EBADF;
        return -1;
    }
    if (!reader_) reader_ = std::make_unique<reader>(fd_);
    reader& r = *reader_;
    std::unique_lock lock(r.m);
    for (;;) {
        r.forget_empty();
        // A read given up earlier is still the board's next delivery: wait
        // for it rather than race it with a second read on the descriptor.
        if (!r.held && !r.asked) r.issue(into.size());
        while (!r.held) {
            if (r.ended.wait_for(lock, SLICE, [&r] { return r.held; })) break;
            // `waiting` runs the program's handlers: never under the lock.
            lock.unlock();
            const bool go = !waiting || waiting();
            lock.lock();
            if (!go && !r.held) {
                r.given_up = true;
                errno = EINTR;
                return -1;
            }
        }
        r.forget_empty();
        if (r.held) return r.hand_over(into);
    }
}

ssize_t dsp_device_node::read_now(std::span<std::byte> into) {
    if (fd_ < 0) {
        errno = EBADF;
        return -1;
    }
    if (reader_) {
        std::lock_guard lock(reader_->m);
        reader_->forget_empty();
        if (reader_->held) return reader_->hand_over(into);
        if (reader_->asked) {
            errno = EAGAIN;
            return -1;
        }
    }
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, 0);
    if (ready < 0) return -1;
    if (ready == 0 || !(p.revents & POLLIN)) {
        errno = EAGAIN;
        return -1;
    }
    // A driver without a poll of its own is always "ready": the read goes to
    // the helper too, and when it does not end at once it stays in flight
    // as the next reply.
    if (!reader_) reader_ = std::make_unique<reader>(fd_);
    reader& r = *reader_;
    std::unique_lock lock(r.m);
    r.issue(into.size());
    r.ended.wait_for(lock, READY_GRACE, [&r] { return r.held; });
    r.given_up = true;
    r.forget_empty();
    if (r.held) return r.hand_over(into);
    errno = EAGAIN;
    return -1;
}

int dsp_device_node::close() {
    reader_.reset();
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc;
}

std::unique_ptr<dsp_driver> dsp_device_open(const char* name) {
    if (!name || !*name) {
        errno = ENOENT;
        return nullptr;
    }
    const int fd = ::open(name, O_RDWR | O_CLOEXEC);
    if (fd < 0) return nullptr;
    return std::make_unique<dsp_device_node>(fd);
}
