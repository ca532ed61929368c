// The simulated controller's exposures and images.
#include "link_fixture.h"

#include "sim_image.h"

#include <cerrno>
#include <cmath>

using namespace linktest;

namespace {

std::vector<std::uint16_t> big_endian_pixels(std::span<const std::byte> bytes) {
    std::vector<std::uint16_t> pixels(bytes.size() / 2);
    for (std::size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = static_cast<std::uint16_t>((std::to_integer<int>(bytes[2 * i]) << 8) |
                                               std::to_integer<int>(bytes[2 * i + 1]));
    return pixels;
}

// Runs one exposure of `ms` on a controller driven without the link and
// returns the pixels.
std::vector<std::uint16_t> expose(sim_controller& sim, int ms, int width = 64, int height = 48) {
    std::array<std::int32_t, DSP_BUFFER_WORDS> w{};
    auto send = [&](std::uint32_t request, std::initializer_list<int> words) {
        std::copy(words.begin(), words.end(), w.begin());
        return sim.ioctl(request | static_cast<std::uint32_t>((4 * words.size()) << 16), w);
    };
    std::array<std::byte, 8> reply{};
    const dsp_wait_func none;
    for (auto words : {std::initializer_list<int>{0x202, dspcmd::CON},
                       {0x204, dspcmd::WRM, 0x400001, width},
                       {0x204, dspcmd::WRM, 0x400002, height},
                       {0x204, dspcmd::WRM, 0x200001, ms},
                       {0x202, dspcmd::SEX}}) {
        send(SBUS_SEND, words);
        sim.read(reply, none);
    }
    dsp_get_clock().sleep_ms(ms);
    send(SBUS_CONTROL, {1});
    std::vector<std::byte> bytes(2 * static_cast<std::size_t>(width * height));
    EXPECT_EQ(sim.read(bytes, none), static_cast<ssize_t>(bytes.size()));
    send(SBUS_CONTROL, {0});
    return big_endian_pixels(bytes);
}

double mean(const std::vector<std::uint16_t>& p) {
    double s = 0;
    for (auto v : p)
        s += v;
    return s / static_cast<double>(p.size());
}

template <typename T> double median(std::vector<T> v) {
    std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
    return static_cast<double>(v[v.size() / 2]);
}

// Spread of the column medians: the column pattern of the bias (stars and
// hot pixels left aside).
double column_spread(const std::vector<double>& image, int width) {
    const auto w = static_cast<std::size_t>(width);
    std::vector<double> col;
    for (std::size_t x = 0; x < w; ++x) {
        std::vector<double> c;
        for (std::size_t i = x; i < image.size(); i += w)
            c.push_back(image[i]);
        col.push_back(median(c));
    }
    double m = 0, v = 0;
    for (double c : col)
        m += c / width;
    for (double c : col)
        v += (c - m) * (c - m) / width;
    return std::sqrt(v);
}

std::vector<double> as_double(const std::vector<std::uint16_t>& p) {
    return {p.begin(), p.end()};
}

} // namespace

// ---------------------------------------------------------------------------
// The sky on its own: a pure function of its arguments.

TEST(SimImage, SameSeedSameImage) {
    const auto a = sim_image(40, 30, 2000, sim_frame::signal, {5, 1, 1});
    EXPECT_EQ(a.size(), 1200u);
    EXPECT_EQ(a, sim_image(40, 30, 2000, sim_frame::signal, {5, 1, 1}));
    EXPECT_NE(a, sim_image(40, 30, 2000, sim_frame::signal, {5, 1, 2})); // read noise
    EXPECT_NE(a, sim_image(40, 30, 2000, sim_frame::signal, {6, 1, 1})); // another sky
    // The reset frame is read before any light, whatever the exposure time.
    EXPECT_EQ(sim_image(40, 30, 2000, sim_frame::reset, {5, 1, 1}),
              sim_image(40, 30, 60000, sim_frame::reset, {5, 1, 1}));
    // Reading fewer rows does not change them.
    const auto first_rows = sim_image(40, 30, 2000, sim_frame::signal, {5, 1, 1}, 7);
    EXPECT_EQ(first_rows, std::vector<std::uint16_t>(a.begin(), a.begin() + 7 * 40));
    EXPECT_TRUE(sim_image(0, 30, 1000, sim_frame::signal, {}).empty());
    EXPECT_TRUE(sim_image(30, -1, 1000, sim_frame::signal, {}).empty());
}

// A read-out makes the frame a row at a time: each row is the frame's, in
// whatever order the rows are made, stars reaching across rows included.
TEST(SimImage, RowsMadeOneByOneInAnyOrderAreTheFrames) {
    constexpr int W = 96, H = 64;
    const auto whole = sim_image(W, H, 60000, sim_frame::signal, {3, 2, 1});
    sim_sky sky(W, H, 60000, sim_frame::signal, {3, 2, 1});
    std::vector<std::uint16_t> row(W);
    for (int y : {H - 1, 0, 31, 30, 32, 7}) {
        sky.row(y, row);
        EXPECT_TRUE(std::equal(row.begin(), row.end(), whole.begin() + y * W)) << "row " << y;
    }
    // Outside the frame, or into too short a row, nothing is written.
    std::vector<std::uint16_t> untouched(W, 7);
    sky.row(H, untouched);
    sky.row(-1, untouched);
    sky.row(0, std::span(untouched).first(W - 1));
    EXPECT_EQ(untouched, std::vector<std::uint16_t>(W, 7));
    EXPECT_EQ(sim_sky(0, H, 1000, sim_frame::signal, {}).height(), 0);
}

TEST(SimImage, MeanGrowsWithTime) {
    double last = 0;
    for (std::int64_t ms : {0, 1000, 10000, 60000}) {
        const double m = mean(sim_image(128, 128, ms, sim_frame::signal, {3, 1, 1}));
        EXPECT_GT(m, last + 50) << ms;
        last = m;
    }
    EXPECT_NEAR(mean(sim_image(128, 128, 0, sim_frame::signal, {3, 1, 1})), 1000, 60); // the bias
}

// The reset frame holds the bias, its column pattern and each pixel's
// reset level; the signal frame of the same exposure holds them too.
TEST(SimImage, DifferenceFrameHoldsNoBias) {
    constexpr int W = 256, H = 64;
    for (std::int64_t ms : {0, 2000}) {
        const auto reset = sim_image(W, H, ms, sim_frame::reset, {9, 4, 1});
        const auto signal = sim_image(W, H, ms, sim_frame::signal, {9, 4, 2});
        std::vector<double> diff(reset.size());
        for (std::size_t i = 0; i < diff.size(); ++i)
            diff[i] = double(signal[i]) - double(reset[i]);
        EXPECT_GT(column_spread(as_double(reset), W), 10) << ms;
        EXPECT_LT(column_spread(diff, W), 3) << ms;
        // Dark and sky only: no bias left.
        EXPECT_NEAR(median(diff), 0.07 * static_cast<double>(ms), 2) << ms;
    }
}

TEST(SimImage, BrightStarsSaturateOnLongExposures) {
    const auto brief = sim_image(256, 256, 1000, sim_frame::signal, {3, 1, 1});
    const auto longer = sim_image(256, 256, 60000, sim_frame::signal, {3, 1, 1});
    EXPECT_LT(*std::max_element(brief.begin(), brief.end()), 65535);
    EXPECT_EQ(*std::max_element(longer.begin(), longer.end()), 65535);
    // Stars and hot pixels stand far above the sky; most pixels do not.
    const double sky = 1000 + 0.07 * 60000;
    const auto bright =
        std::count_if(longer.begin(), longer.end(), [&](auto v) { return v > sky + 5000; });
    EXPECT_GT(bright, 20);
    EXPECT_LT(bright, 256 * 256 / 50);
}

// ---------------------------------------------------------------------------
// The controller: exposures on the clock, frames of the image size.

TEST_F(Link, ImagesAreTheSameSkyForTheSameSeed) {
    sim_controller a({.seed = 7}), b({.seed = 7}), c({.seed = 8});
    const auto ia = expose(a, 1000), ib = expose(b, 1000), ic = expose(c, 1000);
    EXPECT_EQ(ia, ib);
    EXPECT_NE(ia, ic);
    // Most significant byte first: the bias reads near 1000.
    EXPECT_NEAR(mean(expose(a, 0)), 1000, 60);
}

// The utility board's shutter: OSH and CSH answer DON there once the camera
// is on and ERR otherwise, and behind the closed shutter the array sees
// neither sky nor stars, only its bias and dark current.
TEST_F(Link, TheShutterClosesOnTheUtilityBoardAndDarkensTheImage) {
    for (const char* code : {"OSH", "CSH"}) {
        EXPECT_EQ(dsp_command(dsp, 3, code), DSP_ERROR) << code << ": the camera is off";
        EXPECT_EQ(dsp->last_reply, dspcmd::ERR);
    }
    EXPECT_TRUE(sim->shutter_open());
    const auto light = expose(*sim, 20000, 128, 128); // switches the camera on
    EXPECT_EQ(dsp_command(dsp, 2, "CSH"), DSP_ERROR) << "the timing board has no shutter";
    EXPECT_TRUE(sim->shutter_open());
    ASSERT_EQ(dsp_command(dsp, 3, "CSH"), DSP_DONE);
    EXPECT_FALSE(sim->shutter_open());
    const auto dark = expose(*sim, 20000, 128, 128);
    ASSERT_EQ(dsp_command(dsp, 3, "OSH"), DSP_DONE);
    EXPECT_TRUE(sim->shutter_open());
    const auto bias = expose(*sim, 0, 128, 128);
    // Dark current alone: 0.02 ADU/ms over the bias, where the light adds
    // 0.05 ADU/ms of sky and its stars.
    EXPECT_NEAR(median(dark) - median(bias), 0.02 * 20000, 40);
    EXPECT_GT(median(light) - median(dark), 0.05 * 20000 - 60);
    const auto starlit = [](const std::vector<std::uint16_t>& p, double above) {
        const double m = median(p);
        return std::count_if(p.begin(), p.end(), [&](auto v) { return v > m + above; });
    };
    // Hot pixels stay (one in 4096); stars come only through the open shutter.
    EXPECT_LT(starlit(dark, 2000), 20);
    EXPECT_GT(starlit(light, 2000), starlit(dark, 2000) + 10);
}

namespace {
// Starts an exposure of `ms` through the link on a `cols` x `rows` image.
void start(DSP_ATTR* dsp, const char* code, int ms, int cols = 10, int rows = 10) {
    ASSERT_EQ(dsp_command(dsp, 2, "CON"), DSP_DONE);
    ASSERT_EQ(dsp_command(dsp, 2, "WRM", {'Y', 1, cols}), DSP_DONE);
    ASSERT_EQ(dsp_command(dsp, 2, "WRM", {'Y', 2, rows}), DSP_DONE);
    ASSERT_EQ(dsp_command(dsp, 2, "WRM", {'X', 1, ms}), DSP_DONE);
    ASSERT_EQ(dsp_command(dsp, 2, code, {nullptr}), DSP_DONE);
}

ssize_t read_image(DSP_ATTR* dsp, std::size_t bytes, int timeout, int* err) {
    std::vector<std::byte> image(bytes);
    send_timeout(dsp, timeout);
    send_ww(dsp, 1);
    const ssize_t n = dsp_read_image(dsp, image, err);
    send_ww(dsp, 0);
    return n;
}
} // namespace

// Making a frame takes the simulator a while: its read lets the host's
// events through every few ms of it, as a blocked read does, and an abort
// pressed meanwhile ends the read. The clock moves a millisecond each time
// it is looked at, so each row seems to take one.
class ticking_clock final : public dsp_clock {
  public:
    explicit ticking_clock(std::int64_t from) : t_(from) {}
    std::int64_t now_ms() override { return ++t_; }
    void sleep_ms(std::int64_t ms) override { t_ += std::max<std::int64_t>(ms, 0); }

