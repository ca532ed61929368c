// Reply checking, diagnostics, debug levels, the abort flag, dsp_set.
#include "link_fixture.h"

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <sys/wait.h>
#include <unistd.h>

using namespace linktest;
using namespace dspcmd;

TEST_F(Link, LevelTwoPrintsEveryCommand) {
    dsp_set(dsp, {{DEBUG_LEVEL, 2}});
    EXPECT_EQ(dsp_command(dsp, 2, "LDA", {1}), DSP_DONE);
    EXPECT_EQ(printed, "\nCommand sent:203  LDA 1  \n\n     returned value: 00444f4e\n");
    printed.clear();
    send_reset(dsp);
    EXPECT_EQ(printed, "\n\nCommand sent:RST\nReturned value: DON\n\n");
    printed.clear();
    EXPECT_EQ(dsp_command(dsp, 2, "TDL", {0x42}), 0x42);
    EXPECT_EQ(printed, "\nCommand sent:203  TDL 42  \n\n\treturned value: 00000042\n");
}

TEST_F(Link, ErrReplyPrintsOnlyAtLevelOne) {
    for (int level : {1, 2}) {
        dsp_set(dsp, {{DEBUG_LEVEL, level}});
        sim->refuse_commands(1);
        printed.clear();
        dsp_errno = 0;
        EXPECT_EQ(dsp_command(dsp, 2, "STP"), DSP_ERROR);
        EXPECT_EQ(dsp_errno, 4);
        const bool shows_err = printed.find("\n***ERR\n") != std::string::npos;
        EXPECT_EQ(shows_err, level == 1) << printed;
    }
}

TEST_F(Link, AnyValueAcceptsEvenErr) {
    sim->refuse_commands(1);
    EXPECT_EQ(dsp_command(dsp, 2, "TDL", {5}), 0x455252);
    EXPECT_EQ(printed, "");
}

// A reply that cannot be the awaited one (an echo while a write awaits
// DON) is a stale one: discarded and logged, and the wait goes on for the
// command's own reply, within its time-out.
TEST_F(Link, StaleReplyIsDiscardedAndTheWaitGoesOn) {
    send_command(dsp, {0x203, TDL, 0x1234}); // its echo is not read
    EXPECT_EQ(dsp_command(dsp, 2, "LDA", {1}), DSP_DONE);
    EXPECT_EQ(printed, "\nDiscarded 1 stale reply from the controller: 001234\n");

    // The command's own reply is lost: the wait ends at the time-out
    // counted from its start, not from the stale reply.
    sim->set_slow(1000); // the stale echo comes 1 s into the wait
    send_command(dsp, {0x203, TDL, 0x5678});
    sim->drop_replies(1);
    printed.clear();
    const auto before = clock.now_ms();
    EXPECT_EQ(dsp_command(dsp, 2, "IDL"), DSP_ERROR);
    EXPECT_EQ(clock.now_ms() - before, 3750);
    EXPECT_EQ(dsp_errno, 3);
    EXPECT_EQ(printed.rfind("\nDiscarded 1 stale reply from the controller: 005678\n", 0), 0u)
        << printed;
    // A stale status reply is named by its letters.
    sim->clear_faults();
    send_command(dsp, {0x202, IDL});
    printed.clear();
    EXPECT_EQ(dsp_command(dsp, 2, "TDL", {7}), 7);
    EXPECT_NE(printed.find("from the controller: 444f4e (DON)\n"), std::string::npos) << printed;
}

TEST_F(Link, WrongBoardHeader) {
    sim->wrong_headers(1);
    EXPECT_EQ(dsp_command(dsp, 2, "TDL", {9}), DSP_ERROR);
    EXPECT_EQ(dsp_errno, 3);
    EXPECT_EQ(printed, "\n\t*********** BAD REPLY HEADER\n\texpected header: 00020002\n"
                       "\tactual header:   00010002\n\tactual reply:    00000009\n");
    // With the check off (the long test's count above 10) it passes.
    dsp_bad_header_count = 11;
    sim->wrong_headers(1);
    printed.clear();
    EXPECT_EQ(dsp_command(dsp, 2, "TDL", {9}), 9);
    EXPECT_EQ(printed, "");
    EXPECT_EQ(dsp->last_header, 0x010002);
}

