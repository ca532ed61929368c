// The display link against the real servers, each on a virtual X display
// started by scripts/display-server: DS9 is read back over XPA, ximtool by
// screenshots of the virtual display.
#include "iis_fifo.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <fstream>
#include <iterator>
#include <map>
#include <poll.h>
#include <random>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>

using namespace iis_test;
using namespace std::chrono_literals;

namespace {

struct RunResult {
    int status = -1;
    std::string out;
};

// Runs a program (no shell) and collects its standard output.
RunResult run(const std::vector<std::string>& argv) {
    int fds[2];
    if (pipe(fds) != 0) return {};
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        std::vector<char*> args;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    close(fds[1]);
    RunResult r;
    char buf[65536];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
        r.out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

bool on_path(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':'))
        if (!dir.empty() && access((dir + "/" + program).c_str(), X_OK) == 0) return true;
    return false;
}

template <typename Pred> bool poll_until(Pred done, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(200ms);
    }
    return done();
}

// One server on its own virtual display and FIFOs, for the life of a test.
class ServerTest : public testing::Test {
  protected:
    void start(const std::string& kind) {
        kind_ = kind;
        if (!on_path(kind == "ds9" ? "ds9" : "ximtool"))
            GTEST_SKIP() << kind << " is not installed; the display-server tests need it";
        // Servers outlive the script that starts them: let this process reap them.
        prctl(PR_SET_CHILD_SUBREAPER, 1);
        char tmpl[] = "/tmp/velkor-srv.XXXXXX";
        dir_ = mkdtemp(tmpl);
        launch();
        unsetenv("INDEV");
        unsetenv("OUTDEV");
        unsetenv("imtoolrc"); // $HOME/.imtoolrc: the table the server reads too
        unsetenv("IMTOOLRC");
        si_close();
    }
    void launch() {
        const RunResult r = run({script(), "start", kind_, dir_});
        ASSERT_EQ(r.status, 0) << "display-server start " << kind_ << " failed";
        std::ifstream env(dir_ + "/env");
        std::string line;
        while (std::getline(env, line)) {
            const auto eq = line.find('=');
            if (eq != std::string::npos)
                setenv(line.substr(0, eq).c_str(), line.substr(eq + 1).c_str(), 1);
        }
    }
    void stop() { run({script(), "stop", dir_}); }
    void TearDown() override {
        si_close();
        // What the server and its display said, when something failed.
        if (HasFailure() && !dir_.empty())
            for (const char* log : {"server.log", "xvfb.log"}) {
                std::ifstream in(dir_ + "/" + log);
                const std::string text{std::istreambuf_iterator<char>(in), {}};
                std::printf("--- %s (last 3000 bytes):\n%s\n", log,
                            text.substr(text.size() > 3000 ? text.size() - 3000 : 0).c_str());
            }
        if (!dir_.empty()) {
            stop();
            std::filesystem::remove_all(dir_);
        }
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
    }
    static std::string script() { return VELKOR_SOURCE_DIR "/scripts/display-server"; }
    pid_t server_pid() const {
        std::ifstream f(dir_ + "/server.pid");
        pid_t pid = 0;
        f >> pid;
        return pid;
    }

    // Erase, choose the frame buffer and send the image, as an exposure does.
    void show(const std::vector<std::uint16_t>& image, int w, int h) {
        ASSERT_EQ(si_send_erase(), 0); // opens the link when it is closed
        ASSERT_EQ(si_set_fb_index(w, h, nullptr, nullptr, nullptr), 0);
        ASSERT_EQ(si_send_image(w, h, image), 0);
    }

    std::string kind_;
    std::string dir_;
};

// --- DS9 ---------------------------------------------------------------

