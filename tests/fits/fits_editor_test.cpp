// The "FITS Header Editor" window, offscreen, in the program as main()
// builds it.
#include "fits_support.h"
#include "fits_ui.h"

#include "ccd.h"
#include "ccd_ui.h"
#include "gfm.h"
#include "message.h"

#include <QAbstractButton>
#include <QButtonGroup>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>

#include <cstdlib>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

// Each test deals with two copies of the header: the text in the widgets behind Fits, and the
// struct behind fits. type() changes only the first. apply() carries the form into the struct,
// while reset() and reset_fits_panel() redraw the form from the struct.
class FitsEditor : public testing::Test {
  protected:
    scratch_dir dir;
    // Points at the object held by ccd_obj, so the fixture must not free it.
    FITS_OBJ* fits = nullptr;
    // googletest skips the test body after a fatal failure here, so the tests use Fits and fits
    // without checking them for null.
    void SetUp() override {
        velkor_test_build_app();
        ASSERT_TRUE(Fits);
        ASSERT_TRUE(ccd_obj && ccd_obj->fits_obj);
        fits = ccd_obj->fits_obj;
        // Each test starts from the start-up values.
        fits_ptr fresh(fits_create());
        *fits = *fresh;
        // The assignment changes the struct in place, so pointers to it stay good, but the widgets
        // know nothing of it until they are redrawn here.
        reset_fits_panel(fits);
    }
    // setText() replaces the whole text and emits textChanged but not textEdited, so this is not
    // quite the same as keystrokes.
    void type(QLineEdit* e, const QString& text) { e->setText(text); }
    // click() does nothing on a disabled button, so these helpers rely on both buttons being
    // enabled.
    void apply() { Fits->fits_apply_button->click(); }
    void reset() { Fits->fits_reset_button->click(); }
    std::string shown(QLineEdit* e) { return e->text().toStdString(); }
};

TEST_F(FitsEditor, StartsHiddenAndTheFitsButtonShowsIt) {
    EXPECT_EQ(Fits->fits_popup->windowTitle(), "FITS Header Editor");
    // Hidden explicitly, so that the click alone accounts for the window being visible afterwards,
    // whatever state it was in before.
    Fits->fits_popup->hide();
    Ccd->fits_button->click();
    EXPECT_TRUE(Fits->fits_popup->isVisible());
    Fits->fits_popup->close(); // closing only hides it
    EXPECT_FALSE(Fits->fits_popup->isVisible());
    // findChild() looks for the object name and gives null when there is none, hence the fatal
    // check before the label is used.
    auto* footer = Fits->fits_popup->findChild<QLabel*>("footer");
    ASSERT_TRUE(footer);
    EXPECT_EQ(footer->accessibleDescription(), "footer");
}

