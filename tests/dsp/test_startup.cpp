// The program opening the board at start-up, each case in a fresh process.
#include "ccd.h"
#include "ccd_ui.h"
#include "ccd_utils.h"
#include "dsp.h"
#include "dsp_command.h"
#include "velkor_test.h"

#include <QAction>
#include <QMenu>
#include <QPushButton>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <string_view>
#include <unistd.h>

namespace {

// Starts the program as main() does with `args`, then prints on stderr
// what the observer would see, and exits 0.
[[noreturn]] void start_and_report(std::vector<const char*> args) {
    // argv[0] is the program's name, so {"-s"} reaches the parser as two arguments and the empty
    // list as one.
    args.insert(args.begin(), "velkor");
    std::vector<char*> argv;
    for (const char* a : args)
        argv.push_back(const_cast<char*>(a));
    velkor_options options;
    parse_command_line(static_cast<int>(argv.size()), argv.data(), options);
    velkor_test_simulate = options.simulate; // the command line decides
    char trace[] = "/tmp/velkor-start-trace-XXXXXX";
    const int fd = mkstemp(trace);
    if (fd >= 0) close(fd);
    // The path must be in the environment before the application is built, because the wire lines
    // reported below are those written while the board opens.
    setenv("VELKOR_TRACE", trace, 1);
    // Built ahead of the application so that a notice raised during start-up is recorded.
    NoticeRecorder notices;
    velkor_test_build_app();
    std::string lines;
    // Each notice is closed by a bar: one notice prints as its text and "|", none as an empty
    // field. The wire lines below follow the same form.
    for (const auto& l : notices.all_lines())
        lines += l + "|";
    std::string wire;
    std::ifstream in(trace);
    for (std::string l; std::getline(in, l);)
        wire += l + "|";
    std::remove(trace);
    DSP_ATTR* dsp = ccd_obj->dsp_obj;
    std::fprintf(stderr, "configure=%d expose=%d dsp=%d sim=%d level=%d notices=%s wire=%s\n",
                 Ccd->setup_menu->actions().first()->isEnabled(), Ccd->expctl_button->isEnabled(),
                 Ccd->direct_dsp_button->isEnabled(),
                 dsp->driver && std::string_view(dsp->sbus_dev0).starts_with("sim:"),
                 static_cast<int>(dsp_get(dsp, DEBUG_LEVEL)), lines.c_str(), wire.c_str());
    // _Exit need not flush open streams, so the report is pushed out first.
    std::fflush(stderr);
    unlink(ccd_obj->logfile.c_str()); // _Exit skips the run's own clean-up
    std::_Exit(0);                    // Qt's exit-time warnings would trail the report
}

} // namespace

TEST(LinkStartup, WithoutABoardTheControllerWindowsStayInactive) {
    EXPECT_EXIT(start_and_report({}), testing::ExitedWithCode(0),
                "setup_sbus_interface:  cannot open SBUS Interface Board\n"
                "configure=0 expose=0 dsp=0 sim=0 level=1 "
                "notices=Unable to open the SBUS interface.\\| wire=\n");
}

// The board is reset once it opens: the interface reset and control word 0.
TEST(LinkStartup, SimulatorOpensSilently) {
    // EXPECT_EXIT matches stderr against a regular expression, where a plain bar would mean "or";
    // hence the escaped bars in the expected text.
    EXPECT_EXIT(start_and_report({"-s"}), testing::ExitedWithCode(0),
                "configure=1 expose=1 dsp=1 sim=1 level=1 notices= "
                "wire=send 80000009\\|send 80040004 000000\\|\n");
}

TEST(LinkStartup, DebugModeWinsOverTheSimulator) {
    EXPECT_EXIT(start_and_report({"-s", "-d"}), testing::ExitedWithCode(0),
                "configure=1 expose=1 dsp=1 sim=1 level=10 notices= wire=\n");
    // Without the simulator the board still fails to open and the notice still comes, yet at level
    // 10 the three controls are enabled.
    EXPECT_EXIT(start_and_report({"-d"}), testing::ExitedWithCode(0),
                "configure=1 expose=1 dsp=1 sim=0 level=10 "
                "notices=Unable to open the SBUS interface.\\| wire=\n");
}

TEST(LinkStartup, SimulatorFlagPrintsNothing) {
    // Parsing builds no application, so this case can run in the test's own process.
    testing::internal::CaptureStdout();
    char prog[] = "velkor", flag[] = "-s";
    char* argv[] = {prog, flag};
    velkor_options options;
    EXPECT_EQ(parse_command_line(2, argv, options), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(options.simulate);
}

namespace {
[[noreturn]] void properties_then_report() {
    velkor_test_build_app();
    velkor_debug_level(2);
    // Read between the two calls, so the report shows that each of them reached the link: 2 first,
    // then 1.
    const int shown = static_cast<int>(dsp_get(ccd_obj->dsp_obj, DEBUG_LEVEL));
    velkor_debug_level(1);
    std::fprintf(stderr, "levels=%d,%d stored=%d\n", shown,
                 static_cast<int>(dsp_get(ccd_obj->dsp_obj, DEBUG_LEVEL)), ccd_obj->debug_level);
    std::fflush(stderr);
    unlink(ccd_obj->logfile.c_str());
    std::_Exit(0);
}

[[noreturn]] void quit_during_a_wait() {
    velkor_test_build_app();
    NoticeRecorder yes({0});
    // Exit codes 3 and 4 mark the two wrong paths: the quit was not confirmed, or the command
    // returned. The test expects 1, which can then only come from inside the calls.
    if (!destroy_checking()) std::exit(3);
    // An operation still running meets quit() at its next wait.
    dsp_command(ccd_obj->dsp_obj, 2, "IDL");
    std::exit(4);
}
} // namespace

TEST(LinkStartup, PropertiesSetTheLinksLevel) {
    // "stored" is the controller's own copy of the level, which must agree with the link's after
    // the last change.
    EXPECT_EXIT(properties_then_report(), testing::ExitedWithCode(0), "levels=2,1 stored=1\n");
}

TEST(LinkStartup, ConfirmedQuitEndsARunningOperationAtItsNextWait) {
    EXPECT_EXIT(quit_during_a_wait(), testing::ExitedWithCode(1), "");
}
