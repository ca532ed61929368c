// Display speed: the zscale range of a frame, its conversion to display
// values, and the whole display path (zscale, conversion, packets) into a
// FIFO that a reader drains, against a plain write of the very bytes the
// display sends through the same kind of FIFO. Then what the read-back that
// confirms a display adds: against a stand-in server here, and against DS9
// and ximtool when they are installed.
#include "../tests/display/iis_fake_server.h"
#include "sao-iis.h"
#include "share_dir.h"
#include "zscale.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr double GOAL = 1.5; // display path / plain write of its bytes, 2048 x 2048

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

// $HOME with the FIFO pair, and a thread that reads everything written
// (and keeps it when asked); with `reader` false, the FIFOs alone.
class DrainedFifo {
  public:
    explicit DrainedFifo(bool keep = false, bool reader = true) : keep_(keep) {
        char tmpl[] = "/tmp/velkor-bench.XXXXXX";
        dir_ = mkdtemp(tmpl);
        mkfifo((dir_ + "/.imt1i").c_str(), 0600);
        mkfifo((dir_ + "/.imt1o").c_str(), 0600);
        setenv("HOME", dir_.c_str(), 1);
        setenv("imtoolrc", velkor_share_file("imtoolrc").c_str(), 1);
        if (reader) fd_ = open((dir_ + "/.imt1o").c_str(), O_RDONLY | O_NONBLOCK);
    }
    // Starts draining once a writer is connected (an empty read is then EOF).
    void start() {
        fcntl(fd_, F_SETFL, O_RDONLY);
        thread_ = std::thread([this] {
            std::vector<char> buf(1 << 16);
            ssize_t n;
            while ((n = read(fd_, buf.data(), buf.size())) > 0)
                if (keep_) kept_.insert(kept_.end(), buf.begin(), buf.begin() + n);
        });
    }
    // Everything read, once the writer has closed.
    std::vector<char> finish() {
        si_close();
        if (thread_.joinable()) thread_.join();
        return kept_;
    }
    ~DrainedFifo() {
        finish();
        if (fd_ >= 0) close(fd_);
        std::filesystem::remove_all(dir_);
    }
    std::string dir() const { return dir_; }
    std::string out_path() const { return dir_ + "/.imt1o"; }

  private:
    bool keep_;
    std::string dir_;
    int fd_ = -1;
    std::thread thread_;
    std::vector<char> kept_;
};

// Standard error off while `work` runs: every display prints "z1= ...".
template <class Work> void quietly(Work&& work) {
    std::fflush(stderr);
    const int saved = dup(2);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    work();
    dup2(saved, 2);
    close(saved);
    close(null);
}

bool display(int n, const std::vector<std::uint16_t>& im) {
    return si_send_erase() == 0 && si_set_fb_index(n, n, nullptr, nullptr, nullptr) == 0 &&
           si_send_image(n, n, im) == 0;
}

// The bytes one display of `im` sends, as a server reads them.
std::vector<char> display_stream(int n, const std::vector<std::uint16_t>& im) {
    DrainedFifo fifo(true);
    if (si_open() != 0) return {};
    fifo.start();
    bool ok = false;
    quietly([&] { ok = display(n, im); });
    std::vector<char> bytes = fifo.finish();
    return ok ? bytes : std::vector<char>{};
}

// Writes all of `bytes` in as few writes as the pipe takes.
bool write_all(int fd, const std::vector<char>& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t k = write(fd, bytes.data() + done, bytes.size() - done);
        if (k <= 0) return false;
        done += static_cast<std::size_t>(k);
    }
    return true;
}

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

// Conversion of a whole frame to display values, through the table of every
// 16-bit value (second argument 0) or the checked arithmetic (1), the
// building of the table and the check included.
void BM_Convert(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const auto im = sky(n);
    float z1 = 0, z2 = 0;
    zscale(std::span<const std::uint16_t>(im), n, n, z1, z2);
    std::vector<std::uint8_t> out(im.size());
    for (auto _ : state) {
        const display_converter conv(display_scale_for(z1, z2), state.range(1) != 0);
        conv.convert(im, out);
        benchmark::DoNotOptimize(out.data());
    }
    const display_converter conv(display_scale_for(z1, z2), state.range(1) != 0);
    state.SetLabel(conv.used() == display_converter::method::table ? "table" : "arithmetic");
}
BENCHMARK(BM_Convert)->Args({2048, 0})->Args({2048, 1})->Unit(benchmark::kMillisecond);

