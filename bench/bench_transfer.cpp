// The atomic save of the largest frame (10,240,000 bytes, 3200 x 1600) as
// Save to Disk runs it through the exposure engine, against the same bytes
// written by hand the same safe way: a temporary file written, flushed,
// closed and renamed over its target, then the directory flushed. The two
// take turns, each starting first every other round; the figure is the
// ratio of the medians, in wall and CPU time.
#include "dsp.h"
#include "dsp_command.h"
#include "dsp_image.h"
#include "expose_engine.h"
#include "expose_frame.h"
#include "figures.h"
#include "sim.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>

namespace {

constexpr int COLS = 3200, ROWS = 1600; // 16-bit pixels: the whole image memory
constexpr int ROUNDS = 21;

int quiet(const char*, ...) {
    return 0;
}

// A sky-like frame, so the bytes are not one value repeated.
void fill(dsp_image_memory& memory) {
    const auto bytes = memory.bytes();
    unsigned state = 1;
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        state = state * 1103515245u + 12345u;
        const unsigned v = 3000 + ((state >> 16) & 63);
        bytes[i] = static_cast<unsigned char>(v >> 8);
        bytes[i + 1] = static_cast<unsigned char>(v);
    }
    memory.set_image(static_cast<std::size_t>(COLS) * ROWS * 2, false);
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The anchor: write, fsync, close, rename, directory fsync, by hand.
bool plain_save(const std::string& dir, const std::string& bytes) {
    const std::string temp = dir + "/.plain.part", target = dir + "/plain.fits";
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    bool ok = done == bytes.size() && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    ok = ok && ::rename(temp.c_str(), target.c_str()) == 0;
    if (!ok) ::unlink(temp.c_str());
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ok = ok && dfd >= 0 && ::fsync(dfd) == 0;
    if (dfd >= 0) ::close(dfd);
    return ok;
}

} // namespace

int main() {
    const char* tmp = std::getenv("TMPDIR");
    std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/velkor-bench-XXXXXX";
    if (!mkdtemp(dir.data())) {
        std::perror("mkdtemp");
        return 1;
    }

    // The engine reads the first pixel's place from the controller for the
    // header: the simulated one answers.
    dsp_manual_clock clock;
    dsp_set_clock(&clock);
    DSP_ATTR* dsp = dsp_create();
    dsp_set(dsp, {{SBUS_DEV0, "sim:0"}, {PRINT_PTR, quiet}, {DEBUG_LEVEL, 1}});
    dsp_set_backend(dsp, [](const char* name) { return sim_backend_open(name); });
    dsp_open(dsp);
    dsp_command(dsp, TIMING_BOARD, dspcmd::CON);

    dsp_image_memory memory;
    fill(memory);
    expose_frame frame(memory);
    if (!frame.take_single(COLS, ROWS)) {
        std::fprintf(stderr, "the frame was not taken\n");
        return 1;
    }
    expose_request request;
    request.readout = false;
    request.save = true;
    request.directory = dir;
    request.filename = "save.fits";
    request.columns = COLS;
    request.rows = ROWS;
    expose_observer observer;

    const auto save = [&] {
        const expose_outcome out = expose_save(dsp, frame, request, observer);
        return out.done() && out.bytes_written == frame.data_bytes();
    };
    // The first save makes the bytes the anchor writes: the file itself.
    if (!save()) {
        std::fprintf(stderr, "the save failed\n");
        return 1;
    }
    const std::string bytes = read_file(dir + "/save.fits");
    if (!plain_save(dir, bytes)) {
        std::perror("plain save");
        return 1;
    }

    bench::series engine, plain;
    bool ok = true;
    for (int round = 0; round < ROUNDS && ok; ++round) {
        const auto by_hand = [&] {
            ok = bench::timed(plain, [&] { return plain_save(dir, bytes); }) && ok;
        };
        if (round % 2) by_hand();
        ok = bench::timed(engine, save) && ok;
        if (round % 2 == 0) by_hand();
    }
    const bool same = read_file(dir + "/save.fits").size() == bytes.size();
    dsp_close(dsp);
    delete dsp;
    dsp_set_clock(nullptr);
    std::filesystem::remove_all(dir);
    if (!ok || !same) {
        std::fprintf(stderr, "a save failed: the figure would mean nothing\n");
        return 1;
    }

    char what[96];
    std::snprintf(what, sizeof what, "P1 atomic save %dx%d (%zu bytes)", COLS, ROWS, bytes.size());
    bench::print_figure(what, engine, plain, 1.05);
    return 0;
}