TEST_F(Link, DroppedReplyTimesOut) {
    dsp_command(dsp, 2, "CON");
    dsp_command(dsp, 2, "SEX", {nullptr}); // time-out 75 units of 50 ms = 3.75 s
    trace();
    sim->drop_replies(1);
    const auto before = clock.now_ms();
    EXPECT_EQ(dsp_command(dsp, 2, "LDA", {1}), DSP_ERROR);
    EXPECT_EQ(clock.now_ms() - before, 3750);
    EXPECT_EQ(dsp_errno, 3);
    EXPECT_EQ(printed, "\n\t*********** BAD REPLY HEADER\n\texpected header: 00020002\n"
                       "\tactual header:   00000000\n\tactual reply:    00000000\n"
                       "\nData transfer time out\n");
    EXPECT_EQ(trace(), (lines{"send 800c0003 000203 4c4441 000001", "reply ETIME"}));
}

TEST_F(Link, SlowControllerWithinAndBeyondTheTimeOut) {
    send_timeout(dsp, 200); // 10 s
    sim->set_slow(9500);
    EXPECT_EQ(dsp_command(dsp, 2, "IDL"), DSP_DONE);
    sim->set_slow(12000);
    EXPECT_EQ(dsp_command(dsp, 2, "IDL"), DSP_ERROR);
    // The late reply is still on its way and answers the next read.
    sim->set_slow(0);
    clock.advance(2000);
    EXPECT_EQ(dsp_get_reply(dsp, 2, DON, 1), DSP_DONE);
}

TEST_F(Link, SpeedScalesTheControllerClock) {
    setenv("VELKOR_SIM_SPEED", "10", 1);
    ASSERT_EQ(dsp_open(dsp), DSP_DONE); // a new controller, at the new speed
    trace();
    sim->drop_replies(1);
    const auto before = clock.now_ms();
    dsp_command(dsp, 2, "IDL"); // 75 units of 50 ms of controller time
    EXPECT_EQ(clock.now_ms() - before, 375);
}

TEST_F(Link, FaultsFromTheEnvironment) {
    setenv("VELKOR_SIM_FAULTS", "drop, err=2", 1);
    ASSERT_EQ(dsp_open(dsp), DSP_DONE);
    EXPECT_EQ(dsp_command(dsp, 2, "IDL"), DSP_ERROR); // refused, and the ERR is lost
    EXPECT_EQ(dsp_errno, 3);
    // The link's test word to get back in step is refused too (an ERR
    // could be anyone's): the command is held back.
    EXPECT_EQ(dsp_command(dsp, 2, "IDL"), DSP_ERROR);
    EXPECT_EQ(dsp_errno, 3);
    EXPECT_NE(printed.find("\nIDL not sent: "), std::string::npos) << printed;
    EXPECT_EQ(dsp_command(dsp, 2, "IDL"), DSP_DONE);
    sim_controller s;
    EXPECT_FALSE(s.add_faults("drop,melt"));
    EXPECT_FALSE(s.add_faults("drop=x"));
    EXPECT_TRUE(s.add_faults("header=3,slow=10,short-image,fail-image=2,"));
}

TEST_F(Link, AbortStopsSendsAndWaits) {
    trace();
    dsp_set(dsp, {{DSP_ABORT, 1}});
    EXPECT_EQ(dsp_command(dsp, 2, "SEX", {nullptr}), DSP_ABORTED);
    EXPECT_EQ(dsp_command(dsp, 2, "LDA", {1}), DSP_ABORTED);
    EXPECT_TRUE(trace().empty());
    EXPECT_EQ(clock.now_ms(), 0);
    // The time-out request set up for SEX did not stay behind.
    EXPECT_EQ(dsp->sbus_request, static_cast<int>(0x80000003));
    dsp_set(dsp, {{DSP_ABORT, 0}});
    EXPECT_EQ(dsp_command(dsp, 2, "LDA", {1}), DSP_DONE);
    EXPECT_EQ(trace().front(), "send 800c0003 000203 4c4441 000001");
}

namespace {
DSP_ATTR* aborting_link = nullptr;
int calls = 0;
int press_abort() {
    if (++calls == 3) {
        send_reset(aborting_link); // what the Abort Command button does
        aborting_link->abort = 1;
    }
    return 0;
}
} // namespace

