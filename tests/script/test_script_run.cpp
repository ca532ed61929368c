// Scripts run on the simulated camera: `velkor -s --run` with no display,
// --dry-run, a refused script, a fault in the third of five frames and the
// resume with --from, and SIGTERM during an exposure. The files are read by
// astropy.
#include "velkor_test.h"

#include "dsp.h"
#include "dsp_command.h"
#include "dsp_image.h"
#include "expose_frame.h"
#include "script.h"
#include "script_runner.h"
#include "sim_opener.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// Both paths are fixed at compile time by macros; VELKOR_SOURCE_DIR must expand to a string
// literal, since the rest of the path is joined to it by literal concatenation.
const std::string VELKOR = VELKOR_BINARY;
const std::string EXAMPLE = VELKOR_SOURCE_DIR "/share/examples/sim-night.vks";

// No display of any kind: the run must not need one.
std::string headless_env(const std::string& home) {
    // The result ends in a space so that callers can append more NAME=value pairs and then the
    // program. HOME and XDG_DATA_HOME lie in the test's temporary folder, which keeps the user's
    // own settings and data out of the run.
    return "env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM HOME=" + home +
           " XDG_DATA_HOME=" + home + "/share ";
}

// The keys are FILES, a comma-separated list of names, and NAME.CARD for one card of one file.
// Callers index with [], so a missing card reads as an empty string and fails its comparison
// instead of throwing.
std::map<std::string, std::string> frames_in(const std::string& dir) {
    return velkor_test_table("/usr/bin/python3 " VELKOR_SOURCE_DIR "/tests/script/read_frames.py " +
                             dir);
}

// The stream is a temporary, closed at the end of the statement, so the text is on disk before a
// script is loaded or a child process started.
void write(const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
}

// A small frame keeps the runs quick.
constexpr char SMALL_SETUP[] = "velkor.setup.doResetTiming:\ttrue\n"
                               "velkor.setup.doTimingBoard:\ttrue\n"
                               "velkor.setup.timingSetting:\tLDA\n"
                               "velkor.setup.timingLDA:\t1\n"
                               "velkor.setup.doCameraOn:\ttrue\n"
                               "velkor.setup.doDimensions:\ttrue\n"
                               "velkor.setup.ncols:\t64\n"
                               "velkor.setup.nrows:\t64\n";

// The log file the run names ("the log is kept in /tmp/ccdXXXXXX."): read
// and removed.
std::string take_log_file(const std::string& out) {
    const std::string mark = "the log is kept in ";
    const auto at = out.find(mark);
    // Output that names no log gives an empty string. Otherwise the path runs up to a full stop
    // followed by a newline: "the log is kept in /tmp/ccdAb12Cd." at a line's end gives
    // /tmp/ccdAb12Cd.
    if (at == std::string::npos) return {};
    const auto end = out.find(".\n", at);
    const std::string path = out.substr(at + mark.size(), end - at - mark.size());
    const std::string text = read_file(path);
    ::unlink(path.c_str());
    return text;
}

