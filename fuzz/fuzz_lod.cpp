// Fuzzes the .lod reader: the whole download against the simulated
// controller, and the block reader on its own. Checks that a file that
// fails with "download file error" sends no word, and that a download that
// succeeds writes every word it counted.
#include "dsp.h"
#include "dsp_download.h"
#include "sim.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

int quiet(const char*, ...) {
    return 0;
}

DSP_ATTR* open_link() {
    unsetenv("VELKOR_TRACE");
    unsetenv("VELKOR_SIM_FAULTS");
    DSP_ATTR* dsp = dsp_create();
    dsp_set(dsp, {{SBUS_DEV0, "sim:0"}, {PRINT_PTR, quiet}, {DEBUG_LEVEL, 1}});
    dsp_set_backend(dsp, [](const char* name) { return sim_backend_open(name); });
    check(dsp_open(dsp) == DSP_DONE);
    return dsp;
}

std::FILE* open_input(const std::uint8_t* data, std::size_t size) {
    return fmemopen(const_cast<std::uint8_t*>(data), size, "r");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static DSP_ATTR* dsp = open_link();
    if (size == 0) return 0;

    for (int board : {TIMING_BOARD, UTILITY_BOARD}) {
        std::FILE* fp = open_input(data, size);
        if (!fp) return 0;
        long written = 0, counted = -1;
        dsp_errno = 0;
        const int rc = dsp_download_stream(dsp, board, fp, "fuzz", [&](long w, long total) {
            written = w;
            counted = total;
        });
        std::fclose(fp);
        if (rc == DSP_ERROR && dsp_errno == DSP_ERR_DOWNLOAD_FILE) check(written == 0);
        if (rc == DSP_DONE && counted >= 0) check(written == counted);
        check(rc == DSP_DONE || rc == DSP_ERROR);
    }

    std::FILE* fp = open_input(data, size);
    if (!fp) return 0;
    const int r = dsp_process_data(dsp, fp, UTILITY_BOARD, 'X', 0x100);
    check(r == 0 || r == 1 || r == -1);
    std::fclose(fp);
    return 0;
}
