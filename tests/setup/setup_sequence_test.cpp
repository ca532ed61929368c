// The setup sequence end to end: the form's Apply, the deferred operation,
// the simulated timing board and what the wire trace and the log show.
#include "setup_fixture.h"

#include <QProgressBar>
#include <QTimer>

#include <ostream>

namespace {

using namespace setuptest;
using namespace dspcmd;

using SetupRun = SetupApp;

const lines RESET_HANDSHAKE = {"send 80040004 000007", "send 800c0003 000203 54444c 0f0f0f",
                               "send 80040004 000000", "reply 020002 535952"};
const lines CAMERA_ON = {"send 80040007 0005dc", "send 80080003 000202 434f4e",
                         "reply 020002 444f4e"};

// A load file of `words` program words at P:0 (the value of each its
// address plus one).
std::string lod(int words) {
    std::string text = "_START TIM 0000 0000\n_DATA P 0000\n";
    char buf[16];
    for (int i = 0; i < words; ++i) {
        std::snprintf(buf, sizeof buf, "%06X%c", i + 1, i % 8 == 7 ? '\n' : ' ');
        text += buf;
    }
    return text + "\n_END 0000\n";
}

lines writes(int words) {
    lines out;
    for (int i = 0; i < words; ++i)
        out = out + timing(WRM, {0x100000 | i, i + 1}, DON);
    return out;
}

TEST_F(SetupRun, NothingTickedThreeLinesNoTraffic) {
    apply();
    EXPECT_EQ(log(), "**************\nStarting setup...\nSetup complete.\n");
    EXPECT_EQ(get_setup_value(setup, CCD_SETUP_COMPLETE), 1);
    EXPECT_TRUE(trace().empty());
    EXPECT_EQ(ccd_obj->state, 2); // the main loop makes it 1
    expect_idle();
}

TEST_F(SetupRun, EveryStepWithLoadApplication) {
    set_setup_checkmarks(1);
    ip()->timing_board_setting->button(0)->click(); // Load Application
    type(ip()->timing_board_lda_value, "1");
    type(ip()->ncols_text, "1024");
    type(ip()->nrows_text, "1024");
    apply();

    lines expected = RESET_HANDSHAKE;
    for (int i = 1; i <= 10; ++i)
        expected = expected + timing(TDL, {i}, i);
    expected = expected + timing(LDA, {1}, DON) + CAMERA_ON + timing(WRM, {0x400001, 1024}, DON) +
               timing(WRM, {0x400002, 1024}, DON);
    EXPECT_EQ(trace(), expected);
    EXPECT_EQ(log(), "**************\n"
                     "Starting setup...\n"
                     "Resetting Timing Board\n"
                     "Doing hardware test...\n"
                     "     Testing Timing Board...\n"
                     "Number of errors for Timing board:  0 of 10\n"
                     "Hardware test complete.\n"
                     "Configuring Timing board...\n"
                     "Timing Board configured.\n"
                     "Doing camera on...\n"
                     "Camera on complete.\n"
                     "Setting dimensions...\n"
                     "Dimensions set.\n"
                     "Setup complete.\n");
    EXPECT_EQ(sim->application(2), 1);
    EXPECT_EQ(sim->memory(2, 'X', 0) & 1, 1);
    EXPECT_TRUE(sim->powered());
    EXPECT_EQ(sim->memory(2, 'Y', 1), 1024);
    EXPECT_EQ(sim->memory(2, 'Y', 2), 1024);
    // The camera takes exposures now.
    EXPECT_EQ(dsp_command(dsp, 2, SEX, {nullptr}), DSP_DONE);
    expect_idle();
}

// Download: wrapped in STP and IDL when the board runs its application.
struct WrapCase {
    const char* name;
    int x0; // X:0 before the setup
    lines before, after;
    std::string log;
};

void PrintTo(const WrapCase& c, std::ostream* os) {
    *os << c.name;
}

class DownloadWrap : public SetupApp, public ::testing::WithParamInterface<WrapCase> {};

TEST_P(DownloadWrap, DecidedByBitZeroOfX0) {
    const WrapCase& c = GetParam();
    TempFile file(lod(3), ".lod");
    sim->set_memory(2, 'X', 0, c.x0);
    tick(ip()->timing_board_select, true);
    type(ip()->timing_board_filename_value, file.path.c_str());
    apply();
    EXPECT_EQ(trace(), timing(RDM, {0x200000}, c.x0) + c.before + writes(3) + c.after);
    EXPECT_EQ(log(), "**************\nStarting setup...\nConfiguring Timing board...\n" + c.log +
                         "Timing Board configured.\nSetup complete.\n");
    EXPECT_EQ(sim->memory(2, 'P', 2), 3);
    // The board runs afterwards only when it ran before.
    EXPECT_EQ(sim->memory(2, 'X', 0) & 1, c.x0 & 1);
    EXPECT_EQ(read_frame(form()), "");
    EXPECT_FALSE(shown(ip()->progress));
    expect_idle();
}

INSTANTIATE_TEST_SUITE_P(
    Setup, DownloadWrap,
    ::testing::Values(
        WrapCase{"Running", 0x21, timing(STP, {}, DON), timing(IDL, {}, DON),
                 "     sending STP...\n     downloading...\n"
                 "     3 of 3 words written\n     sending IDL...\n"},
        WrapCase{"Stopped", 0x20, {}, {}, "     downloading...\n     3 of 3 words written\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SetupRun, ProgressBarShowsWordsDoneDuringTheDownload) {
    TempFile file(lod(2000), ".lod");
    tick(ip()->timing_board_select, true);
    type(ip()->timing_board_filename_value, file.path.c_str());
    std::vector<std::pair<int, int>> seen_values;
    std::string seen_footer;
    // Every value the bar takes, and the footer beside it.
    QObject::connect(ip()->progress, &QProgressBar::valueChanged, [&](int value) {
        if (!ip()->progress->isVisibleTo(form())) return;
        seen_values.emplace_back(value, ip()->progress->maximum());
        seen_footer = read_frame(form());
    });
    apply();
    QObject::disconnect(ip()->progress, &QProgressBar::valueChanged, nullptr, nullptr);
    ASSERT_FALSE(seen_values.empty());
    for (std::size_t i = 0; i < seen_values.size(); ++i) {
        EXPECT_EQ(seen_values[i].second, 2000);
        if (i) {
            EXPECT_GE(seen_values[i].first, seen_values[i - 1].first);
        }
    }
    EXPECT_GE(seen_values.back().first, 1999);
    EXPECT_EQ(seen_footer, "Downloading " + file.path.substr(file.path.rfind('/') + 1));
    EXPECT_FALSE(shown(ip()->progress));
    EXPECT_EQ(read_frame(form()), "");
    // The log keeps its lines every 1024 words.
    EXPECT_NE(log().find("     1024 of 2000 words written\n     2000 of 2000 words written\n"),
              std::string::npos);
}

// A ticked step without its setting: the notice over the form, and no setup.
struct CheckCase {
    const char* name;
    int timing_setting; // -1: timing board not ticked
    const char* lda;
    const char* file;
    const char* cols; // nullptr: dimensions not ticked
    const char* rows;
    lines notice;
};

void PrintTo(const CheckCase& c, std::ostream* os) {
    *os << c.name;
}

class Precheck : public SetupApp, public ::testing::WithParamInterface<CheckCase> {};

TEST_P(Precheck, NoticeAndNoSetup) {
    const CheckCase& c = GetParam();
    if (c.timing_setting >= 0) {
        tick(ip()->timing_board_select, true);
        ip()->timing_board_setting->button(c.timing_setting)->setChecked(true);
        type(ip()->timing_board_lda_value, c.lda);
        type(ip()->timing_board_filename_value, c.file);
    }
    if (c.cols) {
        tick(ip()->dimensions_select, true);
        type(ip()->ncols_text, c.cols);
        type(ip()->nrows_text, c.rows);
    }
    tick(ip()->camera_on_select, true);
    NoticeRecorder notices;
    apply();
    ASSERT_EQ(notices.notices.size(), 1u);
    EXPECT_EQ(notices.notices[0].lines, c.notice);
    EXPECT_EQ(notices.notices[0].owner, form());
    EXPECT_EQ(log(), "");
    EXPECT_TRUE(trace().empty());
    EXPECT_EQ(get_setup_value(setup, CCD_SETUP_COMPLETE), 0);
    expect_idle();
}

const lines NO_APPLICATION = {"You must specify an application", "number for the Timing board."};

INSTANTIATE_TEST_SUITE_P(
    Setup, Precheck,
    ::testing::Values(
        CheckCase{"LoadWithoutNumber", 0, "", "", nullptr, nullptr, NO_APPLICATION},
        CheckCase{"DownloadWithEmptyName", 1, "1", "", nullptr, nullptr, NO_APPLICATION},
        CheckCase{"DownloadOfAMissingFile",
                  1,
                  "",
                  "/nonexistent/tim.lod",
                  nullptr,
                  nullptr,
                  {"The filename specified for the", "Timing board does not exist."}},
        CheckCase{"DownloadOfADirectory",
                  1,
                  "",
                  "/tmp",
                  nullptr,
                  nullptr,
                  {"The filename specified for the", "Timing board does not exist."}},
        CheckCase{"NoColumns",
                  -1,
                  "",
                  "",
                  "",
                  "512",
                  {"You must specify the number of", "columns for the IR Array image."}},
        CheckCase{"NoRows",
                  -1,
                  "",
                  "",
                  "512",
                  "",
                  {"You must specify the number of", "rows for the IR Array image."}},
        // The application is checked before the dimensions.
        CheckCase{"FirstFailureWins", 0, "", "", "", "", NO_APPLICATION}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SetupRun, LongTestOfAThousandWordsSpreadsThemOverTwentyFourBits) {
    tick(ip()->hardware_test_select, true);
    ip()->hardware_test_setting->button(1)->click();
    type(Long_test->timing_board_long_num, "1000");
    int shown_max = 0;
    QTimer::singleShot(0,
                       [&] { shown_max = shown(ip()->progress) ? ip()->progress->maximum() : -1; });
    apply();
    lines expected;
    for (int k = 1; k <= 1000; ++k)
        expected = expected + timing(TDL, {16777 * k}, 16777 * k);
    const lines wire = trace();
    EXPECT_EQ(wire, expected);
    EXPECT_EQ(wire[wire.size() - 2], "send 800c0003 000203 54444c ffff28"); // 16777000
    EXPECT_EQ(log(), "**************\nStarting setup...\nDoing hardware test...\n"
                     "     Testing Timing board...\n"
                     "Number of errors for Timing board:  0 of 1000\n"
                     "Hardware test complete.\nSetup complete.\n");
    EXPECT_EQ(shown_max, 1000);
    EXPECT_FALSE(shown(ip()->progress));
    EXPECT_EQ(dsp_bad_header_count, 0);
    expect_idle();
}

// The long test switched off, or with no words to send: nothing goes out.
TEST_F(SetupRun, LongTestSendsNothingWhenOffOrWithoutWords) {
    tick(ip()->hardware_test_select, true);
    ip()->hardware_test_setting->button(1)->click();
    const std::string skipped = "Long test skipped: the number of test words must be positive.\n";
    const struct {
        bool selected;
        const char* words;
        std::string lines;
    } cases[] = {
        {false, "10000", ""},
        {true, "0", "     Testing Timing board...\n" + skipped},
        {true, "-5", "     Testing Timing board...\n" + skipped},
        {true, "", "     Testing Timing board...\n" + skipped}, // no value
    };
    for (const auto& c : cases) {
        tick(Long_test->timing_board_long_select, c.selected);
        type(Long_test->timing_board_long_num, c.words);
        log_mark = message_written();
        apply();
        EXPECT_TRUE(trace().empty()) << c.words;
        EXPECT_EQ(log(), "**************\nStarting setup...\nDoing hardware test...\n" + c.lines +
                             "Hardware test complete.\nSetup complete.\n")
            << c.words;
    }
}

TEST_F(SetupRun, LongTestCountsBadHeadersAndStopsCheckingAfterTen) {
    tick(ip()->hardware_test_select, true);
    ip()->hardware_test_setting->button(1)->click();
    type(Long_test->timing_board_long_num, "20");
    sim->wrong_headers(12);
    apply();
    // The first ten fail on their header; from the eleventh on the link no
    // longer checks headers and the echoed words count as good.
    EXPECT_NE(log().find("Number of errors for Timing board:  10 of 20\n"), std::string::npos)
        << log();
    EXPECT_EQ(dsp_bad_header_count, 0);
    EXPECT_EQ(dsp_errno, 0);
}

TEST_F(SetupRun, ShortTestCountsWordsThatDoNotComeBack) {
    tick(ip()->hardware_test_select, true);
    sim->refuse_commands(2);
    apply();
    EXPECT_TRUE(log().ends_with("Number of errors for Timing board:  2 of 10\n"
                                "Hardware test failed.\nSetup failed: Hardware Test.\n"))
        << log();
}

// Abort Setup in the middle of a long test: the log gives the words sent
// before the abort and the errors among them, and says it was aborted.
int dispatches = 0;
int press_abort_during_the_long_test() {
    if (++dispatches == 40) ::Setup->abort_button->click();
    return refresh();
}

TEST_F(SetupRun, AbortedLongTestCountsOnlyTheWordsSent) {
    tick(ip()->hardware_test_select, true);
    ip()->hardware_test_setting->button(1)->click();
    type(Long_test->timing_board_long_num, "1000");
    tick(ip()->camera_on_select, true);
    sim->set_slow(1); // every reply is awaited, so the windows are served
    sim->wrong_headers(2);
    dispatches = 0;
    dsp_set(dsp, {{REPLY_FUNC_PTR, press_abort_during_the_long_test}});
    apply();
    const lines wire = trace();
    const auto sent = std::count_if(wire.begin(), wire.end(), [](const std::string& l) {
        return l.starts_with("send 800c0003 000203 54444c");
    });
    ASSERT_GT(sent, 2);
    ASSERT_LT(sent, 100);
    // The word whose wait the abort cut short counts neither way.
    const std::string words = std::to_string(sent - 1);
    EXPECT_TRUE(log().ends_with("\nLong test aborted after " + words + " of 1000 words.\n" +
                                "Number of errors for Timing board:  2 of " + words +
                                "\n"
                                "Setup aborted; not done: Hardware Test, Camera On.\n"))
        << log();
    EXPECT_EQ(std::count(wire.begin(), wire.end(), CAMERA_ON[1]), 0);
    EXPECT_FALSE(shown(ip()->progress));
    EXPECT_EQ(dsp_bad_header_count, 0);
    expect_idle();
}

// Abort Setup in the middle of the download: the rest is skipped, the
// board counts as not configured, and Apply comes back.
int replies = 0;
int press_abort_during_download() {
    if (++replies == 12) ::Setup->abort_button->click();
    return refresh();
}

TEST_F(SetupRun, AbortDuringTheDownloadSkipsTheRest) {
    TempFile file(lod(50), ".lod");
    set_setup_checkmarks(1);
    tick(ip()->reset_select, false);
    tick(ip()->hardware_test_select, false);
    type(ip()->timing_board_filename_value, file.path.c_str());
    type(ip()->ncols_text, "64");
    type(ip()->nrows_text, "64");
    replies = 0;
    // Every reply takes the controller a moment, so the windows are served
    // while each one is awaited.
    sim->set_slow(1);
    dsp_set(dsp, {{REPLY_FUNC_PTR, press_abort_during_download}});
    bool busy_seen = false;
    QTimer::singleShot(0, [&] {
        busy_seen = shown(ip()->abort_button) && !shown(ip()->apply_button) &&
                    !shown(ip()->reset_button) && !ip()->controls1->isEnabled();
    });
    testing::internal::CaptureStderr();
    apply();
    EXPECT_NE(testing::internal::GetCapturedStderr().find("ccd: abort_setup_callback\n"),
              std::string::npos);
    EXPECT_TRUE(busy_seen);
    const lines wire = trace();
    EXPECT_EQ(std::count(wire.begin(), wire.end(), "send 80000009"), 1); // the abort's reset
    EXPECT_LT(std::count_if(wire.begin(), wire.end(),
                            [](const std::string& l) { return l.find("57524d") != l.npos; }),
              50);
    EXPECT_EQ(std::count(wire.begin(), wire.end(), CAMERA_ON[1]), 0);
    const std::string text = log();
    EXPECT_NE(text.find("aborted after"), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with("Timing Board can not be configured.\n"
                               "Setup aborted; not done: Timing Board, Camera On, Dimensions.\n"))
        << text;
    EXPECT_EQ(text.find("camera on"), std::string::npos);
    EXPECT_EQ(text.find("dimensions"), std::string::npos);
    EXPECT_EQ(get_setup_value(setup, CCD_SETUP_COMPLETE), 1);
    expect_idle();
}

// A faulty reply is reported by the step it hits; the next step still runs.
struct FaultCase {
    const char* name;
    const char* faults;        // for the first step's command
    std::string failure, next; // the step's failure line, the next step's line
    std::string last;          // the setup's closing line
};

void PrintTo(const FaultCase& c, std::ostream* os) {
    *os << c.name;
}

class Fault : public SetupApp, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(Fault, ReportedByItsStepAndTheSequenceGoesOn) {
    const FaultCase& c = GetParam();
    tick(ip()->timing_board_select, true);
    ip()->timing_board_setting->button(0)->click();
    type(ip()->timing_board_lda_value, "1");
    tick(ip()->camera_on_select, true);
    ASSERT_TRUE(sim->add_faults(c.faults));
    apply();
    const std::string text = log();
    const auto failure = text.find(c.failure);
    ASSERT_NE(failure, std::string::npos) << text;
    EXPECT_NE(text.find(c.next, failure), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with(c.last)) << text;
    expect_idle();
}

INSTANTIATE_TEST_SUITE_P(
    Setup, Fault,
    ::testing::Values(
        FaultCase{"ErrOnLda", "err", "\n***ERR\nTiming Board can not be configured.\n",
                  "Camera on complete.\n", "\nSetup failed: Timing Board.\n"},
        FaultCase{"WrongHeaderOnLda", "header",
                  "BAD REPLY HEADER\n\texpected header: 00020002\n\tactual header:   00010002\n"
                  "\tactual reply:    00444f4e\nTiming Board can not be configured.\n",
                  "Camera on complete.\n", "\nSetup failed: Timing Board.\n"},
        FaultCase{"DroppedReply", "drop", "\nData transfer time out\nTiming Board can not",
                  "Camera on complete.\n", "\nSetup failed: Timing Board.\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SetupRun, LoadOfAnApplicationTheBoardDoesNotHold) {
    tick(ip()->timing_board_select, true);
    ip()->timing_board_setting->button(0)->click();
    type(ip()->timing_board_lda_value, "4");
    tick(ip()->camera_on_select, true);
    apply();
    EXPECT_NE(log().find("***ERR\nTiming Board can not be configured.\nDoing camera on...\n"
                         "Camera on complete.\n"),
              std::string::npos)
        << log();
}

// The sample setup against a controller whose replies come late or not at
// all, at its own speed: a step says it is done only on its own reply, the
// last line names the steps that were not done, and once the fault is
// gone the same setup completes.
struct LateCase {
    const char* name;
    const char* faults;
    lines present; // parts of the log, in this order
    std::string last;
};

void PrintTo(const LateCase& c, std::ostream* os) {
    *os << c.name;
}

class LateReplies : public SetupApp, public ::testing::WithParamInterface<LateCase> {};

TEST_P(LateReplies, NoStepIsDoneWithoutItsOwnReply) {
    const LateCase& c = GetParam();
    load_setup_gfm_proc(ccd_obj->Gfm, VELKOR_SOURCE_DIR "/share", "sim-1024.setup");
    ASSERT_TRUE(sim->add_faults(c.faults));
    apply();
    const std::string text = log();
    std::size_t at = 0;
    for (const std::string& part : c.present) {
        at = text.find(part, at);
        ASSERT_NE(at, std::string::npos) << part << "\n---\n" << text;
    }
    // Each step's own line agrees with the closing line.
    const struct {
        const char* done;
        const char* step;
    } steps[] = {{"Timing Board configured.\n", "Timing Board"},
                 {"Camera on complete.\n", "Camera On"},
                 {"Dimensions set.\n", "Dimensions"}};
    for (const auto& step : steps)
        EXPECT_EQ(text.find(step.done) == std::string::npos,
                  c.last.find(step.step) != std::string::npos)
            << step.step << "\n---\n"
            << text;
    EXPECT_EQ(text.find("Reset Controller failed: no SYR from the timing board.\n") ==
                  std::string::npos,
              c.last.find("Reset Controller") == std::string::npos);
    EXPECT_TRUE(text.ends_with("\n" + c.last + "\n")) << text;
    EXPECT_EQ(get_setup_value(setup, CCD_SETUP_COMPLETE), 1);

    sim->clear_faults();
    log_mark = message_written();
    apply();
    EXPECT_TRUE(log().ends_with("Dimensions set.\nSetup complete.\n")) << log();
    EXPECT_EQ(log().find("can not"), std::string::npos) << log();
    EXPECT_EQ(sim->application(2), 1);
    EXPECT_EQ(dsp_command(dsp, 2, RDM, {'Y', 1}), 1024);
    expect_idle();
}

const std::string NO_SYR = "Reset Controller failed: no SYR from the timing board.\n";
const std::string LATE = "\nDiscarded 1 late reply from the controller\n";

INSTANTIATE_TEST_SUITE_P(
    Setup, LateReplies,
    ::testing::Values(
        // 4 s late: past the reset's and LDA's time-out of 3.75 s; CON's
        // time-out of 75 s (and the writes after it) wait long enough.
        LateCase{"Slow4000",
                 "slow=4000",
                 {NO_SYR,
                  "Timing Board can not be configured.\nDoing camera on...\n" + LATE +
                      "Camera on complete.\n",
                  "Dimensions set.\n"},
                 "Setup failed: Reset Controller, Timing Board."},
        LateCase{"LateSyr",
                 "late",
                 {NO_SYR, "Configuring Timing board...\n" + LATE + "Timing Board configured.\n"},
                 "Setup failed: Reset Controller."},
        // The reset's SYR and the echo of the link's test word are lost.
        LateCase{"TwoLost",
                 "drop=2",
                 {NO_SYR, "\nLDA not sent: ", "Timing Board can not be configured.\n",
                  "Camera on complete.\n"},
                 "Setup failed: Reset Controller, Timing Board."},
        LateCase{"WrongHeader",
                 "header",
                 {"BAD REPLY HEADER", NO_SYR, "Timing Board configured.\n"},
                 "Setup failed: Reset Controller."},
        // Later than the grace and the test word's wait: nothing goes out.
        LateCase{"Slow5000",
                 "slow=5000",
                 {NO_SYR, "\nLDA not sent: ", "\nCON not sent: ", "\nWRM not sent: "},
                 "Setup failed: Reset Controller, Timing Board, Camera On, Dimensions."}),
    [](const auto& info) { return std::string(info.param.name); });

// Every reply 4 s late: CON's DON is its own, not LDA's late one, which is
// discarded before CON goes out.
TEST_F(SetupRun, CameraOnReadsItsOwnDonAfterALateOne) {
    load_setup_gfm_proc(ccd_obj->Gfm, VELKOR_SOURCE_DIR "/share", "sim-1024.setup");
    sim->set_slow(4000);
    apply();
    const lines wire = trace();
    const auto lda = std::find(wire.begin(), wire.end(), "send 800c0003 000203 4c4441 000001");
    ASSERT_LE(lda + 6, wire.end());
    EXPECT_EQ(lines(lda, lda + 6),
              (lines{"send 800c0003 000203 4c4441 000001", "reply ETIME", "reply 020002 444f4e",
                     CAMERA_ON[0], CAMERA_ON[1], CAMERA_ON[2]}));
}

TEST_F(SetupRun, TheSampleFileConfiguresTheSimulatedCameraInOneApply) {
    load_setup_gfm_proc(ccd_obj->Gfm, VELKOR_SOURCE_DIR "/share", "sim-1024.setup");
    apply();
    EXPECT_EQ(sim->application(2), 1);
    EXPECT_TRUE(sim->powered());
    EXPECT_EQ(sim->memory(2, 'Y', 1), 1024);
    EXPECT_EQ(sim->memory(2, 'Y', 2), 1024);
    EXPECT_EQ(log().find("can not"), std::string::npos) << log();
    EXPECT_EQ(dsp_command(dsp, 2, SEX, {nullptr}), DSP_DONE);
}

// Through the program's own main loop, with the "Configure IR Array ..."
// menu item: Apply stops the event loop, the loop runs the setup once.
TEST_F(SetupRun, RunsOnceFromTheMainLoop) {
    form()->hide();
    Ccd->setup_menu->actions().first()->trigger();
    ASSERT_TRUE(form()->isVisible());
    tick(ip()->camera_on_select, true);
    QTimer::singleShot(0, [] { ::Setup->apply_button->click(); });
    QTimer stopper; // stops only a running event loop, i.e. after the setup
    QObject::connect(&stopper, &QTimer::timeout, [] { notify_stop(); });
    stopper.start(5);
    trace();
    EXPECT_EQ(run_main_loop(), 1);
    EXPECT_EQ(trace(), CAMERA_ON);
    EXPECT_EQ(ccd_obj->state, 1);
    expect_idle();
}

} // namespace
