// Copying between the header editor and the program's header object.
#include "fits_ui.h"

#include <QAction>
#include <QMenu>
#include <QPushButton>

#include "ccd.h"
#include "conversion.h"
#include "message.h"

#include <QAbstractButton>
#include <QButtonGroup>
#include <QComboBox>
#include <QDialog>
#include <QLineEdit>

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <string>

namespace {

// The field must exist; there is no null test here.
std::string text_of(const QLineEdit* e) {
    return e->text().toStdString();
}

// The text read with "%lf"; 0.0 when it does not parse (or does not fit
// the object's float: no FITS reader takes "inf" from a card).
double real_of(const QLineEdit* e) {
    // Only the first 255 characters are looked at.
    const std::string buffer = text_of(e).substr(0, 255);
    const fits_c_numbers c_numbers;
    double d = 0.0;
    // The scan stops at the first character that does not belong to a number, so "12.5abc" gives
    // 12.5. An empty field, "nan" and "1e39", which is above the float limit of about 3.4e38, all
    // give 0.0.
    if (std::sscanf(buffer.c_str(), "%lf", &d) != 1 || !std::isfinite(d) || std::fabs(d) > FLT_MAX)
        d = 0.0;
    return d;
}

// The format must take exactly one double. With "%8.3lf", 12.5 is shown as 12.500 with two blanks
// in front. Output longer than the buffer is cut, not written past its end.
void show_real(QLineEdit* e, const char* format, double d) {
    char buf[64];
    const fits_c_numbers c_numbers;
    std::snprintf(buf, sizeof buf, format, d);
    e->setText(QString::fromLatin1(buf));
}

void show_int(QLineEdit* e, int n) {
    // When int2char() gives no text the field is emptied.
    const char* s = int2char(n);
    e->setText(s ? QString::fromLatin1(s) : QString());
}

// The element that shows a tag, or null.
QLineEdit* field_of(int tag) {
    // The form must exist, which set_fits_panel() checks before it calls this. FITS_SIMPLE and
    // FITS_BITPIX have no text field, so they give null here and are handled before the lookup.
    fits_fits_popup_objects* ip = Fits;
    switch (tag) {
    case FITS_AIRMASS:
        return ip->fits_airmass_text;
    case FITS_DATE_OBS:
        return ip->fits_date_obs_text;
    case FITS_DEC:
        return ip->fits_dec_text;
    case FITS_DETECTOR:
        return ip->fits_detector_text;
    case FITS_EPOCH:
        return ip->fits_epoch_text;
    case FITS_EXPTIME:
        return ip->fits_exptime_text;
    case FITS_EXPTYPE:
        return ip->fits_exptype_text;
    case FITS_FILTER:
        return ip->fits_filter_text;
    case FITS_INSTRUMENT:
        return ip->fits_instrument_text;
    case FITS_IRAF_NAME:
        return ip->fits_irafname_text;
    case FITS_ISTART:
        return ip->fits_istart_text;
    case FITS_JSTART:
        return ip->fits_jstart_text;
    case FITS_NAXIS:
        return ip->fits_naxis_text;
    case FITS_NAXIS1:
        return ip->fits_naxis1_text;
    case FITS_NAXIS2:
        return ip->fits_naxis2_text;
    case FITS_OBJECT:
        return ip->fits_object_text;
    case FITS_OBSERVATORY:
        return ip->fits_observatory_text;
    case FITS_OBSERVER:
        return ip->fits_observer_text;
    case FITS_POSTSCAN:
        return ip->fits_postscan_text;
    case FITS_PRESCAN:
        return ip->fits_prescan_text;
    case FITS_RA:
        return ip->fits_ra_text;
    case FITS_SIDEREAL_TIME:
        return ip->fits_sidereal_time_text;
    case FITS_TELESCOPE:
        return ip->fits_telescope_text;
    case FITS_UT_START:
        return ip->fits_ut_start_text;
    default:
        break;
    }
    // The user tags form two runs of FITS_USER_KEYWORDS consecutive values, one for names and one
    // for texts. The distance from the first tag of a run is the row index:
    // FITS_TAG_USER_KEYWORD_1 + 2 leads to keyword[2].
    if (tag >= FITS_TAG_USER_KEYWORD_1 && tag < FITS_TAG_USER_KEYWORD_1 + FITS_USER_KEYWORDS)
        return ip->keyword[tag - FITS_TAG_USER_KEYWORD_1];
    if (tag >= FITS_TAG_USER_VALUE_1 && tag < FITS_TAG_USER_VALUE_1 + FITS_USER_KEYWORDS)
        return ip->keyword_value[tag - FITS_TAG_USER_VALUE_1];
    return nullptr;
}

// The first user keyword row whose name the header cannot take is shown
// in a notice over the editor; true when every name will do.
bool user_keywords_acceptable(const fits_fits_popup_objects* ip) {
    // Stops at the first bad row, so the user gets one notice at a time. A row that counts as a
    // free slot passes just like a usable name.
    for (int i = 0; i < FITS_USER_KEYWORDS; ++i) {
        const std::string name = text_of(ip->keyword[i]);
        const fits_keyword_verdict verdict = fits_check_keyword(name);
        if (verdict == fits_keyword_verdict::free_slot || verdict == fits_keyword_verdict::usable)
            continue;
        // Rows are counted from 1 for the user, so index 0 is reported as row 1.
        const std::string row = "User keyword row " + std::to_string(i + 1) + ": ";
        if (verdict == fits_keyword_verdict::reserved)
            message_popup(ip->fits_popup,
                          {notice_line(row + name + " is reserved"),
                           notice_line("(the header writes it, or its value must be a number)."),
                           notice_line("The header keeps its previous values.")});
        else
            message_popup(ip->fits_popup,
                          {notice_line(row + "\"" + name + "\" is not a FITS keyword"),
                           notice_line("(up to 8 of A-Z, 0-9, - and _)."),
                           notice_line("The header keeps its previous values.")});
        // store_fits_settings() runs this check before it changes anything, which is what makes
        // the notice's last sentence true.
        return false;
    }
    return true;
}

void invalid_panel_tag(int tag) {
    std::fprintf(stderr, "\nInvalid FITS tag in set_fits_panel():  %d\n", tag);
}

} // namespace

