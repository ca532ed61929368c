// Cost of one command exchange (a TDL and its echo): through the link and
// the simulated controller, against the same exchange called straight into
// the simulator's backend. The link runs as the program configures it:
// events dispatched after each reply, its lines into the message log, which
// is shown. At level 1 ("Show Errors") nothing is printed; at level 2
// ("Show Commands") every command and reply goes into the log.
//
// The three take turns in batches, each first in turn; a figure is the
// ratio of the medians of the per-command times, in wall and CPU time.
#include "ccd.h"
#include "dsp.h"
#include "dsp_command.h"
#include "figures.h"
#include "message.h"
#include "sim.h"

#include "message_view.h"
#include <QApplication>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr int BATCH = 2000; // commands a repetition
constexpr int ROUNDS = 21;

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

// A batch of echoes through the link; false when one does not come back.
bool link_batch(DSP_ATTR* dsp, int& word) {
    for (int i = 0; i < BATCH; ++i) {
        word = (word + 1) & 0xFFFFFF;
        if (dsp_command(dsp, TIMING_BOARD, dspcmd::TDL, {word}) != word) return false;
    }
    return true;
}

// The same batch straight into the backend: the command's words sent, the
// two-word reply read and its echo checked.
bool direct_batch(dsp_driver& sim, int& word) {
    std::array<std::int32_t, DSP_BUFFER_WORDS> words{};
    std::array<std::byte, 8> reply{};
    const dsp_wait_func none;
    for (int i = 0; i < BATCH; ++i) {
        word = (word + 1) & 0xFFFFFF;
        words[0] = 0x203; // timing board, three words
        words[1] = dspcmd::TDL;
        words[2] = word;
        if (sim.ioctl(SBUS_SEND | (12u << 16), words) < 0) return false;
        if (sim.read(reply, none) != static_cast<ssize_t>(reply.size())) return false;
        std::int32_t echo = 0;
        std::memcpy(&echo, reply.data() + 4, 4);
        if ((echo & 0xFFFFFF) != word) return false;
    }
    return true;
}

// Per-command times of one batch.
bool timed_batch(bench::series& into, const std::function<bool()>& batch) {
    const bench::stamp begin = bench::now();
    const bool ok = batch();
    const bench::stamp end = bench::now();
    into.add((end.wall_ms - begin.wall_ms) / BATCH, (end.cpu_ms - begin.cpu_ms) / BATCH);
    return ok;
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

    DSP_ATTR* level1 = open_link(1);
    DSP_ATTR* level2 = open_link(2);
    const std::unique_ptr<dsp_driver> sim = sim_backend_open("sim:0");
    // The window's first paint is not part of an exchange.
    refresh();

    bench::series direct, at1, at2;
    int w1 = 0, w2 = 0, wd = 0;
    const std::array<std::function<bool()>, 3> runs{
        [&] { return timed_batch(direct, [&] { return direct_batch(*sim, wd); }); },
        [&] { return timed_batch(at1, [&] { return link_batch(level1, w1); }); },
        [&] { return timed_batch(at2, [&] { return link_batch(level2, w2); }); },
    };
    bool ok = true;
    // One round unmeasured: the log and the caches come into being.
    for (int round = -1; round < ROUNDS && ok; ++round) {
        bench::series saved[3] = {direct, at1, at2};
        for (int k = 0; k < 3 && ok; ++k)
            ok = runs[(round + 3 + k) % 3]();
        if (round < 0) {
            direct = saved[0];
            at1 = saved[1];
            at2 = saved[2];
        }
    }
    refresh();
    dsp_close(level1);
    dsp_close(level2);
    delete level1;
    delete level2;
    unlink(logfile);
    if (!ok) {
        std::fprintf(stderr, "a TDL did not echo: the figures would mean nothing\n");
        return 1;
    }
    bench::print_figure("P4 TDL through the link at level 1 vs the simulator backend called "
                        "directly",
                        at1, direct, 1.3);
    bench::print_figure("P5 TDL at level 2 (Show Commands, log shown) vs level 1", at2, at1, 4);
    return 0;
}