TEST(ScriptRun, TheExampleRunsWithoutADisplayAndWritesItsFrames) {
    QTemporaryDir home;
    const std::string h = home.path().toStdString();
    // The observer's saturation level reaches the script's frames.
    write(h + "/.velkorrc", "velkor.expctl.saturation:\t40000\n");
    std::string out;
    ASSERT_EQ(velkor_test_run(headless_env(h) + "VELKOR_TRACE=" + h + "/trace " + VELKOR +
                                  " -s --run " + EXAMPLE,
                              out),
              0)
        << out;
    EXPECT_THAT(out, HasSubstr("Setup complete."));
    EXPECT_THAT(out, HasSubstr("Script: line 14 of 21, frame 2 of 3, about "));
    EXPECT_THAT(out, HasSubstr("Night done\n"));
    // Taking the log also deletes it, so it is read once and kept for the checks below.
    const std::string log = take_log_file(out);
    EXPECT_THAT(
        log, HasSubstr("Line 20, frame 1 of 1: saved " + h + "/velkor-data/sim-night/DARK_0001."));
    EXPECT_THAT(log, HasSubstr("Script sim-night.vks complete: 6 frames saved."));
    // This also gives the dry-run and refusal tests their meaning: a run that drives the
    // controller does leave a trace file, so its absence there shows that nothing was sent.
    EXPECT_THAT(read_file(h + "/trace"), HasSubstr("send ")) << "the controller was driven";

    auto t = frames_in(h + "/velkor-data/sim-night");
    EXPECT_EQ(t["FILES"], "DARK_0001,M42_0001,M42_0002,M42_0003,M42_0004,M42_0005");
    struct expected {
        const char* name;
        const char* line;
        const char* frame;
        const char* object;
        const char* coadds;
    };
    for (const expected& e :
         {expected{"M42_0001", "14", "1", "M42", "1"}, expected{"M42_0003", "14", "3", "M42", "1"},
          expected{"M42_0004", "16", "1", "M42", "2"}, expected{"M42_0005", "16", "2", "M42", "2"},
          expected{"DARK_0001", "20", "1", "dark", "2"}}) {
        const std::string n = e.name;
        EXPECT_EQ(t[n + ".VKSFILE"], "sim-night.vks") << n;
        EXPECT_EQ(t[n + ".VKSLINE"], e.line) << n;
        EXPECT_EQ(t[n + ".VKSFRAME"], e.frame) << n;
        EXPECT_EQ(t[n + ".OBJECT"], e.object) << n;
        EXPECT_EQ(t[n + ".NCOADDS"], e.coadds) << n;
        EXPECT_EQ(t[n + ".SHAPE"], "1024x1024") << n;
        // The level set in .velkorrc is for one coadd and the card scales with their number: 40000
        // for M42_0001, 80000 for M42_0004 with its two.
        EXPECT_EQ(t[n + ".SATURATE"], std::to_string(40000 * std::stoi(e.coadds))) << n;
    }
}

TEST(ScriptRun, DryRunSendsNothingAndGivesTheTotal) {
    QTemporaryDir home;
    const std::string h = home.path().toStdString();
    std::string out;
    ASSERT_EQ(velkor_test_run(headless_env(h) + "VELKOR_TRACE=" + h + "/trace " + VELKOR +
                                  " -s --dry-run --run " + EXAMPLE,
                              out),
              0)
        << out;
    EXPECT_THAT(out, HasSubstr("   14  expose 0.5 count=3"));
    EXPECT_THAT(out,
                HasSubstr("6 frames, 2.5 s of exposure, about 20 s with read-outs and waits\n"));
    EXPECT_FALSE(std::filesystem::exists(h + "/trace")) << "the controller was opened";
    EXPECT_FALSE(std::filesystem::exists(h + "/velkor-data")) << "a dir line ran";
}

TEST(ScriptRun, ARefusedScriptOrAUsageErrorSendsNothing) {
    QTemporaryDir home;
    const std::string h = home.path().toStdString();
    write(h + "/bad.vks", "name A_0001\n\nexpose 30 count=5 # fine\nexpose 0.0001\n");
    std::string out;
    const std::string run = headless_env(h) + "VELKOR_TRACE=" + h + "/trace " + VELKOR + " -s ";
    // Status 2 stands for a refused script, a usage error and an unreadable file alike; a line
    // that fails while running gives 1 and SIGTERM gives 3, as later tests check.
    EXPECT_EQ(velkor_test_run(run + "--run " + h + "/bad.vks", out), 2);
    EXPECT_THAT(out, HasSubstr("bad.vks:4:8: exposure time must be between 0.001 and "
                               "16777.215 s\n"));
    EXPECT_EQ(velkor_test_run(run + "--run " + h + "/bad.vks stray", out), 2);
    EXPECT_THAT(out, HasSubstr("--run FILE"));
    EXPECT_EQ(velkor_test_run(run + "--run " + h + "/bad.vks --from x", out), 2);
    EXPECT_EQ(velkor_test_run(run + "--run " + h + "/missing.vks", out), 2);
    EXPECT_THAT(out, HasSubstr("missing.vks: cannot be read: No such file or directory"));
    EXPECT_FALSE(std::filesystem::exists(h + "/trace"));
    EXPECT_FALSE(std::filesystem::exists(h + "/A_0001"));
}

