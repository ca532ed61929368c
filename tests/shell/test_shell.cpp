// Command line, the deferred-operation loop, Quit, the main window and
// its small windows.
#include "about_ui.h"
#include "ccd.h"
#include "ccd_ui.h"
#include "ccd_utils.h"
#include "dsp.h"
#include "message_view.h"
#include "properties_ui.h"
#include "velkor_test.h"

#include <QAbstractItemView>
#include <QAccessible>
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QProcess>
#include <QPushButton>
#include <QSettings>

#include <gtest/gtest.h>

#include <fstream>

#include <csignal>

#include <sys/wait.h>
#include <unistd.h>

namespace {

// args leaves out the program name, out is the whole standard output, and debug is the value of
// velkor_debug after the call.
struct CliCase {
    std::vector<std::string> args;
    std::string out;
    int status; // -1: the program goes on
    int debug;
};

TEST(CommandLine, FlagsTextsAndStatuses) {
    const std::string usage =
        "usage: velkor <flags>\n   where flags are:\n       -d   debug mode\n"
        "       -s   the simulated controller\n"
        "       --run FILE   run the observing script FILE without a window\n"
        "       --dry-run    with --run: check the script and print its plan\n"
        "       --from N     with --run: start at line N\n";
    // Arguments act in order. In {"-d", "-q", "file"} both flags print before the bare word ends
    // the parse with the usage; in {"file", "-d"} the word comes first and debug stays 0.
    // --version ends with 0 at once, so a word after it is not judged.
    const CliCase cases[] = {
        {{}, "", -1, 0},
        {{"-d"}, "Debugging activated\n", -1, 1},
        {{"-dx"}, "Debugging activated\n", -1, 1},
        {{"-q"}, "bad flag ignored\n", -1, 0},
        {{"-"}, "bad flag ignored\n", -1, 0},
        {{"-d", "-q", "file"}, "Debugging activated\nbad flag ignored\n" + usage, 1, 1},
        {{"file", "-d"}, usage, 1, 0},
        {{"--version"}, "velkor " VELKOR_VERSION "\n", 0, 0},
        {{"-d", "--version", "file"}, "Debugging activated\nvelkor " VELKOR_VERSION "\n", 0, 1},
        {{"--versions"}, "bad flag ignored\n", -1, 0},
        {{"file", "--version"}, usage, 1, 0},
        // A usage error with --run ends with 2, wherever --run stands.
        {{"--run", "n.vks", "stray"}, usage, 2, 0},
        {{"stray", "--run", "n.vks"}, usage, 2, 0},
        {{"--run"}, usage, 2, 0},
        {{"--run", "n.vks", "--from", "0"},
         "--from needs a line number from 1, not \"0\"\n" + usage,
         2,
         0},
        {{"--dry-run"}, usage, 1, 0},
        {{"--from", "3"}, usage, 1, 0},
        {{"-s", "--run", "n.vks", "--from", "3", "--dry-run", "-q"}, "bad flag ignored\n", -1, 0},
    };
    for (const CliCase& c : cases) {
        // The global keeps what -d set, so without this reset one case's level would show in the
        // next.
        velkor_debug = 0;
        // The pointers lead into the strings of c.args, which outlive the call. Unlike main's argv
        // the list has no closing null pointer, so the count alone bounds it.
        std::vector<char*> argv{const_cast<char*>("velkor")};
        for (const auto& a : c.args)
            argv.push_back(const_cast<char*>(a.c_str()));
        testing::internal::CaptureStdout();
        velkor_options options;
        int status = parse_command_line(static_cast<int>(argv.size()), argv.data(), options);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out) << c.args.size();
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(velkor_debug, c.debug);
    }
    velkor_debug = 0;
    // What a script run is asked to do.
    std::vector<char*> argv{const_cast<char*>("velkor"), const_cast<char*>("-s"),
                            const_cast<char*>("--from"), const_cast<char*>("12"),
                            const_cast<char*>("--run"),  const_cast<char*>("night.vks")};
    velkor_options options;
    EXPECT_EQ(parse_command_line(static_cast<int>(argv.size()), argv.data(), options), -1);
    EXPECT_TRUE(options.simulate);
    EXPECT_EQ(options.run_script, "night.vks");
    EXPECT_EQ(options.from_line, 12);
    EXPECT_FALSE(options.dry_run);
}

