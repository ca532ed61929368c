// Cost of a download per word: the sample application share/tim.lod
// written through the link into the simulated controller, against reading
// the same file without sending (the check that runs before the first word
// goes out; a copy without its "_END" line fails there and sends nothing).
#include "dsp.h"
#include "dsp_download.h"
#include "share_dir.h"
#include "sim.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace {

int quiet(const char*, ...) {
    return 0;
}

DSP_ATTR* open_link() {
    DSP_ATTR* dsp = dsp_create();
    dsp_set(dsp, {{SBUS_DEV0, "sim:0"}, {PRINT_PTR, quiet}, {DEBUG_LEVEL, 1}});
    dsp_set_backend(dsp, [](const char* name) { return sim_backend_open(name); });
    dsp_open(dsp);
    return dsp;
}

std::string sample() {
    std::ifstream in(velkor_share_file("tim.lod"));
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

constexpr long SAMPLE_WORDS = 1608;

void run(benchmark::State& state, const std::string& text, int expected) {
    DSP_ATTR* dsp = open_link();
    for (auto _ : state) {
        std::FILE* fp = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
        if (dsp_download_stream(dsp, TIMING_BOARD, fp, "tim.lod", {}) != expected)
            state.SkipWithError("unexpected download result");
        std::fclose(fp);
    }
    state.SetItemsProcessed(state.iterations() * SAMPLE_WORDS);
    dsp_close(dsp);
    delete dsp;
}

void BM_DownloadSample(benchmark::State& state) {
    run(state, sample(), DSP_DONE);
}
BENCHMARK(BM_DownloadSample)->Unit(benchmark::kMillisecond);

void BM_CheckOnlySample(benchmark::State& state) {
    std::string text = sample();
    text.resize(text.rfind("_END"));
    run(state, text, DSP_ERROR);
}
BENCHMARK(BM_CheckOnlySample)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