// Frame as DS9 holds it, read over XPA, turned back into display values
// (0 where nothing was written). DS9 reports value v as z1 + (v-1)(z2-z1)/199,
// "<z1" for 1 and ">z2" for 200. Indexed [y-1][x-1] in DS9 image
// coordinates (y up).
std::vector<int> ds9_frame(int F, int G, float z1, float z2, int x0 = 1, int y0 = 1) {
    std::vector<int> fb(static_cast<size_t>(F) * G, -1);
    const RunResult r = run({"xpaget", "ds9", "data", "image", std::to_string(x0),
                             std::to_string(y0), std::to_string(F), std::to_string(G), "no"});
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line)) {
        int x = 0, y = 0;
        std::string eq;
        std::istringstream ls(line);
        char comma = 0;
        if (!(ls >> x >> comma >> y >> eq)) continue;
        std::string value;
        ls >> value;
        int v = 0;
        if (value.empty())
            v = 0;
        else if (value[0] == '<')
            v = 1;
        else if (value[0] == '>')
            v = 200;
        else
            v = static_cast<int>(std::lround((std::stod(value) - z1) * 199.0 / (z2 - z1))) + 1;
        x -= x0 - 1;
        y -= y0 - 1;
        if (x >= 1 && x <= F && y >= 1 && y <= G) fb[static_cast<size_t>(y - 1) * F + (x - 1)] = v;
    }
    return fb;
}

// What DS9 should hold: memory row r, column c at image (c+1+xoff, r+1+yoff),
// the first row at the bottom as in the saved FITS file.
std::vector<int> ds9_expected(const std::vector<std::uint16_t>& image, int w, int h, int F, int G) {
    float z1 = 0, z2 = 0;
    zscale(std::span<const std::uint16_t>(image), w, h, z1, z2);
    const display_scale s = display_scale_for(z1, z2);
    const int xoff = F / 2 - w / 2, yoff = G / 2 - h / 2;
    std::vector<int> fb(static_cast<size_t>(F) * G, 0);
    for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c)
            fb[static_cast<size_t>(r + yoff) * F + (c + xoff)] =
                display_value(s, image[static_cast<size_t>(r) * w + c]);
    return fb;
}

class Ds9 : public ServerTest {
  protected:
    void SetUp() override { start("ds9"); }
};

TEST_F(Ds9, PictureIsCentredAndReadsBackExactly) {
    // The standard square case, then a short image whose frame-buffer height
    // is no multiple of the rows per packet.
    for (const auto& [w, h] : {std::pair{256, 256}, std::pair{256, 50}}) {
        SCOPED_TRACE(testing::Message() << w << "x" << h);
        const auto image = quadrant_image(w, h);
        show(image, w, h);
        ASSERT_EQ(si_fb_width, 512);
        float z1 = 0, z2 = 0;
        zscale(std::span<const std::uint16_t>(image), w, h, z1, z2);
        const auto expected = ds9_expected(image, w, h, 512, 512);
        std::vector<int> got;
        const bool same = poll_until(
            [&] {
                got = ds9_frame(512, 512, z1, z2);
                return got == expected;
            },
            60s);
        if (!same) {
            int bad = 0;
            for (size_t k = 0; k < got.size(); ++k)
                if (got[k] != expected[k] && bad++ < 5)
                    ADD_FAILURE() << "DS9 image (" << k % 512 + 1 << "," << k / 512 + 1
                                  << ") holds " << got[k] << ", expected " << expected[k];
            FAIL() << bad << " pixels differ";
        }
    }
}

// --- ximtool -----------------------------------------------------------

constexpr int SCREEN_W = 1024, SCREEN_H = 768; // the script's virtual screen

struct Box {
    int x0 = SCREEN_W, y0 = SCREEN_H, x1 = -1, y1 = -1; // inclusive
    bool operator==(const Box&) const = default;
    void add(int x, int y) {
        x0 = std::min(x0, x);
        y0 = std::min(y0, y);
        x1 = std::max(x1, x);
        y1 = std::max(y1, y);
    }
};

std::vector<std::uint8_t> screenshot(const std::string& dir) {
    const std::string file = dir + "/shot.gray";
    run({"import", "-display", std::getenv("DISPLAY"), "-window", "root", "-depth", "8",
         "gray:" + file});
    std::ifstream f(file, std::ios::binary);
    std::vector<std::uint8_t> px(static_cast<size_t>(SCREEN_W) * SCREEN_H);
    if (!f.read(reinterpret_cast<char*>(px.data()), static_cast<std::streamsize>(px.size())))
        px.clear();
    return px;
}

