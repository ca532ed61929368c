// The "IR Array Setup" form and the "Long Test" window: start state,
// labels for assistive technology, the controls that follow a choice,
// the download file choice, Select All / Clear All / Reset, closing, the
// busy lock and the board's state.
#include "setup_fixture.h"

#include "ccd_utils.h"
#include "sbus.h"

#include <QAbstractButton>
#include <QApplication>
#include <QButtonGroup>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QProgressBar>
#include <QToolButton>

namespace {

using namespace setuptest;

using SetupForm = SetupApp;

// Looks through all labels of the window the widget is in, so the label may sit in another part of
// the layout. Without a label the result is an empty text, which makes a comparison with the
// expected label fail.
QString buddy_text(QWidget* w) {
    for (QLabel* l : w->window()->findChildren<QLabel*>())
        if (l->buddy() == w) return l->text();
    return {};
}

TEST_F(SetupForm, StartStateLabelsAndNames) {
    EXPECT_EQ(form()->windowTitle(), "IR Array Setup");
    // A box without text is named by the label a sighted user reads beside it.
    const struct {
        QCheckBox* box;
        const char* name;
    } boxes[] = {{ip()->reset_select, "Reset Controller"},
                 {ip()->hardware_test_select, "Hardware Test"},
                 {ip()->timing_board_select, "Timing Board"},
                 {ip()->camera_on_select, "Camera On"},
                 {ip()->dimensions_select, "Dimensions"}};
    for (const auto& b : boxes) {
        EXPECT_FALSE(b.box->isChecked());
        // With no text of its own, the box would reach a screen reader without a name, so the
        // accessible name has to be set separately.
        EXPECT_TRUE(b.box->text().isEmpty());
        EXPECT_EQ(b.box->accessibleName(), b.name);
    }
    EXPECT_EQ(buddy_text(ip()->reset_select), "Reset Controller");
    EXPECT_EQ(buddy_text(ip()->dimensions_select), "Dimensions:");
    EXPECT_EQ(ip()->reset_timing_message->text(), "Reset Controller");
    EXPECT_EQ(ip()->hardware_test_message->text(), "Hardware Test:");
    EXPECT_EQ(ip()->camera_on_message->text(), "Camera On");
    EXPECT_EQ(ip()->dimensions_message->text(), "Dimensions:");
    EXPECT_TRUE(ip()->camera_on_message->font().bold());
    // Button 0 is Short and button 1 is Long. The stored setting uses the same numbers, so ids and
    // order must not change.
    EXPECT_EQ(ip()->hardware_test_setting->checkedButton()->text(), "Short");
    EXPECT_EQ(ip()->hardware_test_setting->button(1)->text(), "Long");
    EXPECT_EQ(ip()->timing_board_setting->checkedButton()->text(), "Download");
    // Id 0 loads an application by its number and id 1 downloads a file, the numbers
    // int2board_setting() turns into "LDA" and "filename".
    EXPECT_EQ(ip()->timing_board_setting->button(0)->text(), "Load Application");
    EXPECT_EQ(buddy_text(ip()->timing_board_setting->button(0)), "Timing Board:");
    // Download: "File:" and the browse button, no "Application #:".
    EXPECT_TRUE(shown(ip()->timing_board_filename_value));
    EXPECT_TRUE(shown(ip()->timing_browse_button));
    EXPECT_FALSE(shown(ip()->timing_board_lda_value));
    EXPECT_EQ(ip()->timing_browse_button->accessibleName(), "Choose .lod file");
    EXPECT_EQ(ip()->timing_browse_menu->actions()[0]->text(), "Load Timing Board File...");
    const struct {
        QLineEdit* field;
        const char* label;
    } fields[] = {{ip()->timing_board_lda_value, "Application #:"},
                  {ip()->timing_board_filename_value, "File:"},
                  {ip()->ncols_text, "# of Cols: "},
                  {ip()->nrows_text, "# of Rows:"}};
    for (const auto& f : fields) {
        EXPECT_EQ(buddy_text(f.field), f.label);
        EXPECT_TRUE(f.field->text().isEmpty());
        EXPECT_EQ(f.field->maxLength(), 255);
    }
    // The texts are gathered and compared as one list, so a failure shows all the names together.
    QStringList buttons;
    for (QPushButton* b : {ip()->apply_button, ip()->select_all_button, ip()->abort_button,
                           ip()->clear_all_button, ip()->reset_button})
        buttons << b->text();
    EXPECT_EQ(buttons, (QStringList{"Apply", "Select All", "Abort Setup", "Clear All", "Reset"}));
    EXPECT_FALSE(shown(ip()->abort_button));
    // Taken from the menu itself, so an added, missing or moved item fails the comparison. Other
    // tests pick items by position and rely on this order.
    QStringList file_items;
    for (QAction* a : ip()->file_menu->actions())
        file_items << a->text();
    EXPECT_EQ(file_items, (QStringList{"Load IR Array Setup...", "Save Current IR Array Setup",
                                       "Save Current IR Array Setup As..."}));
    // The footer is read by its text; the bar beside it is hidden.
    auto* footer = form()->findChild<QLabel*>("footer");
    // Stops the test here if the label was renamed, because the next line uses the pointer.
    ASSERT_NE(footer, nullptr);
    EXPECT_EQ(footer->accessibleDescription(), "footer");
    EXPECT_FALSE(shown(ip()->progress));

    // The long test window.
    auto* lt = Long_test;
    EXPECT_EQ(lt->hardware_long_test_popup->windowTitle(), "Long Test");
    EXPECT_TRUE(lt->timing_board_long_select->isChecked());
    EXPECT_TRUE(lt->vme_board_long_select->isChecked());
    EXPECT_EQ(lt->timing_board_long_select->accessibleName(), "Timing Board");
    EXPECT_EQ(lt->vme_board_long_select->accessibleName(), "VME Board");
    EXPECT_EQ(lt->timing_board_long_num->accessibleName(), "Timing Board tests");
    EXPECT_EQ(lt->timing_board_long_num->text(), "10000");
    EXPECT_EQ(lt->timing_board_long_num->maxLength(), 80);
    EXPECT_EQ(buddy_text(lt->timing_board_long_num), "Timing Board:");
    EXPECT_EQ(buddy_text(lt->vme_board_long_num), "VME Board:");
    EXPECT_EQ(lt->timing_long_test_message->text(), "tests");
}

TEST_F(SetupForm, ChoosingDownloadOpensTheChooserAndFillsFile) {
    gfm_popup_objects* chooser = ccd_obj->Gfm;
    // Download is the choice at the start, so the other one is clicked first to make the later
    // click on Download a real change.
    ip()->timing_board_setting->button(0)->click();
    EXPECT_TRUE(shown(ip()->timing_board_lda_value));
    EXPECT_FALSE(shown(ip()->timing_board_filename_value));
    EXPECT_FALSE(shown(ip()->timing_browse_button));
    // Choosing the application number needs no file and must not open the chooser.
    EXPECT_FALSE(chooser->popup->isVisible());
    // A widget has focus only while its window is active, which not every test display provides,
    // so the check counts only in an active window.
    EXPECT_TRUE(ip()->timing_board_lda_value->hasFocus() || !form()->isActiveWindow());

    ip()->timing_board_setting->button(1)->click();
    EXPECT_TRUE(shown(ip()->timing_board_filename_value));
    EXPECT_TRUE(shown(ip()->timing_browse_button));
    EXPECT_FALSE(shown(ip()->timing_board_lda_value));
    ASSERT_TRUE(chooser->popup->isVisible());
    EXPECT_EQ(chooser->popup->windowTitle(), "Timing Board Download Filename");
    EXPECT_EQ(chooser->filter, "^.*\\.lod$");
    EXPECT_EQ(chooser->mode, GFM_SET_FILENAME);
    // The handler reports the chosen path on stderr. The capture lets the test read it and keeps
    // it out of the test output.
    testing::internal::CaptureStderr();
    EXPECT_EQ(gfm_choose(chooser, "/home/obs/tim.lod"), 0);
    EXPECT_NE(
        testing::internal::GetCapturedStderr().find("download gfm_proc:  /home/obs/tim.lod\n"),
        std::string::npos);
    EXPECT_EQ(ip()->timing_board_filename_value->text(), "/home/obs/tim.lod");
    EXPECT_EQ(setup->timing_filename, ""); // until Apply
    EXPECT_FALSE(chooser->popup->isVisible());

    // The browse menu asks again; a choice made under another title (the
    // chooser is shared) leaves "File:" alone.
    ip()->timing_browse_menu->actions()[0]->trigger();
    EXPECT_EQ(chooser->popup->windowTitle(), "Timing Board Download Filename");
    // The handler goes by the chooser's title to tell whether the choice was meant for it. Under
    // "Other", the name y.lod must not reach the field.
    gfm_set_title(chooser, "Other");
    testing::internal::CaptureStderr();
    download_gfm_proc(chooser, "/x", "y.lod");
    // The text is not needed, but the capture has to be ended.
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(ip()->timing_board_filename_value->text(), "/home/obs/tim.lod");
}

TEST_F(SetupForm, KeyboardChangesReachTheHandlers) {
    // The arrow key moves an exclusive choice as a click does.
    QAbstractButton* shortest = ip()->hardware_test_setting->button(0);
    // The arrow key moves on from the button that receives it, so that has to be the one now
    // checked.
    shortest->setFocus();
    QKeyEvent right(QEvent::KeyPress, Qt::Key_Right, Qt::NoModifier);
    // sendEvent() delivers the key at once, so the result can be checked on the next line without
    // running the event loop.
    QApplication::sendEvent(shortest, &right);
    EXPECT_EQ(ip()->hardware_test_setting->checkedId(), 1);
    EXPECT_TRUE(Long_test->hardware_long_test_popup->isVisible());
    // The VME Board fields are hidden when the window opens, while the Timing Board field stays in
    // view.
    EXPECT_FALSE(shown(Long_test->vme_board_long_num));
    EXPECT_FALSE(shown(Long_test->vme_long_test_message));
    EXPECT_TRUE(shown(Long_test->timing_board_long_num));
    // Space on a step box ticks it.
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier);
    QKeyEvent release(QEvent::KeyRelease, Qt::Key_Space, Qt::NoModifier);
    QApplication::sendEvent(ip()->camera_on_select, &press);
    QApplication::sendEvent(ip()->camera_on_select, &release);
    EXPECT_TRUE(ip()->camera_on_select->isChecked());
}

