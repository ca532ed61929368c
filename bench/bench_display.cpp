// Display speed: the zscale range of a frame, its conversion to display
// values, and the whole display path (zscale, conversion, packets) into a
// FIFO that a reader drains, against a plain write of the very bytes the
// display sends through the same kind of FIFO. Then what the read-back that
// confirms a display adds: against a stand-in server here, and against DS9
// and ximtool when they are installed; with DS9, an image sent and
// confirmed against the FITS file written and handed over by xpaset.
#include "../tests/display/iis_fake_server.h"
#include "sao-iis.h"
#include "share_dir.h"
#include "zscale.h"

#include "figures.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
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

using Times = bench::series;
using bench::median;

// The display path of an n x n frame against a plain write of the very
// bytes it sends, each into a FIFO of its own that a thread only drains;
// one of each in turn, each first every other round. CPU is the process's,
// the draining thread included (it reads the same bytes for both). A
// display that fails, or a write that does not go through, fails the bench.
bool print_display_figure(int n, int runs, const char* label, double goal) {
    const auto im = sky(n);
    const std::vector<char> stream = display_stream(n, im);
    if (stream.empty()) {
        std::printf("%s: the display failed: no figure\n", label);
        return false;
    }
    DrainedFifo display_fifo;
    if (si_open() != 0) {
        std::printf("%s: the display link did not open: no figure\n", label);
        return false;
    }
    display_fifo.start();
    DrainedFifo plain_fifo;
    const int fd = open(plain_fifo.out_path().c_str(), O_WRONLY);
    fcntl(fd, F_SETPIPE_SZ, 1 << 20); // as the link has it
    plain_fifo.start();
    bench::series disp, plain;
    bool ok = true;
    quietly([&] {
        for (int run = 0; run < runs && ok; ++run) {
            const auto write_plain = [&] {
                ok = bench::timed(plain, [&] { return write_all(fd, stream); }) && ok;
            };
            if (run % 2) write_plain();
            ok = bench::timed(disp, [&] { return display(n, im); }) && ok;
            if (run % 2 == 0) write_plain();
        }
    });
    close(fd);
    si_close();
    if (!ok) {
        std::printf("%s: a display or a plain write failed: no figure\n", label);
        return false;
    }
    bench::print_figure(label, disp, plain, goal, bench::goal_on::wall_and_cpu);
    return true;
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

// CPU (ms) of the processes of a session, and of one process besides: the
// server and the virtual X display draw what either path sends them.
double session_cpu_ms(pid_t session, pid_t besides) {
    double ticks = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(entry.path() / "stat");
        std::string stat((std::istreambuf_iterator<char>(in)), {});
        const auto close_paren = stat.rfind(')');
        if (close_paren == std::string::npos) continue;
        std::istringstream fields(stat.substr(close_paren + 2));
        std::vector<std::string> f{std::istream_iterator<std::string>(fields), {}};
        if (f.size() < 13) continue;
        const pid_t pid = static_cast<pid_t>(std::atol(name.c_str()));
        if (std::atol(f[3].c_str()) != session && pid != besides) continue;
        ticks += std::atof(f[11].c_str()) + std::atof(f[12].c_str());
    }
    return ticks * 1e3 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

pid_t pid_in(const std::string& file) {
    std::ifstream in(file);
    long pid = 0;
    in >> pid;
    return static_cast<pid_t>(pid);
}

// The frame as a FITS file: 16-bit with BZERO 32768, big-endian.
std::string fits_file_bytes(int n, const std::vector<std::uint16_t>& im) {
    std::string header;
    const auto card = [&](const std::string& text) {
        header += text;
        header.append(80 - text.size(), ' ');
    };
    char value[81];
    card("SIMPLE  =                    T");
    card("BITPIX  =                   16");
    card("NAXIS   =                    2");
    std::snprintf(value, sizeof value, "NAXIS1  = %20d", n);
    card(value);
    std::snprintf(value, sizeof value, "NAXIS2  = %20d", n);
    card(value);
    card("BSCALE  =                    1");
    card("BZERO   =                32768");
    card("END");
    header.append((2880 - header.size() % 2880) % 2880, ' ');
    std::string bytes = header;
    bytes.reserve(header.size() + im.size() * 2 + 2880);
    for (const std::uint16_t v : im) {
        const auto stored = static_cast<std::uint16_t>(v ^ 0x8000);
        bytes.push_back(static_cast<char>(stored >> 8));
        bytes.push_back(static_cast<char>(stored & 0xff));
    }
    bytes.append((2880 - bytes.size() % 2880) % 2880, '\0');
    return bytes;
}

// The anchor's way onto DS9: the FITS file written, then `xpaset ds9 fits`
// with the file on its standard input; true when xpaset says it was taken.
bool fits_through_xpa(const std::string& path, const std::string& bytes) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const bool written = write_all(fd, std::vector<char>(bytes.begin(), bytes.end()));
    if (close(fd) != 0 || !written) return false;
    const pid_t pid = fork();
    if (pid == 0) {
        const int in = open(path.c_str(), O_RDONLY);
        const int null = open("/dev/null", O_WRONLY);
        dup2(in, 0);
        dup2(null, 1);
        dup2(null, 2);
        execlp("xpaset", "xpaset", "ds9", "fits", static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// An image on DS9 after read-out through the display link (sent, then
// confirmed by the read-back of its sample) against the FITS file written
// and handed to DS9 by xpaset, in turn. CPU: this process, xpaset, and
// DS9 and its X display, which draw either.
bool print_ds9_figure(const std::string& dir, int n, const std::vector<std::uint16_t>& im,
                      int runs) {
    const pid_t server = pid_in(dir + "/server.pid"), xvfb = pid_in(dir + "/xvfb.pid");
    const pid_t session = getsid(server);
    const std::string bytes = fits_file_bytes(n, im);
    const std::string path = dir + "/frame.fits";
    bench::series link, xpa;
    std::vector<double> link_server, xpa_server; // CPU of DS9 and its X display
    bool ok = true;
    const auto one = [&](bench::series& into, auto&& work) {
        const double others = session_cpu_ms(session, xvfb);
        const bench::stamp begin = bench::now();
        const bool done = work();
        const bench::stamp end = bench::now();
        const double server_cpu = session_cpu_ms(session, xvfb) - others;
        into.add(end.wall_ms - begin.wall_ms, end.cpu_ms - begin.cpu_ms + server_cpu);
        (&into == &link ? link_server : xpa_server).push_back(server_cpu);
        return done;
    };
    quietly([&] {
        for (int run = 0; run < runs && ok; ++run) {
            const auto by_xpa = [&] {
                ok = one(xpa, [&] { return fits_through_xpa(path, bytes); }) && ok;
            };
            if (run % 2) by_xpa();
            ok = one(link,
                     [&] {
                         std::string why;
                         return display(n, im) &&
                                si_verify_image(n, n, im, why, si_readback::sample) == 0;
                     }) &&
                 ok;
            if (run % 2 == 0) by_xpa();
        }
    });
    char what[80];
    std::snprintf(what, sizeof what, "P2 image on DS9 %dx%d, link vs FITS file + xpaset", n, n);
    if (!ok) {
        std::printf("%s: a display, read-back or xpaset failed: no figure\n", what);
        return false;
    }
    bench::print_figure(what, link, xpa, 0.5);
    std::printf("  (cpu medians of DS9 and its X display within: link %.1f ms, xpaset %.1f ms)\n",
                median(link_server), median(xpa_server));
    return true;
}

// The same against DS9 and ximtool on a virtual display, when installed: a
// display's wall time ends when its bytes are in the pipe, and the first
// answer of the read-back waits for the server to take the image.
bool print_readback_servers() {
    bool figures_ok = true;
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
            if (std::string(kind) == "ds9")
                bench::print_skipped("P2 image on DS9", "ds9 is not installed or did not start");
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
        });
        if (std::string(kind) == "ds9") {
            if (std::system("command -v xpaset >/dev/null 2>&1") != 0)
                bench::print_skipped("P2 image on DS9", "xpaset is not installed");
            else
                figures_ok = print_ds9_figure(dir, n, im, 15) && figures_ok;
        }
        si_close();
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
    return figures_ok;
}

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf("\n");
    bool ok = print_display_figure(2048, 61, "P3 display path 2048x2048 into a drained FIFO", GOAL);
    print_readback_standin();
    ok = print_readback_servers() && ok;
    return ok ? 0 : 1;
}