// The black image canvas: the dark region around the middle of the window,
// walled in by the lighter window frame.
Box canvas_of(const std::vector<std::uint8_t>& px) {
    Box window;
    for (int y = 0; y < SCREEN_H; ++y)
        for (int x = 0; x < SCREEN_W; ++x)
            if (px[static_cast<size_t>(y) * SCREEN_W + x] > 40) window.add(x, y);
    Box canvas;
    if (window.x1 < 0) return canvas;
    std::vector<std::uint8_t> seen(px.size(), 0);
    std::vector<std::pair<int, int>> todo = {
        {(window.x0 + window.x1) / 2, (window.y0 + window.y1) / 2}};
    while (!todo.empty()) {
        const auto [x, y] = todo.back();
        todo.pop_back();
        if (x < 0 || y < 0 || x >= SCREEN_W || y >= SCREEN_H) continue;
        const size_t k = static_cast<size_t>(y) * SCREEN_W + x;
        if (seen[k] || px[k] > 40) continue;
        seen[k] = 1;
        canvas.add(x, y);
        todo.insert(todo.end(), {{x + 1, y}, {x - 1, y}, {x, y + 1}, {x, y - 1}});
    }
    return canvas;
}

Box lit_inside(const std::vector<std::uint8_t>& px, const Box& area) {
    Box b;
    for (int y = area.y0; y <= area.y1; ++y)
        for (int x = area.x0; x <= area.x1; ++x)
            if (px[static_cast<size_t>(y) * SCREEN_W + x] > 40) b.add(x, y);
    return b;
}

double mean_grey(const std::vector<std::uint8_t>& px, int cx, int cy) {
    double sum = 0;
    for (int y = cy - 16; y < cy + 16; ++y)
        for (int x = cx - 16; x < cx + 16; ++x)
            sum += px[static_cast<size_t>(y) * SCREEN_W + x];
    return sum / (32 * 32);
}

class Ximtool : public ServerTest {
  protected:
    void SetUp() override { start("ximtool"); }
};

TEST_F(Ximtool, ScreenshotShowsThePictureCentredAndUpright) {
    if (!on_path("import")) FAIL() << "import (imagemagick) is needed for the screenshots";
    // Quadrants of the image memory, each its own grey; one sampled pixel of 0
    // keeps the darkest quadrant above black.
    const int n = 256;
    std::vector<std::uint16_t> image(n * n);
    for (int r = 0; r < n; ++r)
        for (int c = 0; c < n; ++c)
            image[r * n + c] = static_cast<std::uint16_t>(r < n / 2 ? (c < n / 2 ? 5000 : 4000)
                                                                    : (c < n / 2 ? 3000 : 2000));
    image[125 * n + 126] = 0;
    float z1 = 0, z2 = 0;
    zscale(std::span<const std::uint16_t>(image), n, n, z1, z2);
    ASSERT_GE(display_value(display_scale_for(z1, z2), 2000), 40) << "test image too dark";

    ASSERT_EQ(si_send_erase(), 0);
    Box canvas;
    ASSERT_TRUE(poll_until(
        [&] {
            canvas = canvas_of(screenshot(dir_));
            return canvas.x1 - canvas.x0 + 1 == 512 && canvas.y1 - canvas.y0 + 1 == 512;
        },
        60s))
        << "no 512x512 canvas found: " << canvas.x0 << "," << canvas.y0 << " - " << canvas.x1 << ","
        << canvas.y1;

    show(image, n, n);
    const Box want{canvas.x0 + 128, canvas.y0 + 128, canvas.x0 + 383, canvas.y0 + 383};
    std::vector<std::uint8_t> px;
    Box got;
    const bool placed = poll_until(
        [&] {
            px = screenshot(dir_);
            got = px.empty() ? Box{} : lit_inside(px, canvas);
            return got == want;
        },
        60s);
    ASSERT_TRUE(placed) << "picture at " << got.x0 << "," << got.y0 << " - " << got.x1 << ","
                        << got.y1 << ", expected " << want.x0 << "," << want.y0 << " - " << want.x1
                        << "," << want.y1;

    // The first memory rows are at the bottom of the screen, as the saved
    // FITS file shows, and the first columns on the left.
    const int left = want.x0 + 64, right = want.x0 + 192, top = want.y0 + 64,
              bottom = want.y0 + 192;
    const double rows0_cols0 = mean_grey(px, left, bottom);  // 5000
    const double rows0_cols1 = mean_grey(px, right, bottom); // 4000
    const double rows1_cols0 = mean_grey(px, left, top);     // 3000
    const double rows1_cols1 = mean_grey(px, right, top);    // 2000
    EXPECT_GT(rows0_cols0, rows0_cols1);
    EXPECT_GT(rows0_cols1, rows1_cols0);
    EXPECT_GT(rows1_cols0, rows1_cols1);
}

