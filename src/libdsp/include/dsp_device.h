// The board's device node as a driver backend.
//
// The board's driver blocks in read() until a reply or an image comes or
// its own time-out ends the read (up to 75 s), and it cannot be woken or
// polled for certain. So a read runs on one helper thread of this object
// while the calling thread keeps calling `waiting`; the link's logic and
// the order of commands stay on the calling thread, and so do requests.
#pragma once

#include "dsp_driver.h"

#include <memory>

class dsp_device_node : public dsp_driver {
  public:
    // Takes over the open descriptor `fd`.
    explicit dsp_device_node(int fd);
    dsp_device_node(const dsp_device_node&) = delete;
    dsp_device_node& operator=(const dsp_device_node&) = delete;
    // Waits for a read still in flight (the board's time-out ends it).
    ~dsp_device_node() override;

    int ioctl(std::uint32_t request, std::span<std::int32_t, DSP_BUFFER_WORDS> words) override;
    // Calls `waiting` at least every 10 ms until the read ends; when it
    // returns false, -1 with EINTR at once. The read then stays in flight,
    // and what it brings is the next reply: read_now or the next read
    // hands it over, and no second read is issued meanwhile.
    ssize_t read(std::span<std::byte> into, const dsp_wait_func& waiting) override;
    // Never blocks: EAGAIN while a read is in flight or nothing is there.
    ssize_t read_now(std::span<std::byte> into) override;
    int close() override;
    int descriptor() const override { return fd_; }

  private:
    struct reader;
    // True when what the reader holds was copied into `into` (n set);
    // false when nothing is held.
    bool take(std::span<std::byte> into, ssize_t& n);
    void stop_reader();

    int fd_;
    std::unique_ptr<reader> reader_;
};