TEST_F(SetupForm, SelectAllClearAllResetAndClosing) {
    // Ticks the boxes on the form but leaves the stored settings alone, which the check of
    // do_camera_on confirms.
    ip()->select_all_button->click();
    for (QCheckBox* b : {ip()->reset_select, ip()->hardware_test_select, ip()->timing_board_select,
                         ip()->camera_on_select, ip()->dimensions_select})
        EXPECT_TRUE(b->isChecked());
    EXPECT_EQ(setup->do_camera_on, 0); // the form only, until Apply
    ip()->clear_all_button->click();
    EXPECT_FALSE(ip()->dimensions_select->isChecked());

    // Stored settings, then edits that Reset and closing drop.
    set_setup_value(setup, {{DO_CAMERA_ON, 1}, {NCOLS, 256}, {TIMING_SETTING, 0}, {TIMING_LDA, 2}});
    reset_setup_panel(setup);
    // The first pass drops the edits with Reset, the second by closing the window. Both must bring
    // back the same stored values, so the second pass starts from the same form as the first.
    for (int pass = 0; pass < 2; ++pass) {
        // The box is ticked at this point, so the click clears it and the restored tick can be
        // told from the edit.
        ip()->camera_on_select->click();
        type(ip()->ncols_text, "999");
        ip()->timing_board_setting->button(1)->click();
        // Clicking Download has opened the chooser, which is put away before the edits are
        // dropped.
        if (ccd_obj->Gfm) ccd_obj->Gfm->popup->hide();
        if (pass == 0)
            ip()->reset_button->click();
        else
            form()->close();
        EXPECT_TRUE(ip()->camera_on_select->isChecked()) << pass;
        EXPECT_EQ(ip()->ncols_text->text(), "256");
        EXPECT_EQ(ip()->timing_board_lda_value->text(), "2");
        EXPECT_EQ(ip()->timing_board_setting->checkedId(), 0);
        EXPECT_TRUE(shown(ip()->timing_board_lda_value));
    }
    // Only the second pass closes the form, so this is checked after the loop.
    EXPECT_FALSE(form()->isVisible());
}