// Turns the id of the chosen button into the header's character: 0 is F and 1 is T. Any other id
// is reported and taken as T.
char simple_value(int item) {
    switch (item) {
    case 0:
        return 'F';
    case 1:
        return 'T';
    default:
        std::fprintf(stderr, "\nERROR:  fits_panel(simple_value) %d\n", item);
        return 'T';
    }
}

// The inverse of simple_value(). For any other character it returns -1, which matches neither
// choice, so set_fits_panel() shows none chosen.
int simple_panel(char c) {
    switch (c) {
    case 'F':
        return 0;
    case 'T':
        return 1;
    default:
        std::fprintf(stderr, "\nERROR:  fits_panel(simple_panel) %c\n", c);
        return -1;
    }
}

// The position in this table is the index of the combo box item, so index 3 gives -32. The table,
// the items in the box and the cases in bitpix_panel() must keep the same order. An index outside
// 0 to 4 is reported and gives 16.
int bitpix_value(int item) {
    static const int values[] = {8, 16, 32, -32, -64};
    if (item >= 0 && item < 5) return values[item];
    std::fprintf(stderr, "\nERROR:  fits_panel (bitpix_value) %d\n", item);
    return 16;
}

// The inverse of bitpix_value(). A value with no item, such as 64, is reported and gives -1, which
// leaves the combo box without a selection.
int bitpix_panel(int bitpix) {
    switch (bitpix) {
    case 8:
        return 0;
    case 16:
        return 1;
    case 32:
        return 2;
    case -32:
        return 3;
    case -64:
        return 4;
    default:
        std::fprintf(stderr, "\nERROR:  fits_panel (bitpix_panel) %d\n", bitpix);
        return -1;
    }
}

// Shows the program's header in the editor, replacing edits that were not stored.
// update_fits_object() goes the other way.
void fits_panel_update() {
    if (!Fits) {
        std::fputs("fits_panel:  Fits pointer is null.\n", stderr);
        return;
    }
    if (ccd_obj && ccd_obj->fits_obj) reset_fits_panel(ccd_obj->fits_obj);
}

// The result of the store is not passed on. If a user keyword was refused, the notice has already
// told the user.
void update_fits_object() {
    if (Fits && ccd_obj && ccd_obj->fits_obj) store_fits_settings(ccd_obj->fits_obj);
}

