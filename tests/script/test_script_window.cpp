// The Script window on the simulated camera, the whole application
// offscreen with a manual clock: a script loaded, checked and run from the
// deferred-operation loop, the observer's presses made inside the
// controller waits, and the files read back by astropy.
#include "../expose/expose_fixture.h"

#include "array_temperature.h"
#include "ccd_ui.h"
#include "operation.h"
#include "script_ui.h"
#include "script_window.h"

#include <QLabel>
#include <QListWidget>
#include <QMainWindow>
#include <QPushButton>
#include <QTimer>

#include <gmock/gmock.h>

#include <set>

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

std::function<void()> during_wait;
int pump() {
    if (during_wait) during_wait();
    return refresh();
}

// A small frame keeps the runs quick.
constexpr char SMALL_SETUP[] = "velkor.setup.doResetTiming:\ttrue\n"
                               "velkor.setup.doTimingBoard:\ttrue\n"
                               "velkor.setup.timingSetting:\tLDA\n"
                               "velkor.setup.timingLDA:\t1\n"
                               "velkor.setup.doCameraOn:\ttrue\n"
                               "velkor.setup.doDimensions:\ttrue\n"
                               "velkor.setup.ncols:\t64\n"
                               "velkor.setup.nrows:\t48\n";

class ScriptWindow : public ExposeWindow {
  protected:
    void SetUp() override {
        ExposeWindow::SetUp();
        notices = std::make_unique<NoticeRecorder>();
        dsp_set(dsp, {{REPLY_FUNC_PTR, pump}});
        std::ofstream(file("small.setup")) << SMALL_SETUP;
        w = script_window_form();
        ASSERT_NE(w, nullptr);
        show_script_window();
        during_wait = [this] {
            const std::string p = w->progress->text().toStdString();
            if (progress.empty() || progress.back() != p) progress.push_back(p);
            rows.insert(w->lines->currentRow());
            if (act) act();
        };
    }
    void TearDown() override {
        during_wait = nullptr;
        notices.reset();
        ExposeWindow::TearDown();
    }

    std::string write_script(const std::string& name, const std::string& text) {
        std::ofstream(file(name)) << text;
        return file(name);
    }
    // Start, then the main loop's turn: the run to its end or its pause.
    void start() {
        ASSERT_TRUE(w->start_button->isEnabled());
        w->start_button->click();
        ASSERT_EQ(ccd_obj->next_func_ptr, run_script);
        ccd_obj->next_func_ptr();
    }
    std::map<std::string, std::string> frames(const std::string& folder) {
        return velkor_test_table(
            "/usr/bin/python3 " VELKOR_SOURCE_DIR "/tests/script/read_frames.py " + folder);
    }
    // Every name in `folder`, hidden ones too, sorted; none when missing.
    static lines files_in(const std::string& folder) {
        lines names;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(folder, ec))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    std::string shown() const { return w->progress->text().toStdString(); }
    bool seen(const std::string& part) const {
        return std::any_of(progress.begin(), progress.end(),
                           [&](const std::string& p) { return p.find(part) != std::string::npos; });
    }

    script_popup_objects* w = nullptr;
    std::unique_ptr<NoticeRecorder> notices;
    lines progress;
    std::set<int> rows;
    std::function<void()> act;
};

constexpr char THREE_FRAMES[] = "setup small.setup\n"
                                "dir out\n"
                                "name T0001\n"
                                "# three frames\n"
                                "expose 2 count=3\n"
                                "echo all done\n";

// Loaded, checked, run to its end: three files whole, each read by
// astropy with the cards of its line and frame; the progress line counts
// the frames, the list's current row moves from line to line, the
// exposure form shows the script's settings while it runs and its own
// afterwards, and EXPOSE meanwhile is refused with the usual notice.
TEST_F(ScriptWindow, RunsToTheEnd) {
    ASSERT_TRUE(script_window_load(write_script("three.vks", THREE_FRAMES)));
    EXPECT_EQ(w->lines->count(), 6);
    EXPECT_THAT(shown(), HasSubstr("Checked: 3 frames"));
    ip()->exposure_time_setting->setText("7.000");
    std::string time_shown;
    bool refused = false;
    act = [&] {
        if (time_shown.empty() && sim->exposing())
            time_shown = ip()->exposure_time_setting->text().trimmed().toStdString();
        if (!refused && sim->exposing()) {
            refused = true;
            EXPECT_FALSE(ip()->expose_button->isEnabled());
            const std::size_t before = notices->notices.size();
            expose_callback(); // as a press the lock did not stop
            EXPECT_EQ(notices->notices.size(), before + 1);
            EXPECT_EQ(ccd_obj->next_func_ptr, run_script); // the run's own, nothing queued
        }
    };
    start();
    EXPECT_EQ(operation_current(), velkor_operation::idle);
    EXPECT_EQ(ccd_obj->next_func_ptr, nullptr);
    EXPECT_EQ(shown(), "Script three.vks complete: 3 frames saved.");
    EXPECT_TRUE(seen("line 5 of 6, frame 1 of 3, about"));
    EXPECT_TRUE(seen("line 5 of 6, frame 3 of 3, about"));
    EXPECT_TRUE(rows.count(0) && rows.count(4)) << "rows seen: " << rows.size();
    EXPECT_EQ(w->lines->currentRow(), 5); // the echo, last
    EXPECT_EQ(time_shown, "2.000");
    EXPECT_EQ(ip()->exposure_time_setting->text().toStdString(), "7.000");
    EXPECT_TRUE(ip()->expose_button->isEnabled());
    EXPECT_TRUE(refused);
    EXPECT_THAT(notices->all_lines(), testing::Contains("The program is running a script:"));
    EXPECT_THAT(log(), HasSubstr("Script: line 5 of 6, frame 2 of 3"));
    EXPECT_THAT(log(), HasSubstr("all done\n"));
    // Exposure Control follows the script's frames as it follows its own.
    EXPECT_THAT(ip()->last_frame->text().toStdString(), testing::StartsWith("Last frame: median "));

    const auto t = frames(file("out"));
    EXPECT_EQ(t.at("FILES"), "T0001,T0002,T0003");
    for (const char* name : {"T0001", "T0002", "T0003"}) {
        EXPECT_EQ(t.at(std::string(name) + ".SHAPE"), "48x64");
        EXPECT_EQ(t.at(std::string(name) + ".VKSLINE"), "5");
    }
    EXPECT_EQ(t.at("T0003.VKSFRAME"), "3");
}

