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

#include "message_view.h"
#include <QApplication>

#include <benchmark/benchmark.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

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
    // The window's first paint is not part of an exchange.
    refresh();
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
BENCHMARK(BM_LinkTdl)->Arg(1)->ArgName("level");
// A fixed count, so the log at level 2 grows to the same size in every run.
BENCHMARK(BM_LinkTdl)->Arg(2)->ArgName("level")->Iterations(100000);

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

// Keeps each run's times so the ratios can be printed beside their goals.
class figures : public benchmark::ConsoleReporter {
  public:
    struct times {
        double real = 0, cpu = 0;
    };
    std::map<std::string, times> by_name;
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs)
            by_name[r.benchmark_name()] = {r.GetAdjustedRealTime(), r.GetAdjustedCPUTime()};
    }
};

void print_ratio(const figures& f, const char* what, const std::string& top,
                 const std::string& bottom, double goal) {
    auto a = f.by_name.find(top), b = f.by_name.find(bottom);
    if (a == f.by_name.end() || b == f.by_name.end() || b->second.real <= 0 || b->second.cpu <= 0)
        return;
    std::printf("%-34s %8.1fx wall %8.1fx CPU   (goal <= %gx)\n", what,
                a->second.real / b->second.real, a->second.cpu / b->second.cpu, goal);
}

} // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    unsetenv("VELKOR_TRACE");
    unsetenv("VELKOR_SIM_FAULTS");
    QApplication app(argc, argv);
    message_view view;
    view.resize(500, 300);
    view.show();
    char logfile[] = "/tmp/bench_linkXXXXXX";
    const int fd = mkstemp(logfile);
    if (fd >= 0) close(fd);
    message_attach(&view, logfile);
    benchmark::Initialize(&argc, argv);
    figures f;
    benchmark::RunSpecifiedBenchmarks(&f);
    benchmark::Shutdown();
    std::printf("\n");
    print_ratio(f, "level 1 / direct simulator call", "BM_LinkTdl/level:1", "BM_DirectSimTdl", 3);
    print_ratio(f, "level 2, log shown / level 1", "BM_LinkTdl/level:2/iterations:100000",
                "BM_LinkTdl/level:1", 10);
    unlink(logfile);
    return 0;
}
