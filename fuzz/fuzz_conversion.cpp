// The conversions every settings text, hex field of the DSP Command window
// and number field of the FITS editor goes through: any text must convert
// without fault, and what a number is written as must read back the same.
#include "conversion.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    board_setting2int(text);
    yes_no2int(text);
    high_low2int(text);
    char2boolean(text);

    const int n = char2int(text);
    if (n != NO_VALUE) {
        const char* back = int2char(n);
        if (!back || char2int(back) != n) std::abort();
    }
    const int h = char2hex(text);
    if (h != NO_VALUE) {
        const char* back = hex2char(h);
        if (!back || char2hex(back) != h) std::abort();
    }
    const double d = char2float(text);
    if (std::isfinite(d) && d != 0.0) {
        const char* back = float2char(d);
        // Six decimals: what is written reads back within half the last one,
        // give or take the rounding of a double of that size (a few ulps).
        const double slack = 5e-7 + 4 * std::numeric_limits<double>::epsilon() * std::fabs(d);
        if (!back || std::fabs(char2float(back) - d) > slack) std::abort();
    }
    return 0;
}