TEST(CommandLine, VersionIsPrintedAndTheProgramEndsWithStatusZero) {
    QProcess p;
    p.start(VELKOR_BINARY, {"--version"});
    ASSERT_TRUE(p.waitForFinished(20000));
    // The exit code means something only after a normal exit, so a crash is ruled out first.
    EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(p.exitCode(), 0);
    EXPECT_EQ(p.readAllStandardOutput().toStdString(), "velkor " VELKOR_VERSION "\n");
}

TEST(CommandLine, ProgramEndsWithStatusOneOnAWordWithoutDash) {
    QProcess p;
    p.start(VELKOR_BINARY, {"-d", "now"});
    ASSERT_TRUE(p.waitForFinished(20000));
    EXPECT_EQ(p.exitCode(), 1);
    QString out = p.readAllStandardOutput();
    EXPECT_TRUE(out.startsWith("Debugging activated\nusage: ")) << out.toStdString();
    EXPECT_TRUE(out.endsWith("       --from N     with --run: start at line N\n"));
}

// Builds the application before each test, which then reaches its windows and state through Ccd
// and ccd_obj. The ShellQuit tests do without the fixture and build it inside the process that is
// to end.
struct Shell : ::testing::Test {
    void SetUp() override { velkor_test_build_app(); }
};

// -1 means that deferred_op has not run, so a skipped operation cannot pass for either result.
int ran_outside_loop = -1;
int loop_restarted = -1;
// Notes whether it was called with the event loop running, then clears next_func_ptr so that
// nothing is pending when the loop stops the next time.
int deferred_op() {
    ran_outside_loop = notify_running() ? 0 : 1;
    ccd_obj->next_func_ptr = nullptr;
    // Runs only once the main loop has started the event loop again; then
    // the loop returns with nothing pending.
    QTimer::singleShot(0, [] {
        loop_restarted = notify_running() ? 1 : 0;
        notify_stop();
    });
    return 0;
}

TEST_F(Shell, DeferredOperationRunsOutsideTheEventLoopThenNullEndsWithStatusOne) {
    // The timer fires only in a running loop, so the operation is deferred from inside it.
    // run_main_loop must then leave the loop, call deferred_op, start the loop again and return 1
    // once notify_stop ends it with nothing pending.
    QTimer::singleShot(0, [] { defer_operation(deferred_op); });
    EXPECT_EQ(run_main_loop(), 1);
    EXPECT_EQ(ran_outside_loop, 1);
    EXPECT_EQ(loop_restarted, 1);
    EXPECT_EQ(ccd_obj->state, 1);
}

// The observer confirms Quit inside the operation's last wait: no wait
// follows, so the program ends when the operation returns.
int op_with_quit_in_its_last_wait() {
    // Answers 0, which is "Yes". It must live through refresh, where the timer closes the window
    // while the operation is still running.
    NoticeRecorder yes({0});
    QTimer::singleShot(0, [] { Ccd->ccd->close(); });
    refresh();
    ccd_obj->next_func_ptr = nullptr;
    return 0;
}

// Runs in the child process of EXPECT_EXIT and tells the outcomes apart by exit status: 1 is the
// quit, 5 a program still running after 60 s, 6 a run_main_loop that returned instead of ending
// the process.
[[noreturn]] void quit_in_the_last_wait() {
    velkor_test_build_app();
    QTimer::singleShot(0, [] { defer_operation(op_with_quit_in_its_last_wait); });
    QTimer::singleShot(60000, [] { std::_Exit(5); }); // the program ran on
    run_main_loop();
    std::_Exit(6);
}

TEST(ShellQuit, ConfirmedInTheLastWaitEndsWithStatusOneWhenTheOperationReturns) {
    EXPECT_EXIT(quit_in_the_last_wait(), testing::ExitedWithCode(1), "");
}