void BM_DisplayPath(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const auto im = sky(n);
    const std::int64_t bytes = static_cast<std::int64_t>(display_stream(n, im).size());
    DrainedFifo fifo;
    if (si_open() != 0) {
        state.SkipWithError("si_open failed");
        return;
    }
    fifo.start();
    quietly([&] {
        for (auto _ : state)
            if (!display(n, im)) {
                state.SkipWithError("display failed");
                break;
            }
    });
    state.SetBytesProcessed(state.iterations() * bytes);
}
BENCHMARK(BM_DisplayPath)->Arg(1024)->Arg(2048)->Unit(benchmark::kMillisecond)->UseRealTime();

// The bytes a display sends, written as they are through the same kind of pipe.
void BM_FifoCopy(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const std::vector<char> stream = display_stream(n, sky(n));
    DrainedFifo fifo;
    const int fd = open(fifo.out_path().c_str(), O_WRONLY);
    fcntl(fd, F_SETPIPE_SZ, 1 << 20); // as the link has it
    fifo.start();
    for (auto _ : state)
        if (!write_all(fd, stream)) {
            state.SkipWithError("write failed");
            break;
        }
    close(fd);
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(stream.size()));
}
BENCHMARK(BM_FifoCopy)->Arg(1024)->Arg(2048)->Unit(benchmark::kMillisecond)->UseRealTime();

// --- side by side -----------------------------------------------------------

struct Times {
    std::vector<double> wall, cpu; // ms, one entry per run
    void add(double w, double c) {
        wall.push_back(w);
        cpu.push_back(c);
    }
};

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double thread_cpu_ms() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

// Wall and this thread's CPU time of one run of `work`, in ms.
template <class Work> void timed(Times& into, Work&& work) {
    const double c0 = thread_cpu_ms();
    const auto w0 = std::chrono::steady_clock::now();
    work();
    const auto w1 = std::chrono::steady_clock::now();
    into.add(std::chrono::duration<double, std::milli>(w1 - w0).count(), thread_cpu_ms() - c0);
}

// The display path against a plain write of the same bytes, interleaved so
// that a loaded machine weighs on both alike.
void print_ratios() {
    std::printf("\ndisplay path / plain FIFO write of the same bytes, medians of 60 runs "
                "(goal for 2048 x 2048: <= %.1fx)\n",
                GOAL);
    for (const int n : {1024, 2048}) {
        const auto im = sky(n);
        const std::vector<char> stream = display_stream(n, im);
        // As this bench measured before: one hot 1 MiB buffer written over and
        // over into a pipe of the default size.
        const std::vector<char> hot(1 << 20, 7);
        Times disp, plain, hot_plain;
        for (int round = 0; round < 6; ++round) {
            {
                DrainedFifo fifo;
                if (si_open() != 0) return;
                fifo.start();
                quietly([&] {
                    for (int i = 0; i < 10; ++i)
                        timed(disp, [&] { display(n, im); });
                });
            }
            {
                DrainedFifo fifo;
                const int fd = open(fifo.out_path().c_str(), O_WRONLY);
                fcntl(fd, F_SETPIPE_SZ, 1 << 20);
                fifo.start();
                for (int i = 0; i < 10; ++i)
                    timed(plain, [&] { write_all(fd, stream); });
                close(fd);
            }
            {
                DrainedFifo fifo;
                const int fd = open(fifo.out_path().c_str(), O_WRONLY);
                fifo.start();
                for (int i = 0; i < 10; ++i)
                    timed(hot_plain, [&] {
                        for (std::size_t left = stream.size(); left > 0;) {
                            const ssize_t k = write(fd, hot.data(), std::min(left, hot.size()));
                            if (k <= 0) break;
                            left -= static_cast<std::size_t>(k);
                        }
                    });
                close(fd);
            }
        }
        const double dw = median(disp.wall), dc = median(disp.cpu);
        const double pw = median(plain.wall), pc = median(plain.cpu);
        const char* verdict = "";
        if (n == 2048) {
            const bool wall_ok = dw / pw <= GOAL, cpu_ok = dc / pc <= GOAL;
            verdict = wall_ok && cpu_ok ? "   goal met (wall and cpu)"
                      : wall_ok         ? "   wall goal met, cpu MISSED"
                      : cpu_ok          ? "   cpu goal met, wall MISSED"
                                        : "   goal MISSED (wall and cpu)";
        }
        std::printf("  %4d x %-4d  wall %6.2f ms vs %6.2f ms: %4.2fx   cpu %6.2f ms vs %6.2f ms: "
                    "%4.2fx%s\n",
                    n, n, dw, pw, dw / pw, dc, pc, dc / pc, verdict);
        std::printf("               (against one hot 1 MiB buffer in a 64 KiB pipe, as measured "
                    "before: wall %4.2fx, cpu %4.2fx)\n",
                    dw / median(hot_plain.wall), dc / median(hot_plain.cpu));
    }
}