// --- a server that dies, or none at all ----------------------------------

class ServerGone : public ServerTest, public testing::WithParamInterface<const char*> {
  protected:
    void SetUp() override { start(GetParam()); }
};

TEST_P(ServerGone, KilledMidImageLeavesTheProgramRunning) {
    const auto image = quadrant_image(2048, 2048); // 4 MiB: more than a pipe holds
    ASSERT_EQ(si_open(), 0);
    ASSERT_EQ(si_send_erase(), 0);
    ASSERT_EQ(si_set_fb_index(2048, 2048, nullptr, nullptr, nullptr), 0);

    // Freeze the server, and kill it once the pipe is full mid-image.
    const pid_t pid = server_pid();
    ASSERT_GT(pid, 0);
    ASSERT_EQ(kill(-pid, SIGSTOP), 0);
    const int out = si_dataout;
    std::thread killer([out, pid] {
        const auto end = std::chrono::steady_clock::now() + 60s;
        int queued = 0;
        while (std::chrono::steady_clock::now() < end &&
               (ioctl(out, FIONREAD, &queued) != 0 || queued < 32768))
            std::this_thread::sleep_for(10ms);
        kill(-pid, SIGKILL);
    });
    testing::internal::CaptureStderr();
    const int rc = si_send_image(2048, 2048, image);
    const std::string err = testing::internal::GetCapturedStderr();
    killer.join();
    EXPECT_EQ(rc, -1);
    EXPECT_NE(err.find("(si_write) can't write\nBroken pipe\n"), std::string::npos) << err;
    EXPECT_EQ(si_datain, -1);

    // The FIFOs are still there but nobody reads them: open fails at once.
    testing::internal::CaptureStderr();
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(si_open(), -1);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    const std::string open_err = testing::internal::GetCapturedStderr();
    EXPECT_NE(open_err.find("(si_open_namedpipe) can't open "), std::string::npos) << open_err;
    EXPECT_NE(open_err.find("No such device or address"), std::string::npos) << open_err;

    // A new server on the same FIFOs: the next display reconnects.
    stop();
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    launch();
    show(quadrant_image(256, 256), 256, 256);
}