TEST_F(Link, AbortDuringASlowReplyEndsTheWait) {
    aborting_link = dsp;
    calls = 0;
    dsp_set(dsp, {{REPLY_ACTION, REPLY_CALLBACK}, {REPLY_FUNC_PTR, press_abort}});
    send_timeout(dsp, 1500);
    sim->set_slow(10000);
    EXPECT_EQ(dsp_command(dsp, 2, "IDL"), DSP_ABORTED);
    EXPECT_LT(clock.now_ms(), 1000);
    EXPECT_EQ(calls, 3); // once before the wait, twice while waiting
}

namespace {
int plain_prints = 0;
int plain_print(const char*, ...) {
    return ++plain_prints;
}
} // namespace

// A front end that keeps its state per link: the sinks reach it through
// what they capture, and while set they replace the plain pointers.
TEST_F(Link, SinksCarryTheirContextAndStandInForThePlainHooks) {
    struct front_end {
        DSP_ATTR* link = nullptr;
        int waits = 0;
        std::string printed;
    } fe{dsp, 0, {}};
    plain_prints = 0;
    dsp_set(dsp, {{REPLY_ACTION, REPLY_CALLBACK},
                  {REPLY_FUNC_PTR, +[] { return 0; }},
                  {PRINT_PTR, plain_print},
                  {DEBUG_LEVEL, 2}});
    dsp_set_reply_sink(dsp, [&fe] {
        if (++fe.waits == 3) fe.link->abort = 1;
    });
    dsp_set_print_sink(dsp, [&fe](std::string_view text) { fe.printed += text; });
    send_timeout(dsp, 1500);
    sim->set_slow(10000);
    EXPECT_EQ(dsp_command(dsp, 2, "IDL"), DSP_ABORTED);
    EXPECT_EQ(fe.waits, 3);
    EXPECT_NE(fe.printed.find("IDL"), std::string::npos) << fe.printed;
    EXPECT_EQ(plain_prints, 0);

    dsp_set_print_sink(dsp, {});
    dsp_set_reply_sink(dsp, {});
    sim->set_slow(0);
    dsp_set(dsp, {{DSP_ABORT, 0}});
    dsp_command(dsp, 2, "TDL", {1});
    EXPECT_GT(plain_prints, 0) << "an empty sink gives the plain function back";
    EXPECT_EQ(fe.waits, 3);
}

// Windows are served before every wait that may block, and inside a run
// of quick commands at most once per 10 ms of wall time.
TEST_F(Link, ReplyFunctionRunsBeforeWaitsAndSparinglyBetweenReplies) {
    calls = 0;
    dsp_set(dsp, {{REPLY_ACTION, REPLY_CALLBACK}, {REPLY_FUNC_PTR, +[] { return ++calls; }}});
    dsp->last_dispatch_us = 0;
    // Two replies at once: one dispatch, unless the machine held the link up
    // for more than 10 ms between them.
    const auto aex = std::chrono::steady_clock::now();
    dsp_command(dsp, 2, "AEX");
    const auto aex_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - aex)
                            .count();
    EXPECT_GE(calls, 1);
    EXPECT_LE(calls, 1 + aex_ms / 10);

    calls = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 2000; ++i)
        dsp_command(dsp, 2, "TDL", {i});
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();
    EXPECT_LE(calls, 2 + ms / 10);

    calls = 0;
    sim->set_slow(100);
    dsp_command(dsp, 2, "IDL"); // the reply is not there yet: dispatch first
    EXPECT_GE(calls, 1);

    dsp_set(dsp, {{REPLY_ACTION, REPLY_NONE}});
    EXPECT_EQ(dsp_command(dsp, 2, "IDL"), DSP_NO_REPLY);
}

