// Helpers shared by the test programs.
#pragma once

#include "message.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTimer>

#include <functional>
#include <map>
#include <string>
#include <vector>

// Builds the program once per test process, as main() does, with HOME in a
// private temporary directory (so no observer's .velkorrc is read; the
// test main gives the run its own XDG_CONFIG_HOME for settings).
void velkor_test_build_app();
// Whether velkor_test_build_app runs the program as with -s (the simulated
// controller; the default, so start-up raises no notice), or leaves the
// command-line state as the test set it.
extern bool velkor_test_simulate;

// A link as the program opens it (window events served in its waits, the
// message log as its print function, errors shown) on a fresh simulated
// controller, whose pointer goes to `sim`; null when it does not open.
struct DSP_ATTR;
class sim_controller;
DSP_ATTR* velkor_test_sim_link(sim_controller*& sim);

// Records every notice and answers from a script (1 = first button,
// 0 = second); installed for the life of the object.
class NoticeRecorder {
  public:
    explicit NoticeRecorder(std::vector<int> answers = {});
    ~NoticeRecorder();
    std::vector<notice> notices;
    std::vector<std::string> all_lines() const;

  private:
    std::vector<int> answers_;
    size_t next_ = 0;
    notice_handler previous_;
};

// Pumps events until `done` holds or `ms` pass; returns whether it held.
// The default bound is for what must come: only a fault reaches it.
bool wait_until(const std::function<bool()>& done, int ms = 60000);

// Makes `window` the active window, as the window manager would on a click
// or Alt+Tab; returns whether it became so.
bool activate(QWidget* window);
// A key pressed and released on the focused widget, through the
// application as a keyboard's would come.
void press_key(int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier);

// Reads a whole file (empty when missing).
std::string read_file(const std::string& path);

// Runs `command` through the shell, its standard error with its standard
// output into `out`; its exit status, -1 when it did not exit normally.
int velkor_test_run(const std::string& command, std::string& out);
// The "NAME<TAB>VALUE" lines an independent reader (a python script over a
// saved file) printed, by name; a reader that fails fails the calling test.
std::map<std::string, std::string> velkor_test_table(const std::string& command);