// The runner on a link of the test's own, reporting what it saw.
struct recorder final : script_observer {
    std::string lines;
    int saved = 0;
    // Called from inside run(), with the number of frames this recorder has seen so far, so a test
    // can inject a fault, a pause or an abort at an exact frame. It may be left empty.
    std::function<void(int)> on_saved;
    void log(std::string_view line) override {
        lines += line;
        lines += '\n';
    }
    void frame_saved(int, int, const std::string&) override {
        // Counted before the callback, so the number passed includes the frame just saved.
        ++saved;
        if (on_saved) on_saved(saved);
    }
};

struct sim_link {
    // Null until the link is opened; the opener given to dsp_set_backend fills it in, and tests
    // then use it to inject faults.
    sim_controller* sim = nullptr;
    std::unique_ptr<DSP_ATTR> dsp{dsp_create()};
    std::string printed;
    // The settings, sinks and backend are in place before dsp_open, which needs the backend to
    // reach the simulator. The print sink holds this object's address, so a sim_link must stay
    // where it was built.
    sim_link() {
        dsp_set(dsp.get(), {{SBUS_DEV0, "sim:0"}, {REPLY_ACTION, REPLY_CALLBACK}});
        dsp_set_print_sink(dsp.get(), [this](std::string_view t) { printed += t; });
        dsp_set_reply_sink(dsp.get(), [] {});
        dsp_set_backend(dsp.get(), sim_opener(sim));
        // EXPECT and not ASSERT, because gtest's fatal assertions return from the function and
        // cannot be used in a constructor.
        EXPECT_EQ(dsp_open(dsp.get()), DSP_DONE);
        dsp_command(dsp.get(), SBUS_BOARD, dspcmd::Res);
    }
    ~sim_link() { dsp_close(dsp.get()); }
};

