// A board for benchmarks: the simulated controller for commands and
// replies, image reads filled in place as the board's DMA fills the image
// memory, with no frame built on the side. Each bench says how a read is
// filled.
#pragma once

#include "dsp_driver.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <utility>

namespace bench {

class dma_board final : public dsp_driver {
  public:
    using fill_func = std::function<void(std::span<std::byte> into)>;
    dma_board(std::unique_ptr<dsp_driver> inner, fill_func fill)
        : inner_(std::move(inner)), fill_(std::move(fill)) {}
    int ioctl(std::uint32_t request, std::span<std::int32_t, DSP_BUFFER_WORDS> words) override {
        if (request == SBUS_CONTROL) control_ = words[0];
        return inner_->ioctl(request, words);
    }
    ssize_t read(std::span<std::byte> into, const dsp_wait_func& waiting) override {
        if (control_ != 1) return inner_->read(into, waiting);
        fill_(into);
        return static_cast<ssize_t>(into.size());
    }
    ssize_t read_now(std::span<std::byte> into) override { return inner_->read_now(into); }
    int close() override { return inner_->close(); }

  private:
    std::unique_ptr<dsp_driver> inner_;
    fill_func fill_;
    int control_ = 0;
};

} // namespace bench
