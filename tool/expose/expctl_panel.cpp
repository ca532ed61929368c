// Copying between the exposure form and its settings, the form's part of
// the busy interlock, and the progress bar beside the footer.
#include "ccd.h"
#include "conversion.h"
#include "expctl.h"
#include "expctl_ui.h"
#include "gfm.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>

#include <algorithm>
#include <cstdio>
#include <limits>

namespace {

// Carries the exposure settings both ways between the settings object and the widgets behind
// Expctl. Towards the form, reset_expctl_panel reads the object and set_expctl_panel picks a
// widget by tag; the other way, store_expctl_settings gathers the widgets into one
// set_expctl_value call. NO_VALUE and BAD_VALUE are shown as a blank and a fixed text, never as
// numbers. The busy and progress functions change widgets only and leave the settings alone.
// Widgets are touched only while Expctl is set.
QCheckBox* box_of(int tag) {
    if (!Expctl) return nullptr;
    switch (tag) {
    case DO_DUAL_IMAGE:
        return Expctl->do_dual_image;
    case DO_READOUT_CCD:
        return Expctl->do_readout_ccd;
    case DO_SAVE_IMAGE:
        return Expctl->do_save;
    case DO_BEEP:
        return Expctl->do_beep;
    case DO_DISPLAY_IMAGE:
        return Expctl->do_display;
    case DO_AUTO_INCREMENT:
        return Expctl->auto_increment_setting;
    default:
        return nullptr;
    }
}

int ticked(QCheckBox* box) {
    return box && box->isChecked() ? 1 : 0;
}

// Gives UTF-8, which suits the number fields; directory and file names go through name_of instead.
std::string text_of(QLineEdit* field) {
    return field ? field->text().toStdString() : std::string();
}

// Directory and file names are bytes, whatever their encoding.
std::string name_of(QLineEdit* field) {
    return field ? gfm_encode_name(field->text()) : std::string();
}

// Seconds as the form shows them: "%10.3f".
QString seconds_text(int ms) {
    // The text is right-aligned in ten characters: 1500 ms becomes five blanks and 1.500. The
    // largest int, 2147483.647 seconds, takes eleven and still fits the buffer.
    char text[64];
    std::snprintf(text, sizeof text, "%10.3f", ms / 1000.0);
    return QString::fromLatin1(text);
}

// Seconds typed into the form, in whole milliseconds (truncated); a text
// that is no such time stays recognisable (BAD_VALUE) for the check at
// EXPOSE, which names the range.
int milliseconds_of(const std::string& text) {
    return seconds2ms_strict(text);
}

// A whole number as the form shows it; blank for none.
QString count_text(int n) {
    // Both special values are caught before the last line, which would print them as if they were
    // counts.
    if (n == NO_VALUE) return {};
    if (n == BAD_VALUE) return QString::fromLatin1(BAD_VALUE_TEXT);
    return QString::number(n);
}

} // namespace

// The values come from the items alone; the object is not consulted. A tag with no branch here,
// such as SATURATION, or a tag paired with the wrong kind, ends in the error line.
void set_expctl_panel(EXPCTL_OBJ* /*expctl*/, std::initializer_list<expctl_item> items) {
    for (const expctl_item& item : items) {
        // Zero and NO_VALUE both leave the box unticked; other numbers tick it.
        if (QCheckBox* box = box_of(item.tag); box && item.kind == expctl_item::INTEGER) {
            box->setChecked(item.i != 0 && item.i != NO_VALUE);
        } else if (item.tag == EXPOSURE_TIME && item.kind == expctl_item::INTEGER) {
            // The special values must be tested before seconds_text, which would turn them into
            // times.
            if (Expctl)
                Expctl->exposure_time_setting->setText(item.i == NO_VALUE ? QString()
                                                       : item.i == BAD_VALUE
                                                           ? QString::fromLatin1(BAD_VALUE_TEXT)
                                                           : seconds_text(item.i));
        } else if (item.tag == COADDS && item.kind == expctl_item::INTEGER) {
            if (Expctl) Expctl->coadds_field->setText(count_text(item.i));
        } else if (item.tag == SUBTRACT && item.kind == expctl_item::INTEGER) {
            // The setting is used as the list index and is held within the list: a negative value
            // selects the first entry, one above EXPCTL_SUBTRACT_FILE the file entry. Setting the
            // index from code does not emit activated, so no file is asked for here.
            if (Expctl)
                Expctl->subtract_choice->setCurrentIndex(
                    std::clamp(item.i, 0, static_cast<int>(EXPCTL_SUBTRACT_FILE)));
        } else if (item.tag == SUBTRACT_FILE && item.kind == expctl_item::TEXT) {
            // The file chosen is read out with the choice.
            if (Expctl) {
                // The list entry reads only "file...", so the chosen name is put where a pointer
                // or a screen reader can find it.
                const QString file = gfm_decode_name(item.s);
                Expctl->subtract_choice->setToolTip(file);
                Expctl->subtract_choice->setAccessibleDescription(file);
            }
        } else if ((item.tag == IMAGE_DIRECTORY || item.tag == IMAGE_FILENAME) &&
                   item.kind == expctl_item::TEXT) {
            if (Expctl) {
                QLineEdit* field =
                    item.tag == IMAGE_DIRECTORY ? Expctl->directory_field : Expctl->filename_field;
                field->setText(gfm_decode_name(item.s));
            }
        } else {
            std::printf("ERROR:  set_expctl_panel(): %d\n", item.tag);
        }
    }
}

