// Peak memory of an exposure of the largest frame (10,240,000 bytes, 3200
// x 1600 pixels), saved and displayed, against the idle program: what the
// sequence needs beyond the image memory itself. The whole program runs as
// main() builds it with a manual clock; a stand-in display server in a
// process of its own takes the image and answers the read-back that
// confirms it, its frame buffer outside the program's memory.
//
// Two controllers side by side: one that delivers the frame straight into
// the read as the board's DMA does (the program's own cost), and the
// simulated controller, whose sky synthesis adds its own working memory, a
// row's worth (what `velkor -s` costs). Beside the memory, the wall and CPU
// time of each exposure's work.
#include "../tests/display/iis_fake_server.h"
#include "ccd.h"
#include "dma_board.h"
#include "dsp.h"
#include "dsp_driver.h"
#include "dsp_image.h"
#include "expctl.h"
#include "message.h"
#include "setup.h"
#include "share_dir.h"
#include "sim.h"

#include <QApplication>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int COLS = 3200, ROWS = 1600;

// A field of /proc/self/status in kB (VmRSS, VmHWM).
long status_kb(const char* field) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field) + 1);
    return -1;
}

// The display server, in a child process: serves each time the program
// opens the link (its reply pipe gets a reader), until it is killed.
pid_t start_display_server(const std::string& dir, const std::string& table) {
    const pid_t pid = fork();
    if (pid != 0) return pid;
    // Ends with the bench, whatever becomes of it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    const std::string requests = dir + "/.imt1o", replies = dir + "/.imt1i";
    for (;;) {
        iis_test::FakeServer server(requests, replies, table);
        int probe = -1;
        while ((probe = open(replies.c_str(), O_WRONLY | O_NONBLOCK)) < 0)
            usleep(2000);
        server.start(); // its own end open before the probe's closes
        close(probe);
        server.finish();
    }
}

// A pattern of counts, as the board's DMA would leave them.
void fill_pattern(std::span<std::byte> into) {
    for (std::size_t i = 0; i < into.size(); ++i)
        into[i] = static_cast<std::byte>(i % 2 ? i * 7 : 0x04 + (i >> 12) % 3);
}

struct run {
    long idle_kb, peak_kb;
    double wall_ms, cpu_ms; // the exposure's, on the manual clock: its work only
    bool done;
};