// A reply that arrives after its read timed out is discarded before the
// next command, so every later command gets its own reply.
TEST_F(Link, LateReplyIsDiscardedBeforeTheNextCommand) {
    struct step {
        int word;
        int result;
    };
    const step steps[] = {{0x111, DSP_ERROR}, {0x222, 0x222}, {0x333, 0x333}, {0x444, 0x444}};
    sim->late_replies(1);
    trace();
    for (const step& s : steps) {
        SCOPED_TRACE(s.word);
        EXPECT_EQ(dsp_command(dsp, 2, "TDL", {s.word}), s.result);
    }
    EXPECT_EQ(trace(),
              (lines{"send 800c0003 000203 54444c 000111", "reply ETIME", "reply 020002 000111",
                     "send 800c0003 000203 54444c 000222", "reply 020002 000222",
                     "send 800c0003 000203 54444c 000333", "reply 020002 000333",
                     "send 800c0003 000203 54444c 000444", "reply 020002 000444"}));
    EXPECT_NE(printed.find("\nDiscarded 1 late reply from the controller\n"), std::string::npos);
}

TEST_F(Link, LevelTenSendsAndReadsNothing) {
    trace();
    dsp_set(dsp, {{DEBUG_LEVEL, 10}});
    EXPECT_EQ(dsp_command(dsp, 2, "TDL", {1}), DSP_DONE);
    EXPECT_EQ(dsp_command(dsp, 2, "RDM", {'Y', 1}), DSP_DONE);
    EXPECT_EQ(dsp_command(dsp, 2, "LDA", {99}), DSP_DONE);
    EXPECT_EQ(dsp_command(dsp, 1, "CSR"), 0);
    send_reset(dsp);
    std::vector<std::byte> image(64);
    int err = -1;
    EXPECT_EQ(dsp_read_image(dsp, image, &err), 0);
    EXPECT_EQ(err, 0);
    EXPECT_TRUE(trace().empty());
    EXPECT_EQ(clock.now_ms(), 0);
    EXPECT_EQ(dsp->sbus_request, static_cast<int>(0x80000003));
    // The words are still shown.
    EXPECT_NE(printed.find("\nCommand sent:203  TDL 1  \n"), std::string::npos);
}

TEST_F(Link, SetStopsAtAnUnknownTag) {
    EXPECT_EQ(dsp_set(dsp, {{DSP_ABORT, 1}, {dsp_tag(5), 0}, {DEBUG_LEVEL, 2}}), DSP_ERROR);
    EXPECT_EQ(dsp->abort, 1);
    EXPECT_EQ(dsp->debug_level, 1);
    EXPECT_EQ(dsp_errno, 10);
    EXPECT_STREQ(dsp_errlist[dsp_errno], "bad attribute in dsp_set");
    dsp_errno = 0;
    EXPECT_EQ(dsp_set(dsp, {{DEBUG_LEVEL, "2"}}), DSP_ERROR); // a name where a number belongs
    EXPECT_EQ(dsp_errno, 10);
    EXPECT_EQ(dsp_get(dsp, DSP_ABORT), 1);
    EXPECT_EQ(dsp_get(dsp, FIRST_DONE), 0);
}

TEST_F(Link, NamesAreCopiedAndCut) {
    const std::string longname(400, 'x');
    dsp_set(dsp, {{SBUS_DEV0, longname.c_str()}, {SBUS_DEV1, "/dev/vediz1"}});
    EXPECT_EQ(std::string(dsp->sbus_dev0), longname.substr(0, 255));
    EXPECT_STREQ(std::get<const char*>(dsp_get_value(dsp, SBUS_DEV1)), "/dev/vediz1");
}

TEST_F(Link, OpenFailsOnMissingNodes) {
    dsp_set(dsp, {{SBUS_DEV0, "/nonexistent/vediz0"}, {SBUS_DEV1, ""}});
    EXPECT_EQ(dsp_open(dsp), DSP_ERROR);
    EXPECT_EQ(dsp_errno, 1);
    testing::internal::CaptureStderr();
    dsp_perror("setup_sbus_interface");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "setup_sbus_interface:  cannot open SBUS Interface Board\n");
    // Closed: commands fail cleanly.
    printed.clear();
    EXPECT_EQ(dsp_command(dsp, 2, "IDL"), DSP_ERROR);
    EXPECT_EQ(printed.rfind("IOCTL() returned error", 0), 0u);
    EXPECT_EQ(dsp_close(dsp), DSP_ERROR);
    EXPECT_EQ(dsp_errno, 2);
}

TEST_F(Link, SecondNodeIsTriedWhenTheFirstFails) {
    dsp_set(dsp, {{SBUS_DEV0, "/nonexistent/vediz0"}, {SBUS_DEV1, "sim:1"}});
    EXPECT_EQ(dsp_open(dsp), DSP_DONE);
    EXPECT_EQ(dsp_errno, 0);
}