// Copies the whole form into the header object and returns 0, or returns -1 with the object
// unchanged. The two early returns come before the first fits_set(), so a refused form is never
// stored in part.
int store_fits_settings(FITS_OBJ* fits) {
    fits_fits_popup_objects* ip = Fits;
    if (!ip || !fits) return -1;
    // A keyword the header cannot take stops the whole store: the form
    // keeps what was typed, the object what it had.
    if (!user_keywords_acceptable(ip)) return -1;
    // A value that no item stands for (from a header file) is shown with no
    // item chosen and kept as it is.
    const int simple_item = ip->fits_simple_setting->checkedId();
    // checkedId() is -1 when no button is chosen. Passing that to simple_value() would turn an
    // unusual value from a file into T.
    const int simple = simple_item < 0 ? fits->simple : simple_value(simple_item);
    const int bitpix_item = ip->fits_bitpix_setting->currentIndex();
    // currentIndex() is -1 when nothing is selected. A header that came in with 64 therefore keeps
    // 64, where bitpix_value(-1) would have replaced it with 16.
    const int bitpix = bitpix_item < 0 ? fits->bitpix : bitpix_value(bitpix_item);

    const std::string date = text_of(ip->fits_date_obs_text), dec = text_of(ip->fits_dec_text),
                      detector = text_of(ip->fits_detector_text),
                      exptype = text_of(ip->fits_exptype_text),
                      filter = text_of(ip->fits_filter_text),
                      instrument = text_of(ip->fits_instrument_text),
                      iraf = text_of(ip->fits_irafname_text),
                      object = text_of(ip->fits_object_text),
                      observatory = text_of(ip->fits_observatory_text),
                      observer = text_of(ip->fits_observer_text), ra = text_of(ip->fits_ra_text),
                      lst = text_of(ip->fits_sidereal_time_text),
                      telescope = text_of(ip->fits_telescope_text),
                      ut = text_of(ip->fits_ut_start_text);

    // The numbers are converted on the way in. A real field that is empty or cannot be read is
    // stored as 0.0, so it comes back from reset_fits_panel() as a zero and not as the typed text.
    fits_set(fits, {{FITS_AIRMASS, real_of(ip->fits_airmass_text)},
                    {FITS_BITPIX, bitpix},
                    {FITS_DATE_OBS, date},
                    {FITS_DEC, dec},
                    {FITS_DETECTOR, detector},
                    {FITS_EPOCH, real_of(ip->fits_epoch_text)},
                    {FITS_EXPTIME, real_of(ip->fits_exptime_text)},
                    {FITS_EXPTYPE, exptype},
                    {FITS_FILTER, filter},
                    {FITS_INSTRUMENT, instrument},
                    {FITS_IRAF_NAME, iraf},
                    {FITS_ISTART, char2int(text_of(ip->fits_istart_text))},
                    {FITS_JSTART, char2int(text_of(ip->fits_jstart_text))},
                    {FITS_NAXIS, char2int(text_of(ip->fits_naxis_text))},
                    {FITS_NAXIS1, char2int(text_of(ip->fits_naxis1_text))},
                    {FITS_NAXIS2, char2int(text_of(ip->fits_naxis2_text))},
                    {FITS_OBJECT, object},
                    {FITS_OBSERVATORY, observatory},
                    {FITS_OBSERVER, observer},
                    {FITS_POSTSCAN, char2int(text_of(ip->fits_postscan_text))},
                    {FITS_PRESCAN, char2int(text_of(ip->fits_prescan_text))},
                    {FITS_RA, ra},
                    {FITS_SIDEREAL_TIME, lst},
                    {FITS_SIMPLE, simple},
                    {FITS_TELESCOPE, telescope},
                    {FITS_UT_START, ut}});
    // Each user keyword and text is a field of its own.
    for (int i = 0; i < FITS_USER_KEYWORDS; ++i)
        fits_set(fits, {{fits_user_keyword_tag(i), text_of(ip->keyword[i])},
                        {fits_user_value_tag(i), text_of(ip->keyword_value[i])}});
    return 0;
}

// Shows every header field in the editor, the reverse of store_fits_settings(). Without a form it
// does nothing, so create_fits_obj() can call it before the editor has been opened.
void reset_fits_panel(FITS_OBJ* fits) {
    if (!Fits || !fits) return;
    // SIMPLE and BITPIX are turned into item numbers here, because set_fits_panel() expects a
    // button id and a combo box index for them: -32 is passed as 3. Airmass, epoch and exposure
    // time are read from the object's members and widened to double, the type that real items
    // carry.
    set_fits_panel(fits,
                   {{FITS_AIRMASS, static_cast<double>(fits->airmass)},
                    {FITS_BITPIX, bitpix_panel(fits_get(fits, FITS_BITPIX))},
                    {FITS_DATE_OBS, fits_get(fits, FITS_DATE_OBS)},
                    {FITS_DEC, fits_get(fits, FITS_DEC)},
                    {FITS_DETECTOR, fits_get(fits, FITS_DETECTOR)},
                    {FITS_EPOCH, static_cast<double>(fits->epoch)},
                    {FITS_EXPTIME, static_cast<double>(fits->exptime)},
                    {FITS_EXPTYPE, fits_get(fits, FITS_EXPTYPE)},
                    {FITS_FILTER, fits_get(fits, FITS_FILTER)},
                    {FITS_INSTRUMENT, fits_get(fits, FITS_INSTRUMENT)},
                    {FITS_IRAF_NAME, fits_get(fits, FITS_IRAF_NAME)},
                    {FITS_ISTART, fits_get(fits, FITS_ISTART)},
                    {FITS_JSTART, fits_get(fits, FITS_JSTART)},
                    {FITS_NAXIS, fits_get(fits, FITS_NAXIS)},
                    {FITS_NAXIS1, fits_get(fits, FITS_NAXIS1)},
                    {FITS_NAXIS2, fits_get(fits, FITS_NAXIS2)},
                    {FITS_OBJECT, fits_get(fits, FITS_OBJECT)},
                    {FITS_OBSERVATORY, fits_get(fits, FITS_OBSERVATORY)},
                    {FITS_OBSERVER, fits_get(fits, FITS_OBSERVER)},
                    {FITS_POSTSCAN, fits_get(fits, FITS_POSTSCAN)},
                    {FITS_PRESCAN, fits_get(fits, FITS_PRESCAN)},
                    {FITS_RA, fits_get(fits, FITS_RA)},
                    {FITS_SIDEREAL_TIME, fits_get(fits, FITS_SIDEREAL_TIME)},
                    {FITS_SIMPLE, simple_panel(static_cast<char>(fits_get(fits, FITS_SIMPLE)))},
                    {FITS_TELESCOPE, fits_get(fits, FITS_TELESCOPE)},
                    {FITS_UT_START, fits_get(fits, FITS_UT_START)}});
    // Each user row is sent as a name and a text with the same index, matching how
    // store_fits_settings() writes them.
    for (int i = 0; i < FITS_USER_KEYWORDS; ++i)
        set_fits_panel(fits, {{fits_user_keyword_tag(i), fits_get(fits, fits_user_keyword_tag(i))},
                              {fits_user_value_tag(i), fits_get(fits, fits_user_value_tag(i))}});
}

