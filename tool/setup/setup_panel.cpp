// Copying between the "IR Array Setup" form and the setup settings, the
// controls that follow a choice, and the form's busy and progress states.
#include "setup.h"
#include "setup_ui.h"

#include "ccd.h"
#include "ccd_utils.h"
#include "conversion.h"
#include "gfm.h"
#include "long_test_popup.h"
#include "message.h"

#include <QAbstractButton>
#include <QButtonGroup>
#include <QCheckBox>
#include <QDialog>
#include <QFrame>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalBlocker>
#include <QToolButton>

#include <algorithm>
#include <cstdio>
#include <string>

namespace {

// Gives exactly 0 or 1, the values that flag() and set_setup_panel compare with.
int box(const QCheckBox* b) {
    return b->isChecked() ? 1 : 0;
}

// Used for the application number only; the columns and rows go through dimension() below.
int number(const QLineEdit* e) {
    return char2int(e->text().toStdString());
}

// The dimensions are checked at Apply: text that is no whole number stays
// recognisable (BAD_VALUE) instead of becoming its leading digits.
int dimension(const QLineEdit* e) {
    return char2int_strict(e->text().toStdString());
}

// The reverse of number() and dimension(). BAD_VALUE gets its own text so that it does not appear
// as a number, and a null from int2char leaves the field empty.
void show_number(QLineEdit* e, int n) {
    if (n == BAD_VALUE) {
        e->setText(QString::fromLatin1(BAD_VALUE_TEXT));
        return;
    }
    const char* text = int2char(n);
    e->setText(text ? QString::fromLatin1(text) : QString());
}

// Sets a choice without calling its handler; a value outside the choice
// leaves it as it is.
void set_choice(QButtonGroup* group, int value) {
    // button() gives null for an id that is not in the group, which is how a value outside the
    // choice is recognised.
    QAbstractButton* b = group->button(value);
    if (!b) return;
    // Only the group's signals are blocked, and only until this function returns; the button
    // itself still changes.
    const QSignalBlocker quiet(group);
    b->setChecked(true);
}

// Uses Setup without testing it, so callers must do that first, as set_setup_panel does. Null
// means the tag is not a step box, and the caller goes on to try the other kinds of control.
QCheckBox* step_box_of(int tag) {
    switch (tag) {
    case DO_HARDWARE_TEST:
        return Setup->hardware_test_select;
    case DO_TIMING_BOARD:
        return Setup->timing_board_select;
    case DO_CAMERA_ON:
        return Setup->camera_on_select;
    case DO_RESET_TIMING:
        return Setup->reset_select;
    case DO_DIMENSIONS:
        return Setup->dimensions_select;
    default:
        return nullptr;
    }
}

QLineEdit* number_field_of(int tag) {
    switch (tag) {
    case TIMING_LDA:
        return Setup->timing_board_lda_value;
    case NCOLS:
        return Setup->ncols_text;
    case NROWS:
        return Setup->nrows_text;
    default:
        return nullptr;
    }
}

} // namespace

// Copies the whole form in one call and leaves the settings untouched if the form does not exist.
// The long test window is not included; store_long_test_settings takes care of that.
void store_setup_settings(SETUP_OBJ* setup) {
    if (!setup || !Setup) return;
    auto* ip = Setup;
    // The field shows a decoded name while the settings hold the encoded one that is used to open
    // the file. set_setup_panel does the reverse with gfm_decode_name.
    const std::string filename = gfm_encode_name(ip->timing_board_filename_value->text());
    set_setup_value(setup, {{DO_HARDWARE_TEST, box(ip->hardware_test_select)},
                            {DO_RESET_TIMING, box(ip->reset_select)},
                            {DO_CAMERA_ON, box(ip->camera_on_select)},
                            {DO_TIMING_BOARD, box(ip->timing_board_select)},
                            {DO_DIMENSIONS, box(ip->dimensions_select)},
                            {HARDWARE_TEST_SETTING, ip->hardware_test_setting->checkedId()},
                            {TIMING_SETTING, ip->timing_board_setting->checkedId()},
                            {TIMING_LDA, number(ip->timing_board_lda_value)},
                            {NCOLS, dimension(ip->ncols_text)},
                            {NROWS, dimension(ip->nrows_text)},
                            {TIMING_FILENAME, filename}});
}