// Does nothing without an object or a form. SATURATION and SUBTRACT_FILE are not taken from the
// form here, so they keep the values they have.
void store_expctl_settings(EXPCTL_OBJ* expctl) {
    if (!expctl || !Expctl) return;
    const std::string directory = name_of(Expctl->directory_field);
    const std::string filename = name_of(Expctl->filename_field);
    // Numbers that cannot be read are stored as their special values, not refused, so a caller has
    // to check them before use. The list index is stored directly as the SUBTRACT setting.
    set_expctl_value(expctl,
                     {{DO_DUAL_IMAGE, ticked(Expctl->do_dual_image)},
                      {DO_READOUT_CCD, ticked(Expctl->do_readout_ccd)},
                      {DO_SAVE_IMAGE, ticked(Expctl->do_save)},
                      {DO_BEEP, ticked(Expctl->do_beep)},
                      {DO_DISPLAY_IMAGE, ticked(Expctl->do_display)},
                      {DO_AUTO_INCREMENT, ticked(Expctl->auto_increment_setting)},
                      {EXPOSURE_TIME, milliseconds_of(text_of(Expctl->exposure_time_setting))},
                      {IMAGE_DIRECTORY, directory},
                      {IMAGE_FILENAME, filename},
                      {COADDS, char2int_strict(text_of(Expctl->coadds_field))},
                      {SUBTRACT, Expctl->subtract_choice->currentIndex()}});
}

void reset_expctl_panel(EXPCTL_OBJ* expctl) {
    if (!expctl) return;
    // Copies, so the panel never reads a text the object is replacing.
    const std::string directory = get_expctl_value(expctl, IMAGE_DIRECTORY);
    // For a text the getter gives null only for a null object or an unserved tag, and std::string
    // must not be built from null; the check above and the fixed tags rule out both.
    const std::string filename = get_expctl_value(expctl, IMAGE_FILENAME);
    const std::string subtract_file = get_expctl_value(expctl, SUBTRACT_FILE);
    // SATURATION is left out because the form has no widget for it and set_expctl_panel would
    // report it as an error.
    set_expctl_panel(expctl, {{DO_DUAL_IMAGE, get_expctl_value(expctl, DO_DUAL_IMAGE)},
                              {DO_READOUT_CCD, get_expctl_value(expctl, DO_READOUT_CCD)},
                              {DO_SAVE_IMAGE, get_expctl_value(expctl, DO_SAVE_IMAGE)},
                              {DO_BEEP, get_expctl_value(expctl, DO_BEEP)},
                              {DO_DISPLAY_IMAGE, get_expctl_value(expctl, DO_DISPLAY_IMAGE)},
                              {DO_AUTO_INCREMENT, get_expctl_value(expctl, DO_AUTO_INCREMENT)},
                              {EXPOSURE_TIME, get_expctl_value(expctl, EXPOSURE_TIME)},
                              {IMAGE_DIRECTORY, directory},
                              {IMAGE_FILENAME, filename},
                              {COADDS, get_expctl_value(expctl, COADDS)},
                              {SUBTRACT, get_expctl_value(expctl, SUBTRACT)},
                              {SUBTRACT_FILE, subtract_file}});
}

// Any non-zero value locks the settings, but only 1 shows the wait cursor: with 2 the fields are
// disabled under a normal arrow. Zero unlocks them and restores the arrow.
void expctl_busy(int busy) {
    if (!Expctl) return;
    const bool on = busy != 0;
    for (QFrame* panel :
         {Expctl->controls1, Expctl->controls2, Expctl->controls3, Expctl->controls4})
        panel->setCursor(busy == 1 ? Qt::WaitCursor : Qt::ArrowCursor);
    // The settings were copied when the operation started: they stay as
    // they are until it ends. The exposure's own buttons stay usable.
    for (QWidget* w : std::initializer_list<QWidget*>{
             Expctl->do_dual_image, Expctl->do_readout_ccd, Expctl->do_save, Expctl->do_display,
             Expctl->do_beep, Expctl->exposure_time_setting, Expctl->directory_field,
             Expctl->filename_field, Expctl->auto_increment_setting, Expctl->coadds_field,
             Expctl->subtract_choice})
        w->setEnabled(!on);
    Expctl->save_to_disk_button->setEnabled(!on);
    Expctl->readout_ccd_button->setEnabled(!on);
    // No second operation while one runs.
    Expctl->expose_button->setEnabled(!on);
}

void expctl_show_progress(const char* text, long done, long total) {
    if (!Expctl || !Expctl->progress) return;
    QProgressBar* bar = Expctl->progress;
    // A total of zero or less ends the display; the reset keeps old progress from showing when the
    // bar next appears.
    if (total <= 0) {
        bar->hide();
        bar->reset();
        return;
    }
    // The bar counts in int: scale large totals down together.
    int shift = 0;
    // For a total of 5000000000 one shift leaves 2500000000, still above the int limit of
    // 2147483647, and a second gives 1250000000, so shift is 2. Half done, 2500000000, then
    // becomes 625000000, still half.
    while ((total >> shift) > std::numeric_limits<int>::max())
        ++shift;
    bar->setRange(0, static_cast<int>(total >> shift));
    // QProgressBar ignores values outside its range, so done is clamped first: too much shows a
    // full bar, a negative amount an empty one.
    bar->setValue(static_cast<int>(std::clamp(done, 0L, total) >> shift));
    // Qt replaces %p, %v and %m in this text with the percentage, the value and the maximum.
    bar->setFormat(QString::fromUtf8(text ? text : ""));
    bar->show();
}
