// Header files from anywhere: reading must never overrun a field, and what
// was read must always write back as a valid 2880-byte block.
#include "fits.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace {
FITS_OBJ* fits = nullptr;
FITS_OBJ* fresh = nullptr;
FITS_OBJ* again = nullptr;

// The block of a fresh object that read `block`.
std::string reread(const std::string& block) {
    *again = *fresh;
    extract_fits(again, block);
    return fits_header_block(again);
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    // Unknown cards print a line each: have libFuzzer close the target's
    // standard error (its own reports go to a copy of it).
    static std::vector<char*> args(*argv, *argv + *argc);
    static char quiet[] = "-close_fd_mask=2";
    args.insert(args.begin() + 1, quiet);
    args.push_back(nullptr);
    *argc += 1;
    *argv = args.data();
    fits = fits_create();
    fresh = fits_create();
    again = fits_create();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view cards(reinterpret_cast<const char*>(data), size);
    extract_fits(fits, cards);
    (void)get_fits_string(cards);

    const std::string block = fits_header_block(fits);
    if (block.size() != FITS_BLOCK) std::abort();
    for (char c : block)
        if (c < 0x20 || c > 0x7e) std::abort();
    // Writing what was read is stable: a written block reads back to
    // itself. (The first rewrite may differ: a lower-case name such as
    // "object" becomes a keyword of the table once written in upper case.)
    const std::string second = reread(block);
    if (reread(second) != second) std::abort();
    return 0;
}
