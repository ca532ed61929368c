// No command takes another's reply: late, lost and misaddressed replies
// from the simulated controller at its own speed, on the manual clock.
#include "link_fixture.h"

#include <array>
#include <ostream>
#include <span>

using namespace linktest;
using namespace dspcmd;

namespace {

struct fault_case {
    const char* name;
    const char* faults;
    std::vector<int> results; // of TDL 0x111, 0x222, 0x333
};

void PrintTo(const fault_case& c, std::ostream* os) {
    *os << c.name;
}

class OutOfStep : public Link, public ::testing::WithParamInterface<fault_case> {};

constexpr int E = DSP_ERROR;

// Each TDL answers with its own word or fails; never with another's. Once
// the faults end, every command gets its own reply again, a read of the
// letters DON included.
TEST_P(OutOfStep, EachCommandGetsItsOwnReplyOrNone) {
    const fault_case& c = GetParam();
    ASSERT_TRUE(sim->add_faults(c.faults));
    std::vector<int> results;
    for (int word : {0x111, 0x222, 0x333})
        results.push_back(dsp_command(dsp, 2, TDL, {word}));
    EXPECT_EQ(results, c.results) << printed;

    sim->clear_faults();
    sim->set_memory(2, 'Y', 6, 0x123);
    printed.clear();
    EXPECT_EQ(dsp_command(dsp, 2, TDL, {0x444}), 0x444);
    EXPECT_EQ(dsp_command(dsp, 2, WRM, {'Y', 5, DON}), DSP_DONE);
    EXPECT_EQ(dsp_command(dsp, 2, RDM, {'Y', 5}), DON);
    EXPECT_EQ(dsp_command(dsp, 2, RDM, {'Y', 6}), 0x123);
    EXPECT_EQ(dsp_command(dsp, 2, LDA, {9}), DSP_ERROR); // no application 9: ERR
    EXPECT_EQ(dsp_errno, DSP_ERR_REPLY);
    EXPECT_EQ(dsp_command(dsp, 2, LDA, {1}), DSP_DONE);
    EXPECT_EQ(dsp_command(dsp, 2, TDL, {0x555}), 0x555);
    // What was still owed went before the first of these commands.
    const auto stale = printed.find("stale reply");
    EXPECT_EQ(stale, std::string::npos) << printed;
}

// Every reply 4 s late, past the time-out of 3.75 s: each wait fails and the
// late reply is discarded before the next command. A lost reply, or one
// later than the link's grace of 1 s, costs a test word (a probe); when its
// echo does not come either, the next command is not sent.
INSTANTIATE_TEST_SUITE_P(
    Link, OutOfStep,
    ::testing::Values(fault_case{"slow4000", "slow=4000", {E, E, E}},
                      fault_case{"lateOne", "late", {E, 0x222, 0x333}},
                      fault_case{"lateThree", "late=3", {E, E, E}},
                      fault_case{"dropOne", "drop", {E, 0x222, 0x333}},
                      fault_case{"dropThree", "drop=3", {E, E, E}},
                      fault_case{"headerOne", "header", {E, 0x222, 0x333}},
                      fault_case{"headerThree", "header=3", {E, E, E}},
                      fault_case{"slow5000", "slow=5000", {E, E, E}},
                      fault_case{"slowAndDrop", "slow=4000,drop", {E, E, E}},
                      fault_case{"lateDropHeader", "late,drop,header", {E, E, 0x333}},
                      fault_case{"all", "slow=4000,late,drop,header", {E, E, E}}),
    [](const auto& info) { return std::string(info.param.name); });

// A reply beyond the grace: the probe finds it on its way to its own echo,
// so a read that follows a timed-out write never returns the write's DON.
TEST_F(Link, ALostOrLateDonNeverBecomesAReadsValue) {
    sim->set_memory(2, 'Y', 3, 0x42);
    sim->drop_replies(1);
    EXPECT_EQ(dsp_command(dsp, 2, WRM, {'Y', 1, 7}), DSP_ERROR);
    trace();
    EXPECT_EQ(dsp_command(dsp, 2, RDM, {'Y', 3}), 0x42);
    // Nothing came in the grace: a test word, its echo, then the read.
    EXPECT_EQ(trace(), (lines{"send 800c0003 000203 54444c a50001", "reply 020002 a50001",
                              "send 800c0003 000203 52444d 400003", "reply 020002 000042"}));

    // 6 s late: the grace and the probe's wait both end first, and the
    // read is held back.
    sim->set_slow(6000);
    EXPECT_EQ(dsp_command(dsp, 2, WRM, {'Y', 1, 7}), DSP_ERROR);
    printed.clear();
    EXPECT_EQ(dsp_command(dsp, 2, RDM, {'Y', 3}), DSP_ERROR);
    // The write's DON came while the probe waited for its echo.
    EXPECT_EQ(printed, "\nDiscarded 1 late reply from the controller\n"
                       "\nRDM not sent: the controller did not echo a test word, its replies "
                       "are out of step\n");
    sim->set_slow(0);
    printed.clear();
    trace();
    EXPECT_EQ(dsp_command(dsp, 2, RDM, {'Y', 3}), 0x42);
    EXPECT_EQ(trace(), (lines{"send 800c0003 000203 54444c a50003", "reply 020002 a50002",
                              "reply 020002 a50003", "send 800c0003 000203 52444d 400003",
                              "reply 020002 000042"}));
    EXPECT_EQ(printed, "\nDiscarded 1 late reply from the controller\n");
}

// The timing board's reset waits for SYR alone: a late reply still on its
// way is discarded, and SYR brings the link back in step.
TEST_F(Link, ResetAwaitsSyrPastALateReply) {
    sim->set_slow(5000);
    EXPECT_EQ(dsp_command(dsp, 2, LDA, {1}), DSP_ERROR);
    sim->set_slow(0);
    send_ww(dsp, 7);
    send_tdl(dsp, 2, 0x0F0F0F0F);
    send_ww(dsp, 0);
    printed.clear();
    trace();
    EXPECT_EQ(dsp_await_reply(dsp, 2, DSP_RESET_REPLY), DSP_DONE);
    EXPECT_EQ(trace(), (lines{"reply 020002 444f4e", "reply 020002 535952"}));
    EXPECT_EQ(printed, "\nDiscarded 1 stale reply from the controller: 444f4e (DON)\n");
    // In step: the next command goes out at once.
    trace();
    EXPECT_EQ(dsp_command(dsp, 2, TDL, {5}), 5);
    EXPECT_EQ(trace(), (lines{"send 800c0003 000203 54444c 000005", "reply 020002 000005"}));
}

DSP_ATTR* aborting = nullptr;
int dispatches = 0;
int abort_on_the_second_dispatch() {
    if (++dispatches == 2) aborting->abort = 1;
    return 0;
}

// An aborted wait leaves its reply owed: the next command goes out once
// that reply is out of the way.
TEST_F(Link, AnAbortedWaitLeavesItsReplyOwed) {
    aborting = dsp;
    dispatches = 0;
    dsp_set(dsp, {{REPLY_ACTION, REPLY_CALLBACK}, {REPLY_FUNC_PTR, abort_on_the_second_dispatch}});
    sim->set_slow(2000);
    EXPECT_EQ(dsp_command(dsp, 2, TDL, {1}), DSP_ABORTED);
    dsp->abort = 0;
    trace();
    EXPECT_EQ(dsp_command(dsp, 2, TDL, {2}), 2);
    EXPECT_EQ(trace(), (lines{"send 800c0003 000203 54444c a50001", "reply 020002 000001",
                              "reply 020002 a50001", "send 800c0003 000203 54444c 000002",
                              "reply 020002 000002"}));
    EXPECT_NE(printed.find("\nDiscarded 1 late reply from the controller\n"), std::string::npos)
        << printed;
}

// A late reply arrives on the wire at its time, whether a read waits for it
// or not.
TEST_F(Link, LateReplyArrivesAfterTheTimeOutOnItsOwn) {
    sim->late_replies(1);
    send_command(dsp, {0x203, TDL, 0x99});
    std::array<std::int32_t, 2> reply{};
    auto bytes = std::as_writable_bytes(std::span(reply));
    clock.advance(3750 + 99);
    EXPECT_LT(dsp->driver->read_now(bytes), 0);
    clock.advance(1);
    EXPECT_EQ(dsp->driver->read_now(bytes), 8);
    EXPECT_EQ(reply[1], 0x99);
}

} // namespace