// A server stopped mid-image until the write times out, then resumed: it
// reads the rest of the packet as filler, and the next display is whole.
TEST_P(ServerGone, StalledMidImageThenResumedStaysInStep) {
    // Both displays in the 2048 x 2048 frame buffer (configuration 5 of the
    // server's table too), so the next one lands where the stall left off.
    const std::string table = dir_ + "/imtoolrc-2048";
    std::ofstream(table) << "5 1 2048 2048\n";
    setenv("imtoolrc", table.c_str(), 1);
    ASSERT_EQ(si_send_erase(), 0);
    ASSERT_EQ(si_set_fb_index(2048, 2048, nullptr, nullptr, nullptr), 0);
    ASSERT_EQ(si_fb_width, 2048);
    const pid_t pid = server_pid();
    ASSERT_GT(pid, 0);
    ASSERT_EQ(kill(-pid, SIGSTOP), 0);
    si_set_write_timeout(2000);
    testing::internal::CaptureStderr();
    const int rc = si_send_image(2048, 2048, quadrant_image(2048, 2048));
    const std::string err = testing::internal::GetCapturedStderr();
    si_set_write_timeout(30000);
    EXPECT_EQ(rc, -1);
    EXPECT_NE(err.find("(si_write) can't write\nConnection timed out\n"), std::string::npos) << err;
    ASSERT_EQ(kill(-pid, SIGCONT), 0);

    const int w = 256, h = 256;
    std::vector<std::uint16_t> image(static_cast<size_t>(w) * h);
    for (size_t k = 0; k < image.size(); ++k) // no quadrants: unlike what the stall left
        image[k] = static_cast<std::uint16_t>(2000 + (k * 37) % 3000);
    show(image, w, h);
    unsetenv("imtoolrc");
    EXPECT_EQ(kill(pid, 0), 0) << GetParam() << " died after resuming";
    if (std::string(GetParam()) != "ds9") {
        show(image, w, h); // still in step: a further display goes through
        EXPECT_EQ(kill(pid, 0), 0);
        return;
    }
    // The picture, read back pixel by pixel: memory row r, column c at DS9
    // image (c + 1 + 896, r + 1 + 896).
    float z1 = 0, z2 = 0;
    zscale(std::span<const std::uint16_t>(image), w, h, z1, z2);
    const display_scale scale = display_scale_for(z1, z2);
    std::vector<int> expected(image.size());
    for (size_t k = 0; k < image.size(); ++k)
        expected[k] = display_value(scale, image[k]);
    std::vector<int> got;
    const bool same = poll_until(
        [&] {
            got = ds9_frame(w, h, z1, z2, 897, 897);
            return got == expected;
        },
        90s);
    int bad = 0;
    for (size_t k = 0; k < got.size() && !same; ++k)
        if (got[k] != expected[k] && bad++ < 5)
            ADD_FAILURE() << "DS9 image (" << k % w + 897 << "," << k / w + 897 << ") holds "
                          << got[k] << ", expected " << expected[k];
    EXPECT_TRUE(same) << bad << " pixels differ";
}

INSTANTIATE_TEST_SUITE_P(Servers, ServerGone, testing::Values("ximtool", "ds9"),
                         [](const auto& info) { return std::string(info.param); });

// --- the first display on a fresh server, in every frame buffer ---------

// The frame as the server holds it, asked for over the link's pipes by the
// test itself: every line, in packets of whole lines, line 0 first.
std::vector<std::uint8_t> iis_frame(int F, int G) {
    std::vector<std::uint8_t> fb(static_cast<std::size_t>(F) * G);
    const int rows = std::max(1, SI_PACKET_BYTES / F);
    for (int y = 0; y < G; y += rows) {
        const int n = std::min(rows, G - y);
        IISM70 h{static_cast<std::int16_t>(0xC000),
                 static_cast<std::int16_t>(-(n * F)),
                 1,
                 0,
                 0,
                 static_cast<std::int16_t>(y),
                 1,
                 0};
        si_checksum(h);
        if (write(si_dataout, &h, sizeof h) != static_cast<ssize_t>(sizeof h)) return {};
        std::size_t got = 0;
        const std::size_t want = static_cast<std::size_t>(n) * F;
        std::uint8_t* at = fb.data() + static_cast<std::size_t>(y) * F;
        while (got < want) {
            pollfd p{si_datain, POLLIN, 0};
            if (poll(&p, 1, 60000) <= 0) return {};
            const ssize_t k = read(si_datain, at + got, want - got);
            if (k <= 0) return {};
            got += static_cast<std::size_t>(k);
        }
    }
    return fb;
}

