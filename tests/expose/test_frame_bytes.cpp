// The FITS bytes of a single frame from any offset and of any length, as a
// reader decodes them: each 16-bit value less 32768, most significant byte
// first, and zeros past the data. Odd offsets and lengths that are not
// whole words take the byte-wise path at either end.
#include "expose_frame.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

TEST(FrameBytes, SingleFrameFromAnyOffsetAndLength) {
    dsp_image_memory memory;
    constexpr int cols = 7, rows = 5; // 70 bytes: ends inside an 8-byte word
    const auto raw = memory.bytes();
    for (std::size_t i = 0; i < 2u * cols * rows; ++i)
        raw[i] = static_cast<unsigned char>(i * 37 + 11);
    memory.set_image(2u * cols * rows, false);
    expose_frame frame(memory);
    ASSERT_TRUE(frame.take_single(cols, rows));

    // What a reader expects, computed from the pixel values alone.
    std::vector<unsigned char> expected;
    for (std::size_t p = 0; p < frame.pixels(); ++p) {
        const auto stored = static_cast<std::uint16_t>(frame.value(p) - 32768);
        expected.push_back(static_cast<unsigned char>(stored >> 8));
        expected.push_back(static_cast<unsigned char>(stored));
    }
    for (const std::size_t at : {0u, 1u, 2u, 3u, 7u, 8u, 9u, 61u, 69u, 70u, 75u}) {
        for (const std::size_t length : {0u, 1u, 2u, 7u, 8u, 9u, 16u, 17u, 40u, 80u}) {
            std::vector<unsigned char> out(length, 0xee);
            frame.data_at(at, out);
            for (std::size_t k = 0; k < length; ++k) {
                const unsigned char want = at + k < expected.size() ? expected[at + k] : 0;
                ASSERT_EQ(out[k], want)
                    << "offset " << at << ", length " << length << ", byte " << k;
            }
        }
    }
}

} // namespace
