// Cost of one command exchange (TDL echo): through the link and the
// simulated controller, against the same exchange called straight into the
// simulator. The link runs as the program configures it (event dispatch
// after each reply, diagnostics into the message log), at level 1 and at
// level 2 (every command printed into the log).
#include "ccd.h"
#include "dsp.h"
#include "dsp_command.h"
#include "message.h"
#include "sim.h"

#include <QApplication>
#include <QPlainTextEdit>

#include <benchmark/benchmark.h>

#include <array>
#include <cstdlib>
#include <unistd.h>

namespace {

DSP_ATTR* open_link(int level) {
    DSP_ATTR* dsp = dsp_create();
    dsp_set(dsp, {{SBUS_DEV0, "sim:0"},
                  {SBUS_DEV1, "sim:1"},
                  {REPLY_ACTION, REPLY_CALLBACK},
                  {REPLY_FUNC_PTR, refresh},
                  {PRINT_PTR, message_write},
                  {DEBUG_LEVEL, level}});
    dsp_set_backend(dsp, [](const char* name) { return sim_backend_open(name); });
    dsp_open(dsp);
    return dsp;
}

void BM_LinkTdl(benchmark::State& state) {
    DSP_ATTR* dsp = open_link(static_cast<int>(state.range(0)));
    int word = 0;
    for (auto _ : state) {
        word = (word + 1) & 0xFFFFFF;
        if (dsp_command(dsp, TIMING_BOARD, dspcmd::TDL, {word}) != word)
            state.SkipWithError("TDL did not echo");
    }
    refresh();
    dsp_close(dsp);
    delete dsp;
}
// A fixed count, so the log at level 2 grows to the same size in every run.
BENCHMARK(BM_LinkTdl)->Arg(1)->Arg(2)->ArgName("level")->Iterations(10000);

// The link alone: level 1, replies awaited without event dispatch.
void BM_LinkTdlNoEvents(benchmark::State& state) {
    DSP_ATTR* dsp = open_link(1);
    dsp_set(dsp, {{REPLY_ACTION, REPLY_WAIT}});
    int word = 0;
    for (auto _ : state) {
        word = (word + 1) & 0xFFFFFF;
        if (dsp_command(dsp, TIMING_BOARD, dspcmd::TDL, {word}) != word)
            state.SkipWithError("TDL did not echo");
    }
    dsp_close(dsp);
    delete dsp;
}
BENCHMARK(BM_LinkTdlNoEvents);

void BM_DirectSimTdl(benchmark::State& state) {
    sim_controller sim;
    std::array<std::int32_t, DSP_BUFFER_WORDS> words{};
    std::array<std::byte, 8> reply{};
    const dsp_wait_func none;
    int word = 0;
    for (auto _ : state) {
        word = (word + 1) & 0xFFFFFF;
        words[0] = 0x203;
        words[1] = dspcmd::TDL;
        words[2] = word;
        sim.ioctl(SBUS_SEND | (12u << 16), words);
        sim.read(reply, none);
        benchmark::DoNotOptimize(reply);
    }
}
BENCHMARK(BM_DirectSimTdl);

} // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    unsetenv("VELKOR_TRACE");
    unsetenv("VELKOR_SIM_FAULTS");
    QApplication app(argc, argv);
    QPlainTextEdit view;
    view.setReadOnly(true);
    view.setUndoRedoEnabled(false);
    char logfile[] = "/tmp/bench_linkXXXXXX";
    const int fd = mkstemp(logfile);
    if (fd >= 0) close(fd);
    message_attach(&view, logfile);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    unlink(logfile);
    return 0;
}