TEST(LinkReport, DriverErrorTexts) {
    const std::pair<int, const char*> cases[] = {
        {EPERM, "Image buffer not done\n"},
        {EIO, "\nBad value returned from image transfer\n"},
        {ETIME, "\nData transfer time out\n"},
        {ENOTEMPTY, "\nBad interrupt encountered\n"},
        {0, ""},
        {EINVAL, ""}};
    DSP_ATTR link;
    link.print_ptr = capture_print;
    for (auto [e, text] : cases) {
        printed.clear();
        report_errno(&link, e);
        EXPECT_EQ(printed, text) << e;
    }
}

TEST(LinkPoll, ChecksTheBufferWithoutReading) {
    DSP_ATTR link;
    clear_reply_mem(64);
    EXPECT_EQ(dsp_poll(&link, 2, DON), DSP_NO_REPLY);
}

TEST_F(Link, DeviceNodeBackendIsTracedToo) {
    // /dev/null stands in for the board: it opens, refuses every ioctl and
    // reads nothing, so the reply check finds an empty buffer.
    dsp_set(dsp, {{SBUS_DEV0, "/dev/null"}});
    dsp_set_backend(dsp, {}); // the device node
    ASSERT_EQ(dsp_open(dsp), DSP_DONE);
    EXPECT_GE(dsp->sbus_fd, 0);
    trace();
    printed.clear();
    EXPECT_EQ(dsp_command(dsp, 2, "LDA", {1}), DSP_ERROR);
    EXPECT_EQ(printed.rfind("IOCTL() returned error", 0), 0u) << printed;
    EXPECT_EQ(dsp_errno, 3);
    EXPECT_EQ(trace(), (lines{"send 800c0003 000203 4c4441 000001", "reply 000000 000000"}));
    EXPECT_EQ(dsp->sbus_request, static_cast<int>(0x80000003));
    EXPECT_EQ(dsp_close(dsp), DSP_DONE);
}

// One link per controller, across processes too: the second opener is
// refused with a clear message, never given a shared link; closing (or
// dying) hands the controller on.
TEST(LinkOwnership, ASecondOpenerIsRefusedUntilTheFirstCloses) {
    char dir[] = "/tmp/velkor-locks-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    setenv("VELKOR_LOCK_DIR", dir, 1);
    sim_controller* sim = nullptr;
    auto open_link = [&](const char* first, const char* second) {
        DSP_ATTR* d = dsp_create();
        dsp_set(d, {{SBUS_DEV0, first}, {SBUS_DEV1, second}, {PRINT_PTR, capture_print}});
        dsp_set_backend(d, sim_opener(sim));
        return d;
    };
    DSP_ATTR* owner = open_link("sim:0", "");
    DSP_ATTR* other = open_link("sim:0", "");
    ASSERT_EQ(dsp_open(owner), DSP_DONE);

    printed.clear();
    EXPECT_EQ(dsp_open(other), DSP_ERROR);
    EXPECT_EQ(errno, EBUSY);
    EXPECT_EQ(dsp_errno, DSP_ERR_OPEN);
    EXPECT_EQ(other->driver, nullptr);
    EXPECT_NE(printed.find("The controller sim:0 is in use by another program (process " +
                           std::to_string(getpid()) + ")"),
              std::string::npos)
        << printed;

    // Another process is refused the same way.
    const pid_t child = fork();
    if (child == 0) {
        DSP_ATTR* d = open_link("sim:0", "");
        _exit(dsp_open(d) == DSP_ERROR && errno == EBUSY ? 0 : 1);
    }
    int status = -1;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    // A second name still opens while the first is held; another name is
    // another controller.
    DSP_ATTR* fallback = open_link("sim:0", "sim:1");
    EXPECT_EQ(dsp_open(fallback), DSP_DONE);

    EXPECT_EQ(dsp_close(owner), DSP_DONE);
    EXPECT_EQ(dsp_open(other), DSP_DONE);
    for (DSP_ATTR* d : {owner, other, fallback}) {
        dsp_close(d);
        delete d;
    }
    unsetenv("VELKOR_LOCK_DIR");
    std::filesystem::remove_all(dir);
}