TEST_F(FitsEditor, ShowsTheStartUpValues) {
    EXPECT_EQ(shown(Fits->fits_airmass_text), "99.90");
    EXPECT_EQ(shown(Fits->fits_epoch_text), "1996.5");
    // The exposure time is shown eight characters wide with three decimals, so 1 gets three
    // leading blanks. Airmass has two decimals and epoch one, both without padding.
    EXPECT_EQ(shown(Fits->fits_exptime_text), "   1.000");
    EXPECT_EQ(Fits->fits_bitpix_setting->currentText(), "16");
    EXPECT_EQ(Fits->fits_simple_setting->checkedButton()->text(), "T");
    // The user cannot change these two choices. They still follow the object: loading a header
    // with BITPIX 32 moves the selection.
    EXPECT_FALSE(Fits->fits_bitpix_setting->isEnabled());
    EXPECT_FALSE(Fits->fits_simple_setting->button(0)->isEnabled());
    EXPECT_EQ(shown(Fits->fits_naxis_text), "2");
    EXPECT_EQ(shown(Fits->fits_naxis1_text), "200");
    EXPECT_EQ(shown(Fits->fits_naxis2_text), "1000");
    EXPECT_EQ(shown(Fits->fits_istart_text), "10");
    EXPECT_EQ(shown(Fits->fits_prescan_text), "0");
    // Date and UT are compared with the object and not with literals, so this shows that form and
    // object agree. Only the length check below says something about the format.
    EXPECT_EQ(shown(Fits->fits_date_obs_text), fits->date_observation);
    EXPECT_EQ(shown(Fits->fits_date_obs_text).size(), 10u); // yyyy-mm-dd
    EXPECT_EQ(shown(Fits->fits_ut_start_text), fits->ut_start);
    EXPECT_EQ(shown(Fits->fits_observatory_text), "Mount Vellan Observatory");
    EXPECT_EQ(shown(Fits->fits_telescope_text), "VRS 40-inch Telescope");
    EXPECT_EQ(shown(Fits->fits_irafname_text), "TEST");
    // Text fields start out holding a description of themselves. Other tests lean on this: they
    // expect "object", "observer" or "filter" to show that nothing was stored.
    EXPECT_EQ(shown(Fits->fits_ra_text), "right ascension");
    EXPECT_EQ(shown(Fits->fits_sidereal_time_text), "sidereal time");
    for (int i = 0; i < FITS_USER_KEYWORDS; ++i)
        EXPECT_EQ(shown(Fits->keyword[i]), "");
}

TEST_F(FitsEditor, LabelsWidthsAndAccessibleNames) {
    // One row per field: the widget, the exact text of its label including trailing blanks, and
    // the number of characters the widget accepts.
    struct Field {
        QLineEdit* e;
        const char* label;
        int stored;
    } fields[] = {
        {Fits->fits_naxis_text, "NAXIS:  ", 80},
        {Fits->fits_istart_text, "ISTART:", 80},
        {Fits->fits_exptime_text, "Exposure Time (sec):", 80},
        {Fits->fits_date_obs_text, "Observation Date (yyyy-mm-dd):  ", 80},
        {Fits->fits_ut_start_text, "UT (hh:mm:ss.ss):  ", 80},
        {Fits->fits_exptype_text, "Exposure Type:  ", 80},
        {Fits->fits_filter_text, "Filter:  ", 80},
        {Fits->fits_sidereal_time_text, "LST (hh:mm:ss.ss):  ", 80},
        {Fits->fits_dec_text, "DEC (dd:mm:ss.ss):  ", 80},
        {Fits->fits_airmass_text, "Airmass:  ", 80},
    };
    const auto labels = Fits->fits_popup->findChildren<QLabel*>();
    for (const Field& f : fields) {
        // A label knows its buddy field but the field does not know its label, so the search goes
        // through the labels. A field without a buddy label leaves this null and fails the test.
        const QLabel* buddy = nullptr;
        for (const QLabel* l : labels)
            if (l->buddy() == f.e) buddy = l;
        ASSERT_TRUE(buddy) << f.label;
        EXPECT_EQ(buddy->text().toStdString(), f.label);
        EXPECT_EQ(f.e->maxLength(), f.stored) << f.label;
    }
    for (int i = 0; i < FITS_USER_KEYWORDS; ++i) {
        // The names count from 1 and the arrays from 0: keyword[0] is announced as "Keyword 1
        // name".
        EXPECT_EQ(Fits->keyword[i]->accessibleName().toStdString(),
                  "Keyword " + std::to_string(i + 1) + " name");
        EXPECT_EQ(Fits->keyword_value[i]->accessibleName().toStdString(),
                  "Keyword " + std::to_string(i + 1) + " text");
        // Eight characters is the width of a keyword on a card, and also the length a name has
        // after it was loaded from a file.
        EXPECT_EQ(Fits->keyword[i]->maxLength(), 8);
        EXPECT_EQ(Fits->keyword_value[i]->maxLength(), 69);
    }
    // Wider fields are drawn wider.
    EXPECT_LT(Fits->fits_naxis_text->width(), Fits->fits_prescan_text->width());
    EXPECT_LT(Fits->fits_prescan_text->width(), Fits->fits_object_text->width());
    // The order counts as well as the texts, because FileMenuOpensTheChooserWithItsTitles triggers
    // the entries by their index.
    const QStringList items = [] {
        QStringList out;
        for (QAction* a : Fits->fits_file_menu->actions())
            out << a->text();
        return out;
    }();
    EXPECT_EQ(items, QStringList(
                         {"Load FITS Header...", "Save FITS Header...", "Save As FITS Header..."}));
}

