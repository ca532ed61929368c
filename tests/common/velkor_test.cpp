/*
 * Sets up and drives the program inside a test process. One function builds the program once;
 * another makes a separate link to a simulated controller, which the caller owns and deletes.
 * While a recorder lives it takes the place of the notice handler, so code under test gets
 * scripted answers. The window helpers work through Qt's event loop, so they depend on the
 * QApplication made by the test main.
 */
#include "velkor_test.h"

#include "array_temperature.h"
#include "ccd.h"
#include "dsp.h"
#include "sim_opener.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QWidget>
#include <QWindow>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <sys/wait.h>
#include <unistd.h>

bool velkor_test_simulate = true;

void velkor_test_build_app() {
    static bool built = false;
    if (built) return;
    built = true;
    static QTemporaryDir home;
    setenv("HOME", home.path().toUtf8().constData(), 1);
    velkor_options options;
    options.simulate = velkor_test_simulate;
    velkor_build(options);
    // The array's temperature stays off unless a test turns it on: its
    // readings would join every other test's wire trace.
    array_temperature_configure(temperature_settings{});
    // The run's log file goes with the run, as a confirmed quit would remove it.
    std::atexit([] {
        // Registered after `home` was constructed, so at exit this runs before the temporary
        // folder is removed.
        if (ccd_obj && !ccd_obj->logfile.empty()) unlink(ccd_obj->logfile.c_str());
    });
}

DSP_ATTR* velkor_test_sim_link(sim_controller*& sim) {
    DSP_ATTR* dsp = dsp_create();
    if (!dsp || dsp_set(dsp, {{SBUS_DEV0, "sim:0"},
                              {REPLY_ACTION, REPLY_CALLBACK},
                              {REPLY_FUNC_PTR, refresh},
                              {PRINT_PTR, message_write},
                              {DEBUG_LEVEL, 1}}) != DSP_DONE) {
        delete dsp;
        return nullptr;
    }
    // The opener holds a reference to the caller's `sim`, not a copy, so that variable must
    // outlive the link. It has to be set before dsp_open, which needs it to turn "sim:0" into a
    // backend.
    dsp_set_backend(dsp, sim_opener(sim));
    if (dsp_open(dsp) != DSP_DONE) {
        delete dsp;
        return nullptr;
    }
    return dsp;
}

// The handler captures `this`, so the recorder must stay where it was built. Past the end of the
// script it answers 1: with {0}, the first notice gets 0 and later ones get 1.
NoticeRecorder::NoticeRecorder(std::vector<int> answers) : answers_(std::move(answers)) {
    previous_ = set_notice_handler([this](const notice& n) {
        notices.push_back(n);
        return next_ < answers_.size() ? answers_[next_++] : 1;
    });
}

NoticeRecorder::~NoticeRecorder() {
    set_notice_handler(std::move(previous_));
}

std::vector<std::string> NoticeRecorder::all_lines() const {
    std::vector<std::string> out;
    for (const auto& n : notices)
        out.insert(out.end(), n.lines.begin(), n.lines.end());
    return out;
}

bool wait_until(const std::function<bool()>& done, int ms) {
    QElapsedTimer t;
    t.start();
    // The condition is tested before the time, so one that already holds succeeds even with `ms`
    // at 0.
    while (!done()) {
        if (t.elapsed() > ms) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

bool activate(QWidget* window) {
    window->show();
    // Offscreen, a window hidden while active stays the platform's focus
    // window, and asking for it again changes nothing: another window takes
    // the focus first.
    if (QGuiApplication::focusWindow() == window->windowHandle() &&
        QApplication::activeWindow() != window) {
        QWidget other;
        other.show();
        other.activateWindow();
        wait_until([&other] { return QApplication::activeWindow() == &other; });
    }
    window->raise();
    window->activateWindow();
    return wait_until([window] { return QApplication::activeWindow() == window; });
}

void press_key(int key, Qt::KeyboardModifiers modifiers) {
    QWidget* to = QApplication::focusWidget();
    if (!to) return;
    QKeyEvent down(QEvent::KeyPress, key, modifiers);
    QKeyEvent up(QEvent::KeyRelease, key, modifiers);
    QApplication::sendEvent(to, &down);
    // The press may have moved the focus or destroyed the first widget, so the release goes to
    // whichever has the focus now.
    if (QWidget* still = QApplication::focusWidget()) QApplication::sendEvent(still, &up);
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

int velkor_test_run(const std::string& command, std::string& out) {
    out.clear();
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (!p) return -1;
    std::array<char, 4096> buf;
    for (std::size_t n; (n = fread(buf.data(), 1, buf.size(), p)) > 0;)
        out.append(buf.data(), n);
    const int status = pclose(p);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::map<std::string, std::string> velkor_test_table(const std::string& command) {
    std::string out;
    EXPECT_EQ(velkor_test_run(command, out), 0) << out;
    std::map<std::string, std::string> m;
    std::istringstream in(out);
    // Splits at the first tab, so further tabs stay in the value. Lines without a tab are skipped,
    // and a repeated name keeps its last value.
    for (std::string line; std::getline(in, line);)
        if (const auto tab = line.find('\t'); tab != std::string::npos)
            m[line.substr(0, tab)] = line.substr(tab + 1);
    return m;
}
