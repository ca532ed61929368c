// The application as main() builds it, with the settings back at their
// defaults and the link swapped for one on a fresh simulated controller
// with a wire trace and a manual clock.
#pragma once

#include "ccd.h"
#include "ccd_ui.h"
#include "conversion.h"
#include "dsp.h"
#include "dsp_command.h"
#include "gfm.h"
#include "long_test_popup.h"
#include "long_test_popup_ui.h"
#include "message.h"
#include "setup.h"
#include "setup_ui.h"
#include "sim_opener.h"
#include "velkor_test.h"

#include <QAbstractButton>
#include <QButtonGroup>
#include <QCheckBox>
#include <QDialog>
#include <QFileDialog>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace setuptest {

using lines = std::vector<std::string>;

// Since lines is only an alias for a standard vector, argument lookup does not find this operator;
// a test file needs the using directive for setuptest. The left list is taken by value, so chained
// sums leave their operands unchanged.
inline lines operator+(lines a, const lines& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A file in /tmp that goes with the object.
struct TempFile {
    std::string path;
    explicit TempFile(const std::string& text = "", const char* suffix = "") {
        std::string name = std::string("/tmp/velkor-setup-XXXXXX") + suffix;
        // mkstemps fills in the six X's in place and needs the length of what follows them: 4 for
        // ".lod", 0 for no suffix.
        const int fd = mkstemps(name.data(), static_cast<int>(std::string(suffix).size()));
        // The descriptor only reserves the name; the text is written through a stream opened by
        // path.
        if (fd >= 0) close(fd);
        path = name;
        std::ofstream(path) << text;
    }
    ~TempFile() { std::remove(path.c_str()); }
    lines read() const { return read_lines(path); }
    // A file that can't be opened gives an empty list, the same as an empty file.
    static lines read_lines(const std::string& path) {
        std::ifstream in(path);
        lines all;
        for (std::string l; std::getline(in, l);)
            all.push_back(l);
        return all;
    }
};

// Tests work on the application's global objects, so whatever SetUp swaps or sets there has to be
// undone in TearDown before the members it points to are destroyed.
class SetupApp : public ::testing::Test {
  protected:
    void SetUp() override {
        velkor_test_build_app();
        setenv("VELKOR_TRACE", trace_file.path.c_str(), 1);
        // Faults left in the caller's environment must not reach a test; the tests add their own
        // through sim.
        unsetenv("VELKOR_SIM_FAULTS");
        dsp_set_clock(&clock);
        dsp_errno = 0;
        dsp_bad_header_count = 0;
        // The call also fills in sim, which is null until then.
        dsp = velkor_test_sim_link(sim);
        ASSERT_NE(dsp, nullptr);
        ASSERT_NE(sim, nullptr);
        saved = ccd_obj->dsp_obj;
        ccd_obj->dsp_obj = dsp;
        setup = ccd_obj->setup_obj;
        long_test = ccd_obj->long_test_obj;
        ASSERT_NE(setup, nullptr);
        ASSERT_NE(long_test, nullptr);
        // The defaults are stored first because the panel is refilled from the stored settings.
        init_setup_defaults(setup);
        reset_setup_panel(setup);
        init_long_test_defaults(long_test);
        reset_long_test_panel(long_test);
        Long_test->hardware_long_test_popup->hide();
        setup_busy(0);
        write_frame(form(), FRAME_LEFT_FOOTER, "");
        show_setup_popup();
        refresh();
        // Taken last, so that log() leaves out anything written while the fixture was set up.
        log_mark = message_written();
    }
    void TearDown() override {
        form()->hide();
        Long_test->hardware_long_test_popup->hide();
        if (ccd_obj->Gfm) ccd_obj->Gfm->popup->hide();
        // The old link goes back before the simulated one is deleted, so ccd_obj does not keep a
        // dangling pointer.
        ccd_obj->dsp_obj = saved;
        ccd_obj->next_func_ptr = nullptr;
        dsp_close(dsp);
        delete dsp;
        // The clock is a member and goes with the fixture; the link code must not keep its
        // address.
        dsp_set_clock(nullptr);
        unsetenv("VELKOR_TRACE");
        dsp_bad_header_count = 0;
    }

    static setup_setup_popup_objects* ip() { return ::Setup; }
    static QDialog* form() { return ::Setup->setup_popup; }
    // Asks whether the widget would show if its window did, so it also works while the window
    // itself is hidden.
    static bool shown(QWidget* w) { return w->isVisibleTo(w->window()); }
    // setText() alone does not emit textEdited, the signal of a user's typing, so it is emitted by
    // hand.
    static void type(QLineEdit* e, const char* text) {
        e->setText(text);
        emit e->textEdited(text);
    }
    // Uses click() and not setChecked(), so that handlers of the clicked signal run as well.
    static void tick(QCheckBox* b, bool on) {
        if (b->isChecked() != on) b->click();
    }

    // Apply, then the main loop's turn: the stored operation runs.
    void apply() {
        ASSERT_TRUE(ip()->apply_button->isEnabled());
        ip()->apply_button->click();
        ASSERT_EQ(ccd_obj->state, 2);
        ASSERT_EQ(ccd_obj->next_func_ptr, do_setup);
        // Drops the lines traced so far; the next trace() then holds only what the operation sent
        // and received.
        trace();
        ccd_obj->next_func_ptr();
        refresh();
    }

    // Log text written since the test started.
    std::string log() const { return message_since(log_mark); }

    // Trace lines written since the last call.
    lines trace() {
        // The whole file is read again each time and the first `seen` lines are skipped. With 5
        // seen and 7 in the file, the last 2 are returned; the min() keeps the start inside a
        // shorter file.
        const lines all = trace_file.read();
        lines fresh(all.begin() + static_cast<long>(std::min(seen, all.size())), all.end());
        seen = all.size();
        return fresh;
    }

    // Back to idle: Apply and its companions shown, Abort hidden, the panel
    // unlocked, nothing pending and the link's abort flag clear.
    void expect_idle() {
        for (QPushButton* b : {ip()->apply_button, ip()->select_all_button, ip()->clear_all_button,
                               ip()->reset_button})
            EXPECT_TRUE(shown(b)) << b->text().toStdString();
        EXPECT_TRUE(ip()->apply_button->isEnabled());
        EXPECT_FALSE(shown(ip()->abort_button));
        EXPECT_TRUE(ip()->controls1->isEnabled());
        EXPECT_EQ(ccd_obj->next_func_ptr, nullptr);
        EXPECT_EQ(dsp->abort, 0);
    }

    TempFile trace_file;
    dsp_manual_clock clock;
    DSP_ATTR* dsp = nullptr;
    DSP_ATTR* saved = nullptr;
    sim_controller* sim = nullptr;
    SETUP_OBJ* setup = nullptr;
    LONG_TEST_OBJ* long_test = nullptr;
    std::size_t log_mark = 0;
    std::size_t seen = 0;
};

// Trace lines of one command to the timing board and its reply.
inline lines command(const std::vector<int>& words, int reply) {
    char buf[32];
    // The byte count of the words goes into the upper half: three words give 12, or 0x0c, hence
    // 800c0003.
    std::snprintf(buf, sizeof buf, "send %08x", 0x80000003u | unsigned(4 * words.size()) << 16);
    std::string send = buf;
    for (int w : words) {
        // Words are 24 bits on the wire, so -1 is written as ffffff.
        std::snprintf(buf, sizeof buf, " %06x", unsigned(w) & 0xFFFFFFu);
        send += buf;
    }
    std::snprintf(buf, sizeof buf, "reply 020002 %06x", unsigned(reply) & 0xFFFFFFu);
    return {send, buf};
}

// The first word counts itself, the code and the arguments in its low part: one argument gives
// 0x203, none gives 0x202.
inline lines timing(int code, std::vector<int> args, int reply) {
    std::vector<int> words{0x200 | int(args.size() + 2), code};
    words.insert(words.end(), args.begin(), args.end());
    return command(words, reply);
}

} // namespace setuptest
