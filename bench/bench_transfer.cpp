// A maximum frame (10,240,000 bytes) from the simulated read into the
// image file, against a plain write of the same bytes to a file of its
// own. The transfer's time is its whole run less the time spent inside the
// driver's read (the board's DMA; here the simulator drawing the sky), so
// the ratio is what the transfer adds between the image memory and the
// disk. The plain write, too, comes right after a simulated read (a
// read-out that saves nothing): the caches are as the transfer finds them.
// Wall and CPU time, the median and the fastest run, side by side.
#include "dsp.h"
#include "dsp_command.h"
#include "dsp_image.h"
#include "sim.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr int FRAME = 10'240'000;
constexpr int COLS = 2560, ROWS = 2000; // 16-bit pixels: FRAME bytes
constexpr int RUNS = 31;

struct times {
    double wall_ms = 0, cpu_ms = 0;
    times operator-(const times& o) const { return {wall_ms - o.wall_ms, cpu_ms - o.cpu_ms}; }
    times& operator+=(const times& o) {
        wall_ms += o.wall_ms;
        cpu_ms += o.cpu_ms;
        return *this;
    }
};

double ms(clockid_t id) {
    timespec t{};
    clock_gettime(id, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

times now() {
    return {ms(CLOCK_MONOTONIC), ms(CLOCK_PROCESS_CPUTIME_ID)};
}

// The simulated board, with the time spent in its reads added up.
class timed_driver final : public dsp_driver {
  public:
    timed_driver(std::unique_ptr<dsp_driver> inner, times& in_read)
        : inner_(std::move(inner)), in_read_(in_read) {}
    int ioctl(std::uint32_t request, std::span<std::int32_t, DSP_BUFFER_WORDS> words) override {
        return inner_->ioctl(request, words);
    }
    ssize_t read(std::span<std::byte> into, const dsp_wait_func& waiting) override {
        const times begin = now();
        const ssize_t n = inner_->read(into, waiting);
        in_read_ += now() - begin;
        return n;
    }
    ssize_t read_now(std::span<std::byte> into) override { return inner_->read_now(into); }
    int close() override { return inner_->close(); }

  private:
    std::unique_ptr<dsp_driver> inner_;
    times& in_read_;
};

int quiet(const char*, ...) {
    return 0;
}

// The same bytes, from the image memory a read-out has just filled.
times plain_write(const dsp_image_memory& memory, const std::string& path) {
    const times begin = now();
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0660);
    if (fd < 0 || ::pwrite(fd, memory.bytes().data(), FRAME, 2880) != FRAME)
        std::perror("plain write");
    ::close(fd);
    return now() - begin;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double fastest(const std::vector<double>& v) {
    return *std::min_element(v.begin(), v.end());
}

struct series {
    std::vector<double> wall, cpu;
    void add(const times& t) {
        wall.push_back(t.wall_ms);
        cpu.push_back(t.cpu_ms);
    }
};

} // namespace

int main() {
    const char* tmp = std::getenv("TMPDIR");
    std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/velkor-bench-XXXXXX";
    if (!mkdtemp(dir.data())) {
        std::perror("mkdtemp");
        return 1;
    }

    dsp_manual_clock clock; // the read-out wait takes no time
    dsp_set_clock(&clock);
    times in_read;
    DSP_ATTR* dsp = dsp_create();
    dsp_set(dsp, {{SBUS_DEV0, "sim:0"}, {PRINT_PTR, quiet}, {DEBUG_LEVEL, 1}});
    dsp_set_backend(dsp, [&](const char* name) -> std::unique_ptr<dsp_driver> {
        return std::make_unique<timed_driver>(sim_backend_open(name), in_read);
    });
    dsp_open(dsp);
    dsp_image_memory memory;
    dsp_set_image_memory(dsp, &memory);
    dsp_command(dsp, TIMING_BOARD, dspcmd::CON);
    dsp_command(dsp, TIMING_BOARD, dspcmd::WRM, {'Y', 1, COLS});
    dsp_command(dsp, TIMING_BOARD, dspcmd::WRM, {'Y', 2, ROWS});

    series plain, own, read;
    for (int run = 0; run <= RUNS; ++run) {
        times plain_time;
        const auto plain_after_read = [&] {
            dsp_command(dsp, TIMING_BOARD, dspcmd::RDC, {dir.c_str(), "frame.fits", 0, FRAME, 0});
            plain_time = plain_write(memory, dir + "/plain.fits");
        };
        // Turn about, so that neither always comes first.
        if (run % 2) plain_after_read();
        in_read = {};
        const times begin = now();
        dsp_command(dsp, TIMING_BOARD, dspcmd::RDC, {dir.c_str(), "frame.fits", 0, FRAME, 0});
        const times whole = now() - begin;
        const times transfer_read = in_read;
        if (dsp_last_transfer(dsp).result != DSP_DONE ||
            dsp_last_transfer(dsp).bytes_read != FRAME) {
            std::fprintf(stderr, "transfer failed\n");
            return 1;
        }
        if (run % 2 == 0) plain_after_read();
        if (run == 0) continue; // files and pages come into being
        plain.add(plain_time);
        own.add(whole - transfer_read);
        read.add(transfer_read);
    }
    dsp_close(dsp);
    delete dsp;
    dsp_set_clock(nullptr);
    std::filesystem::remove_all(dir);

    // On a busy machine the fastest run says more about the code than the
    // median does.
    std::printf("maximum frame, %d bytes, %d runs\n", FRAME, RUNS);
    std::printf("%-30s %12s %12s %12s %12s\n", "", "wall median", "cpu median", "wall fastest",
                "cpu fastest");
    const auto row = [](const char* name, const series& s) {
        std::printf("%-30s %9.2f ms %9.2f ms %9.2f ms %9.2f ms\n", name, median(s.wall),
                    median(s.cpu), fastest(s.wall), fastest(s.cpu));
    };
    row("plain write", plain);
    row("transfer, read to file", own);
    row("(simulated read, not counted)", read);
    std::printf("%-30s %11.2fx %11.2fx %11.2fx %11.2fx   (goal <= 1.15x)\n",
                "ratio transfer / plain", median(own.wall) / median(plain.wall),
                median(own.cpu) / median(plain.cpu), fastest(own.wall) / fastest(plain.wall),
                fastest(own.cpu) / fastest(plain.cpu));
    return 0;
}