double cpu_ms() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// Opens the link on the backend, configures the camera and takes one
// exposure; the peak counts from just before it.
run expose(dsp_backend_factory backend, const std::string& dir, const char* name) {
    DSP_ATTR* dsp = ccd_obj->dsp_obj;
    dsp_close(dsp);
    dsp_set_backend(dsp, std::move(backend));
    dsp_open(dsp);
    SETUP_OBJ* setup = ccd_obj->setup_obj;
    set_setup_value(setup, {{DO_CAMERA_ON, 1}, {DO_DIMENSIONS, 1}, {NCOLS, COLS}, {NROWS, ROWS}});
    reset_setup_panel(setup);
    do_setup();
    EXPCTL_OBJ* expctl = ccd_obj->expctl_obj;
    set_expctl_value(expctl, {{DO_DUAL_IMAGE, 1}, // one frame: the largest is beyond two
                              {DO_READOUT_CCD, 1},
                              {DO_SAVE_IMAGE, 1},
                              {DO_DISPLAY_IMAGE, 1},
                              {DO_BEEP, 0},
                              {DO_AUTO_INCREMENT, 0},
                              {EXPOSURE_TIME, 1000},
                              {IMAGE_DIRECTORY, dir},
                              {IMAGE_FILENAME, name}});
    reset_expctl_panel(expctl);
    QCoreApplication::processEvents();

    run r{};
    r.idle_kb = status_kb("VmRSS:");
    std::ofstream("/proc/self/clear_refs") << "5"; // the peak from here on
    const std::size_t before = message_text().size();
    const double c0 = cpu_ms();
    const auto t0 = std::chrono::steady_clock::now();
    do_expose();
    r.wall_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    r.cpu_ms = cpu_ms() - c0;
    r.peak_kb = status_kb("VmHWM:");
    const std::string log = message_text().substr(before);
    r.done = log.find("Sending the Image\nExposure sequence complete.\n") != std::string::npos;
    if (!r.done)
        std::fprintf(stderr, "%s: the exposure did not end as expected:\n%s", name, log.c_str());
    return r;
}

} // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    char tmpl[] = "/tmp/velkor-bench-XXXXXX";
    const std::string dir = mkdtemp(tmpl);
    setenv("HOME", dir.c_str(), 1);
    unsetenv("INDEV");
    unsetenv("OUTDEV");
    unsetenv("VELKOR_TRACE");
    mkfifo((dir + "/.imt1i").c_str(), 0600);
    mkfifo((dir + "/.imt1o").c_str(), 0600);
    const std::string table_path = velkor_share_file("imtoolrc");
    setenv("imtoolrc", table_path.c_str(), 1);
    std::ifstream table_file(table_path);
    const std::string table{std::istreambuf_iterator<char>(table_file), {}};
    // Before any thread starts: the child forks a single-threaded process.
    const pid_t server = start_display_server(dir, table);

    dsp_manual_clock clock;
    dsp_set_clock(&clock);
    QApplication app(argc, argv);
    velkor_options options;
    options.simulate = true;
    velkor_build(options);
    QCoreApplication::processEvents();
    const long idle = status_kb("VmRSS:");

    auto sim = [](const char* n) -> std::unique_ptr<dsp_driver> { return sim_backend_open(n + 4); };
    const run dma = expose(
        [sim](const char* n) { return std::make_unique<bench::dma_board>(sim(n), fill_pattern); },
        dir, "DMA0001");
    const run synth = expose(sim, dir, "SIM0001");

    const double mb = 1024.0;
    const double image = EXPDATA_BYTES / (1024.0 * 1024.0);
    std::printf("maximum frame %d x %d, saved and displayed (the display confirmed by its "
                "read-back); idle program %.1f MB, image memory %.1f MB\n",
                COLS, ROWS, idle / mb, image);
    std::printf("%-36s %14s %14s\n", "", "DMA-like board", "simulator");
    std::printf("%-36s %11.1f MB %11.1f MB\n", "peak during the exposure", dma.peak_kb / mb,
                synth.peak_kb / mb);
    std::printf("%-36s %13.2fx %13.2fx\n", "ratio peak / idle program",
                static_cast<double>(dma.peak_kb) / idle, static_cast<double>(synth.peak_kb) / idle);
    const double goal_mb = 20;
    const double dma_beyond = (dma.peak_kb - idle) / mb - image;
    const double sim_beyond = (synth.peak_kb - idle) / mb - image;
    std::printf("%-36s %11.1f MB %11.1f MB   (goal <= %.0f MB)\n",
                "beyond idle and the image memory", dma_beyond, sim_beyond, goal_mb);
    std::printf("%-36s %13.2fx %13.2fx   (goal <= 1)\n", "ratio beyond / goal",
                dma_beyond / goal_mb, sim_beyond / goal_mb);
    std::printf("%-36s %8.0f ms wall %6.0f ms wall\n", "the exposure's work", dma.wall_ms,
                synth.wall_ms);
    std::printf("%-36s %8.0f ms CPU  %6.0f ms CPU\n", "", dma.cpu_ms, synth.cpu_ms);

    kill(server, SIGKILL);
    waitpid(server, nullptr, 0);
    if (!ccd_obj->logfile.empty()) unlink(ccd_obj->logfile.c_str());
    std::filesystem::remove_all(dir);
    dsp_set_clock(nullptr);
    return dma.done && synth.done ? 0 : 1;
}