// Sends good and bad entries through Apply and back. An empty integer field is stored as -123456
// and shown as empty again. Text that is no number is stored as 0, and so is 1e300, since a float
// ends near 3.4e38.
TEST_F(FitsEditor, ApplyStoresTheFormAndResetShowsTheObject) {
    type(Fits->fits_naxis_text, "");
    type(Fits->fits_airmass_text, "abc");
    type(Fits->keyword[0], "obsnum");
    type(Fits->keyword_value[0], "12");
    type(Fits->fits_object_text, "Barnard's star");
    type(Fits->fits_exptime_text, "2.5");
    type(Fits->fits_epoch_text, "1e300");
    EXPECT_STREQ(fits->object, "object"); // nothing reaches the object before Apply
    apply();
    EXPECT_EQ(fits->naxis, -123456);
    EXPECT_EQ(fits->airmass, 0.0f);
    // Apply turns user keyword names into upper case; their values are stored as typed.
    EXPECT_STREQ(fits->user_keywords[0], "OBSNUM");
    EXPECT_STREQ(fits->user_keyword_values[0], "12");
    EXPECT_STREQ(fits->object, "Barnard's star");
    EXPECT_EQ(fits->exptime, 2.5f);
    EXPECT_EQ(fits->epoch, 0.0f); // beyond a float
    // Apply must leave these two as they were, since their widgets are disabled.
    EXPECT_EQ(fits->simple, 'T');
    EXPECT_EQ(fits->bitpix, 16);
    reset();
    EXPECT_EQ(shown(Fits->fits_naxis_text), "");
    // Reset shows what was stored, not what was typed: "abc" became 0 on Apply and so comes back
    // as 0.00.
    EXPECT_EQ(shown(Fits->fits_airmass_text), "0.00");
    EXPECT_EQ(shown(Fits->keyword[0]), "OBSNUM");
    EXPECT_EQ(shown(Fits->fits_exptime_text), "   2.500");
    // The next header carries the missing value on its NAXIS card.
    EXPECT_EQ(fits_format(fits, FITS_NAXIS).substr(0, 30), "NAXIS   =              -123456");

    // Unapplied edits give way to the object on the next refresh.
    type(Fits->fits_object_text, "not applied");
    fits_panel_update();
    EXPECT_EQ(shown(Fits->fits_object_text), "Barnard's star");
}