// The frame as DS9 exports it over XPA (a FITS file of floats, blank where
// nothing was written), turned back into display values and put in the
// line order of the frame buffer: its first FITS row is the bottom line,
// frame-buffer line G - 1.
std::vector<std::uint8_t> ds9_fits_frame(int F, int G, float z1, float z2) {
    const RunResult r = run({"xpaget", "ds9", "fits"});
    std::map<std::string, long> keys;
    std::size_t pos = 0;
    for (; pos + 80 <= r.out.size(); pos += 80) {
        const std::string card = r.out.substr(pos, 80);
        if (card.rfind("END", 0) == 0 && card.find_first_not_of(' ', 3) == std::string::npos) break;
        // DS9 puts the '=' of BITPIX one column late: take it where it is.
        const std::size_t eq = card.find('=');
        if (eq != std::string::npos && eq <= 10)
            keys[card.substr(0, card.find(' '))] = std::strtol(card.c_str() + eq + 1, nullptr, 10);
    }
    const std::size_t data = (pos / 2880 + 1) * 2880;
    if (keys["BITPIX"] != -32 || keys["NAXIS1"] != F || keys["NAXIS2"] != G ||
        r.out.size() < data + static_cast<std::size_t>(F) * G * 4)
        return {};
    std::vector<std::uint8_t> fb(static_cast<std::size_t>(F) * G);
    for (int row = 0; row < G; ++row)
        for (int c = 0; c < F; ++c) {
            const std::size_t at = data + (static_cast<std::size_t>(row) * F + c) * 4;
            std::uint32_t bits = 0;
            for (int b = 0; b < 4; ++b)
                bits = bits << 8 | static_cast<unsigned char>(r.out[at + b]);
            float v = 0;
            std::memcpy(&v, &bits, sizeof v);
            fb[static_cast<std::size_t>(G - 1 - row) * F + c] =
                std::isnan(v)
                    ? 0
                    : static_cast<std::uint8_t>(std::lround((v - z1) * 199.0 / (z2 - z1)) + 1);
        }
    return fb;
}

std::string first_difference(const std::vector<std::uint8_t>& got,
                             const std::vector<std::uint8_t>& want, int F) {
    if (got.size() != want.size()) return "read back " + std::to_string(got.size()) + " bytes";
    int n = 0;
    std::ostringstream out;
    for (std::size_t k = 0; k < got.size(); ++k)
        if (got[k] != want[k] && n++ == 0)
            out << "line " << k / F << " column " << k % F << " holds " << int(got[k]) << ", not "
                << int(want[k]);
    out << " (" << n << " bytes differ)";
    return out.str();
}

struct FrameCase {
    const char* server;
    int w, h, fb; // image, and the frame buffer the project's table gives it
};
void PrintTo(const FrameCase& c, std::ostream* out) {
    *out << c.server << ", " << c.w << "x" << c.h << " in " << c.fb << "x" << c.fb;
}

class FirstDisplay : public ServerTest, public testing::WithParamInterface<FrameCase> {
  protected:
    void SetUp() override { start(GetParam().server); }
};

// A fresh server's first image lands whole in every frame buffer the
// camera's images use, read back pixel for pixel by the link, by the test
// over the pipes and, from DS9, by its own FITS export; the next display,
// back in the 512 x 512 frame buffer, is confirmed too.
TEST_P(FirstDisplay, IsHeldPixelForPixel) {
    const FrameCase c = GetParam();
    si_set_read_timeout(60000); // a loaded machine may take long over a big frame
    const auto image = quadrant_image(c.w, c.h);
    show(image, c.w, c.h);
    ASSERT_EQ(si_fb_width, c.fb);
    ASSERT_EQ(si_fb_height, c.fb);
    std::string why;
    EXPECT_EQ(si_verify_image(c.w, c.h, image, why, si_readback::full), 0) << why;
    const auto want = expected_frame(image, c.w, c.h, c.fb, c.fb);
    const auto held = iis_frame(c.fb, c.fb);
    EXPECT_TRUE(held == want) << first_difference(held, want, c.fb);
    if (std::string(c.server) == "ds9" && c.fb <= 2048) {
        float z1 = 0, z2 = 0;
        zscale(std::span<const std::uint16_t>(image), c.w, c.h, z1, z2);
        const auto exported = ds9_fits_frame(c.fb, c.fb, z1, z2);
        EXPECT_TRUE(exported == want) << first_difference(exported, want, c.fb);
    }

    const auto small = quadrant_image(256, 200);
    show(small, 256, 200);
    EXPECT_EQ(si_fb_width, 512);
    EXPECT_EQ(si_verify_image(256, 200, small, why), 0) << why;
    si_set_read_timeout(10000);
}