// Pause takes effect after the frame in progress: the run waits with one
// file written, the windows live, Resume goes on to the end.
TEST_F(ScriptWindow, PausesAfterAFrameAndResumes) {
    ASSERT_TRUE(script_window_load(write_script("three.vks", THREE_FRAMES)));
    act = [&] {
        if (sim->exposing() && w->pause_button->isEnabled()) {
            w->pause_button->click();
            act = nullptr;
        }
    };
    std::vector<std::string> at_pause;
    std::string progress_at_pause, resume_name;
    QTimer resumer;
    resumer.setInterval(5);
    QObject::connect(&resumer, &QTimer::timeout, [&] {
        if (!script_window_paused()) return;
        resumer.stop();
        at_pause = files_in(file("out"));
        progress_at_pause = shown();
        resume_name = w->start_button->accessibleName().toStdString();
        EXPECT_EQ(operation_current(), velkor_operation::running_script);
        EXPECT_FALSE(sim->exposing());
        // Held, the run is still the one operation.
        expose_callback();
        EXPECT_THAT(notices->all_lines(), testing::Contains("The program is running a script:"));
        w->start_button->click();
    });
    resumer.start();
    start();
    EXPECT_EQ(at_pause, lines{"T0001"});
    EXPECT_THAT(progress_at_pause, HasSubstr("Paused after line 5 of 6, frame 1 of 3, about "));
    EXPECT_THAT(progress_at_pause, HasSubstr(": Resume goes on."));
    EXPECT_EQ(resume_name, "Resume script, action");
    EXPECT_EQ(w->start_button->accessibleName().toStdString(), "Start script, action");
    EXPECT_EQ(shown(), "Script three.vks complete: 3 frames saved.");
    EXPECT_EQ(files_in(file("out")), (lines{"T0001", "T0002", "T0003"}));
    EXPECT_THAT(log(), HasSubstr("Script paused after line 5, frame 1 of 3.\nScript resumed.\n"));
}

// Abort during the second exposure ends it as Abort does: the first file
// kept, no second one nor a temporary file left, no notice to answer, and
// the progress line says where to resume.
TEST_F(ScriptWindow, AbortKeepsEarlierFiles) {
    ASSERT_TRUE(script_window_load(write_script("three.vks", THREE_FRAMES)));
    act = [&] {
        const lines now = files_in(file("out"));
        if (sim->exposing() && std::count(now.begin(), now.end(), "T0001")) {
            w->abort_button->click();
            act = nullptr;
        }
    };
    start();
    EXPECT_EQ(files_in(file("out")), lines{"T0001"});
    EXPECT_EQ(shown(), "Aborted: line 5 aborted in frame 2 of 3; 1 of 3 frames saved; resume "
                       "with --from 5 (count=2 left)");
    EXPECT_THAT(log(), HasSubstr("Script three.vks aborted: line 5 aborted in frame 2 of 3"));
    EXPECT_TRUE(notices->notices.empty());
    EXPECT_EQ(operation_current(), velkor_operation::idle);
    EXPECT_EQ(dsp->abort, 0);
    EXPECT_TRUE(w->start_button->isEnabled());
    EXPECT_EQ(frames(file("out")).at("T0001.VKSFRAME"), "1");
}