TEST_F(FitsEditor, UserKeywordsTheHeaderCannotTakeAreRefused) {
    const std::string keeps = "The header keeps its previous values.";
    struct Case {
        int row; // from 1
        const char* name;
        std::vector<std::string> lines;
    } cases[] = {
        {1,
         "end",
         {"User keyword row 1: end is reserved",
          "(the header writes it, or its value must be a number).", keeps}},
        {4,
         "NAXIS1",
         {"User keyword row 4: NAXIS1 is reserved",
          "(the header writes it, or its value must be a number).", keeps}},
        {9,
         "BITPIX",
         {"User keyword row 9: BITPIX is reserved",
          "(the header writes it, or its value must be a number).", keeps}},
        {2,
         "obs num",
         {"User keyword row 2: \"obs num\" is not a FITS keyword",
          "(up to 8 of A-Z, 0-9, - and _).", keeps}},
    };
    // Every case must leave the struct at its start-up values, because the next one begins by
    // redrawing the form from that same struct.
    for (const Case& c : cases) {
        reset_fits_panel(fits);
        type(Fits->fits_object_text, "typed");
        // A valid name goes into row 1 first, so a bad name in row 2, 4 or 9 shows that one
        // refused row holds back the whole form. In the case for row 1 the bad name replaces it.
        type(Fits->keyword[0], "obsnum");
        type(Fits->keyword[c.row - 1], c.name);
        type(Fits->keyword_value[c.row - 1], "x");
        // A new recorder for each case starts the count at zero: one notice after Apply, two after
        // the refused save.
        NoticeRecorder notices;
        apply();
        ASSERT_EQ(notices.notices.size(), 1u) << c.name;
        EXPECT_EQ(notices.notices[0].owner, Fits->fits_popup);
        EXPECT_EQ(notices.all_lines(), c.lines);
        // Nothing reaches the object; the form keeps what was typed.
        EXPECT_STREQ(fits->object, "object") << c.name;
        for (int i = 0; i < FITS_USER_KEYWORDS; ++i)
            EXPECT_STREQ(fits->user_keywords[i], "") << c.name << " " << i;
        EXPECT_EQ(shown(Fits->keyword[c.row - 1]), c.name);

        // Saving applies first, so it is refused as well and writes nothing.
        const size_t log_at = message_text().size();
        // The result is 0 here and after a successful save too, so it says nothing about the
        // outcome. The notice, the log and the file do.
        EXPECT_EQ(save_as_fits_gfm_proc(ccd_obj->Gfm, dir.path.c_str(), "bad.hdr"), 0);
        EXPECT_EQ(notices.notices.size(), 2u);
        // The log still holds what was written earlier, so only the text added since log_at is
        // compared.
        EXPECT_EQ(message_text().substr(log_at),
                  "Saving CCD FITS header as: " + dir.file("bad.hdr") + "\nSave ABORTED.\n");
        EXPECT_EQ(read_file(dir.file("bad.hdr")), "");
    }
    // With the name mended the row is taken.
    type(Fits->keyword[1], "obsnum2");
    NoticeRecorder notices;
    apply();
    EXPECT_TRUE(notices.notices.empty());
    EXPECT_STREQ(fits->user_keywords[1], "OBSNUM2");
    EXPECT_STREQ(fits->object, "typed");
}

TEST_F(FitsEditor, LoadingSaysWhichCardsNoUserKeywordCanTake) {
    std::string cards;
    for (const char* c : {"NAXIS3  =                    4", "OBSNUM  = '12'", "END"}) {
        std::string card = c;
        card.resize(80, ' ');
        cards += card;
    }
    // A header is filled with blanks to a multiple of 2880 bytes, which is 36 cards of 80. Three
    // cards make 240 bytes, so 2640 blanks follow.
    cards.resize(2880, ' ');
    write_file(dir.file("other.hdr"), cards);
    const size_t log_at = message_text().size();
    load_fits_gfm_proc(ccd_obj->Gfm, dir.path.c_str(), "other.hdr");
    EXPECT_EQ(
        message_text().substr(log_at),
        "Loading CCD FITS Header file: " + dir.file("other.hdr") +
            "\nCard \"NAXIS3\" not loaded: reserved or not a FITS keyword.\nLoad complete.\n");
    // The refused NAXIS3 card used up no row, so OBSNUM lands in the first. It keeps the two
    // blanks that fill its name to eight characters on the card.
    EXPECT_EQ(shown(Fits->keyword[0]), "OBSNUM  ");
}

TEST_F(FitsEditor, NumbersUseAPointInAnyLocale) {
    comma_locale comma;
    // With a decimal comma in force, printf() would write 99,90 and strtod() would read 1.25 as 1.
    // Without such a locale the test could not tell, so it is skipped.
    if (!comma.active) GTEST_SKIP() << "no locale with a decimal comma could be had";
    // SetUp filled the form before the locale changed, so it is redrawn to have the numbers
    // formatted under the new one.
    reset_fits_panel(fits);
    EXPECT_EQ(shown(Fits->fits_airmass_text), "99.90");
    EXPECT_EQ(shown(Fits->fits_epoch_text), "1996.5");
    EXPECT_EQ(shown(Fits->fits_exptime_text), "   1.000");
    type(Fits->fits_airmass_text, "1.25");
    type(Fits->fits_exptime_text, "2.5");
    apply();
    EXPECT_EQ(fits->airmass, 1.25f);
    EXPECT_EQ(fits->exptime, 2.5f);
}