TEST_F(SetupForm, BusyLocksThePanelAndApplyButNotAbort) {
    // While busy, Abort Setup takes the place of the other four buttons, so a running setup can be
    // stopped but not started twice.
    setup_busy(1);
    EXPECT_FALSE(ip()->controls1->isEnabled());
    EXPECT_FALSE(ip()->apply_button->isEnabled());
    EXPECT_TRUE(shown(ip()->abort_button));
    EXPECT_TRUE(ip()->abort_button->isEnabled());
    for (QPushButton* b :
         {ip()->apply_button, ip()->select_all_button, ip()->clear_all_button, ip()->reset_button})
        EXPECT_FALSE(shown(b));
    EXPECT_EQ(ip()->controls1->cursor().shape(), Qt::WaitCursor);
    // The long test window stays usable.
    EXPECT_TRUE(Long_test->controls1->isEnabled());
    // The busy state is ended with the abort flag set, and the form must come back idle all the
    // same.
    dsp_set(dsp, {{DSP_ABORT, 1}});
    setup_busy(0);
    expect_idle();
    EXPECT_EQ(ip()->controls1->cursor().shape(), Qt::ArrowCursor);
    // Another operation's lock (velkor_busy) takes Apply too.
    velkor_busy(1);
    EXPECT_FALSE(ip()->apply_button->isEnabled());
    velkor_busy(0);
    EXPECT_TRUE(ip()->apply_button->isEnabled());
}