// A script the check refuses: its message in a notice and the progress
// line, its line selected, nothing sent to the controller, nothing queued.
TEST_F(ScriptWindow, RefusedScriptRunsNothing) {
    ASSERT_TRUE(
        script_window_load(write_script("bad.vks", "dir out\nname B0001\nexpose 0 count=2\n")));
    const std::string refusal = shown();
    EXPECT_THAT(refusal, HasSubstr("bad.vks:3:8: "));
    trace();
    w->start_button->click();
    EXPECT_EQ(ccd_obj->next_func_ptr, nullptr);
    ASSERT_EQ(notices->notices.size(), 1u);
    EXPECT_EQ(notices->all_lines(), (lines{refusal, "The script was refused: nothing was run."}));
    EXPECT_EQ(w->lines->currentRow(), 2);
    EXPECT_TRUE(trace().empty());
    EXPECT_FALSE(std::filesystem::exists(file("out")));
}

// A line that fails ends the run with one notice, the only one a run may
// raise, saying where to resume.
TEST_F(ScriptWindow, FailedLineSaysWhereToResume) {
    ASSERT_TRUE(script_window_load(write_script(
        "hot.vks",
        "setup small.setup\ndir out\nname H0001\nwait temperature < 1 timeout=1\nexpose 1\n")));
    start();
    ASSERT_EQ(notices->notices.size(), 1u);
    EXPECT_EQ(notices->all_lines().front(), "Script hot.vks stopped:");
    EXPECT_THAT(shown(), HasSubstr("line 4 failed: "));
    EXPECT_THAT(shown(), HasSubstr("resume with --from 4"));
    EXPECT_FALSE(std::filesystem::exists(file("out/H0001")));
}

// From the keyboard: Enter on "Script..." opens the window, Tab reaches
// its controls, Enter on Start runs the script, the focus moves to Pause
// while it runs and back to Start at its end.
TEST_F(ScriptWindow, KeyboardOnly) {
    w->script_popup->hide();
    ASSERT_TRUE(activate(Ccd->ccd));
    Ccd->script_button->setFocus();
    press_key(Qt::Key_Return);
    ASSERT_TRUE(wait_until([&] { return w->script_popup->isVisible(); }));
    ASSERT_TRUE(script_window_load(write_script("three.vks", THREE_FRAMES)));
    ASSERT_TRUE(activate(w->script_popup));
    w->load_button->setFocus();
    std::set<QWidget*> reached;
    for (int i = 0; i < 8; ++i) {
        reached.insert(QApplication::focusWidget());
        press_key(Qt::Key_Tab);
    }
    for (QWidget* c :
         std::initializer_list<QWidget*>{w->load_button, w->lines, w->start_button, w->progress})
        EXPECT_TRUE(reached.count(c)) << c->objectName().toStdString();
    w->start_button->setFocus();
    QWidget* focus_during = nullptr;
    act = [&] {
        if (!focus_during && sim->exposing()) focus_during = QApplication::focusWidget();
    };
    press_key(Qt::Key_Enter);
    ASSERT_EQ(ccd_obj->next_func_ptr, run_script);
    ccd_obj->next_func_ptr();
    EXPECT_EQ(focus_during, w->pause_button);
    EXPECT_EQ(QApplication::focusWidget(), w->start_button);
    EXPECT_EQ(shown(), "Script three.vks complete: 3 frames saved.");
}

// The example night as shipped, run to its end: the setup, the set point
// and the wait for it, six frames in the home folder. With
// VELKOR_SCREENSHOTS naming a folder the window is drawn there in the
// second frame of its first expose line, for the README.
TEST_F(ScriptWindow, RunsTheExampleNight) {
    // The simulated camera's sensor, its night log in a folder of the test's.
    QTemporaryDir data;
    ASSERT_TRUE(data.isValid());
    setenv("XDG_DATA_HOME", data.path().toUtf8().constData(), 1);
    ASSERT_TRUE(array_temperature_configure(array_temperature_sim_defaults()));
    ASSERT_TRUE(script_window_load(VELKOR_SOURCE_DIR "/share/examples/sim-night.vks"));
    EXPECT_THAT(shown(), HasSubstr("Checked: 6 frames"));
    const char* shots = std::getenv("VELKOR_SCREENSHOTS");
    bool drawn = false;
    act = [&] {
        if (drawn || !sim->exposing() || shown().find("frame 2 of 3") == std::string::npos) return;
        drawn = true;
        if (!shots) return;
        w->script_popup->resize(560, 460);
        QCoreApplication::processEvents();
        EXPECT_TRUE(w->script_popup->grab().save(QString(shots) + "/script-window.png"));
    };
    start();
    EXPECT_TRUE(drawn);
    EXPECT_EQ(shown(), "Script sim-night.vks complete: 6 frames saved.") << log();
    const std::string night = std::string(std::getenv("HOME")) + "/velkor-data/sim-night";
    const auto t = frames(night);
    EXPECT_EQ(t.at("M42_0003.OBJECT"), "M42");
    EXPECT_EQ(t.at("M42_0005.NCOADDS"), "2");
    EXPECT_EQ(t.at("DARK_0001.OBJECT"), "dark");
    EXPECT_EQ(t.at("DARK_0001.SHAPE"), "1024x1024");
    std::filesystem::remove_all(night);
    array_temperature_configure(temperature_settings{});
    unsetenv("XDG_DATA_HOME");
}

} // namespace
