// Fuzzes the display range on images of any shape and element code, with
// buffers that may be shorter than the shape says: nothing may be read past
// the buffer, and the range must come out ordered.
#include "zscale.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace {
void check(bool ok) {
    if (!ok) __builtin_trap();
}
constexpr int codes[] = {ZS_INT8, ZS_INT16, ZS_UINT16, ZS_INT32, ZS_FLOAT, ZS_DOUBLE, 12};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 6) return 0;
    const int code = codes[data[0] % 7];
    const int nx = data[1] % 64;
    const int ny = data[2] % 64;
    const int opt_size = (data[3] | (data[4] << 8)) % 2048 - 16;
    const int line_length = static_cast<int>(data[5]) - 8;
    // A copy of exactly the rest, so the sanitizer sees any read beyond it.
    const std::vector<std::byte> image(reinterpret_cast<const std::byte*>(data) + 6,
                                       reinterpret_cast<const std::byte*>(data) + size);

    std::vector<float> sample;
    const int n = sampleImage(image, code, sample, nx, ny, opt_size, line_length);
    check(n >= 0 && static_cast<std::size_t>(n) == sample.size());

    float z1 = 0, z2 = 0;
    zscale(image, nx, ny, code, z1, z2, 0.25f, opt_size, line_length);
    if (!std::isnan(z1) && !std::isnan(z2)) check(z1 <= z2);

    if (code == ZS_INT16) {
        const std::size_t npix = image.size() / 2;
        std::vector<std::uint16_t> pixels(npix);
        for (std::size_t i = 0; i < npix; ++i)
            pixels[i] = static_cast<std::uint16_t>(data[6 + 2 * i] | (data[7 + 2 * i] << 8));
        std::vector<std::uint8_t> out(npix);
        display_values(z1, z2, pixels, out);
        for (auto v : out)
            check(v >= 1 && v <= 200);
    }
    return 0;
}
