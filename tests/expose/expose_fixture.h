// The application as main() builds it, with its link swapped for one on a
// fresh simulated controller with a wire trace and a manual clock, and the
// exposure form back at its defaults with a scratch image directory.
#pragma once

#include "ccd.h"
#include "dsp.h"
#include "dsp_driver.h"
#include "expctl.h"
#include "expctl_ui.h"
#include "message.h"
#include "sim.h"
#include "sim_opener.h"
#include "velkor_test.h"

#include <QDialog>
#include <QLineEdit>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

using lines = std::vector<std::string>;

// Each test runs against the one application that velkor_test_build_app() provides, so SetUp() has
// to put back everything a test may have changed: settings object, form, request flags and footer.
// It then swaps in a link of its own, and TearDown() returns the application's link. Tests drive
// the form through ip() and type(), then read the results from trace(), log(), files() and
// footer().
class ExposeWindow : public ::testing::Test {
  protected:
    void SetUp() override {
        velkor_test_build_app();
        ASSERT_TRUE(scratch.isValid());
        char name[] = "/tmp/velkor-trace-XXXXXX";
        const int fd = mkstemp(name);
        ASSERT_GE(fd, 0);
        close(fd);
        trace_path = name;
        // Environment and clock are in place before the link is made, so whatever it reads while
        // opening belongs to this test.
        setenv("VELKOR_TRACE", name, 1);
        unsetenv("VELKOR_SIM_FAULTS");
        dsp_set_clock(&clock);
        dsp = velkor_test_sim_link(sim);
        ASSERT_NE(dsp, nullptr);
        saved_dsp = ccd_obj->dsp_obj;
        ccd_obj->dsp_obj = dsp;
        obj = ccd_obj->expctl_obj;
        ASSERT_NE(obj, nullptr);
        init_expctl_defaults(obj);
        set_expctl_value(obj, {{IMAGE_DIRECTORY, dir()}});
        reset_expctl_panel(obj);
        pause_flag = abort_flag = time_flag = 0;
        write_frame(ip()->expctl_popup, FRAME_LEFT_FOOTER, "");
        ip()->expctl_popup->show();
        // Taken last, so log() leaves out whatever the set-up itself wrote.
        log_start = message_written();
    }
    void TearDown() override {
        ip()->expctl_popup->hide();
        // The application's link goes back before this one is deleted, so ccd_obj is not left
        // pointing at freed memory.
        ccd_obj->dsp_obj = saved_dsp;
        ccd_obj->next_func_ptr = nullptr;
        pause_flag = abort_flag = time_flag = 0;
        dsp_close(dsp);
        delete dsp;
        // The clock is a member of the fixture and dies with it, so the global pointer to it is
        // dropped here.
        dsp_set_clock(nullptr);
        unsetenv("VELKOR_TRACE");
        std::remove(trace_path.c_str());
    }

    static expctl_expctl_popup_objects* ip() { return Expctl; }
    // Asks whether the widget would show with the window up, so the answer holds even while the
    // window is hidden.
    static bool shown(QWidget* w) { return w->isVisibleTo(ip()->expctl_popup); }
    static void type(QLineEdit* field, const QString& text) {
        // setText() does not emit textEdited, so the signal is sent by hand to look like an
        // observer's typing.
        field->setText(text);
        emit field->textEdited(text);
    }
    std::string dir() const { return scratch.path().toStdString(); }
    std::string file(const std::string& name) const { return dir() + "/" + name; }
    std::string footer() const { return read_frame(ip()->expctl_popup); }
    // Every name in the image directory, hidden ones too, sorted.
    lines files() const {
        lines names;
        for (const auto& e : std::filesystem::directory_iterator(dir()))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    // Wire lines since the last call.
    lines trace() {
        std::ifstream in(trace_path);
        lines all;
        for (std::string line; std::getline(in, line);)
            all.push_back(line);
        // The file is read whole each time and the first `seen` lines are dropped: with 5 seen and
        // 7 present, the last 2 are returned. The min() keeps the start inside the list if the
        // file has become shorter.
        lines fresh(all.begin() + static_cast<long>(std::min(seen, all.size())), all.end());
        seen = all.size();
        return fresh;
    }
    // The message log since the test began.
    std::string log() const { return message_since(log_start); }

    QTemporaryDir scratch;
    dsp_manual_clock clock;
    DSP_ATTR* dsp = nullptr;
    DSP_ATTR* saved_dsp = nullptr;
    sim_controller* sim = nullptr;
    EXPCTL_OBJ* obj = nullptr;
    std::string trace_path;
    std::size_t seen = 0;
    std::size_t log_start = 0;
};