TEST_F(FitsEditor, LoadingAHeaderFileShowsIt) {
    // A second object writes the file, so the editor's own object keeps its start-up values until
    // the load and the changes below can only come from the file.
    fits_ptr source = new_fits(dir.path);
    fits_set(source.get(), {{FITS_FILENAME, "k.hdr"},
                            {FITS_BITPIX, 32},
                            {FITS_OBJECT, "O'Hara field"},
                            {FITS_DATE_OBS, "16/12/26"},
                            {FITS_USER_KEYWORD_1, "obsnum"},
                            {FITS_USER_VALUE_1, "12"}});
    ASSERT_EQ(fits_save_header(source.get()), 0);
    NoticeRecorder notices;
    const size_t log_at = message_text().size();
    EXPECT_EQ(load_fits_gfm_proc(ccd_obj->Gfm, dir.path.c_str(), "k.hdr"), 0);
    EXPECT_TRUE(notices.notices.empty());
    EXPECT_EQ(Fits->fits_bitpix_setting->currentText(), "32");
    EXPECT_EQ(fits->bitpix, 32);
    EXPECT_EQ(shown(Fits->fits_object_text), "O'Hara field");
    // An old-style date is shown just as it stands in the file, not converted to yyyy-mm-dd.
    EXPECT_EQ(shown(Fits->fits_date_obs_text), "16/12/26");
    // Stored in upper case when set, then filled with blanks to eight characters on the card:
    // "obsnum" comes back as "OBSNUM" and two blanks.
    EXPECT_EQ(shown(Fits->keyword[0]), "OBSNUM  ");
    EXPECT_EQ(shown(Fits->keyword_value[0]), "12");
    EXPECT_EQ(message_text().substr(log_at),
              "Loading CCD FITS Header file: " + dir.file("k.hdr") + "\nLoad complete.\n");
}

TEST_F(FitsEditor, MissingFileIsReportedAndChangesNothing) {
    NoticeRecorder notices;
    const size_t log_at = message_text().size();
    // Typed but not applied, so the checks at the end can show that a failed load neither redraws
    // the form nor applies it.
    type(Fits->fits_object_text, "typed");
    EXPECT_EQ(load_fits_gfm_proc(ccd_obj->Gfm, dir.path.c_str(), "none.hdr"), 0);
    ASSERT_EQ(notices.notices.size(), 1u);
    EXPECT_EQ(notices.notices[0].owner, Fits->fits_popup);
    EXPECT_EQ(notices.all_lines(),
              std::vector<std::string>({"Cannot open the specified", "configuration file."}));
    // The line with the path comes first in the log even though the file cannot be opened,
    // followed by the outcome.
    EXPECT_EQ(message_text().substr(log_at),
              "Loading CCD FITS Header file: " + dir.file("none.hdr") + "\nLoad ABORTED.\n");
    EXPECT_EQ(shown(Fits->fits_object_text), "typed");
    EXPECT_STREQ(fits->object, "object");
}

