// The simulated controller's exposures and images.
#include "link_fixture.h"

#include "sim_image.h"

#include <cerrno>

using namespace linktest;

namespace {

// Runs one exposure of `ms` on a fresh controller and returns the pixels.
std::vector<std::uint16_t> expose(sim_controller& sim, int ms, int width = 64, int height = 48) {
    std::array<std::int32_t, DSP_BUFFER_WORDS> w{};
    auto send = [&](std::uint32_t request, std::initializer_list<int> words) {
        std::copy(words.begin(), words.end(), w.begin());
        return sim.ioctl(request | static_cast<std::uint32_t>((4 * words.size()) << 16), w);
    };
    std::array<std::byte, 8> reply{};
    const dsp_wait_func none;
    send(SBUS_SEND, {0x202, dspcmd::CON});
    sim.read(reply, none);
    send(SBUS_SEND, {0x204, dspcmd::WRM, 0x400001, width});
    sim.read(reply, none);
    send(SBUS_SEND, {0x204, dspcmd::WRM, 0x200001, ms});
    sim.read(reply, none);
    send(SBUS_SEND, {0x202, dspcmd::SEX});
    sim.read(reply, none);
    dsp_get_clock().sleep_ms(ms);
    send(SBUS_CONTROL, {1});
    std::vector<std::byte> bytes(2 * static_cast<std::size_t>(width * height));
    EXPECT_EQ(sim.read(bytes, none), static_cast<ssize_t>(bytes.size()));
    send(SBUS_CONTROL, {0});
    std::vector<std::uint16_t> pixels(bytes.size() / 2);
    for (std::size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = static_cast<std::uint16_t>((std::to_integer<int>(bytes[2 * i]) << 8) |
                                               std::to_integer<int>(bytes[2 * i + 1]));
    return pixels;
}

double mean(const std::vector<std::uint16_t>& p) {
    double s = 0;
    for (auto v : p)
        s += v;
    return s / static_cast<double>(p.size());
}

} // namespace

TEST_F(Link, ImagesAreTheSameSkyForTheSameSeed) {
    sim_controller a({.seed = 7}), b({.seed = 7}), c({.seed = 8});
    const auto ia = expose(a, 1000), ib = expose(b, 1000), ic = expose(c, 1000);
    EXPECT_EQ(ia, ib);
    EXPECT_NE(ia, ic);
}

TEST_F(Link, ImagesLookLikeTheSky) {
    sim_controller s({.seed = 3});
    const auto shortexp = expose(s, 100, 128, 128);
    const auto longexp = expose(s, 20000, 128, 128);
    // Bias near 1000 on a short exposure; dark and sky grow with time.
    EXPECT_NEAR(mean(shortexp), 1000, 60);
    EXPECT_GT(mean(longexp), mean(shortexp) + 1000);
    // Stars and hot pixels stand far above the background; bright ones saturate.
    const auto peak = *std::max_element(longexp.begin(), longexp.end());
    EXPECT_EQ(peak, 65535);
    // Read noise: not every pixel of the short exposure is the same.
    EXPECT_NE(*std::min_element(shortexp.begin(), shortexp.end()),
              *std::max_element(shortexp.begin(), shortexp.end()));
}

// The sky on its own, without a controller: a pure function of its
// arguments, each frame with its own read noise.
TEST(SimImage, PureFunctionOfItsArguments) {
    const auto a = sim_image(40, 30, 2000, sim_frame::signal, {5, 1});
    EXPECT_EQ(a.size(), 1200u);
    EXPECT_EQ(a, sim_image(40, 30, 2000, sim_frame::signal, {5, 1}));
    EXPECT_NE(a, sim_image(40, 30, 2000, sim_frame::signal, {5, 2})); // read noise
    EXPECT_NE(a, sim_image(40, 30, 2000, sim_frame::signal, {6, 1})); // another sky
    // The reset frame is read before any light: bias and noise only,
    // whatever the exposure time.
    EXPECT_EQ(sim_image(40, 30, 2000, sim_frame::reset, {5, 1}),
              sim_image(40, 30, 0, sim_frame::signal, {5, 1}));
    EXPECT_NEAR(mean(sim_image(64, 64, 60000, sim_frame::reset, {5, 1})), 1000, 5);
    EXPECT_TRUE(sim_image(0, 30, 1000, sim_frame::signal, {}).empty());
    EXPECT_TRUE(sim_image(30, -1, 1000, sim_frame::signal, {}).empty());
}

TEST_F(Link, ImageReadFaultsAndTimeOut) {
    trace();
    std::vector<std::byte> image(1000);
    int err = 0;
    send_timeout(dsp, 200);
    send_ww(dsp, 1);
    EXPECT_EQ(dsp_read_image(dsp, image, &err), -1); // no exposure: nothing comes
    EXPECT_EQ(err, ETIME);
    send_ww(dsp, 0);
    dsp_command(dsp, 2, "WRM", {'X', 1, 0});
    dsp_command(dsp, 2, "CON");
    dsp_command(dsp, 2, "SEX", {nullptr});
    send_timeout(dsp, 200);
    send_ww(dsp, 1);
    sim->fail_images(1);
    EXPECT_EQ(dsp_read_image(dsp, image, &err), -1);
    EXPECT_EQ(err, EIO);
    sim->short_images(1);
    EXPECT_EQ(dsp_read_image(dsp, image, &err), 500);
    const auto t = trace();
    EXPECT_EQ(t[2], "image ETIME");
    EXPECT_EQ(t[t.size() - 2], "image EIO");
    EXPECT_EQ(t.back(), "image 1f4");
}

TEST_F(Link, DualImageGivesTheResetFrameAtOnce) {
    dsp_command(dsp, 2, "WRM", {'X', 1, 5000});
    dsp_command(dsp, 2, "CON");
    dsp_command(dsp, 2, "RRR", {nullptr});
    std::vector<std::byte> image(200);
    int err = 0;
    send_ww(dsp, 1);
    EXPECT_EQ(dsp_read_image(dsp, image, &err), 200);
    EXPECT_EQ(clock.now_ms(), 0);
    EXPECT_TRUE(sim->exposing());
    send_timeout(dsp, 1500);
    EXPECT_EQ(dsp_read_image(dsp, image, &err), 200); // waits for the end
    EXPECT_EQ(clock.now_ms(), 5000);
    EXPECT_FALSE(sim->exposing());
}

TEST_F(Link, AbortExposureAnswersAbrThenDon) {
    dsp_command(dsp, 2, "WRM", {'X', 1, 5000});
    dsp_command(dsp, 2, "CON");
    dsp_command(dsp, 2, "SEX", {nullptr});
    EXPECT_TRUE(sim->exposing());
    EXPECT_EQ(dsp_command(dsp, 2, "AEX"), DSP_DONE);
    EXPECT_FALSE(sim->exposing());
    EXPECT_EQ(printed, ""); // no false bad-header diagnostic
}