TEST(ScriptRun, AFaultInFrameThreeStopsAndFromFinishesTheRest) {
    QTemporaryDir home;
    const std::string h = home.path().toStdString();
    write(h + "/small.setup", SMALL_SETUP);
    // The setup file and the frames folder are given relative to the script's own folder, which is
    // why the frames are looked for under the temporary folder.
    write(h + "/five.vks", "setup small.setup\ndir frames\nname F_0001\nexpose 0.05 count=5\n");
    const std::string dir = h + "/frames";

    // The link and the frame outlive both runners below, so the second one meets a controller that
    // still holds the 64 x 64 setup of the first.
    sim_link link;
    dsp_image_memory memory;
    expose_frame frame(memory);
    {
        script_parse_result r = script_load(h + "/five.vks", script_files());
        ASSERT_TRUE(r.ok()) << r.refusal.text();
        recorder seen;
        // The third frame's read comes up short.
        seen.on_saved = [&](int n) {
            // Set once frame 2 is saved, so it strikes the read of frame 3. Only one image is cut
            // short, which leaves the resumed run free of faults.
            if (n == 2) link.sim->short_images(1);
        };
        script_runner runner(*r.parsed, link.dsp.get(), frame, nullptr, seen);
        EXPECT_EQ(runner.run(), script_runner::state::failed) << seen.lines;
        EXPECT_THAT(runner.stop_message(), HasSubstr("line 4 failed: "));
        // The count left is what the line asked for less what was saved: 5 - 2 = 3.
        EXPECT_THAT(runner.stop_message(),
                    HasSubstr("; 2 of 5 frames saved; resume with --from 4 (count=3 left)"));
        EXPECT_EQ(runner.resume_line(), 4);
    }
    EXPECT_EQ(frames_in(dir)["FILES"], "F_0001,F_0002") << "no partial file";
    const std::string first = read_file(dir + "/F_0001");

    {
        // The starting line goes to both the loader and the runner. Only the line number is
        // passed, not how many of its frames were saved.
        script_parse_result r = script_load(h + "/five.vks", script_files(), {4});
        ASSERT_TRUE(r.ok()) << r.refusal.text();
        recorder seen;
        script_runner runner(*r.parsed, link.dsp.get(), frame, nullptr, seen, {4});
        EXPECT_EQ(runner.run(), script_runner::state::done) << seen.lines;
        // This recorder is new and counts from zero, so 3 means frames 3 to 5 alone were taken.
        EXPECT_EQ(seen.saved, 3);
        EXPECT_THAT(seen.lines, HasSubstr("Line 1: setup not run again: the controller holds a "
                                          "64 x 64 frame."));
        EXPECT_THAT(seen.lines, HasSubstr("Line 4: 2 of 5 frames already saved; resuming at "
                                          "frame 3."));
        EXPECT_THAT(seen.lines, Not(HasSubstr("Starting setup...")));
    }
    auto t = frames_in(dir);
    EXPECT_EQ(t["FILES"], "F_0001,F_0002,F_0003,F_0004,F_0005");
    // The frame numbers go on from 1 to 5 across the two runs; the resumed frames do not start
    // again at 1.
    for (int n = 1; n <= 5; ++n)
        EXPECT_EQ(t["F_000" + std::to_string(n) + ".VKSFRAME"], std::to_string(n));
    EXPECT_EQ(read_file(dir + "/F_0001"), first) << "a saved frame was written again";
}

TEST(ScriptRun, PausesAfterTheCurrentFrameAndAbortsBetweenSteps) {
    QTemporaryDir home;
    const std::string h = home.path().toStdString();
    write(h + "/small.setup", SMALL_SETUP);
    write(h + "/p.vks", "setup small.setup\ndir frames\nname P_0001\nexpose 0.05 count=3\n"
                        "wait 1\necho never\n");
    sim_link link;
    dsp_image_memory memory;
    expose_frame frame(memory);
    script_parse_result r = script_load(h + "/p.vks", script_files());
    ASSERT_TRUE(r.ok()) << r.refusal.text();
    recorder seen;
    script_runner runner(*r.parsed, link.dsp.get(), frame, nullptr, seen);
    // Set after the runner is built because the callback captures it. The request arrives while
    // run() is still on the stack, and run() returns paused before frame 2.
    seen.on_saved = [&](int n) {
        if (n == 1) runner.pause_after_frame(true);
    };
    EXPECT_EQ(runner.run(), script_runner::state::paused);
    EXPECT_EQ(seen.saved, 1);
    runner.pause_after_frame(false);
    seen.on_saved = [&](int n) {
        if (n == 3) runner.abort(); // as the link's abort flag, before the wait
    };
    // The second run() on the same runner carries on from the pause: the total reaches 3, where a
    // fresh start would have saved frame 1 again.
    EXPECT_EQ(runner.run(), script_runner::state::aborted) << seen.lines;
    EXPECT_EQ(seen.saved, 3);
    EXPECT_EQ(runner.stop_message(), "line 5 aborted; resume with --from 5");
    EXPECT_THAT(seen.lines, Not(HasSubstr("never")));
}