// Writes to the controls only; the settings passed in are not read or changed. Each item is tried
// as a step box, a number field and then a choice, and one that finds no control falls through to
// the message at the end, after which the list goes on.
void set_setup_panel(SETUP_OBJ* setup, std::initializer_list<setup_item> items) {
    (void)setup;
    if (!Setup) return;
    for (const setup_item& item : items) {
        if (item.kind == setup_item::INTEGER) {
            if (QCheckBox* b = step_box_of(item.tag)) {
                b->setChecked(item.i == 1);
                continue;
            }
            if (QLineEdit* e = number_field_of(item.tag)) {
                show_number(e, item.i);
                continue;
            }
            if (item.tag == HARDWARE_TEST_SETTING || item.tag == TIMING_SETTING) {
                set_choice(item.tag == TIMING_SETTING ? Setup->timing_board_setting
                                                      : Setup->hardware_test_setting,
                           item.i);
                // set_choice is silent, so the controls that depend on the choice are updated by
                // hand here. Showing a HARDWARE_TEST_SETTING of 1 therefore also opens the long
                // test window, for example after loading a setup file.
                setup_panel_buttons(item.tag, item.i);
                continue;
            }
        } else if (item.kind == setup_item::TEXT && item.tag == TIMING_FILENAME) {
            Setup->timing_board_filename_value->setText(gfm_decode_name(item.s));
            continue;
        }
        std::printf("Invalid tag %d in %s\n", item.tag, "set_setup_value");
    }
}

// Covers the eleven saved settings. CCD_SETUP_COMPLETE and DB have no control in the form; passing
// them would only print the invalid tag message.
void reset_setup_panel(SETUP_OBJ* setup) {
    if (!setup) return;
    set_setup_panel(setup, {{DO_HARDWARE_TEST, setup->do_hardware_test},
                            {HARDWARE_TEST_SETTING, setup->hardware_test_setting},
                            {DO_TIMING_BOARD, setup->do_timing_board},
                            {DO_CAMERA_ON, setup->do_camera_on},
                            {DO_RESET_TIMING, setup->do_reset_timing},
                            {DO_DIMENSIONS, setup->do_dimensions},
                            {TIMING_SETTING, setup->timing_setting},
                            {TIMING_LDA, setup->timing_lda},
                            {TIMING_FILENAME, setup->timing_filename},
                            {NCOLS, setup->ncols},
                            {NROWS, setup->nrows}});
}

void setup_panel_buttons(int tag, int value) {
    if (!Setup) return;
    // Any other value, such as the -1 that checkedId() gives when nothing is checked, leaves the
    // fields as they are.
    if (tag == TIMING_SETTING && (value == 0 || value == 1)) {
        const bool download = value == 1;
        setup_show_field(Setup->timing_board_lda_value, !download);
        setup_show_field(Setup->timing_board_filename_value, download);
        Setup->timing_browse_button->setVisible(download);
    } else if (tag == HARDWARE_TEST_SETTING && value == 1) {
        // Hidden before the window is shown, so that the row does not appear briefly. Going back
        // to Short does not close the window.
        long_test_hide_vme(); // the VME row has no setting
        show_long_test_popup();
    }
}

// Any value other than 1 clears the boxes. The Short/Long and application/download choices are not
// touched.
void set_setup_checkmarks(int value) {
    if (!Setup) return;
    for (QCheckBox* b :
         {Setup->reset_select, Setup->hardware_test_select, Setup->timing_board_select,
          Setup->camera_on_select, Setup->dimensions_select})
        b->setChecked(value == 1);
}

void setup_show_progress(const char* what, long done, long total) {
    if (!Setup) return;
    QWidget* form = Setup->setup_popup;
    QProgressBar* bar = Setup->progress;
    // Callers end a step with (nullptr, 0, 0), which comes through here; leaving that call out
    // would keep the bar and its text on show.
    if (total <= 0) {
        bar->hide();
        write_frame(form, FRAME_LEFT_FOOTER, "");
        return;
    }
    // QProgressBar counts in int, so the totals have to fit in one.
    const int max = static_cast<int>(total);
    const int value = static_cast<int>(done);
    if (bar->maximum() != max) bar->setRange(0, max);
    // Repaint at most every half percent: a long test sends 10000 words.
    const int step = std::max(1, max / 200);
    // Besides a full step, three cases must not be skipped: the last word, so that the bar ends
    // full; a bar with no value yet, which reads below 0; and a count lower than the one shown,
    // which means a new run has begun.
    if (value == max || bar->value() < 0 || value < bar->value() || value - bar->value() >= step)
        bar->setValue(value);
    if (!bar->isVisible()) bar->show();
    const std::string text = what ? what : "";
    // Called for each progress report, so the footer is written only when its text differs.
    if (read_frame(form) != text) write_frame(form, FRAME_LEFT_FOOTER, text);
}

void setup_popup_busy(int busy) {
    if (!Setup) return;
    busy_window(Setup->setup_popup, Setup->controls1, busy);
    Setup->controls1->setEnabled(!busy);
    // Apply is switched on its own, and abort_button is left out on purpose so that a running
    // setup can still be stopped.
    Setup->apply_button->setEnabled(!busy);
}
