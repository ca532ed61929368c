// Display speed: the zscale range of a frame, and the whole display path
// (zscale, conversion, packets) into a FIFO that a reader drains, against
// copying the same number of bytes through a FIFO.
#include "sao-iis.h"
#include "share_dir.h"
#include "zscale.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <random>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// A sky frame: bias and noise with a sprinkling of stars.
std::vector<std::uint16_t> sky(int n) {
    std::vector<std::uint16_t> im(static_cast<size_t>(n) * n);
    std::mt19937 rng(1);
    std::normal_distribution<double> noise(3000.0, 25.0);
    std::uniform_int_distribution<int> star(0, 999);
    for (auto& p : im)
        p = static_cast<std::uint16_t>(star(rng) < 3 ? 40000 : noise(rng));
    return im;
}

// $HOME with the FIFO pair, and a thread that reads everything written.
class DrainedFifo {
  public:
    DrainedFifo() {
        char tmpl[] = "/tmp/velkor-bench.XXXXXX";
        dir_ = mkdtemp(tmpl);
        mkfifo((dir_ + "/.imt1i").c_str(), 0600);
        mkfifo((dir_ + "/.imt1o").c_str(), 0600);
        setenv("HOME", dir_.c_str(), 1);
        setenv("imtoolrc", velkor_share_file("imtoolrc").c_str(), 1);
        fd_ = open((dir_ + "/.imt1o").c_str(), O_RDONLY | O_NONBLOCK);
    }
    // Starts draining once a writer is connected (an empty read is then EOF).
    void start() {
        fcntl(fd_, F_SETFL, O_RDONLY);
        thread_ = std::thread([this] {
            std::vector<char> buf(1 << 16);
            while (read(fd_, buf.data(), buf.size()) > 0) {
            }
        });
    }
    ~DrainedFifo() {
        si_close();
        if (thread_.joinable()) thread_.join();
        close(fd_);
        std::filesystem::remove_all(dir_);
    }
    std::string out_path() const { return dir_ + "/.imt1o"; }

  private:
    std::string dir_;
    int fd_ = -1;
    std::thread thread_;
};

void BM_Zscale(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const auto im = sky(n);
    float z1 = 0, z2 = 0;
    for (auto _ : state) {
        zscale(std::span<const std::uint16_t>(im), n, n, z1, z2);
        benchmark::DoNotOptimize(z1);
        benchmark::DoNotOptimize(z2);
    }
    state.counters["z1"] = z1;
    state.counters["z2"] = z2;
}
BENCHMARK(BM_Zscale)->Arg(1024)->Arg(2048)->Unit(benchmark::kMillisecond);

// Bytes one display of an n x n image puts on the pipe (frame buffer n x n).
std::int64_t display_bytes(int n) {
    const int rows = std::min(SI_PACKET_BYTES / n, n);
    const std::int64_t packets = n / rows + (n % rows ? 1 : 0);
    const std::int64_t wcs = static_cast<std::int64_t>(si_wcs_text(n, n, 0, 0).size()) + 1;
    return 16 + 16 + wcs + packets * 16 + static_cast<std::int64_t>(n) * n;
}

void BM_DisplayPath(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const auto im = sky(n);
    DrainedFifo fifo;
    if (si_open() != 0) {
        state.SkipWithError("si_open failed");
        return;
    }
    fifo.start();
    std::fflush(stderr);
    // "z1= ..." goes to stderr on every display; keep it off the report.
    const int saved = dup(2);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    for (auto _ : state) {
        if (si_send_erase() != 0 || si_set_fb_index(n, n, nullptr, nullptr, nullptr) != 0 ||
            si_send_image(n, n, im) != 0) {
            state.SkipWithError("display failed");
            break;
        }
    }
    dup2(saved, 2);
    close(saved);
    close(null);
    state.SetBytesProcessed(state.iterations() * display_bytes(n));
}
BENCHMARK(BM_DisplayPath)->Arg(1024)->Arg(2048)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same bytes through the same kind of pipe, in writes of 32 KiB.
void BM_FifoCopy(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const std::int64_t total = display_bytes(n);
    DrainedFifo fifo;
    const int fd = open(fifo.out_path().c_str(), O_WRONLY);
    fifo.start();
    std::vector<char> buf(SI_PACKET_BYTES, 7);
    for (auto _ : state) {
        std::int64_t left = total;
        while (left > 0) {
            const ssize_t w = write(fd, buf.data(),
                                    static_cast<size_t>(std::min<std::int64_t>(left, buf.size())));
            if (w <= 0) {
                state.SkipWithError("write failed");
                break;
            }
            left -= w;
        }
    }
    close(fd);
    state.SetBytesProcessed(state.iterations() * total);
}
BENCHMARK(BM_FifoCopy)->Arg(1024)->Arg(2048)->Unit(benchmark::kMillisecond)->UseRealTime();

// Wall and this thread's CPU time of `work`, run `n` times, in ms each.
template <class Work> std::pair<double, double> timed(int n, Work&& work) {
    timespec c0{}, c1{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c0);
    const auto w0 = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i)
        work();
    const auto w1 = std::chrono::steady_clock::now();
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c1);
    const double wall = std::chrono::duration<double, std::milli>(w1 - w0).count() / n;
    const double cpu = ((c1.tv_sec - c0.tv_sec) * 1e3 + (c1.tv_nsec - c0.tv_nsec) / 1e6) / n;
    return {wall, cpu};
}

// The display path against a plain write of the same bytes, side by side
// in one run, interleaved so a loaded machine weighs on both alike.
void print_ratios() {
    std::printf("\ndisplay path / plain FIFO write of the same bytes (goal <= 1.5x)\n");
    for (const int n : {1024, 2048}) {
        const auto im = sky(n);
        const std::int64_t total = display_bytes(n);
        std::vector<char> buf(1 << 20, 7);
        double dw = 0, dc = 0, pw = 0, pc = 0;
        const int rounds = 5, each = 10;
        for (int r = 0; r < rounds; ++r) {
            {
                DrainedFifo fifo;
                if (si_open() != 0) return;
                fifo.start();
                const int saved = dup(2), null = open("/dev/null", O_WRONLY);
                dup2(null, 2);
                const auto [w, c] = timed(each, [&] {
                    si_send_erase();
                    si_set_fb_index(n, n, nullptr, nullptr, nullptr);
                    si_send_image(n, n, im);
                });
                dup2(saved, 2);
                close(saved);
                close(null);
                dw += w;
                dc += c;
            }
            {
                DrainedFifo fifo;
                const int fd = open(fifo.out_path().c_str(), O_WRONLY);
                fifo.start();
                const auto [w, c] = timed(each, [&] {
                    for (std::int64_t left = total; left > 0;) {
                        const ssize_t k =
                            write(fd, buf.data(),
                                  static_cast<size_t>(std::min<std::int64_t>(left, buf.size())));
                        if (k <= 0) break;
                        left -= k;
                    }
                });
                close(fd);
                pw += w;
                pc += c;
            }
        }
        std::printf("  %4d x %-4d  wall %6.2f ms vs %6.2f ms: %4.1fx   cpu %6.2f ms vs %6.2f ms: "
                    "%4.1fx\n",
                    n, n, dw / rounds, pw / rounds, dw / pw, dc / rounds, pc / rounds, dc / pc);
    }
}

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    print_ratios();
    return 0;
}
