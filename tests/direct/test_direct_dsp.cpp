// The DSP Command window: panel rules, sending through the simulated
// controller (checked on the wire trace), notices, footer and Abort.
#include "ccd.h"
#include "ccd_ui.h"
#include "ccd_utils.h"
#include "direct_dsp.h"
#include "direct_dsp_ui.h"
#include "dsp.h"
#include "dsp_command.h"
#include "sbus.h"
#include "sim_opener.h"
#include "velkor_test.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <gtest/gtest.h>

#include <ostream>

#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using lines = std::vector<std::string>;

// The two wire lines of a board reset. The SBUS Reset case expects exactly these, while the Timing
// and Utility cases whose values fit expect them ahead of the command itself.
const lines RESET = {"send 80000009", "send 80040004 000000"};

// Takes the left side by value, so RESET stays unchanged when a case extends it with its own
// lines. Both operands are standard vectors, so argument-dependent lookup would not search this
// namespace: the operator works only where it is visible by ordinary lookup.
lines operator+(lines a, const lines& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The application as main() builds it, with its link swapped for one on a
// fresh simulated controller with a wire trace and a manual clock.
class DspWindow : public ::testing::Test {
  protected:
    void SetUp() override {
        velkor_test_build_app();
        // A writable array, because mkstemp replaces the XXXXXX in place. Only the unique name is
        // wanted, so the descriptor is closed at once.
        char name[] = "/tmp/velkor-trace-XXXXXX";
        const int fd = mkstemp(name);
        ASSERT_GE(fd, 0);
        close(fd);
        trace_path = name;
        setenv("VELKOR_TRACE", name, 1);
        unsetenv("VELKOR_SIM_FAULTS");
        // The trace path, the fault setting and the clock are all in place before the link is
        // created, so opening it already runs under them.
        dsp_set_clock(&clock);
        dsp = velkor_test_sim_link(sim);
        ASSERT_NE(dsp, nullptr);
        // The program's own link is kept for TearDown to put back. The program is built once per
        // process, so the panel and its object are shared by all tests here; resetting the panel
        // and blanking the footer below removes what an earlier test left.
        saved = ccd_obj->dsp_obj;
        ccd_obj->dsp_obj = dsp;
        obj = ccd_obj->direct_dsp_obj;
        ASSERT_NE(obj, nullptr);
        reset_direct_dsp_panel(obj);
        write_frame(ip()->direct_dsp_popup, FRAME_LEFT_FOOTER, "");
        ip()->direct_dsp_popup->show();
    }
    void TearDown() override {
        ip()->direct_dsp_popup->hide();
        // The program gets its own link back before this one is deleted, so ccd_obj is not left
        // pointing at freed memory. A pending operation is dropped too, in case a test failed
        // between Send and its run. The clock is detached last: closing the link may still use it,
        // and it dies with the fixture.
        ccd_obj->dsp_obj = saved;
        ccd_obj->next_func_ptr = nullptr;
        dsp_close(dsp);
        delete dsp;
        dsp_set_clock(nullptr);
        unsetenv("VELKOR_TRACE");
        std::remove(trace_path.c_str());
    }

    static direct_dsp_direct_dsp_popup_objects* ip() { return Direct_dsp; }

    // Presses a choice's item as the observer would.
    static void press(panel_choice* choice, int index) { choice->button(index)->click(); }
    static void type(QLineEdit* box, const char* text) {
        box->setText(text);
        // setText alone does not emit textEdited, which Qt keeps for edits by the user. Without
        // this line, handlers connected to that signal would not see the text as typed.
        emit box->textEdited(text);
    }

    // Send Command, then the main loop's turn: the stored operation runs.
    void send() {
        // A disabled button ignores click(), so this failure would otherwise show up only as a
        // missing operation. A failed ASSERT_ returns from send() alone; the calling test goes on.
        ASSERT_TRUE(ip()->send_command_button->isEnabled());
        ip()->send_command_button->click();
        ASSERT_EQ(ccd_obj->next_func_ptr, send_direct_dsp_command);
        // Discards the lines written so far, so the test's next trace() holds only what the
        // operation itself puts on the wire.
        trace();
        ccd_obj->next_func_ptr();
    }

    // Reads the whole file again and returns the lines added since the last call. With 5 lines in
    // the file and `seen` at 3, it returns the last 2 and sets `seen` to 5. The std::min keeps the
    // start within the vector if the file has become shorter, and the result is then empty.
    lines trace() {
        std::ifstream in(trace_path);
        lines all;
        for (std::string line; std::getline(in, line);)
            all.push_back(line);
        lines fresh(all.begin() + static_cast<long>(std::min(seen, all.size())), all.end());
        seen = all.size();
        return fresh;
    }

    std::string footer() const { return read_frame(ip()->direct_dsp_popup); }
    static QString label(QWidget* box) { return direct_dsp_label_of(box)->text(); }
    // isVisibleTo tells whether the widget would show if the popup did, so the answer does not
    // depend on the popup being on screen. isVisible would be false for all its children while it
    // is hidden.
    static bool shown(QWidget* w) { return w->isVisibleTo(ip()->direct_dsp_popup); }

    // Back to idle: Send shown, Abort hidden, panel unlocked, no operation
    // pending (a Quit now ends the program without sending again).
    void expect_idle() {
        EXPECT_TRUE(shown(ip()->send_command_button));
        EXPECT_FALSE(shown(ip()->abort_button));
        EXPECT_TRUE(ip()->controls1->isEnabled());
        EXPECT_EQ(ccd_obj->next_func_ptr, nullptr);
        EXPECT_EQ(dsp->abort, 0);
    }

    // dsp_set_clock receives the address of this member, so the clock must outlive the link's use
    // of it.
    dsp_manual_clock clock;
    DSP_ATTR* dsp = nullptr;
    DSP_ATTR* saved = nullptr;
    sim_controller* sim = nullptr;
    DIRECT_DSP_OBJ* obj = nullptr;
    std::string trace_path;
    // Number of trace lines that trace() has already handed out.
    std::size_t seen = 0;
};

TEST_F(DspWindow, StartStateAndLabels) {
    EXPECT_EQ(ip()->direct_dsp_popup->windowTitle(), "DSP Command");
    EXPECT_EQ(ip()->board_setting->value(), 0);
    // The choice counts from 0 and the object from 1: item 0 is board 1, and item 3, manual mode,
    // is board 4.
    EXPECT_EQ(obj->board, 1);
    EXPECT_EQ(obj->command, -1);
    EXPECT_FALSE(ip()->boot_command_setting->isEnabled());
    EXPECT_TRUE(shown(ip()->sbus_command_setting));
    EXPECT_FALSE(shown(ip()->timing_command_setting));
    EXPECT_FALSE(shown(ip()->utility_command_setting));
    EXPECT_FALSE(ip()->mem_space_setting->isEnabled());
    EXPECT_FALSE(ip()->address_text->isEnabled());
    EXPECT_FALSE(ip()->data_text->isEnabled());
    for (QWidget* hidden :
         std::initializer_list<QWidget*>{ip()->header_field, ip()->command_field, ip()->arg1_field,
                                         ip()->arg2_field, ip()->abort_button})
        EXPECT_FALSE(shown(hidden)) << hidden->objectName().toStdString();
    EXPECT_FALSE(ip()->send_command_button->isEnabled());
    EXPECT_EQ(label(ip()->address_text), "Address:  $");
    EXPECT_EQ(label(ip()->data_text), "Data:  $");
    EXPECT_EQ(label(ip()->arg1_field), "Arg1:  $");
    EXPECT_EQ(label(ip()->header_field), "Header: $");
    EXPECT_EQ(label(ip()->command_field), "Command: (ASCII) ");
    EXPECT_EQ(ip()->address_text->maxLength(), 255);
    EXPECT_EQ(ip()->arg2_field->maxLength(), 80);
    // The main window's "DSP..." shows the window; closing the board hides
    // it and makes the button inactive.
    ip()->direct_dsp_popup->hide();
    // Enabled by hand, since click() does nothing on a disabled button.
    Ccd->direct_dsp_button->setEnabled(true);
    Ccd->direct_dsp_button->click();
    EXPECT_TRUE(ip()->direct_dsp_popup->isVisible());
    sbus_interface_open(0);
    EXPECT_FALSE(ip()->direct_dsp_popup->isVisible());
    EXPECT_FALSE(Ccd->direct_dsp_button->isEnabled());
    sbus_interface_open(1);
    // The interface was closed above, so the link is opened again here and TearDown finds it open.
    ASSERT_EQ(dsp_open(dsp), DSP_DONE);
}

TEST_F(DspWindow, BoardAndCommandRules) {
    using namespace dspcmd;
    // Timing with CLR, then Utility: the command is dropped.
    press(ip()->board_setting, 1);
    EXPECT_TRUE(ip()->boot_command_setting->isEnabled());
    EXPECT_TRUE(shown(ip()->timing_command_setting));
    EXPECT_FALSE(shown(ip()->sbus_command_setting));
    press(ip()->timing_command_setting, 0); // CLR
    EXPECT_EQ(obj->command, CLR);
    EXPECT_TRUE(ip()->send_command_button->isEnabled());
    press(ip()->board_setting, 2);
    EXPECT_EQ(obj->command, -1);
    EXPECT_FALSE(ip()->send_command_button->isEnabled());
    EXPECT_TRUE(shown(ip()->utility_command_setting));
    EXPECT_FALSE(shown(ip()->timing_command_setting));

    // LDA survives the change of board and keeps its data box.
    press(ip()->boot_command_setting, 0); // LDA
    press(ip()->board_setting, 1);
    EXPECT_EQ(obj->command, LDA);
    EXPECT_TRUE(ip()->send_command_button->isEnabled());
    EXPECT_TRUE(ip()->data_text->isEnabled());
    EXPECT_FALSE(ip()->address_text->isEnabled());
    EXPECT_EQ(ip()->boot_command_setting->value(), 0);

    // Pressing a chosen command again clears it.
    press(ip()->boot_command_setting, 0);
    EXPECT_EQ(obj->command, -1);
    EXPECT_FALSE(ip()->send_command_button->isEnabled());

    // A boot command clears the board's own choice, and the reverse.
    press(ip()->timing_command_setting, 7); // STP
    press(ip()->boot_command_setting, 4);   // WRM
    // A value of -1 means that no item of the choice is pressed. At most one command list holds a
    // choice, and obj->command follows it.
    EXPECT_EQ(ip()->timing_command_setting->value(), -1);
    EXPECT_TRUE(ip()->mem_space_setting->isEnabled());
    EXPECT_TRUE(ip()->address_text->isEnabled());
    EXPECT_TRUE(ip()->data_text->isEnabled());
    press(ip()->boot_command_setting, 1); // RDM
    EXPECT_FALSE(ip()->data_text->isEnabled());
    EXPECT_TRUE(ip()->address_text->isEnabled());

    // Back on SBUS: boot locked, values locked, Send only for its own.
    press(ip()->board_setting, 0);
    // RDM is still the stored command although Send is locked on this board. The step back to
    // Timing below relies on it.
    EXPECT_EQ(obj->command, RDM);
    EXPECT_FALSE(ip()->boot_command_setting->isEnabled());
    EXPECT_FALSE(ip()->address_text->isEnabled());
    EXPECT_FALSE(ip()->send_command_button->isEnabled());
    press(ip()->sbus_command_setting, 3); // Reset
    EXPECT_EQ(obj->command, Res);
    EXPECT_TRUE(ip()->send_command_button->isEnabled());
    // An SBUS command away from the SBUS board falls back to the last other.
    press(ip()->board_setting, 1);
    // The presses were RDM, SBUS, Reset, Timing. Reset replaced obj->command but not
    // previous_command, so leaving the SBUS board brings RDM back.
    EXPECT_EQ(obj->command, RDM);
    EXPECT_EQ(previous_command, RDM);
}

// As assistive technology sees the choices and drives them: by the
// accessible action, which toggles a button without clicking it.
TEST_F(DspWindow, ChoicesThroughTheAccessibilityInterface) {
    using namespace dspcmd;
    auto iface = [](panel_choice* c, int i) {
        return QAccessible::queryAccessibleInterface(c->button(i));
    };
    // Checks first that the button offers the toggle action, since asking for an action it does
    // not have could pass unnoticed. ASSERT_ needs a function returning void, and on failure it
    // leaves only this lambda.
    auto toggle = [&](panel_choice* c, int i) {
        QAccessibleInterface* a = iface(c, i);
        ASSERT_TRUE(a->actionInterface()->actionNames().contains(
            QAccessibleActionInterface::toggleAction()));
        a->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
    };
    // One-of choices are radio buttons; those that may be empty are not.
    for (panel_choice* c : {ip()->board_setting, ip()->mem_space_setting})
        for (int i = 0; i < c->count(); ++i)
            EXPECT_EQ(iface(c, i)->role(), QAccessible::RadioButton) << i;
    for (panel_choice* c : {ip()->boot_command_setting, ip()->sbus_command_setting,
                            ip()->timing_command_setting, ip()->utility_command_setting})
        EXPECT_EQ(iface(c, 0)->role(), QAccessible::CheckBox);

    toggle(ip()->board_setting, 1); // Timing: the board's rules run
    EXPECT_EQ(obj->board, 2);
    EXPECT_TRUE(ip()->boot_command_setting->isEnabled());
    EXPECT_TRUE(shown(ip()->timing_command_setting));
    EXPECT_FALSE(ip()->board_setting->button(0)->isChecked());

    toggle(ip()->boot_command_setting, 4); // WRM
    EXPECT_EQ(obj->command, WRM);
    EXPECT_TRUE(ip()->send_command_button->isEnabled());
    toggle(ip()->mem_space_setting, 2); // Y
    EXPECT_EQ(get_direct_dsp_panel_value(obj, DIRECT_DSP_MEM_SPACE), 'Y');
    EXPECT_FALSE(ip()->mem_space_setting->button(0)->isChecked());
    toggle(ip()->mem_space_setting, 2); // the chosen item of a one-of stays
    EXPECT_EQ(ip()->mem_space_setting->value(), 2);
    EXPECT_TRUE(ip()->mem_space_setting->button(2)->isChecked());

    toggle(ip()->timing_command_setting, 7); // STP takes over from WRM
    EXPECT_EQ(obj->command, STP);
    EXPECT_EQ(ip()->boot_command_setting->value(), -1);
    EXPECT_FALSE(ip()->boot_command_setting->button(4)->isChecked());
    toggle(ip()->timing_command_setting, 7); // and toggled off again
    EXPECT_EQ(obj->command, -1);
    EXPECT_FALSE(ip()->send_command_button->isEnabled());

    // A mouse click on the chosen board still runs its rules again.
    press(ip()->timing_command_setting, 0);
    press(ip()->board_setting, 1);
    // Board 1 was already chosen, so the click changes no selection. The emptied Timing list,
    // where CLR had just been pressed, is what shows that the click was handled.
    EXPECT_EQ(ip()->timing_command_setting->value(), -1);
}

TEST_F(DspWindow, ManualModeRelabelsAndLeavingItRestores) {
    press(ip()->board_setting, 1);
    // LDA is chosen first so that entering manual mode has a command to clear. It does not return
    // afterwards, which is why Send is locked at the end of the test.
    press(ip()->boot_command_setting, 0);
    press(ip()->board_setting, 3);
    EXPECT_EQ(obj->board, 4);
    EXPECT_EQ(obj->command, -1);
    EXPECT_EQ(label(ip()->address_text), "Header");
    EXPECT_EQ(label(ip()->data_text), "Command");
    EXPECT_TRUE(ip()->address_text->isEnabled());
    EXPECT_TRUE(ip()->data_text->isEnabled());
    EXPECT_TRUE(shown(ip()->arg1_field));
    EXPECT_TRUE(shown(ip()->arg2_field));
    EXPECT_FALSE(shown(ip()->mem_space_setting));
    for (panel_choice* c : {ip()->sbus_command_setting, ip()->boot_command_setting,
                            ip()->timing_command_setting, ip()->utility_command_setting}) {
        EXPECT_FALSE(shown(c));
        EXPECT_EQ(c->value(), -1);
    }
    // Send is open here with no command chosen. In manual mode an empty header or command box is
    // reported only when the operation runs, as the ManualWithoutHeader and ManualWithoutCommand
    // cases show.
    EXPECT_TRUE(ip()->send_command_button->isEnabled());

    press(ip()->board_setting, 2);
    // -1 means that no board is remembered once manual mode has been left.
    EXPECT_EQ(previous_board, -1);
    EXPECT_EQ(label(ip()->address_text), "Address");
    EXPECT_EQ(label(ip()->data_text), "Data");
    EXPECT_FALSE(ip()->address_text->isEnabled());
    EXPECT_FALSE(shown(ip()->arg1_field));
    EXPECT_TRUE(shown(ip()->mem_space_setting));
    EXPECT_FALSE(ip()->mem_space_setting->isEnabled());
    EXPECT_TRUE(shown(ip()->boot_command_setting));
    EXPECT_TRUE(shown(ip()->utility_command_setting));
    EXPECT_FALSE(ip()->send_command_button->isEnabled());
}

// One send from the window: the choices pressed, the boxes typed, what the
// wire carries, the notices and the footer.
struct SendCase {
    // Becomes part of the test's name, so it must be unique in the table and made of letters and
    // digits only.
    const char* name;
    std::vector<std::pair<int, int>> presses;       // (which choice, index); which: 0 board,
                                                    // 1 sbus, 2 boot, 3 timing, 4 utility, 5 space
    std::vector<std::pair<int, const char*>> boxes; // (which box, text); 0 address/header,
                                                    // 1 data/command, 2 arg1, 3 arg2
    lines wire;
    // The lines of all notices joined in order, so a two-line notice takes two entries.
    std::vector<std::string> notices;
    std::string footer; // "" = unchanged
};

// ctest lists a case by its name, not by the bytes of the record.
void PrintTo(const SendCase& c, std::ostream* os) {
    *os << c.name;
}

class Send : public DspWindow, public ::testing::WithParamInterface<SendCase> {};

TEST_P(Send, WireNoticesAndFooter) {
    const SendCase& c = GetParam();
    // Gives the RDM case something to read: board 2, space Y, address 10. The cases that do not
    // read it are unaffected.
    sim->set_memory(2, 'Y', 0x10, 0xABCDEF);
    // The order here and in `boxes` is the numbering used by the case records; changing either
    // order changes what each record presses or types.
    panel_choice* choices[] = {ip()->board_setting,           ip()->sbus_command_setting,
                               ip()->boot_command_setting,    ip()->timing_command_setting,
                               ip()->utility_command_setting, ip()->mem_space_setting};
    QLineEdit* boxes[] = {ip()->address_text, ip()->data_text, ip()->arg1_field, ip()->arg2_field};
    // Presses run in the order of the record, and the board has to come first: a change of board
    // can drop a command already chosen, and the boot commands are locked on the SBUS board.
    for (auto [which, index] : c.presses)
        press(choices[which], index);
    for (auto [which, text] : c.boxes)
        type(boxes[which], text);
    // A marker that the program does not write itself, so an untouched footer can be told from one
    // that was set to an empty text.
    write_frame(ip()->direct_dsp_popup, FRAME_LEFT_FOOTER, "before");
    // Installed after the presses, so only notices from the send are recorded. With no script,
    // each one is answered 1.
    NoticeRecorder notices;
    send();
    EXPECT_EQ(trace(), c.wire);
    EXPECT_EQ(notices.all_lines(), c.notices);
    for (const notice& n : notices.notices)
        EXPECT_EQ(n.owner, ip()->direct_dsp_popup);
    EXPECT_EQ(footer(), c.footer.empty() ? "before" : c.footer);
    expect_idle();
}

// Commands travel as ASCII: 52444d is RDM, 504f4e is PON, and the reply 444f4e is DON. In these
// cases the header's last digit equals the number of words, itself included: 000203 52444d 400010
// makes three. The memory space goes into the address's top digit, so item 2 turns 10 into 400010
// and item 1 turns 3 into 200003. The checks come in a fixed order: values too wide stop
// everything, then the reset goes out, then a missing address is reported before missing data.
// Manual mode sends no reset.
INSTANTIATE_TEST_SUITE_P(
    DspCommand, Send,
    ::testing::Values(
        SendCase{"SbusAdrNoResetEightDigits",
                 {{1, 1}},
                 {},
                 {"register 40040001 00000000"},
                 {},
                 "Returned value:  00000000"},
        SendCase{"SbusResetAnswersDone", {{1, 3}}, {}, RESET, {}, "Reply: DON"},
        SendCase{"TimingRdmWithoutAddress",
                 {{0, 1}, {2, 1}},
                 {},
                 RESET, // the reset goes out first; the RDM does not
                 {"You must specify an address value."},
                 ""},
        SendCase{"TimingRdmReadsSixDigits",
                 {{0, 1}, {2, 1}, {5, 2}},
                 {{0, "10"}},
                 RESET + lines{"send 800c0003 000203 52444d 400010", "reply 020002 abcdef"},
                 {},
                 "Returned value:  abcdef"},
        SendCase{"WrmWithoutData",
                 {{0, 1}, {2, 4}},
                 {{0, "10"}},
                 RESET,
                 {"You must specify a data value."},
                 ""},
        SendCase{"WrmWithoutAddressAsksForTheAddressFirst",
                 {{0, 1}, {2, 4}},
                 {},
                 RESET,
                 {"You must specify an address value."},
                 ""},
        SendCase{"WrmWrites",
                 {{0, 1}, {2, 4}, {5, 1}},
                 {{0, "3"}, {1, "fedcba"}},
                 RESET + lines{"send 80100003 000204 57524d 200003 fedcba", "reply 020002 444f4e"},
                 {},
                 "Reply: DON"},
        SendCase{
            "LdaWithoutData", {{0, 1}, {2, 0}}, {}, RESET, {"You must specify a data value."}, ""},
        SendCase{"UtilityPonAfterAReset",
                 {{0, 2}, {4, 4}},
                 {},
                 RESET + lines{"send 80040007 0005dc", "send 80080003 000302 504f4e",
                               "reply 030002 444f4e"},
                 {},
                 "Reply: DON"},
        SendCase{"TimingRstEchoesSixDigits",
                 {{0, 1}, {2, 2}},
                 {},
                 RESET + lines{"send 80080003 000202 525354", "reply 020002 525354"},
                 {},
                 "Reply: DON"},
        SendCase{"ManualArg2WithoutArg1",
                 {{0, 3}},
                 {{0, "302"}, {1, "504f4e"}, {3, "1"}},
                 {},
                 {"You must specify arg1."},
                 ""},
        SendCase{"ManualWithoutHeader",
                 {{0, 3}},
                 {{1, "504f4e"}},
                 {},
                 {"You must specify a header."},
                 ""},
        SendCase{"ManualWithoutCommand",
                 {{0, 3}},
                 {{0, "302"}},
                 {},
                 {"You must specify a command."},
                 ""},
        SendCase{"ManualHeaderAndCommandOnly",
                 {{0, 3}},
                 {{0, "000302"}, {1, "504f4e"}},
                 {"send 80080003 000302 504f4e", "reply 030002 444f4e"},
                 {},
                 "Returned value:  444f4e"},
        // Values wider than the 24-bit word they go out in: nothing is
        // sent, not even the reset, and the notice names the box.
        SendCase{
            "ManualHeaderTooLong",
            {{0, 3}},
            {{0, "1234567890"}, {1, "504f4e"}},
            {},
            {"Header value 1234567890 does not fit", "in a 24-bit word (six hex digits at most)."},
            ""},
        SendCase{"ManualArg2TooLongBeforeMissingArg1",
                 {{0, 3}},
                 {{0, "204"}, {1, "57524d"}, {3, "1000000"}},
                 {},
                 {"Arg2 value 1000000 does not fit", "in a 24-bit word (six hex digits at most)."},
                 ""},
        SendCase{
            "TdlDataTooLong",
            {{0, 1}, {2, 3}},
            {{1, "ffffffffff"}},
            {},
            {"Data value ffffffffff does not fit", "in a 24-bit word (six hex digits at most)."},
            ""},
        SendCase{"RdmAddressBeyondEveryInteger",
                 {{0, 1}, {2, 1}},
                 {{0, "123456789abcdef0123"}},
                 {},
                 {"Address value 123456789abcdef0123 does not fit",
                  "in a 24-bit word (six hex digits at most)."},
                 ""},
        SendCase{"WrmNegativeData",
                 {{0, 1}, {2, 4}},
                 {{0, "3"}, {1, "-1"}},
                 {},
                 {"Data value -1 does not fit", "in a 24-bit word (six hex digits at most)."},
                 ""},
        // Leading zeros take no room in the word.
        SendCase{"TdlLeadingZerosFit",
                 {{0, 1}, {2, 3}},
                 {{1, "0000abcdef"}},
                 RESET + lines{"send 800c0003 000203 54444c abcdef", "reply 020002 abcdef"},
                 {},
                 "Returned value:  abcdef"},
        SendCase{"ManualWithBothArguments",
                 {{0, 3}},
                 {{0, "204"}, {1, "57524d"}, {2, "400011"}, {3, "123456"}},
                 {"send 80100003 000204 57524d 400011 123456", "reply 020002 444f4e"},
                 {},
                 "Returned value:  444f4e"}),
    [](const auto& info) { return std::string(info.param.name); });

// Through the program's own main loop: Send stops the event loop, the loop
// runs the command once, and the next stop finds nothing pending (as after
// a confirmed Quit).
TEST_F(DspWindow, ManualCommandRunsOnceFromTheMainLoop) {
    press(ip()->board_setting, 3);
    type(ip()->address_text, "302");
    type(ip()->data_text, "504f4e");
    trace();
    // A zero timer fires only once events are processed, so the click arrives inside run_main_loop
    // and not before it.
    QTimer::singleShot(0, [] { ip()->send_command_button->click(); });
    QTimer stopper; // stops only a running event loop, i.e. after the command
    QObject::connect(&stopper, &QTimer::timeout, [] { notify_stop(); });
    // The timer repeats, so a tick that comes while the command is still running is not the last
    // one; a later tick finds the loop running and ends it.
    stopper.start(5);
    EXPECT_EQ(run_main_loop(), 1);
    // The extra parentheses keep the comma between the braces from splitting the macro's
    // arguments.
    EXPECT_EQ(trace(), (lines{"send 80080003 000302 504f4e", "reply 030002 444f4e"}));
    EXPECT_EQ(footer(), "Returned value:  444f4e");
    expect_idle();
}

TEST_F(DspWindow, ErrReplyShowsErr) {
    press(ip()->board_setting, 1);
    press(ip()->timing_command_setting, 0); // CLR
    sim->refuse_commands(1);
    send();
    // An ERR answer is shown by name, as DON is, and not as a returned value in hex.
    EXPECT_EQ(footer(), "Reply: ERR");
    expect_idle();
}

// Abort Command while the controller is slow to answer: the wait ends, the
// link is reset and the window is idle again; the next send works.
TEST_F(DspWindow, AbortCommandEndsASlowWait) {
    press(ip()->board_setting, 2);
    press(ip()->utility_command_setting, 4); // PON
    sim->set_slow(60000);
    bool seen_busy = false;
    // Has to be queued before send(), which returns only when the wait is over. It fires while
    // that wait serves window events, the one time when Abort is shown and the panel locked.
    QTimer::singleShot(0, [&] {
        seen_busy = shown(ip()->abort_button) && !shown(ip()->send_command_button) &&
                    !ip()->controls1->isEnabled() && ip()->abort_button->isEnabled();
        ip()->abort_button->click();
    });
    send();
    // Shows that the timer ran during the wait and found the window in its busy state.
    EXPECT_TRUE(seen_busy);
    const lines wire = trace();
    // Guards the indexing below. PON is at index 3 because two reset lines and "send 80040007
    // 0005dc" come before it, as in UtilityPonAfterAReset.
    ASSERT_GE(wire.size(), 5u);
    EXPECT_EQ(wire[3], "send 80080003 000302 504f4e");
    EXPECT_EQ(wire[4], "send 80000009"); // abort_send resets the board
    EXPECT_EQ(wire.back(), "reply EINTR");
    // The eight digits are -2 as a 32-bit two's complement number, shown in full and not cut to
    // the six of a 24-bit word.
    EXPECT_EQ(footer(), "Returned value:  fffffffe");
    // This is the manual clock, so it measures the link's time and not the test's. Staying this
    // far below the delay set above shows that the abort ended the wait, not its running out.
    EXPECT_LT(clock.now_ms(), 1000);
    expect_idle();

    // The same choices are still pressed, so sending again shows that neither the link nor the
    // panel is left in an aborted state.
    sim->set_slow(0);
    send();
    EXPECT_EQ(footer(), "Reply: DON");
}

// The same by keyboard: Send hides under the focus, which lands on Abort
// Command; Enter there aborts, and the focus is back on Send.
TEST_F(DspWindow, FocusGoesToAbortAndBackToSend) {
    press(ip()->board_setting, 2);
    press(ip()->utility_command_setting, 4); // PON
    sim->set_slow(60000);
    // The application has a focus widget only in its active window, and press_key sends to that
    // widget, so without this the keys would go nowhere.
    ASSERT_TRUE(activate(ip()->direct_dsp_popup));
    ip()->send_command_button->setFocus(Qt::TabFocusReason);
    press_key(Qt::Key_Return);
    ASSERT_EQ(ccd_obj->next_func_ptr, send_direct_dsp_command);
    QWidget* focus_during = nullptr;
    QTimer::singleShot(0, [&] {
        // Noted before the key is pressed, because the abort ends the wait and the focus then
        // moves on.
        focus_during = QApplication::focusWidget();
        press_key(Qt::Key_Return);
    });
    // Called directly and not through send(), which would click the button and so bypass the
    // keyboard path under test.
    ccd_obj->next_func_ptr();
    EXPECT_EQ(focus_during, ip()->abort_button);
    EXPECT_EQ(footer(), "Returned value:  fffffffe");
    EXPECT_EQ(QApplication::focusWidget(), ip()->send_command_button);
    expect_idle();
}

TEST_F(DspWindow, OtherOperationsLockTheWindow) {
    press(ip()->board_setting, 1);
    press(ip()->timing_command_setting, 0);
    ASSERT_TRUE(ip()->send_command_button->isEnabled());
    velkor_busy(1);
    EXPECT_FALSE(ip()->controls1->isEnabled());
    EXPECT_FALSE(ip()->send_command_button->isEnabled());
    velkor_busy(0);
    EXPECT_TRUE(ip()->send_command_button->isEnabled());
    // Send's own state survives the lock.
    press(ip()->timing_command_setting, 0);
    // The press above cleared CLR, so Send was already off before the lock. Unlocking must bring
    // back that state and not simply enable the button.
    velkor_busy(1);
    velkor_busy(0);
    EXPECT_FALSE(ip()->send_command_button->isEnabled());
}

TEST(DirectDspObject, TagsAndBadTags) {
    DIRECT_DSP_OBJ* o = create_direct_dsp();
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(get_direct_dsp_value(o, DIRECT_DSP_BOARD), 1);
    EXPECT_EQ(get_direct_dsp_value(o, DIRECT_DSP_COMMAND), -1);
    // -123456 stands for "no value" in the address and data; an empty box on the panel reads the
    // same, as PanelValueTags checks.
    EXPECT_EQ(get_direct_dsp_value(o, DIRECT_DSP_ADDRESS), -123456);
    EXPECT_EQ(get_direct_dsp_value(o, DIRECT_DSP_DATA), -123456);
    testing::internal::CaptureStdout();
    // The unknown tag 9 stands between good ones on purpose: it is reported and skipped, and the
    // two pairs after it must still be stored, as the checks at the end show.
    set_direct_dsp_value(o, {{DIRECT_DSP_BOARD, 3},
                             {static_cast<direct_dsp_tag>(9), 1},
                             {DIRECT_DSP_MEM_SPACE, 'Y'},
                             {DIRECT_DSP_COMMAND_FIELD, 7}});
    // An unknown tag reads as -1, which is also the value of an unset command, so only the printed
    // line tells the two apart.
    EXPECT_EQ(get_direct_dsp_value(o, static_cast<direct_dsp_tag>(0)), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "bad set_direct_dsp_value\nbad direct dsp value\n");
    EXPECT_EQ(o->board, 3);
    EXPECT_EQ(o->mem_space, 'Y');
    EXPECT_EQ(o->command_field, 7);
    delete o;
}

TEST_F(DspWindow, PanelValueTags) {
    press(ip()->board_setting, 1);
    // WRM is the command here because it unlocks the memory space, the address and the data
    // together.
    press(ip()->boot_command_setting, 4);
    press(ip()->mem_space_setting, 2);
    type(ip()->address_text, "");
    type(ip()->data_text, "1f");
    EXPECT_EQ(get_direct_dsp_panel_value(obj, 3), 'Y');
    EXPECT_EQ(get_direct_dsp_panel_value(obj, 4), -123456);
    // The box is read as hexadecimal: 1f is 1 × 16 + 15 = 31.
    EXPECT_EQ(get_direct_dsp_panel_value(obj, 5), 0x1f);
    testing::internal::CaptureStdout();
    EXPECT_EQ(get_direct_dsp_panel_value(obj, 1), -1);
    get_direct_dsp_panel_value(obj, 8);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "not implemented at this time.\nERROR in get_direct_dsp_panel_value(): 8\n");
}

TEST_F(DspWindow, ScreenshotDspCommand) {
    const char* dir = std::getenv("VELKOR_SCREENSHOTS");
    // GTEST_SKIP returns from the test, so an ordinary run presses nothing and writes no image.
    if (!dir) GTEST_SKIP() << "set VELKOR_SCREENSHOTS to write docs images";
    press(ip()->board_setting, 1);
    press(ip()->boot_command_setting, 1); // RDM
    press(ip()->mem_space_setting, 2);
    type(ip()->address_text, "10");
    sim->set_memory(2, 'Y', 0x10, 0x000100);
    send();
    // Lets pending window events run before the grab, so the picture shows the panel as it stands
    // after the reply.
    refresh();
    EXPECT_TRUE(ip()->direct_dsp_popup->grab().save(QString(dir) + "/dsp-command.png"));
}

} // namespace
