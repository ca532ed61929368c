// The simulated controller fed with whatever a manual command, a download
// or VELKOR_SIM_FAULTS could hand it: driver requests with arbitrary words,
// reads of any size, time passing. It must answer or stay silent, never
// fault.
#include "dsp_driver.h"
#include "sim.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

namespace {
std::uint32_t take(const std::uint8_t*& p, const std::uint8_t* end) {
    std::uint32_t v = 0;
    const std::size_t n = std::min<std::size_t>(4, static_cast<std::size_t>(end - p));
    std::memcpy(&v, p, n);
    p += n;
    return v;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    dsp_manual_clock clock;
    dsp_set_clock(&clock);
    {
        sim_controller sim;
        // First line: a fault list.
        const auto* nl = static_cast<const std::uint8_t*>(std::memchr(data, '\n', size));
        const std::size_t head = nl ? static_cast<std::size_t>(nl - data) : 0;
        sim.add_faults(std::string_view(reinterpret_cast<const char*>(data), head));
        const std::uint8_t* p = data + (nl ? head + 1 : 0);
        const std::uint8_t* end = data + size;
        static const std::uint32_t requests[] = {SBUS_SEND,    SBUS_CONTROL,  SBUS_RESET,
                                                 SBUS_TIMEOUT, SBUS_READ_CSR, SBUS_READ_ADR,
                                                 SBUS_READ_BCR};
        std::array<std::int32_t, DSP_BUFFER_WORDS> words{};
        std::vector<std::byte> buf;
        int ops = 0;
        while (p < end && ops++ < 64) {
            const std::uint8_t op = *p++;
            switch (op % 4) {
            case 0: { // a command of 1..16 words
                const std::size_t n = 1 + (op >> 2) % 16;
                for (std::size_t i = 0; i < n; ++i)
                    words[i] = static_cast<std::int32_t>(take(p, end));
                sim.ioctl(SBUS_SEND | static_cast<std::uint32_t>((4 * n) << 16), words);
                break;
            }
            case 1: { // any other request, sometimes a made-up one
                words[0] = static_cast<std::int32_t>(take(p, end) % 2000);
                const std::uint32_t r = (op >> 2) < 7 ? requests[(op >> 2)] : take(p, end);
                sim.ioctl(r, words);
                break;
            }
            case 2: { // a read of some size
                buf.assign(take(p, end) % 5000, std::byte{0});
                sim.read(buf, [&] { return (op & 0x80) == 0; });
                break;
            }
            default:
                clock.advance(take(p, end) % 100000);
                break;
            }
        }
    }
    dsp_set_clock(nullptr);
    return 0;
}