TEST_F(FitsEditor, SavingWritesTheShownValuesAndAppliesThem) {
    type(Fits->fits_observer_text, "unapplied");
    NoticeRecorder notices;
    const size_t log_at = message_text().size();
    EXPECT_EQ(save_as_fits_gfm_proc(ccd_obj->Gfm, dir.path.c_str(), "s.hdr"), 0);
    EXPECT_TRUE(notices.notices.empty());
    // The save applies the form first, so an edit that was only typed reaches both the object and
    // the file.
    EXPECT_STREQ(fits->observer, "unapplied");
    // The object also takes over the directory and file name given to the save.
    EXPECT_STREQ(fits->directory, dir.path.c_str());
    EXPECT_STREQ(fits->filename, "s.hdr");
    const std::string bytes = read_file(dir.file("s.hdr"));
    EXPECT_EQ(bytes.size(), 2880u);
    // Eight characters of name, an equals sign and a blank, then the quoted value with its 11
    // characters, then one blank: 22 in all.
    EXPECT_EQ(card_of(bytes, 16).substr(0, 22), "OBSERVER= 'unapplied' ");
    // Unlike a load, a save that works adds no closing line to the log.
    EXPECT_EQ(message_text().substr(log_at),
              "Saving CCD FITS header as: " + dir.file("s.hdr") + "\n");
}

TEST_F(FitsEditor, SaveFailuresAreReported) {
    NoticeRecorder notices;
    EXPECT_EQ(save_as_fits_gfm_proc(ccd_obj->Gfm, "/nonexistent/velkor", "s.hdr"), 0);
    ASSERT_EQ(notices.notices.size(), 1u);
    EXPECT_EQ(notices.all_lines(),
              std::vector<std::string>({"Cannot save to the specified", "file."}));
    EXPECT_NE(message_text().rfind("Save ABORTED.\n"), std::string::npos);

    // A name the header object cannot hold is refused, not cut.
    const std::string long_name(31, 'n');
    EXPECT_EQ(save_as_fits_gfm_proc(ccd_obj->Gfm, dir.path.c_str(), long_name.c_str()), 0);
    ASSERT_EQ(notices.notices.size(), 2u);
    EXPECT_EQ(notices.notices[1].lines[0], "Directory or file name too long:");
    struct stat st {};
    // stat() has to fail for the name of 30 characters, the file that would be there if the 31
    // characters had been cut to fit.
    EXPECT_NE(stat(dir.file(long_name.substr(0, 30)).c_str(), &st), 0);
}

TEST_F(FitsEditor, FileMenuOpensTheChooserWithItsTitles) {
    // Items 1 and 2 lead to the same chooser with the same title, callback and mode; only the menu
    // texts differ.
    struct Case {
        int item;
        const char* title;
        gfm_callback callback;
        gfm_mode mode;
    } cases[] = {
        {0, "Load FITS Header", load_fits_gfm_proc, GFM_LOAD},
        {1, "Save FITS Header As...", save_as_fits_gfm_proc, GFM_SAVE},
        {2, "Save FITS Header As...", save_as_fits_gfm_proc, GFM_SAVE},
    };
    for (const Case& c : cases) {
        Fits->fits_file_menu->actions()[c.item]->trigger();
        // One chooser serves all three entries, so each must set callback and mode again.
        // Otherwise a save chosen after a load would still run the load callback.
        EXPECT_EQ(ccd_obj->Gfm->callback, c.callback) << c.item;
        EXPECT_EQ(ccd_obj->Gfm->mode, c.mode) << c.item;
        EXPECT_EQ(ccd_obj->Gfm->filter, "");
        auto* chooser = reinterpret_cast<QWidget*>(ccd_obj->Gfm->popup);
        EXPECT_EQ(chooser->windowTitle().toStdString(), c.title);
        chooser->hide();
    }
}