// --- the read-back -----------------------------------------------------------

// `runs` displays each followed by a read-back of the sample, and as many
// followed by a full one, alternately: each read-back waits alike for the
// server to take the image first.
bool displays_and_readbacks(int n, const std::vector<std::uint16_t>& im, int runs, Times& send,
                            Times& sample, Times& full) {
    for (int i = 0; i < 2 * runs; ++i) {
        std::string why;
        bool ok = false;
        timed(send, [&] { ok = display(n, im); });
        const si_readback how = i % 2 == 0 ? si_readback::sample : si_readback::full;
        timed(how == si_readback::sample ? sample : full,
              [&] { ok = ok && si_verify_image(n, n, im, why, how) == 0; });
        if (!ok) {
            std::printf("  display or read-back failed: %s\n", why.c_str());
            return false;
        }
    }
    return true;
}

void print_readback(const char* server, const Times& send, const Times& sample, const Times& full) {
    std::printf("  %-8s display wall %6.2f ms cpu %5.2f ms | read-back: sample wall %6.2f ms "
                "cpu %5.2f ms, full wall %6.2f ms cpu %5.2f ms\n",
                server, median(send.wall), median(send.cpu), median(sample.wall),
                median(sample.cpu), median(full.wall), median(full.cpu));
}

// What si_verify_image adds to a display of a 2048 x 2048 frame, against the
// stand-in server: the link's own cost of asking, reading and comparing.
void print_readback_standin() {
    const int n = 2048;
    const auto im = sky(n);
    DrainedFifo fifo(false, false); // the FIFOs only: the stand-in server reads them
    iis_test::FakeServer server(fifo.out_path(), fifo.dir() + "/.imt1i", "5 1 2048 2048\n");
    std::ofstream(fifo.dir() + "/table") << "5 1 2048 2048\n";
    setenv("imtoolrc", (fifo.dir() + "/table").c_str(), 1);
    if (si_open() != 0) return;
    server.start();
    std::printf("\nread-back after a 2048 x 2048 display (goal: none; for the record), "
                "medians of 20, then 5:\n");
    Times send, sample, full;
    bool ok = true;
    quietly([&] { ok = displays_and_readbacks(n, im, 20, send, sample, full); });
    si_close();
    server.finish();
    setenv("imtoolrc", velkor_share_file("imtoolrc").c_str(), 1);
    if (ok) print_readback("stand-in", send, sample, full);
}

// Runs the project's display-server script; 0 on success.
int server_script(const std::vector<std::string>& args) {
    const std::string script = velkor_share_file("../scripts/display-server");
    const pid_t pid = fork();
    if (pid == 0) {
        std::vector<char*> argv{const_cast<char*>(script.c_str())};
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        execv(script.c_str(), argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The same against DS9 and ximtool on a virtual display, when installed: a
// display's wall time ends when its bytes are in the pipe, and the first
// answer of the read-back waits for the server to take the image.
void print_readback_servers() {
    const int n = 2048;
    const auto im = sky(n);
    for (const char* kind : {"ds9", "ximtool"}) {
        char tmpl[] = "/tmp/velkor-bench-srv.XXXXXX";
        const std::string dir = mkdtemp(tmpl);
        const std::string home = getenv("HOME") ? getenv("HOME") : "";
        const char* xdisplay = getenv("DISPLAY");
        const std::string saved_display = xdisplay ? xdisplay : "";
        if (server_script({"start", kind, dir}) != 0) {
            std::printf("  %-8s not started (not installed?)\n", kind);
            server_script({"stop", dir});
            std::filesystem::remove_all(dir);
            continue;
        }
        std::ifstream env(dir + "/env");
        for (std::string line; std::getline(env, line);)
            if (const auto eq = line.find('='); eq != std::string::npos)
                setenv(line.substr(0, eq).c_str(), line.substr(eq + 1).c_str(), 1);
        unsetenv("imtoolrc"); // the server's own table, in its home
        si_set_read_timeout(60000);
        Times send, sample, full;
        bool ok = true;
        quietly([&] {
            si_close();
            ok = displays_and_readbacks(n, im, 5, send, sample, full);
            si_close();
        });
        si_set_read_timeout(10000);
        server_script({"stop", dir});
        std::filesystem::remove_all(dir);
        setenv("HOME", home.c_str(), 1);
        if (xdisplay)
            setenv("DISPLAY", saved_display.c_str(), 1);
        else
            unsetenv("DISPLAY");
        setenv("imtoolrc", velkor_share_file("imtoolrc").c_str(), 1);
        if (ok) print_readback(kind, send, sample, full);
    }
}

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    print_ratios();
    print_readback_standin();
    print_readback_servers();
    return 0;
}