// Process death counts as a confirmed quit without a notice.
[[noreturn]] void terminate_a_copy() {
    velkor_test_build_app();
    const std::string log = ccd_obj->logfile;
    NoticeRecorder none;
    pid_t pid = fork();
    // Only the copy gets the signal. Its handler must end it with status 1; a raise that returns
    // leads to 7.
    if (pid == 0) {
        raise(SIGTERM);
        _exit(7);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // WIFEXITED is false for a process killed by the signal's default action, so ended is true
    // only if the copy exited by itself with status 1.
    const bool ended = WIFEXITED(status) && WEXITSTATUS(status) == 1;
    const bool removed = access(log.c_str(), F_OK) != 0;
    // EXPECT_EXIT matches its pattern against standard error, so the findings are printed there;
    // the exit status is 0 whatever they are.
    std::fprintf(stderr, "ended=%d removed=%d notices=%zu\n", ended, removed, none.notices.size());
    std::_Exit(0);
}

TEST(ShellQuit, TerminateSignalRemovesTheLogAndEndsWithStatusOne) {
    EXPECT_EXIT(terminate_a_copy(), testing::ExitedWithCode(0), "ended=1 removed=1 notices=0");
}

TEST_F(Shell, NotifyStopWithNoLoopRunningIsNotRemembered) {
    // A remembered stop would make notify_start return at once, with almost no time elapsed. The
    // bound below is 40 and not 50 because the clock starts a little after the timer.
    notify_stop(); // as a handler inside an operation's wait would
    NoticeRecorder none;
    QTimer::singleShot(50, [] { notify_stop(); });
    QElapsedTimer t;
    t.start();
    notify_start();
    EXPECT_GE(t.elapsed(), 40); // the loop ran until the timer stopped it
}

TEST_F(Shell, QuitNoChangesNothingQuitYesRemovesTheLogAndEndsTheLoop) {
    const std::string log = ccd_obj->logfile;
    ASSERT_FALSE(log.empty());
    ASSERT_EQ(access(log.c_str(), F_OK), 0);
    QFileInfo info(QString::fromStdString(log));
    EXPECT_EQ(info.permissions() & (QFile::ReadGroup | QFile::ReadOther), 0);
    EXPECT_TRUE(info.fileName().startsWith("ccd"));

    {
        // 1 is the answer of the first button. After it the window, the log and the reply function
        // must be as they were.
        NoticeRecorder rec({1}); // "No"
        Ccd->ccd->close();
        ASSERT_EQ(rec.notices.size(), 1u);
        EXPECT_EQ(rec.notices[0].lines, std::vector<std::string>{"Really Quit?"});
        EXPECT_EQ(rec.notices[0].buttons, (std::vector<std::string>{"No", "Yes"}));
        EXPECT_TRUE(Ccd->ccd->isVisible());
        EXPECT_EQ(access(log.c_str(), F_OK), 0);
        EXPECT_EQ(ccd_obj->dsp_obj->reply_func_ptr, refresh);
    }
    {
        Ccd->ccd->resize(640, 420);
        NoticeRecorder rec({0}); // "Yes"
        // Clicked from a timer so that the quit comes while the main loop runs, which then has to
        // return 1.
        QTimer::singleShot(0, [] { Ccd->quit_button->click(); });
        EXPECT_EQ(run_main_loop(), 1);
        EXPECT_EQ(rec.notices.size(), 1u);
        EXPECT_NE(access(log.c_str(), F_OK), 0);
        EXPECT_TRUE(Ccd->ccd->isVisible()); // never destroyed by the toolkit
    }
    // The confirmed quit kept the window's size for the next run, in the
    // test's own settings folder.
    EXPECT_TRUE(QSettings().fileName().startsWith(qEnvironmentVariable("XDG_CONFIG_HOME") + "/"))
        << QSettings().fileName().toStdString();
    // Stands for the next run: a second window that can get its size only from what the quit
    // saved. The test owns it and deletes it.
    ccd_ccd_objects next;
    ccd_ccd_objects_initialize(&next, nullptr);
    EXPECT_TRUE(ccd_restore_window_place(&next));
    EXPECT_EQ(next.ccd->size(), QSize(640, 420));
    delete next.ccd;
}

// A fresh main window shows about 25 lines of the log; a kept place and size
// come back on the window of the next run.
TEST_F(Shell, MainWindowOpensWithRoomForTheLogAndComesBackWhereItWas) {
    // Counts the whole lines that fit in the visible part of the log; the integer division drops a
    // part line at the bottom.
    const auto rows = [](const ccd_ccd_objects& w) {
        return w.messages->viewport()->height() / w.messages->fontMetrics().lineSpacing();
    };
    ccd_ccd_objects first;
    ccd_ccd_objects_initialize(&first, nullptr);
    first.ccd->show();
    // Lets the pending layout events run, before which the viewport need not have its final
    // height.
    refresh();
    const int rows_at_start = rows(first);
    EXPECT_GE(rows_at_start, ccd_log_lines_shown);
    EXPECT_LE(rows_at_start, ccd_log_lines_shown + 2);

    first.ccd->setGeometry(70, 90, 700, 500);
    refresh();
    // The geometry is read back, as a window system need not grant exactly what was asked for.
    const QRect kept = first.ccd->geometry();
    ccd_save_window_place(&first);
    ccd_ccd_objects second;
    ccd_ccd_objects_initialize(&second, nullptr);
    ASSERT_TRUE(ccd_restore_window_place(&second));
    second.ccd->show();
    refresh();
    EXPECT_EQ(second.ccd->geometry(), kept);
    EXPECT_GT(rows(second), rows_at_start);
    delete first.ccd;
    delete second.ccd;
}

TEST_F(Shell, MainWindowLayoutMenuAndQuitPlacement) {
    EXPECT_EQ(Ccd->ccd->windowTitle(), "TAVIK v. 1.0  3/19/97");
    // Tests start with the simulated board (-s), which is open: a start
    // without a board is covered by tests/dsp (LinkStartup).
    EXPECT_TRUE(Ccd->expctl_button->isEnabled());
    EXPECT_TRUE(Ccd->direct_dsp_button->isEnabled());
    EXPECT_TRUE(Ccd->fits_button->isEnabled());
    QStringList items;
    // Separators have an empty text and take places 1 and 3. The properties test triggers entries
    // 2 and 4 by place, so it depends on this order.
    for (QAction* a : Ccd->setup_menu->actions())
        items << a->text();
    EXPECT_EQ(items,
              (QStringList{"Configure IR Array ...", "", "Properties...", "", "About TAVIK..."}));

    Ccd->ccd->resize(500, 200);
    refresh();
    // The button keeps 10 pixels from the right edge: its right end is at 490 in a window 500 wide
    // and at 590 in one 600 wide, so x grows by 100. The layout follows a resize only after a
    // refresh.
    int x = Ccd->quit_button->x();
    EXPECT_EQ(x + Ccd->quit_button->width(), Ccd->ccd->width() - 10);
    Ccd->ccd->resize(600, 200);
    refresh();
    EXPECT_EQ(Ccd->quit_button->x(), x + 100);
    EXPECT_TRUE(message_text().starts_with("Welcome to TAVIK\n"));
}

TEST_F(Shell, BusyPointerOnlyForOne) {
    QWidget w;
    busy_window(&w, &w, 1);
    EXPECT_EQ(w.cursor().shape(), Qt::WaitCursor);
    // 2 is not zero and still gives the arrow: the value is compared with 1, not taken as true or
    // false.
    busy_window(&w, &w, 2);
    EXPECT_EQ(w.cursor().shape(), Qt::ArrowCursor);
}

TEST_F(Shell, PropertiesSetTheDebugLevelExceptInDebugMode) {
    auto* p = Properties_properties_popup;
    EXPECT_EQ(p->properties_popup->windowTitle(), "IR Array Properties");
    EXPECT_FALSE(p->properties_popup->isVisible());
    testing::internal::CaptureStderr();
    Ccd->setup_menu->actions()[2]->trigger();
    // (the offscreen platform may add its own warnings after the line)
    EXPECT_TRUE(testing::internal::GetCapturedStderr().starts_with(
        "ccd: ccd_ccd_setup_menu_item2_callback: MENU_NOTIFY\n"));
    EXPECT_TRUE(p->properties_popup->isVisible());
    EXPECT_EQ(p->debug_level->currentText(), "Show Errors");

    // The level is the index in the list plus 1: index 1 sets 2, index 0 sets 1. With velkor_debug
    // set, choosing index 1 leaves the level at 1.
    properties_debug_level_notify(1);
    EXPECT_EQ(ccd_obj->debug_level, 2);
    properties_debug_level_notify(0);
    EXPECT_EQ(ccd_obj->debug_level, 1);
    velkor_debug = 1;
    properties_debug_level_notify(1);
    EXPECT_EQ(ccd_obj->debug_level, 1);
    // The global outlives the test, and later changes of the level would be ignored while it is
    // set.
    velkor_debug = 0;
    p->properties_popup->hide();

    Ccd->setup_menu->actions()[4]->trigger();
    EXPECT_EQ(About_about_popup->about_popup->windowTitle(), "About IR Array");
    EXPECT_EQ(About_about_popup->message1->text(), "TAVIK  v. " VELKOR_VERSION);
    About_about_popup->about_popup->hide();
}

// What assistive technology reads: a footer by its text (the reply or
// status it shows), the debug level by its label with the level as value.
TEST_F(Shell, FootersAndTheDebugLevelAsAssistiveTechnologyReadsThem) {
    int footers = 0;
    // Going through all widgets, not a list of windows, also covers the footer of a window added
    // later, provided its label is named "footer".
    for (QWidget* w : QApplication::allWidgets()) {
        auto* footer = qobject_cast<QLabel*>(w);
        if (!footer || footer->objectName() != "footer") continue;
        ++footers;
        QWidget* window = footer->window();
        // Kept and put back below, so that the check leaves each window's footer as it found it.
        const std::string before = read_frame(window);
        write_frame(window, FRAME_LEFT_FOOTER, "Reply: DON");
        QAccessibleInterface* a = QAccessible::queryAccessibleInterface(footer);
        EXPECT_EQ(a->text(QAccessible::Name), "Reply: DON") << window->windowTitle().toStdString();
        EXPECT_EQ(a->text(QAccessible::Description), "footer");
        write_frame(window, FRAME_LEFT_FOOTER, before);
    }
    // Main window, setup, DSP Command, Properties, FITS Header Editor.
    EXPECT_GE(footers, 5);

    QComboBox* level = Properties_properties_popup->debug_level;
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(level);
    EXPECT_EQ(a->role(), QAccessible::ComboBox);
    EXPECT_EQ(a->text(QAccessible::Name), "Debug Level:");
    EXPECT_EQ(a->text(QAccessible::Value), "Show Errors");
    // A new choice changes the value read out but not the name. Index 0 is set again afterwards,
    // as the properties test expects to find "Show Errors".
    level->setCurrentIndex(1);
    EXPECT_EQ(a->text(QAccessible::Name), "Debug Level:");
    EXPECT_EQ(a->text(QAccessible::Value), "Show Commands");
    level->setCurrentIndex(0);
    ASSERT_EQ(a->childCount(), 1);
    EXPECT_EQ(a->child(0)->object(), level->view()); // the list of levels
    EXPECT_TRUE(
        a->actionInterface()->actionNames().contains(QAccessibleActionInterface::showMenuAction()));
}

// Writes the README's screenshot when VELKOR_SCREENSHOTS names a folder.
TEST_F(Shell, ScreenshotMainWindow) {
    const char* dir = std::getenv("VELKOR_SCREENSHOTS");
    if (!dir) GTEST_SKIP() << "set VELKOR_SCREENSHOTS to write docs images";
    Ccd->ccd->resize(560, 260);
    // The log as a start on the simulated controller leaves it, without
    // the lines the test set-up wrote.
    message_flush();
    // Comes after the flush, since lines still waiting for their turn would otherwise reach the
    // view once it had been cleared.
    Ccd->messages->clear();
    message_write("Welcome to TAVIK\n");
    message_write("Setup sequence complete.\n");
    // Brings the two new lines into the view and settles the layout before the window is grabbed.
    refresh();
    EXPECT_TRUE(Ccd->ccd->grab().save(QString(dir) + "/main-window.png"));
}

} // namespace

namespace {
TEST(StartupConfig, MissingFilesAreSkippedReadableOnesRead) {
    QTemporaryDir d;
    std::string f = d.filePath("rc").toStdString();
    EXPECT_EQ(load_config_db(f.c_str()), -1);
    // The stream is a temporary that closes at the end of this statement, so the line is in the
    // file before load_config_db opens it again.
    std::ofstream(f) << "velkor.setup.ncols:\t256\n";
    EXPECT_EQ(load_config_db(f.c_str()), 1);
}
} // namespace
