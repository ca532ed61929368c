// A 49,152-word download as the program runs it at the telescope: under a
// real X server (an Xvfb of its own unless DISPLAY is set), window events
// dispatched while replies are awaited, the log view and a progress bar
// shown. Side by side with the same download awaiting replies without
// dispatching anything.
#include "ccd.h"
#include "dsp.h"
#include "dsp_download.h"
#include "message.h"
#include "message_view.h"
#include "sim.h"

#include <QApplication>
#include <QProgressBar>
#include <QVBoxLayout>
#include <QWidget>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int BLOCK_WORDS = 16384; // P, X and Y: 49,152 words in all
constexpr double GOAL_MS = 500;

// Returns the path of a temporary file that the caller must unlink, or an empty string when none
// could be created. mkstemp serves to reserve a unique name; the text is then written through a
// stream of its own.
std::string write_lod() {
    char path[] = "/tmp/bench-download-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return {};
    close(fd);
    std::ofstream out(path);
    out << "_START TIM 0000 0000 download bench\n";
    for (const char* space : {"P 0000", "X 1000", "Y 1000"}) {
        out << "_DATA " << space << "\n";
        for (int i = 0; i < BLOCK_WORDS; ++i) {
            char word[8];
            // The product is unsigned and wraps at 32 bits, so the shift leaves a scattered 24-bit
            // value, the same on every run. For i = 0, 2654435761 is 9E3779B1 in hex, which gives
            // the word 9E3779.
            std::snprintf(word, sizeof word, "%06X", ((i + 1) * 2654435761u >> 8) & 0xFFFFFF);
            // Eight words to a line. BLOCK_WORDS is a multiple of 8, so each block ends with a
            // newline and the next underscore record starts a line.
            out << word << (i % 8 == 7 ? '\n' : ' ');
        }
    }
    out << "_END 0000\n";
    return path;
}

// Starts Xvfb on a display it picks itself; returns its pid, or 0.
pid_t start_xvfb(std::string& display) {
    int fds[2];
    if (pipe(fds) != 0) return 0;
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        // Pipe descriptors stay open across exec, so Xvfb can be given this one by number.
        const std::string fd = std::to_string(fds[1]);
        execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x1024x24",
               "-nolisten", "tcp", "-noreset", static_cast<char*>(nullptr));
        _exit(127);
    }
    // Without this the read below would never see end of file if Xvfb failed to start, because the
    // parent itself would still hold a write end.
    close(fds[1]);
    char buf[16] = {};
    const ssize_t n = pid > 0 ? read(fds[0], buf, sizeof buf - 1) : -1;
    close(fds[0]);
    if (n <= 0) {
        // The test on pid matters: after a failed fork it is -1, and kill(-1) would signal every
        // process this user may signal.
        if (pid > 0) kill(pid, SIGTERM);
        return 0;
    }
    // atoi stops at the newline after the number, so "99\n" becomes ":99".
    display = ":" + std::to_string(std::atoi(buf));
    return pid;
}

// CPU time of all threads of this process; Xvfb, a separate process, is not counted.
double cpu_ms() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

struct figure {
    double wall = 0, cpu = 0;
};

// Each call builds, opens and deletes its own link, all outside the timed span. The two variants
// differ only in REPLY_ACTION; the progress bar is updated in both.
figure download(const std::string& lod, bool dispatch, QProgressBar& bar) {
    DSP_ATTR* dsp = dsp_create();
    dsp_set(dsp, {{SBUS_DEV0, "sim:0"},
                  {SBUS_DEV1, "sim:1"},
                  {REPLY_ACTION, dispatch ? REPLY_CALLBACK : REPLY_WAIT},
                  {REPLY_FUNC_PTR, refresh},
                  {PRINT_PTR, message_write},
                  {DEBUG_LEVEL, 1}});
    dsp_set_backend(dsp, [](const char* name) { return sim_backend_open(name); });
    dsp_open(dsp);
    refresh();
    const double c0 = cpu_ms();
    const auto w0 = std::chrono::steady_clock::now();
    const int rc = dsp_download(dsp, TIMING_BOARD, lod.c_str(), [&](long done, long total) {
        // The maximum goes first because QProgressBar ignores a value outside its range.
        bar.setMaximum(static_cast<int>(total));
        bar.setValue(static_cast<int>(done));
    });
    const auto w1 = std::chrono::steady_clock::now();
    const double c1 = cpu_ms();
    dsp_close(dsp);
    delete dsp;
    if (rc != DSP_DONE) std::fprintf(stderr, "download failed (%d)\n", rc);
    return {std::chrono::duration<double, std::milli>(w1 - w0).count(), c1 - c0};
}

} // namespace

int main(int argc, char** argv) {
    unsetenv("VELKOR_TRACE");
    unsetenv("VELKOR_SIM_FAULTS");
    pid_t xvfb = 0;
    std::string display = qEnvironmentVariable("DISPLAY").toStdString();
    if (display.empty()) {
        xvfb = start_xvfb(display);
        if (xvfb) setenv("DISPLAY", display.c_str(), 1);
    }
    const bool on_x = !display.empty();
    // Qt reads this and DISPLAY when QApplication is constructed, so both must be set by then.
    qputenv("QT_QPA_PLATFORM", on_x ? "xcb" : "offscreen");
    int status = 0;
    {
        // Declared before the window so that it is destroyed after it; the enclosing block ends
        // both before Xvfb is stopped.
        QApplication app(argc, argv);
        QWidget window;
        auto* layout = new QVBoxLayout(&window);
        auto* view = new message_view(&window);
        auto* bar = new QProgressBar(&window);
        layout->addWidget(view);
        layout->addWidget(bar);
        window.resize(500, 300);
        window.show();
        char logfile[] = "/tmp/bench-download-logXXXXXX";
        const int fd = mkstemp(logfile);
        if (fd >= 0) close(fd);
        message_attach(view, logfile);
        const std::string lod = write_lod();

        figure with{}, without{};
        constexpr int rounds = 3;
        // The variants alternate so that a change in machine load weighs on both. Adding a third
        // of each run gives the mean: 300, 330 and 360 ms add up to 330.
        for (int r = 0; r < rounds; ++r) {
            const figure a = download(lod, true, *bar);
            const figure b = download(lod, false, *bar);
            with.wall += a.wall / rounds;
            with.cpu += a.cpu / rounds;
            without.wall += b.wall / rounds;
            without.cpu += b.cpu / rounds;
        }
        std::printf("49,152-word download, %s\n",
                    on_x ? ("X server " + display).c_str() : "no X server found: offscreen");
        std::printf("%-34s %9s %9s\n", "", "wall ms", "CPU ms");
        std::printf("%-34s %9.1f %9.1f   (goal < %.0f ms)\n", "events dispatched, window shown",
                    with.wall, with.cpu, GOAL_MS);
        std::printf("%-34s %9.1f %9.1f\n", "no event dispatch", without.wall, without.cpu);
        if (without.wall > 0 && without.cpu > 0)
            std::printf("%-34s %8.2fx %8.2fx\n", "ratio", with.wall / without.wall,
                        with.cpu / without.cpu);
        // Detached while the view still exists; the window deletes it at the end of the block.
        message_attach(nullptr, "");
        unlink(logfile);
        unlink(lod.c_str());
    }
    // Nonzero only for a server started here; one found through DISPLAY is left running.
    if (xvfb) {
        kill(xvfb, SIGTERM);
        waitpid(xvfb, &status, 0);
    }
    return 0;
}