// By keyboard: Apply hides under the focus as the setup starts, Abort
// Setup takes it, and it is back on Apply at the end.
TEST_F(SetupForm, FocusGoesToAbortSetupAndBackToApply) {
    // Without an active window the application has no focus widget, and the comparisons below
    // would fail for that reason alone.
    ASSERT_TRUE(activate(form()));
    ip()->apply_button->setFocus(Qt::TabFocusReason);
    // Hiding a focused button makes the toolkit move the focus elsewhere, so it has to be put on
    // Abort Setup explicitly to stay where a keyboard user can act.
    setup_busy(1);
    EXPECT_EQ(QApplication::focusWidget(), ip()->abort_button);
    setup_busy(0);
    EXPECT_EQ(QApplication::focusWidget(), ip()->apply_button);
    // A field keeps its focus through the lock, as far as the toolkit lets
    // it: it has it back at the end.
    ip()->ncols_text->setFocus(Qt::TabFocusReason);
    setup_busy(1);
    // The move to Abort Setup belongs to a start from Apply. Here the focus was in a field, and
    // the button must not take it.
    EXPECT_NE(QApplication::focusWidget(), ip()->abort_button);
    setup_busy(0);
    EXPECT_EQ(QApplication::focusWidget(), ip()->ncols_text);
    expect_idle();
}

TEST_F(SetupForm, ConfigureMenuFollowsTheBoard) {
    QAction* configure = Ccd->setup_menu->actions().first();
    EXPECT_EQ(configure->text(), "Configure IR Array ...");
    // Hidden first, so that the form can be visible afterwards only because the menu item opened
    // it.
    form()->hide();
    configure->trigger();
    EXPECT_TRUE(form()->isVisible());
    // Closing the board's interface disables the menu item and also hides a form that is already
    // open, since there is no board left to set up.
    sbus_interface_open(0);
    EXPECT_FALSE(configure->isEnabled());
    EXPECT_FALSE(form()->isVisible());
    // Opening it again brings the menu item back.
    sbus_interface_open(1);
    EXPECT_TRUE(configure->isEnabled());
    ASSERT_EQ(dsp_open(dsp), DSP_DONE); // the close took the link down
}

// Writes the README's screenshots when VELKOR_SCREENSHOTS names a folder.
TEST_F(SetupForm, ScreenshotSetupAndLongTest) {
    const char* dir = std::getenv("VELKOR_SCREENSHOTS");
    // A normal run has no folder set and skips here, so it writes no files and does not count as a
    // failure.
    if (!dir) GTEST_SKIP() << "set VELKOR_SCREENSHOTS to write docs images";
    // The sample setup fills the fields, so the pictures show a form in use and not an empty one.
    load_setup_gfm_proc(ccd_obj->Gfm, VELKOR_SOURCE_DIR "/share", "sim-1024.setup");
    ip()->hardware_test_select->click();
    // Choosing Long also opens the Long Test window, which is the second picture.
    ip()->hardware_test_setting->button(1)->click();
    refresh();
    // save() does not create the folder. If it is missing or cannot be written, save() returns
    // false and the test fails.
    EXPECT_TRUE(form()->grab().save(QString(dir) + "/setup-form.png"));
    EXPECT_TRUE(Long_test->hardware_long_test_popup->grab().save(QString(dir) + "/long-test.png"));
}

} // namespace