TEST_F(FitsEditor, ChoiceConversionsAndTheirMessages) {
    // Pairs of list position and BITPIX value. The two functions must undo each other, so each
    // pair is checked in both directions.
    const std::pair<int, int> bitpix[] = {{0, 8}, {1, 16}, {2, 32}, {3, -32}, {4, -64}};
    for (auto [item, value] : bitpix) {
        EXPECT_EQ(bitpix_value(item), value);
        EXPECT_EQ(bitpix_panel(value), item);
    }
    EXPECT_EQ(simple_value(0), 'F');
    EXPECT_EQ(simple_panel('T'), 1);
    // The calls are held as std::function because the last one captures the fixture, which a plain
    // function pointer could not do.
    struct Case {
        std::function<void()> call;
        const char* message;
    } cases[] = {
        {[] { simple_value(2); }, "\nERROR:  fits_panel(simple_value) 2\n"},
        {[] { simple_panel('X'); }, "\nERROR:  fits_panel(simple_panel) X\n"},
        {[] { bitpix_value(5); }, "\nERROR:  fits_panel (bitpix_value) 5\n"},
        {[] { bitpix_panel(12); }, "\nERROR:  fits_panel (bitpix_panel) 12\n"},
        {[this] {
             // Two tags the form has no place for, in one call: both are reported in order, so the
             // first does not end the list.
             set_fits_panel(fits, {fits_item(FITS_COMMENT), {FITS_FD, 3}});
         },
         "\nInvalid FITS tag in set_fits_panel():  8\n"
         "\nInvalid FITS tag in set_fits_panel():  1\n"},
    };
    for (const Case& c : cases) {
        // Only one capture of stderr can run at a time, so each must be fetched before the next
        // begins.
        testing::internal::CaptureStderr();
        c.call();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
    }

    // Values no item stands for are shown with none chosen and kept on Apply.
    fits_set(fits, {{FITS_BITPIX, 12}, {FITS_SIMPLE, 'X'}});
    // Captured only to keep the complaints about 12 and X, already checked above, out of the test
    // output.
    testing::internal::CaptureStderr();
    reset_fits_panel(fits);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(Fits->fits_bitpix_setting->currentIndex(), -1);
    EXPECT_EQ(Fits->fits_simple_setting->checkedId(), -1);
    // With no choice made there is nothing to convert back, so Apply must keep the stored 12 and X
    // and not store something made from -1.
    apply();
    EXPECT_EQ(fits->bitpix, 12);
    EXPECT_EQ(fits->simple, 'X');
}

TEST_F(FitsEditor, PanelUpdateWithoutTheFormSaysSo) {
    // The form is global and the other tests need it, so the pointer has to be put back. The check
    // in between is an EXPECT, since a failed ASSERT would return before that.
    fits_fits_popup_objects* saved = Fits;
    Fits = nullptr;
    testing::internal::CaptureStderr();
    fits_panel_update();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "fits_panel:  Fits pointer is null.\n");
    Fits = saved;
}

// Writes fits-editor.png into the folder VELKOR_SCREENSHOTS names.
class Screenshot : public FitsEditor {};
// The separate suite name lets a test filter pick the screenshot alone. In an ordinary run, with
// the variable unset, it is skipped.
TEST_F(Screenshot, FitsEditor) {
    const char* out_dir = std::getenv("VELKOR_SCREENSHOTS");
    if (!out_dir) GTEST_SKIP() << "set VELKOR_SCREENSHOTS to write docs images";
    fits_set(fits, {{FITS_OBJECT, "NGC 7023"},
                    {FITS_OBSERVER, "O'Hara"},
                    {FITS_FILTER, "K'"},
                    {FITS_EXPTYPE, "object"},
                    {FITS_RA, "21:01:35.6"},
                    {FITS_DEC, "+68:10:10"},
                    {FITS_SIDEREAL_TIME, "20:48:12.0"},
                    {FITS_AIRMASS, 1.21},
                    {FITS_EPOCH, 2000.0},
                    {FITS_USER_KEYWORD_1, "obsnum"},
                    {FITS_USER_VALUE_1, "42"},
                    {FITS_USER_KEYWORD_2, "seeing"},
                    {FITS_USER_VALUE_2, "1.1 arcsec"}});
    reset_fits_panel(fits);
    Fits->fits_popup->show();
    // The size is settled and pending events are handled before the picture is taken, so that the
    // layout is complete.
    Fits->fits_popup->adjustSize();
    QCoreApplication::processEvents();
    // save() returns false when the file cannot be written, so a folder that does not exist fails
    // the test.
    EXPECT_TRUE(Fits->fits_popup->grab().save(QString(out_dir) + "/fits-editor.png"));
    Fits->fits_popup->hide();
}

} // namespace
