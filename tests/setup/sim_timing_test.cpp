// What the simulated timing board does for a setup: the running flag in
// X:0, the applications it holds, the camera switched on by CON, the image
// size in Y:1 and Y:2 and the first-pixel offsets.
#include "../dsp/link_fixture.h"

#include <algorithm>

namespace {

using linktest::lines;
using linktest::Link;

using SimTiming = Link;

int running(sim_controller* sim) {
    return sim->memory(2, 'X', 0) & 1;
}

void reset_timing_board(DSP_ATTR* dsp) {
    send_ww(dsp, 7);
    send_tdl(dsp, 2, 0x0F0F0F0F);
    send_ww(dsp, 0);
    ASSERT_EQ(dsp_get_reply(dsp, 2, dspcmd::SYR, 1), DSP_DONE);
}

TEST_F(SimTiming, ApplicationRunsAfterLdaAndIdlAndStopsAtStpAndReset) {
    EXPECT_EQ(running(sim), 0); // the boot code, no application
    EXPECT_EQ(dsp_command(dsp, 2, "LDA", {1}), DSP_DONE);
    EXPECT_EQ(running(sim), 1);
    EXPECT_EQ(dsp_command(dsp, 2, "RDM", {'X', 0}) & 1, 1); // as the setup reads it
    EXPECT_EQ(dsp_command(dsp, 2, "STP"), DSP_DONE);
    EXPECT_EQ(running(sim), 0);
    EXPECT_EQ(dsp_command(dsp, 2, "IDL"), DSP_DONE);
    EXPECT_EQ(running(sim), 1);
    reset_timing_board(dsp);
    EXPECT_EQ(running(sim), 0);
    // The other bits of X:0 are the application's own.
    sim->set_memory(2, 'X', 0, 0x000A0);
    EXPECT_EQ(dsp_command(dsp, 2, "IDL"), DSP_DONE);
    EXPECT_EQ(sim->memory(2, 'X', 0), 0x000A1);
}

TEST_F(SimTiming, OnlyApplicationsZeroToThree) {
    for (int n : {0, 3}) {
        EXPECT_EQ(dsp_command(dsp, 2, "LDA", {n}), DSP_DONE) << n;
        EXPECT_EQ(sim->application(2), n);
    }
    EXPECT_EQ(dsp_command(dsp, 2, "STP"), DSP_DONE);
    for (int n : {4, -1, 99}) {
        EXPECT_EQ(dsp_command(dsp, 2, "LDA", {n}), DSP_ERROR) << n;
        EXPECT_EQ(sim->application(2), 3);
        EXPECT_EQ(running(sim), 0); // a refused load starts nothing
    }
}

TEST_F(SimTiming, ProgramWritesWhileRunningAreAcceptedAndTraced) {
    ASSERT_EQ(dsp_command(dsp, 2, "LDA", {2}), DSP_DONE);
    trace();
    // X and Y memory may change under a running application; P may not.
    EXPECT_EQ(dsp_command(dsp, 2, "WRM", {'Y', 1, 512}), DSP_DONE);
    EXPECT_EQ(dsp_command(dsp, 2, "WRM", {'P', 0, 7}), DSP_DONE);
    EXPECT_EQ(dsp_command(dsp, 2, "WRM", {'P', 1, 8}), DSP_DONE);
    EXPECT_EQ(sim->memory(2, 'P', 1), 8);
    EXPECT_EQ(trace(), (lines{"send 80100003 000204 57524d 400001 000200", "reply 020002 444f4e",
                              "send 80100003 000204 57524d 100000 000007", "download while running",
                              "reply 020002 444f4e", "send 80100003 000204 57524d 100001 000008",
                              "reply 020002 444f4e"}));
    // Stopped first, as a setup does: nothing to note; and a new run notes
    // again.
    dsp_command(dsp, 2, "STP");
    dsp_command(dsp, 2, "WRM", {'P', 2, 9});
    dsp_command(dsp, 2, "IDL");
    dsp_command(dsp, 2, "WRM", {'P', 3, 9});
    const lines t = trace();
    EXPECT_EQ(std::count(t.begin(), t.end(), "download while running"), 1);
    EXPECT_EQ(t[t.size() - 2], "download while running");
}

TEST_F(SimTiming, ExposureCommandsNeedTheCameraOn) {
    using namespace dspcmd;
    for (const char* code : {"SEX", "RRR"})
        EXPECT_EQ(dsp_command(dsp, 2, code, {nullptr}), DSP_ERROR) << code;
    send_rdc(dsp, 2); // RDC answers only when it refuses
    EXPECT_EQ(dsp_get_reply(dsp, 2, DON, 1), DSP_ERROR);
    EXPECT_EQ(dsp->last_reply, ERR);
    EXPECT_FALSE(sim->exposing());

    EXPECT_EQ(dsp_command(dsp, 2, "CON"), DSP_DONE);
    EXPECT_TRUE(sim->powered());
    EXPECT_EQ(dsp_command(dsp, 2, "SEX", {nullptr}), DSP_DONE);
    EXPECT_TRUE(sim->exposing());
    // The interface board's reset (before every exposure) leaves it on;
    // the timing board's reset switches it off.
    send_reset(dsp);
    EXPECT_TRUE(sim->powered());
    reset_timing_board(dsp);
    EXPECT_FALSE(sim->powered());
    EXPECT_EQ(dsp_command(dsp, 2, "SEX", {nullptr}), DSP_ERROR);
    // PON is the utility board's supplies, not the camera.
    EXPECT_EQ(dsp_command(dsp, 3, "PON"), DSP_DONE);
    EXPECT_FALSE(sim->powered());
}

TEST_F(SimTiming, ReadOutDeliversTheImageSizeOfY1AndY2) {
    EXPECT_EQ(dsp_command(dsp, 2, "RDM", {'Y', 7}), 1); // first column
    EXPECT_EQ(dsp_command(dsp, 2, "RDM", {'Y', 8}), 1); // first row
    ASSERT_EQ(dsp_command(dsp, 2, "WRM", {'Y', 1, 30}), DSP_DONE);
    ASSERT_EQ(dsp_command(dsp, 2, "WRM", {'Y', 2, 20}), DSP_DONE);
    ASSERT_EQ(dsp_command(dsp, 2, "CON"), DSP_DONE);
    std::vector<std::byte> image(4096);
    int err = 0;
    for (std::size_t asked : {std::size_t{4096}, std::size_t{1000}}) {
        ASSERT_EQ(dsp_command(dsp, 2, "WRM", {'X', 1, 0}), DSP_DONE);
        ASSERT_EQ(dsp_command(dsp, 2, "SEX", {nullptr}), DSP_DONE);
        send_ww(dsp, 1);
        EXPECT_EQ(dsp_read_image(dsp, std::span(image).first(asked), &err),
                  static_cast<ssize_t>(std::min<std::size_t>(asked, 2 * 30 * 20)));
        send_ww(dsp, 0);
    }
}

} // namespace