  private:
    std::int64_t t_;
};

TEST_F(Link, MakingAFrameLetsEventsThroughAndAnAbortEndsIt) {
    static int events;
    static int abort_at;
    static DSP_ATTR* link;
    link = dsp;
    ASSERT_EQ(dsp_set(dsp, {{REPLY_ACTION, REPLY_CALLBACK},
                            {REPLY_FUNC_PTR,
                             +[] {
                                 if (++events == abort_at) link->abort = 1;
                                 return 0;
                             }}}),
              DSP_DONE);
    const std::size_t bytes = 2 * 512 * 512;
    for (const int abort : {0, 20}) {
        start(dsp, "SEX", 0, 512, 512);
        ticking_clock ticking(clock.now_ms());
        dsp_set_clock(&ticking);
        events = 0;
        abort_at = abort;
        int err = -1;
        const ssize_t n = read_image(dsp, bytes, 200, &err);
        dsp_set_clock(&clock);
        dsp->abort = 0;
        if (abort == 0) {
            EXPECT_EQ(n, static_cast<ssize_t>(bytes));
            EXPECT_GE(events, 512 / 11) << "a look every 10 rows or so";
        } else {
            EXPECT_EQ(n, -1);
            EXPECT_EQ(err, EINTR);
            EXPECT_EQ(events, abort);
        }
    }
}

TEST_F(Link, ReadDeliversExactlyTheImageSize) {
    struct {
        std::size_t asked;
        ssize_t got;
    } const cases[] = {{2400, 2400}, {4000, 2400}, {1001, 1001}};
    for (auto c : cases) {
        start(dsp, "SEX", 0, 40, 30);
        int err = -1;
        EXPECT_EQ(read_image(dsp, c.asked, 200, &err), c.got) << c.asked;
        EXPECT_EQ(err, 0);
    }
}

TEST_F(Link, ReadOutTimeGrowsWithTheImage) {
    struct {
        int side;
        std::int64_t readout_ms;
    } const cases[] = {{64, 0}, {1024, 250}, {2048, 1000}};
    for (auto c : cases) {
        start(dsp, "SEX", 2000, c.side, c.side);
        const auto begin = clock.now_ms();
        int err = -1;
        const auto bytes = 2 * static_cast<std::size_t>(c.side * c.side);
        EXPECT_EQ(read_image(dsp, bytes, 200, &err), static_cast<ssize_t>(bytes));
        EXPECT_EQ(clock.now_ms() - begin, 2000 + c.readout_ms) << c.side;
    }
    // A time-out shorter than the exposure: the read gives up first.
    start(dsp, "SEX", 5000);
    const auto begin = clock.now_ms();
    int err = 0;
    EXPECT_EQ(read_image(dsp, 200, 20, &err), -1); // 20 units: 1 s
    EXPECT_EQ(err, ETIME);
    EXPECT_EQ(clock.now_ms() - begin, 1000);
}

TEST_F(Link, ImageReadFaultsAndTimeOut) {
    trace();
    int err = 0;
    EXPECT_EQ(read_image(dsp, 1000, 200, &err), -1); // no exposure: nothing comes
    EXPECT_EQ(err, ETIME);
    start(dsp, "SEX", 0, 50, 10);
    sim->fail_images(1);
    EXPECT_EQ(read_image(dsp, 1000, 200, &err), -1);
    EXPECT_EQ(err, EIO);
    start(dsp, "SEX", 0, 50, 10);
    sim->short_images(1);
    EXPECT_EQ(read_image(dsp, 1000, 200, &err), 500);
    const auto t = trace();
    EXPECT_EQ(t[2], "image ETIME");
    EXPECT_EQ(t[t.size() - 2], "image 1f4");
    EXPECT_NE(std::find(t.begin(), t.end(), "image EIO"), t.end());
}

TEST_F(Link, EndlessExposureAndRefusedStart) {
    sim->add_faults("endless,err-start");
    ASSERT_EQ(dsp_command(dsp, 2, "CON"), DSP_DONE);
    dsp_command(dsp, 2, "WRM", {'Y', 1, 10});
    dsp_command(dsp, 2, "WRM", {'Y', 2, 10});
    dsp_command(dsp, 2, "WRM", {'X', 1, 3000});
    EXPECT_EQ(dsp_command(dsp, 2, "SEX", {nullptr}), DSP_ERROR); // err-start
    EXPECT_FALSE(sim->exposing());
    EXPECT_EQ(dsp_command(dsp, 2, "SEX", {nullptr}), DSP_DONE); // endless
    clock.advance(60000);
    EXPECT_EQ(dsp_command(dsp, 2, "RDM", {'X', 2}), 3000);
    int err = 0;
    EXPECT_EQ(read_image(dsp, 200, 200, &err), -1);
    EXPECT_EQ(err, ETIME);
    // Both faults are spent: the next exposure ends with its image.
    EXPECT_EQ(dsp_command(dsp, 2, "SEX", {nullptr}), DSP_DONE);
    EXPECT_EQ(read_image(dsp, 200, 200, &err), 200);
}

TEST_F(Link, DualImageGivesTheResetFrameAtOnce) {
    start(dsp, "RRR", 5000);
    int err = 0;
    EXPECT_EQ(read_image(dsp, 200, 200, &err), 200);
    EXPECT_EQ(clock.now_ms(), 0);
    EXPECT_TRUE(sim->exposing());
    EXPECT_EQ(read_image(dsp, 200, 1500, &err), 200); // waits for the end
    EXPECT_EQ(clock.now_ms(), 5000);
    EXPECT_FALSE(sim->exposing());
}

// RDC reads the array out at once, without a reply: what it holds is the
// light since it was last read.
TEST_F(Link, ReadOutDeliversTheArrayAtOnce) {
    start(dsp, "SEX", 0, 64, 64);
    int err = 0;
    read_image(dsp, 2 * 64 * 64, 200, &err);
    clock.advance(30000);
    trace();
    EXPECT_EQ(dsp_command(dsp, 2, "RDC"), 1);
    EXPECT_EQ(sim->pending_replies(), 0u);
    std::vector<std::byte> image(2 * 64 * 64);
    send_ww(dsp, 1);
    EXPECT_EQ(dsp_read_image(dsp, image, &err), static_cast<ssize_t>(image.size()));
    EXPECT_EQ(clock.now_ms(), 30000);
    EXPECT_NEAR(median(big_endian_pixels(image)), 1000 + 0.07 * 30000, 100);
}

TEST_F(Link, AbortExposureAnswersAbrThenDon) {
    start(dsp, "SEX", 5000);
    EXPECT_TRUE(sim->exposing());
    EXPECT_EQ(dsp_command(dsp, 2, "AEX"), DSP_DONE);
    EXPECT_FALSE(sim->exposing());
    EXPECT_EQ(printed, ""); // no false bad-header diagnostic
}