// Writes the listed items to the widgets and does not touch the object. SIMPLE and BITPIX go to
// their own controls, and other tags go to the text field that field_of() finds. An item that
// cannot be shown is reported on standard error and the rest of the list is still handled.
void set_fits_panel(FITS_OBJ* /*fits*/, std::initializer_list<fits_item> items) {
    fits_fits_popup_objects* ip = Fits;
    if (!ip) return;
    for (const fits_item& it : items) {
        if (it.tag == FITS_SIMPLE && it.kind == fits_item::CHARACTER) {
            // For this tag the item holds a button id, not the character F or T.
            if (QAbstractButton* b = ip->fits_simple_setting->button(it.i)) {
                b->setChecked(true);
            } else {
                // No item stands for the value: show none chosen.
                ip->fits_simple_setting->setExclusive(false);
                // An exclusive group does not let its checked button be unchecked, so the group is
                // made non-exclusive for this loop and exclusive again afterwards.
                for (QAbstractButton* x : ip->fits_simple_setting->buttons())
                    x->setChecked(false);
                ip->fits_simple_setting->setExclusive(true);
            }
            continue;
        }
        if (it.tag == FITS_BITPIX && it.kind == fits_item::INTEGER) {
            // Any index outside 0 to 4 becomes -1, which QComboBox shows as no selection.
            ip->fits_bitpix_setting->setCurrentIndex(it.i >= 0 && it.i < 5 ? it.i : -1);
            continue;
        }
        // A SIMPLE or BITPIX item of the wrong kind also gets this far, finds no field and is
        // reported as invalid.
        QLineEdit* e = field_of(it.tag);
        if (!e) {
            invalid_panel_tag(it.tag);
            continue;
        }
        switch (it.kind) {
        // Airmass has two decimals, epoch one and other real values three: 1.234 is shown as 1.23,
        // 2000 as 2000.0 and an exposure time of 12.5 as 12.500. The stored value is rounded to
        // what is shown the next time the form is stored.
        case fits_item::REAL:
            show_real(e,
                      it.tag == FITS_AIRMASS ? "%4.2lf"
                      : it.tag == FITS_EPOCH ? "%5.1lf"
                                             : "%8.3lf",
                      it.d);
            break;
        case fits_item::INTEGER:
            show_int(e, it.i);
            break;
        case fits_item::TEXT:
            // The length is given explicitly, so the text does not have to end in a null
            // character.
            e->setText(QString::fromUtf8(it.s.data(), static_cast<qsizetype>(it.s.size())));
            break;
        default:
            invalid_panel_tag(it.tag);
            break;
        }
    }
}

// Locks Apply and the Load items for any busy value other than 0, and frees them again at 0. Text
// fields and the other menu items stay usable.
void fits_editor_busy(int busy) {
    if (!Fits) return;
    if (Fits->fits_apply_button) Fits->fits_apply_button->setEnabled(!busy);
    // The items are picked by their visible text, and the match is case-sensitive. An action whose
    // text no longer begins with "Load", even through a leading & for a shortcut, would drop out
    // of the lock.
    if (Fits->fits_file_menu)
        for (QAction* a : Fits->fits_file_menu->actions())
            if (a->text().startsWith("Load")) a->setEnabled(!busy);
}