INSTANTIATE_TEST_SUITE_P(
    Servers, FirstDisplay,
    testing::Values(FrameCase{"ds9", 700, 600, 800}, FrameCase{"ds9", 1024, 1024, 1024},
                    FrameCase{"ds9", 1200, 1536, 1600}, FrameCase{"ds9", 2048, 2048, 2048},
                    FrameCase{"ds9", 4096, 1250, 4096}, FrameCase{"ximtool", 700, 600, 800},
                    FrameCase{"ximtool", 1024, 1024, 1024}, FrameCase{"ximtool", 1200, 1536, 1600},
                    FrameCase{"ximtool", 2048, 2048, 2048}, FrameCase{"ximtool", 4096, 1250, 4096}),
    [](const auto& info) {
        return std::string(info.param.server) + "_" + std::to_string(info.param.w) + "x" +
               std::to_string(info.param.h);
    });

// --- the file's values on both servers ------------------------------------

// A bright infrared sky (a single frame near 40,000 counts, above 32767)
// and a dual frame of noise around 0 (half its differences negative) are
// shown as what a FITS reader of their files gets: neither is white. Each
// server's own read-back confirms it holds the display values sent.
class FileValues : public ServerTest, public testing::WithParamInterface<const char*> {
  protected:
    void SetUp() override { start(GetParam()); }

    // The share of display values at 200 (white), and their median.
    template <typename Pixel>
    static std::pair<double, int> whiteness(const std::vector<Pixel>& image, int w, int h) {
        float z1 = 0, z2 = 0;
        zscale(std::span<const Pixel>(image), w, h, z1, z2);
        const display_converter conv(display_scale_for(z1, z2));
        std::vector<std::uint8_t> shown(image.size());
        conv.convert(std::span<const Pixel>(image), shown);
        const auto white = std::count(shown.begin(), shown.end(), 200);
        std::nth_element(shown.begin(), shown.begin() + static_cast<long>(shown.size() / 2),
                         shown.end());
        return {static_cast<double>(white) / static_cast<double>(shown.size()),
                shown[shown.size() / 2]};
    }

    // Mostly grey on screen, and held by the server as sent.
    template <typename Pixel>
    void check_shown(const std::vector<Pixel>& image, int w, int h, const char* what) {
        SCOPED_TRACE(what);
        const auto [white, median] = whiteness(image, w, h);
        EXPECT_LT(white, 0.05);
        EXPECT_GT(median, 20);
        EXPECT_LT(median, 180);
        show_and_read_back(image, w, h);
    }

    template <typename Pixel>
    void show_and_read_back(const std::vector<Pixel>& image, int w, int h) {
        ASSERT_EQ(si_send_erase(), 0);
        ASSERT_EQ(si_set_fb_index(w, h, nullptr, nullptr, nullptr), 0);
        ASSERT_EQ(si_send_image(w, h, std::span<const Pixel>(image)), 0);
        std::string why;
        EXPECT_EQ(si_verify_image(w, h, std::span<const Pixel>(image), why, si_readback::full), 0)
            << why;
    }
};

TEST_P(FileValues, BrightSkyAndNegativeDifferencesAreNotWhite) {
    const int w = 256, h = 256;
    std::mt19937 rng(7);
    std::normal_distribution<double> sky(40000.0, 30.0), diff(5.0, 20.0);
    std::vector<std::uint16_t> bright(static_cast<std::size_t>(w) * h);
    for (auto& p : bright)
        p = static_cast<std::uint16_t>(std::lround(sky(rng)));
    std::vector<std::int32_t> dual(static_cast<std::size_t>(w) * h);
    int negative = 0;
    for (auto& p : dual) {
        p = static_cast<std::int32_t>(std::lround(diff(rng)));
        negative += p < 0;
    }
    ASSERT_GT(negative, w * h / 4);

    check_shown(bright, w, h, "single frame at 40,000 counts");
    check_shown(dual, w, h, "dual frame with negative differences");
}

INSTANTIATE_TEST_SUITE_P(Servers, FileValues, testing::Values("ds9", "ximtool"),
                         [](const testing::TestParamInfo<const char*>& i) {
                             return std::string(i.param);
                         });

} // namespace