TEST(ScriptRun, AFailedLineExitsOneAndFromFinishesIt) {
    QTemporaryDir home;
    const std::string h = home.path().toStdString();
    write(h + "/small.setup", SMALL_SETUP);
    write(h + "/two.vks", "setup small.setup\ndir frames\nname G_0001\nexpose 0.05 count=2\n");
    std::string out;
    // The fault is set in this command's environment only, so the resuming command below, a new
    // process, runs without it.
    EXPECT_EQ(velkor_test_run(headless_env(h) + "VELKOR_SIM_FAULTS=fail-image " + VELKOR +
                                  " -s --run " + h + "/two.vks",
                              out),
              1);
    EXPECT_THAT(out, HasSubstr("line 4 failed: "));
    EXPECT_THAT(out, HasSubstr("; 0 of 2 frames saved; resume with --from 4 (count=2 left)\n"));
    // Called only to delete the log file the run left in /tmp.
    take_log_file(out);
    EXPECT_EQ(
        velkor_test_run(headless_env(h) + VELKOR + " -s --run " + h + "/two.vks --from 4", out), 0)
        << out;
    take_log_file(out);
    EXPECT_EQ(frames_in(h + "/frames")["FILES"], "G_0001,G_0002");
}

TEST(ScriptRun, SigtermDuringAnExposureExitsThreeKeepingEarlierFiles) {
    QTemporaryDir home;
    const std::string h = home.path().toStdString();
    write(h + "/small.setup", SMALL_SETUP);
    // The short exposure leaves one finished file to be kept; the 60 s one leaves ample time for
    // the signal to land in mid-exposure.
    write(h + "/long.vks", "setup small.setup\ndir frames\nname S_0001\nexpose 0.05\nexpose 60\n");
    const std::string dir = h + "/frames";
    const std::string out_path = h + "/out.txt";
    // Forked by hand because the test needs the process id to send the signal to.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::unsetenv("DISPLAY");
        ::unsetenv("WAYLAND_DISPLAY");
        ::unsetenv("QT_QPA_PLATFORM");
        ::setenv("HOME", h.c_str(), 1);
        ::setenv("XDG_DATA_HOME", (h + "/share").c_str(), 1);
        // The child leaves by _exit on failure, so it never runs the parent's destructors, which
        // would remove the temporary folder. The codes 99 and 98 cannot be mistaken for the
        // expected 3.
        if (!std::freopen(out_path.c_str(), "w", stdout)) ::_exit(99);
        ::dup2(STDOUT_FILENO, STDERR_FILENO);
        const std::string script = h + "/long.vks";
        ::execl(VELKOR.c_str(), VELKOR.c_str(), "-s", "--run", script.c_str(),
                static_cast<char*>(nullptr));
        ::_exit(98);
    }
    // The second exposure has begun once its header is in its temporary file.
    auto exposing = [&] {
        // The folder appears only once the script's dir line has run, and iterating over a missing
        // one would throw.
        if (!std::filesystem::exists(dir)) return false;
        for (const auto& e : std::filesystem::directory_iterator(dir))
            if (e.path().filename().string().starts_with(".S_0002.")) return true;
        return false;
    };
    bool began = false;
    // Polls every 50 ms for up to 1200 turns, about 60 s, and stops as soon as the file appears.
    // The signal is sent even if it never does, so the child is not left running.
    for (int i = 0; i < 1200 && !(began = exposing()); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(began) << read_file(out_path);
    ::kill(pid, SIGTERM);
    int status = 0;
    pid_t done = 0;
    // With WNOHANG waitpid gives 0 while the child runs and its process id once it has ended, so
    // the wait is limited to about 60 s too.
    for (int i = 0; i < 1200 && (done = ::waitpid(pid, &status, WNOHANG)) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // A child that ignored SIGTERM is killed and reaped here; its status then shows a signal and
    // not an exit, which fails the assertion below.
    if (done == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);
    // Read only after the child has been reaped, when its output is complete.
    const std::string out = read_file(out_path);
    EXPECT_THAT(out, HasSubstr("Aborted (SIGTERM): line 5 aborted in frame 1 of 1; 0 of 1 frames "
                               "saved; resume with --from 5 (count=1 left)"));
    take_log_file(out);
    auto t = frames_in(dir);
    EXPECT_EQ(t["FILES"], "S_0001") << "no partial file, no S_0002";
    EXPECT_EQ(t["S_0001.VKSLINE"], "4");
}

} // namespace
