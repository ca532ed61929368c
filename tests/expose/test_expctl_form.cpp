// The exposure form and its settings: defaults, copying both ways, the
// settings keys of the start-up files, the window's controls, the request
// buttons, the button states, and the file-name numbering.
#include "ccd_ui.h"
#include "ccd_utils.h"
#include "conversion.h"
#include "expose_fixture.h"
#include "setup.h"
#include "setup_ui.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QMainWindow>
#include <QProgressBar>
#include <QPushButton>

#include <memory>
#include <ostream>
#include <sys/stat.h>

namespace {

// The text is compared exactly, so the leading blanks that pad a time to ten characters count.
std::string field_text(QLineEdit* e) {
    return e->text().toStdString();
}

TEST_F(ExposeWindow, DefaultsShownOnAFreshStart) {
    EXPCTL_OBJ fresh;
    init_expctl_defaults(&fresh);
    reset_expctl_panel(&fresh);
    EXPECT_FALSE(ip()->do_dual_image->isChecked());
    EXPECT_TRUE(ip()->do_readout_ccd->isChecked());
    EXPECT_TRUE(ip()->do_save->isChecked());
    EXPECT_TRUE(ip()->do_display->isChecked());
    EXPECT_TRUE(ip()->do_beep->isChecked());
    EXPECT_FALSE(ip()->auto_increment_setting->isChecked());
    EXPECT_EQ(field_text(ip()->exposure_time_setting), "     1.000");
    EXPECT_EQ(field_text(ip()->filename_field), "TEST0002");
    char cwd[256] = {};
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    EXPECT_EQ(field_text(ip()->directory_field), cwd);
    EXPECT_EQ(fresh.exposure_time, 1000);

    EXPECT_EQ(field_text(ip()->coadds_field), "1");
    EXPECT_EQ(ip()->subtract_choice->currentText(), "none");
    EXPECT_EQ(fresh.saturation, 65535);

    // The key table by tag, nothing for the tags without a key.
    const char* keys[] = {nullptr,           nullptr,        "doDualImage",    "doReadoutCCD",
                          "doSaveImage",     "doBeep",       "doDisplayImage", nullptr,
                          "doAutoIncrement", "exposureTime", "imageDirectory", "imageFilename",
                          nullptr,           "coadds",       "saturation",     "subtract",
                          "subtractFile"};
    for (int tag = 0; tag <= EXPCTL_TAG_LAST; ++tag)
        EXPECT_STREQ(expctl_io_strings[tag], keys[tag]) << tag;
}

// The Exposure Time text into milliseconds: "%lf" seconds times 1000,
// truncated.
struct TimeCase {
    const char* name;
    const char* text;
    int ms;
};
// GoogleTest finds this by argument lookup and prints the case name in a failure in place of the
// raw bytes of the struct.
void PrintTo(const TimeCase& c, std::ostream* os) {
    *os << c.name;
}
// Joins the window fixture with a parameter, so each case gets a fresh SetUp() and a form at its
// defaults.
class StoreTime : public ExposeWindow, public ::testing::WithParamInterface<TimeCase> {};

TEST_P(StoreTime, FieldToMilliseconds) {
    type(ip()->exposure_time_setting, GetParam().text);
    // Copies the whole form into the object; typing alone leaves the object at its old time.
    store_expctl_settings(obj);
    EXPECT_EQ(get_expctl_value(obj, EXPOSURE_TIME), GetParam().ms);
}

INSTANTIATE_TEST_SUITE_P(Expctl, StoreTime,
                         ::testing::Values(TimeCase{"AsShown", "    10.500", 10500},
                                           TimeCase{"OneAndAHalfMsTruncated", "0.0015", 1},
                                           TimeCase{"EmptyIsNoTime", "", NO_VALUE},
                                           TimeCase{"NoValueAsShown", "-123.456", NO_VALUE},
                                           TimeCase{"BeyondAnIntIsBad", "1e12", BAD_VALUE},
                                           TimeCase{"BadShownAsSuch", "invalid", BAD_VALUE}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ExposeWindow, FormAndSettingsBothWays) {
    // Each click flips a box from its default: Diagnostic goes on, Beep goes off, Auto Increment
    // goes on. The read-out box is not touched, and its check below shows that storing leaves the
    // other settings as they were.
    ip()->do_dual_image->click();
    ip()->do_beep->click();
    ip()->auto_increment_setting->click();
    type(ip()->filename_field, "M31_0007");
    type(ip()->directory_field, "/data/night1");
    store_expctl_settings(obj);
    EXPECT_EQ(get_expctl_value(obj, DO_DUAL_IMAGE), 1);
    EXPECT_EQ(get_expctl_value(obj, DO_BEEP), 0);
    EXPECT_EQ(get_expctl_value(obj, DO_AUTO_INCREMENT), 1);
    EXPECT_EQ(get_expctl_value(obj, DO_READOUT_CCD), 1);
    EXPECT_STREQ(get_expctl_value(obj, IMAGE_FILENAME), "M31_0007");
    EXPECT_STREQ(get_expctl_value(obj, IMAGE_DIRECTORY), "/data/night1");

    // set_expctl_panel touches the form only.
    set_expctl_panel(obj, {{DO_SAVE_IMAGE, 0}, {EXPOSURE_TIME, NO_VALUE}, {IMAGE_FILENAME, "X1"}});
    EXPECT_FALSE(ip()->do_save->isChecked());
    // NO_VALUE has no number to show, so the field goes blank.
    EXPECT_EQ(field_text(ip()->exposure_time_setting), "");
    EXPECT_EQ(get_expctl_value(obj, DO_SAVE_IMAGE), 1);
    EXPECT_STREQ(get_expctl_value(obj, IMAGE_FILENAME), "M31_0007");
    // Copies the object over the form, which discards the three panel-only changes. The name
    // returns to M31_0007, the stored one, and not to the default.
    reset_expctl_panel(obj);
    EXPECT_TRUE(ip()->do_save->isChecked());
    EXPECT_EQ(field_text(ip()->exposure_time_setting), "     1.000");
    EXPECT_EQ(field_text(ip()->filename_field), "M31_0007");
}

// A tag that an accessor does not handle prints a line and is passed over; it neither stops the
// list nor changes a field. The five expected lines are three from set_expctl_value (DO_FLUSH_CCD,
// tag 13, DO_PLOT_IMAGE), one from set_expctl_panel, whose 7 is DO_PLOT_IMAGE, and one from
// get_expctl_value.
TEST_F(ExposeWindow, TagsTheAccessorsDoNotServe) {
    std::string name = "ORION01";
    // These complaints go to standard output and not to the message log, so log() would not see
    // them.
    testing::internal::CaptureStdout();
    set_expctl_value(obj, {{DO_FLUSH_CCD, 1},
                           {DO_BEEP, 0},
                           {IMAGE_FILENAME, name},
                           expctl_item::invalid(13),
                           {DO_PLOT_IMAGE, 1}});
    set_expctl_panel(obj, {{DO_PLOT_IMAGE, 1}, {DO_BEEP, 1}});
    EXPECT_EQ(get_expctl_value(obj, DO_FLUSH_CCD), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "bad set_setup_value\nbad set_setup_value\nbad set_setup_value\n"
              "ERROR:  set_expctl_panel(): 7\nbad get_expctl_value\n");
    // The list was read on past the bad tags, and the text is the object's copy.
    EXPECT_EQ(get_expctl_value(obj, DO_BEEP), 0);
    // The object has Beep at 0 while the box is ticked: the two calls wrote to different places,
    // and each got past its bad tag.
    EXPECT_TRUE(ip()->do_beep->isChecked());
    // Changing the caller's string afterwards would show through if the object had kept a pointer
    // to it.
    name[0] = 'X';
    EXPECT_STREQ(get_expctl_value(obj, IMAGE_FILENAME), "ORION01");
    EXPECT_EQ(obj->do_flush_ccd, 0);
    EXPECT_EQ(obj->do_plot, 0);

    // A new database handle releases the one held before (checked under ASan).
    set_expctl_value(obj, {{EXPCTL_DB, mydb_create()}});
    set_expctl_value(obj, {{EXPCTL_DB, mydb_create()}});
    EXPECT_NE(get_expctl_value(obj, EXPCTL_DB), nullptr);
    // Leaves the shared object without a handle for the tests that come after.
    set_expctl_value(obj, {{EXPCTL_DB, nullptr}});
}

// The start-up files' loader: keys of "velkor.expctl" (case-blind), other
// types ignored, missing keys leave their setting alone.
TEST_F(ExposeWindow, SettingsFromAStartupFile) {
    const std::string path = file("velkorrc");
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the loader opens it.
    std::ofstream(path) << "velkor.expctl.exposureTime:\t2500\n"
                           "VELKOR.EXPCTL.DOBEEP:\tfalse\n"
                           "velkor.expctl.doSaveImage:\tmaybe\n"
                           "velkor.expctl.doDualImage:\ttrue\n"
                           "velkor.expctl.imageFilename:\tNGC1068_001\n"
                           "velkor.setup.imageDirectory:\t/elsewhere\n";
    // A known directory is set first, so that the "velkor.setup" line would be noticed if it were
    // taken for this window's setting.
    set_expctl_value(obj, {{IMAGE_DIRECTORY, "/data"}});
    reset_expctl_panel(obj);
    ASSERT_EQ(load_config_db(path.c_str()), 1);
    // The file gives milliseconds, unlike the form: 2500 shows as 2.500 seconds. No
    // reset_expctl_panel() call is needed here, since the loader has brought the form up to date
    // itself.
    EXPECT_EQ(field_text(ip()->exposure_time_setting), "     2.500");
    EXPECT_FALSE(ip()->do_beep->isChecked());
    EXPECT_TRUE(ip()->do_dual_image->isChecked());
    EXPECT_EQ(field_text(ip()->filename_field), "NGC1068_001");
    EXPECT_EQ(field_text(ip()->directory_field), "/data");
    EXPECT_TRUE(ip()->do_readout_ccd->isChecked());
    // Neither true nor false: the object holds NO_VALUE, the box shows it clear.
    EXPECT_EQ(get_expctl_value(obj, DO_SAVE_IMAGE), NO_VALUE);
    EXPECT_FALSE(ip()->do_save->isChecked());
    // A file that cannot be found returns -1, against 1 for one that was loaded.
    EXPECT_EQ(load_config_db(file("missing").c_str()), -1);

    // One value at a time: an empty time is no time; a tag without a
    // conversion is logged.
    extract_expctl_setup_value(EXPOSURE_TIME, "");
    EXPECT_EQ(get_expctl_value(obj, EXPOSURE_TIME), NO_VALUE);
    // Unlike the loader, extracting a single value is followed here by an explicit copy to the
    // form before the field is checked.
    reset_expctl_panel(obj);
    EXPECT_EQ(field_text(ip()->exposure_time_setting), "");
    extract_expctl_setup_value(DO_PLOT_IMAGE, "true");
    extract_expctl_setup_value(12, "x");
    // One line for each of the two tags without a conversion; the empty exposure time before them
    // logs nothing.
    EXPECT_EQ(log(), "extract_expctl_setup_value_error\nextract_expctl_setup_value_error\n");
}

// Coadds, the saturation level and what the display subtracts: from the
// settings file into the form and the request's settings, and back from
// the form.
TEST_F(ExposeWindow, CoaddsSaturationAndSubtractRoundTrip) {
    const std::string path = file("velkorrc");
    std::ofstream(path) << "velkor.expctl.coadds:\t8\n"
                           "velkor.expctl.saturation:\t40000\n"
                           "velkor.expctl.subtract:\tPrevious Frame\n"
                           "velkor.expctl.subtractFile:\t/data/dark_0001.fits\n";
    ASSERT_EQ(load_config_db(path.c_str()), 1);
    EXPECT_EQ(field_text(ip()->coadds_field), "8");
    EXPECT_EQ(ip()->subtract_choice->currentText(), "previous frame");
    EXPECT_EQ(ip()->subtract_choice->accessibleDescription(), "/data/dark_0001.fits");
    EXPECT_EQ(get_expctl_value(obj, COADDS), 8);
    EXPECT_EQ(get_expctl_value(obj, SATURATION), 40000);
    EXPECT_STREQ(get_expctl_value(obj, SUBTRACT_FILE), "/data/dark_0001.fits");

    type(ip()->coadds_field, " 12 ");
    ip()->subtract_choice->setCurrentIndex(2);
    store_expctl_settings(obj);
    EXPECT_EQ(get_expctl_value(obj, COADDS), 12);
    EXPECT_EQ(get_expctl_value(obj, SUBTRACT), EXPCTL_SUBTRACT_FILE);
    EXPECT_EQ(get_expctl_value(obj, SATURATION), 40000); // no field: kept
    type(ip()->coadds_field, "");
    store_expctl_settings(obj);
    EXPECT_EQ(get_expctl_value(obj, COADDS), NO_VALUE);

    // A choice no one offers subtracts nothing, and says so.
    std::ofstream(path) << "velkor.expctl.subtract:\tsky\n";
    ASSERT_EQ(load_config_db(path.c_str()), 1);
    EXPECT_EQ(ip()->subtract_choice->currentText(), "none");
    EXPECT_NE(log().find("velkor.expctl.subtract: \"sky\" is none of"), std::string::npos) << log();

    // The form names both controls by their labels.
    for (auto [w, label] : std::initializer_list<std::pair<QWidget*, const char*>>{
             {ip()->coadds_field, "Coadds"}, {ip()->subtract_choice, "Subtract before display"}}) {
        EXPECT_EQ(w->accessibleName(), label);
        bool named = false;
        for (QLabel* l : ip()->expctl_popup->findChildren<QLabel*>())
            named = named || (l->buddy() == w && l->text() == QString(label) + ":");
        EXPECT_TRUE(named) << label;
    }
    EXPECT_EQ(ip()->subtract_choice->count(), 3);
    EXPECT_EQ(ip()->subtract_choice->itemText(2), "file...");
}

// With more than one coadd the exposure keeps its time: Change Exposure
// Time and its field are greyed, and a screen reader hears them
// unavailable; with one they work as ever.
TEST_F(ExposeWindow, ChangeExposureTimeInactiveWithCoadds) {
    for (const int n : {4, 1}) {
        SCOPED_TRACE(n);
        type(ip()->coadds_field, QString::number(n));
        store_expctl_settings(obj);
        expose_busy(1);
        EXPECT_TRUE(shown(ip()->change_exp_time));
        for (QWidget* w :
             std::initializer_list<QWidget*>{ip()->change_exp_time, ip()->change_time_field}) {
            EXPECT_EQ(w->isEnabled(), n == 1);
            QAccessibleInterface* a = QAccessible::queryAccessibleInterface(w);
            ASSERT_NE(a, nullptr);
            EXPECT_EQ(a->state().disabled, n > 1);
        }
        EXPECT_TRUE(ip()->pause_button->isEnabled());
        EXPECT_TRUE(ip()->abort_button->isEnabled());
        expose_busy(0);
    }
}

// Checks the window at rest: wording, field lengths, the names assistive tools read, and which
// controls show. It ends by opening the window from the main one.
TEST_F(ExposeWindow, WindowControlsLabelsAndAccess) {
    QDialog* w = ip()->expctl_popup;
    EXPECT_EQ(w->windowTitle(), "Exposure Control");
    EXPECT_FALSE(w->isSizeGripEnabled());
    struct Text {
        QAbstractButton* b;
        const char* text;
    };
    for (auto [b, text] :
         std::initializer_list<Text>{{ip()->do_dual_image, "Diagnostic"},
                                     {ip()->do_readout_ccd, "Readout IRA"},
                                     {ip()->do_save, "Save to Disk"},
                                     {ip()->do_display, "Display"},
                                     {ip()->do_beep, "Beep"},
                                     {ip()->auto_increment_setting, ""},
                                     {ip()->change_exp_time, "Change Exposure Time"},
                                     {ip()->abort_button, "Abort Exposure"},
                                     {ip()->abort_readout, "Abort Readout"},
                                     {ip()->expose_button, "EXPOSE"},
                                     {ip()->pause_button, "PAUSE"},
                                     {ip()->readout_ccd_button, "Readout IRA"},
                                     {ip()->abort_button2, "Abort Read"},
                                     {ip()->save_to_disk_button, "Save to Disk"},
                                     {ip()->abort_button3, "Abort Save"}})
        EXPECT_EQ(b->text().toStdString(), text);
    EXPECT_EQ(ip()->exposure_control_message->text(), "Exposure Control");
    EXPECT_EQ(ip()->actions_message->text(), "Actions");
    EXPECT_EQ(ip()->file_control_message->text(), "File Control");
    EXPECT_TRUE(ip()->file_control_message->font().bold());

    // Text fields: what they keep, and the label that names each one.
    struct Field {
        QLineEdit* e;
        int stored;
        const char* label;
    };
    for (auto [e, stored, label] :
         std::initializer_list<Field>{{ip()->exposure_time_setting, 255, "Exposure Time (secs):"},
                                      {ip()->change_time_field, 80, nullptr},
                                      {ip()->directory_field, 80, "Directory:"},
                                      {ip()->filename_field, 255, "Filename:"}}) {
        // The limit matters beyond the form: increment_filename() refuses a name longer than the
        // 255 characters the filename field keeps.
        EXPECT_EQ(e->maxLength(), stored);
        // The new-time field has no label to look for; its accessible name is checked further down
        // instead.
        if (!label) continue;
        bool named = false;
        for (QLabel* l : w->findChildren<QLabel*>())
            named = named || (l->buddy() == e && l->text() == label);
        EXPECT_TRUE(named) << label;
    }
    // Controls without text of their own are named by what a sighted user
    // reads beside them.
    EXPECT_EQ(ip()->change_time_field->accessibleName(), "New exposure time (secs)");
    EXPECT_EQ(ip()->auto_increment_setting->accessibleName(), "Auto Increment");
    bool auto_label = false;
    for (QLabel* l : w->findChildren<QLabel*>())
        auto_label = auto_label ||
                     (l->buddy() == ip()->auto_increment_setting && l->text() == "Auto Increment:");
    EXPECT_TRUE(auto_label);
    // The window carries a pointer to its footer widget in a dynamic property, and the footer is
    // recognised by its description.
    EXPECT_EQ(w->property("velkor_footer").value<QObject*>()->property("accessibleDescription"),
              "footer");
    EXPECT_FALSE(ip()->progress->accessibleName().isEmpty());

    // Idle: what shows and what does not.
    for (QWidget* v : std::initializer_list<QWidget*>{
             ip()->expose_button, ip()->exposure_time_setting, ip()->readout_ccd_button,
             ip()->save_to_disk_button, ip()->directory_field, ip()->filename_field})
        EXPECT_TRUE(shown(v)) << v->objectName().toStdString();
    // These belong to a running operation and must stay hidden until expose_busy(), read_busy(),
    // save_busy() or a read-out brings them up.
    for (QWidget* h : std::initializer_list<QWidget*>{
             ip()->change_exp_time, ip()->change_time_field, ip()->abort_button,
             ip()->abort_readout, ip()->pause_button, ip()->abort_button2, ip()->abort_button3,
             ip()->progress})
        EXPECT_FALSE(shown(h)) << h->objectName().toStdString();
    // Each Abort covers exactly the button it replaces.
    EXPECT_EQ(ip()->abort_button2->width(), ip()->readout_ccd_button->width());
    EXPECT_EQ(ip()->abort_button3->width(), ip()->save_to_disk_button->width());
    // Together with the two checks above, this makes all four buttons the same width, so swapping
    // one for another does not shift the row.
    EXPECT_EQ(ip()->abort_button2->width(), ip()->save_to_disk_button->width());

    // "Expose..." pins and shows the window once the board is open.
    w->hide();
    // SetUp() has already shown the window, so it was hidden first; the button is then enabled by
    // hand because no board is opened here, and click() does nothing on a disabled button.
    Ccd->expctl_button->setEnabled(true);
    Ccd->expctl_button->click();
    EXPECT_TRUE(w->isVisible());
}

// The file line: empty, it is neither in the focus chain nor offered to
// assistive technology as a blank; with a text it reads as that text, and
// the window keeps its size either way.
TEST_F(ExposeWindow, AnEmptyFileLineIsNeitherFocusedNorRead) {
    QLabel* line = ip()->file_status;
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(line);
    ASSERT_TRUE(activate(ip()->expctl_popup));
    const QSize size = ip()->expctl_popup->size();
    const auto reached_by_tab = [&] {
        ip()->do_dual_image->setFocus(Qt::TabFocusReason);
        bool reached = false;
        for (int i = 0; i < 40; ++i) {
            press_key(Qt::Key_Tab);
            reached = reached || QApplication::focusWidget() == line;
        }
        return reached;
    };
    expctl_show_file_status("");
    EXPECT_FALSE(shown(line));
    EXPECT_TRUE(a->state().invisible);
    EXPECT_FALSE(reached_by_tab());

    expctl_show_file_status("Writing: /data/TEST0005");
    EXPECT_TRUE(shown(line));
    EXPECT_FALSE(a->state().invisible);
    EXPECT_EQ(a->text(QAccessible::Name), "Writing: /data/TEST0005");
    refresh();
    EXPECT_EQ(ip()->expctl_popup->size(), size);

    expctl_show_file_status("");
    EXPECT_FALSE(shown(line));
    EXPECT_TRUE(a->state().invisible);
}

// PAUSE, Abort Exposure and Change Exposure Time only raise their request
// (they are pressed inside controller waits); nothing goes to the wire and
// no notice comes up. Abort Readout asks at once; Abort Read resets at once.
TEST_F(ExposeWindow, RequestButtons) {
    expose_busy(1);
    trace();
    NoticeRecorder notices({1}); // "No" to "Really Abort?"
    ip()->pause_button->click();
    ip()->abort_button->click();
    type(ip()->change_time_field, "    12.500");
    ip()->change_exp_time->click();
    EXPECT_EQ(pause_flag, 1);
    EXPECT_EQ(abort_flag, 1);
    EXPECT_EQ(time_flag, 1);
    EXPECT_TRUE(notices.notices.empty());
    EXPECT_TRUE(trace().empty());

    ip()->abort_readout->show();
    ip()->abort_readout->click();
    ASSERT_EQ(notices.notices.size(), 1u);
    EXPECT_EQ(notices.notices[0].lines, (lines{"Really Abort?"}));
    EXPECT_EQ(notices.notices[0].buttons, (lines{"No", "Yes"}));
    EXPECT_EQ(notices.notices[0].owner, ip()->expctl_popup);
    EXPECT_TRUE(trace().empty()); // "No": nothing sent
    EXPECT_EQ(dsp->abort, 0);
    expose_busy(0);

    read_busy(1);
    ccd_obj->next_func_ptr = read_out_ccd;
    ip()->abort_button2->click();
    EXPECT_EQ(trace(), (lines{"send 80000009", "send 80040004 000000"}));
    EXPECT_EQ(dsp->abort, 1);
    EXPECT_EQ(ccd_obj->next_func_ptr, nullptr);
    read_busy(0);
    EXPECT_EQ(dsp->abort, 0);
}

// Every value is checked before use, from the form or from the settings
// file: a time that is no number or out of range, a file name too long to
// be kept whole. The notice names the field and its range, and nothing but
// the interface reset reaches the wire.
struct InputCase {
    const char* name;
    const char* key; // of velkor.expctl
    bool from_file;
    std::string text;
    lines notice;
};
void PrintTo(const InputCase& c, std::ostream* os) {
    *os << c.name;
}

const lines TIME_RANGE = {"The exposure time must be", "between 0 and 16777.215 seconds."};
const lines COADDS_RANGE = {"Coadds must be a whole number", "between 1 and 1000."};
const lines SATURATION_RANGE = {"The saturation level (velkor.expctl.saturation)",
                                "must be between 1 and 65535 counts."};
const lines NAME_TOO_LONG = {"The file name is 223 bytes long:",
                             "Filename must be at most 222 bytes."};

class InputCheck : public ExposeWindow, public ::testing::WithParamInterface<InputCase> {
  protected:
    void SetUp() override {
        ExposeWindow::SetUp();
        // A setup that has run: only the exposure's own values are judged.
        kept = *ccd_obj->setup_obj;
        set_setup_value(ccd_obj->setup_obj,
                        {{CCD_SETUP_COMPLETE, 1}, {DO_DIMENSIONS, 1}, {NCOLS, 64}, {NROWS, 48}});
    }
    void TearDown() override {
        set_setup_value(ccd_obj->setup_obj, {{CCD_SETUP_COMPLETE, kept.ccd_setup_complete},
                                             {DO_DIMENSIONS, kept.do_dimensions},
                                             {NCOLS, kept.ncols},
                                             {NROWS, kept.nrows}});
        ExposeWindow::TearDown();
    }
    SETUP_OBJ kept;
};

TEST_P(InputCheck, RefusedByNameWithNothingSent) {
    const InputCase& c = GetParam();
    const std::string key = c.key;
    QLineEdit* field = key == "imageFilename" ? ip()->filename_field
                       : key == "coadds"      ? ip()->coadds_field
                                              : ip()->exposure_time_setting;
    if (c.from_file) {
        const std::string path = file("velkorrc");
        std::ofstream(path) << "velkor.expctl." << key << ":\t" << c.text << "\n";
        ASSERT_EQ(load_config_db(path.c_str()), 1);
        std::remove(path.c_str());
    } else {
        type(field, QString::fromStdString(c.text));
    }
    trace();
    log_start = message_written();
    NoticeRecorder notices;
    do_expose();
    ASSERT_EQ(notices.notices.size(), 1u);
    EXPECT_EQ(notices.notices[0].lines, c.notice);
    EXPECT_EQ(notices.notices[0].owner, ip()->expctl_popup);
    EXPECT_EQ(trace(), (lines{"send 80000009", "send 80040004 000000"}));
    EXPECT_EQ(log(), "");
    EXPECT_EQ(files(), lines{});
    // Nothing was cut: the name stays whole in the form.
    if (key == "imageFilename") {
        EXPECT_EQ(field_text(field), c.text);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Expctl, InputCheck,
    ::testing::Values(
        // The form's seconds.
        InputCase{"FormTimeNotANumber", "exposureTime", false, "abc", TIME_RANGE},
        InputCase{"FormTimeHuge", "exposureTime", false, "1e308", TIME_RANGE},
        InputCase{"FormTimeBeyondAnyInt", "exposureTime", false, "99999999999999999999999",
                  TIME_RANGE},
        InputCase{"FormTimeNegative", "exposureTime", false, "-1", TIME_RANGE},
        InputCase{"FormTimeNaN", "exposureTime", false, "nan", TIME_RANGE},
        InputCase{"FormTimeInfinite", "exposureTime", false, "inf", TIME_RANGE},
        InputCase{"FormTimeOneMsTooLong", "exposureTime", false, "16777.216", TIME_RANGE},
        InputCase{
            "FormTimeEmpty", "exposureTime", false, "", {"You must specify an", "exposure time."}},
        // The settings file's milliseconds.
        InputCase{"FileTimeNotANumber", "exposureTime", true, "abc", TIME_RANGE},
        InputCase{"FileTimeWithAnExponent", "exposureTime", true, "1e308", TIME_RANGE},
        InputCase{"FileTimeBeyondAnyInt", "exposureTime", true, "99999999999999999999999",
                  TIME_RANGE},
        InputCase{"FileTimeNegative", "exposureTime", true, "-1", TIME_RANGE},
        InputCase{"FileTimeBeyondTheWord", "exposureTime", true, "16777216", TIME_RANGE},
        // One byte more than the temporary file's name leaves room for.
        InputCase{"FormNameTooLong", "imageFilename", false, std::string(222, 'N') + "1",
                  NAME_TOO_LONG},
        InputCase{"FileNameTooLong", "imageFilename", true, std::string(222, 'N') + "1",
                  NAME_TOO_LONG},
        // Coadds from the form and the file; the saturation level from the file.
        InputCase{"FormCoaddsZero", "coadds", false, "0", COADDS_RANGE},
        InputCase{"FormCoaddsTooMany", "coadds", false, "1001", COADDS_RANGE},
        InputCase{"FormCoaddsNotANumber", "coadds", false, "4.5", COADDS_RANGE},
        InputCase{"FormCoaddsEmpty", "coadds", false, "", COADDS_RANGE},
        InputCase{"FileCoaddsTooMany", "coadds", true, "5000", COADDS_RANGE},
        InputCase{"FileSaturationZero", "saturation", true, "0", SATURATION_RANGE},
        InputCase{"FileSaturationBeyondFullScale", "saturation", true, "65536", SATURATION_RANGE}),
    [](const auto& info) { return std::string(info.param.name); });

// A size loaded from a setup file after the last Apply is checked as the
// setup would check it: the notice sends the observer to the setup.
TEST_F(InputCheck, ASizeTheSetupWouldRefuseIsNoSize) {
    for (const char* cols : {"4294967297", "-1024"}) {
        SCOPED_TRACE(cols);
        const std::string path = file("night.setup");
        std::ofstream(path) << "velkor.setup.ncols:\t" << cols << "\n";
        load_setup_gfm_proc(ccd_obj->Gfm, dir().c_str(), "night.setup");
        std::remove(path.c_str());
        trace();
        NoticeRecorder notices;
        testing::internal::CaptureStdout();
        do_expose();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "ERROR\n");
        ASSERT_EQ(notices.notices.size(), 1u);
        EXPECT_EQ(notices.notices[0].lines,
                  (lines{"You have to specify dimensions", "in order to complete setup"}));
        EXPECT_EQ(notices.notices[0].owner, ::Setup->setup_popup);
        EXPECT_EQ(trace(), (lines{"send 80000009", "send 80040004 000000"}));
    }
}

// The longest name is taken; Save to Disk refuses a longer one before the
// save is queued, as EXPOSE does.
TEST_F(InputCheck, LongestNameTakenAndSaveToDiskRefusesLonger) {
    type(ip()->filename_field, QString(222, 'N'));
    store_expctl_settings(obj);
    EXPECT_EQ(check_expose(), 1);

    type(ip()->filename_field, QString(250, 'N'));
    NoticeRecorder notices;
    ip()->save_to_disk_button->click();
    ASSERT_EQ(notices.notices.size(), 1u);
    EXPECT_EQ(notices.notices[0].lines,
              (lines{"The file name is 250 bytes long:", "Filename must be at most 222 bytes."}));
    EXPECT_EQ(ccd_obj->next_func_ptr, nullptr);
    EXPECT_EQ(files(), lines{});
}

// A folder named in Latin-1 (byte 0xE9, no UTF-8) from the settings file
// goes through the form and back to the settings as the same bytes, and
// the image is saved in it.
TEST_F(InputCheck, DirectoryNamesAreBytes) {
    const std::string folder = file("caf\xE9");
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    const std::string path = file("velkorrc");
    std::ofstream(path) << "velkor.expctl.imageDirectory:\t" << folder << "\n";
    ASSERT_EQ(load_config_db(path.c_str()), 1);
    std::remove(path.c_str());
    store_expctl_settings(obj);
    EXPECT_EQ(std::string(get_expctl_value(obj, IMAGE_DIRECTORY)), folder);
    EXPECT_EQ(check_expose(), 1);

    // A whole exposure on the simulated camera, set up from the sample file.
    load_setup_gfm_proc(ccd_obj->Gfm, VELKOR_SOURCE_DIR "/share", "sim-1024.setup");
    ::Setup->ncols_text->setText("64");
    ::Setup->nrows_text->setText("48");
    ::Setup->apply_button->click();
    ASSERT_EQ(ccd_obj->next_func_ptr, do_setup);
    ccd_obj->next_func_ptr();
    dsp_set(dsp, {{REPLY_FUNC_PTR, refresh}});
    type(ip()->exposure_time_setting, "0.5");
    ip()->do_display->setChecked(false);
    log_start = message_written();
    NoticeRecorder notices;
    do_expose();
    EXPECT_TRUE(notices.notices.empty()) << notices.all_lines().at(0);
    EXPECT_TRUE(log().ends_with("Exposure sequence complete.\n")) << log();
    struct stat st {};
    ASSERT_EQ(stat((folder + "/TEST0002").c_str(), &st), 0);
    EXPECT_EQ(st.st_size,
              2880 + 5 * 2880); // the header, 64 x 48 dual 32-bit values in whole blocks
    std::remove((folder + "/TEST0002").c_str());
    rmdir(folder.c_str());
}

// Change Exposure Time raises its request only for a time the controller
// can count; anything else is refused at once, by name.
TEST_F(ExposeWindow, ChangeTimeFieldChecked) {
    expose_busy(1);
    for (const char* bad : {"", "abc", "1e3", "-1", "nan", "16778", "99999999999999999999999"}) {
        SCOPED_TRACE(bad);
        type(ip()->change_time_field, bad);
        NoticeRecorder notices;
        ip()->change_exp_time->click();
        EXPECT_EQ(time_flag, 0);
        ASSERT_EQ(notices.notices.size(), 1u);
        EXPECT_EQ(notices.notices[0].lines,
                  (lines{"The new exposure time must be", "between 0 and 16777.215 seconds."}));
    }
    type(ip()->change_time_field, "16777");
    ip()->change_exp_time->click();
    EXPECT_EQ(time_flag, 1);
    expose_busy(0);
}

// The four operation states, by which buttons show and answer.
TEST_F(ExposeWindow, ButtonStates) {
    // The mark is set beforehand so that its clearing by expose_busy(1) can be seen; with 0 to
    // start from, the check below would prove nothing.
    dsp_set(dsp, {{DSP_ABORT, 1}});
    expose_busy(1);
    EXPECT_EQ(dsp->abort, 0);
    EXPECT_FALSE(shown(ip()->expose_button));
    EXPECT_FALSE(shown(ip()->exposure_time_setting));
    for (QWidget* v :
         std::initializer_list<QWidget*>{ip()->abort_button, ip()->pause_button,
                                         ip()->change_exp_time, ip()->change_time_field}) {
        EXPECT_TRUE(shown(v)) << v->objectName().toStdString();
        EXPECT_TRUE(v->isEnabled()) << v->objectName().toStdString();
    }
    // The busy interlock: the actions and the settings are locked.
    EXPECT_FALSE(ip()->readout_ccd_button->isEnabled());
    EXPECT_FALSE(ip()->save_to_disk_button->isEnabled());
    EXPECT_FALSE(ip()->filename_field->isEnabled());
    EXPECT_EQ(ip()->controls1->cursor().shape(), Qt::WaitCursor);
    EXPECT_EQ(ip()->controls4->cursor().shape(), Qt::WaitCursor);

    // During the read-out the four controls stay in place but no longer answer, as there is no
    // exposure left to pause, abort or lengthen.
    readout_busy(1);
    for (QWidget* v :
         std::initializer_list<QWidget*>{ip()->abort_button, ip()->pause_button,
                                         ip()->change_exp_time, ip()->change_time_field}) {
        EXPECT_TRUE(shown(v));
        EXPECT_FALSE(v->isEnabled()) << v->objectName().toStdString();
    }
    readout_busy(0); // changes nothing
    // Still disabled: leaving the read-out state does not bring the controls back. That is the
    // work of expose_busy(0) below, so the calls must come in this order.
    EXPECT_FALSE(ip()->pause_button->isEnabled());

    dsp_set(dsp, {{DSP_ABORT, 1}});
    expose_busy(0);
    EXPECT_EQ(dsp->abort, 0);
    EXPECT_TRUE(shown(ip()->expose_button));
    EXPECT_TRUE(shown(ip()->exposure_time_setting));
    for (QWidget* h : std::initializer_list<QWidget*>{ip()->abort_button, ip()->abort_readout,
                                                      ip()->pause_button, ip()->change_exp_time,
                                                      ip()->change_time_field}) {
        EXPECT_FALSE(shown(h)) << h->objectName().toStdString();
        // Hidden but enabled again, so the next exposure does not begin with the dead buttons the
        // read-out left behind.
        EXPECT_TRUE(h->isEnabled()) << h->objectName().toStdString();
    }
    EXPECT_TRUE(ip()->readout_ccd_button->isEnabled());
    EXPECT_TRUE(ip()->filename_field->isEnabled());
    EXPECT_EQ(ip()->controls1->cursor().shape(), Qt::ArrowCursor);

    // A read swaps its own button for Abort Read and locks the other operations; save_busy() below
    // does the same for saving. Ending the state must undo both the swap and the lock.
    read_busy(1);
    EXPECT_FALSE(shown(ip()->readout_ccd_button));
    EXPECT_TRUE(shown(ip()->abort_button2));
    EXPECT_TRUE(ip()->abort_button2->isEnabled());
    EXPECT_FALSE(ip()->save_to_disk_button->isEnabled());
    EXPECT_FALSE(ip()->expose_button->isEnabled()); // no second operation
    read_busy(0);
    EXPECT_TRUE(shown(ip()->readout_ccd_button));
    EXPECT_TRUE(ip()->readout_ccd_button->isEnabled());
    EXPECT_FALSE(shown(ip()->abort_button2));

    save_busy(1);
    EXPECT_FALSE(shown(ip()->save_to_disk_button));
    EXPECT_TRUE(shown(ip()->abort_button3));
    EXPECT_FALSE(ip()->readout_ccd_button->isEnabled());
    save_busy(0);
    EXPECT_TRUE(shown(ip()->save_to_disk_button));
    EXPECT_TRUE(ip()->save_to_disk_button->isEnabled());
    EXPECT_FALSE(shown(ip()->abort_button3));
}

// The numbering rule, on the digits themselves.
struct NameCase {
    const char* name;
    std::string from;
    std::optional<std::string> to;
};
void PrintTo(const NameCase& c, std::ostream* os) {
    *os << c.name;
}
// Works on strings alone, so it uses the plain parameter fixture and needs neither the application
// nor a link.
class NextName : public ::testing::TestWithParam<NameCase> {};

TEST_P(NextName, Advances) {
    EXPECT_EQ(next_filename(GetParam().from), GetParam().to);
}

// Only the digits at the end count, and their width is kept until every one is a 9: 0099 becomes
// 0100, but 9999 becomes 10000. "R2D2X" ends in a letter, so its inner digits do not help. The
// thirty-digit runs and 4294967295 would overflow or lose digits if the number went through a
// 32-bit integer.
INSTANTIATE_TEST_SUITE_P(
    Expctl, NextName,
    ::testing::Values(
        NameCase{"Plain", "TEST0002", "TEST0003"},
        NameCase{"CarryIntoALeadingZero", "TEST0099", "TEST0100"},
        NameCase{"FromZero", "TEST0000", "TEST0001"},
        NameCase{"GrowsByOneDigit", "TEST9999", "TEST10000"}, NameCase{"OneDigit", "A9", "A10"},
        NameCase{"AllDigits", "007", "008"}, NameCase{"AllNines", "99", "100"},
        NameCase{"EndsInALetter", "TEST", std::nullopt}, NameCase{"Empty", "", std::nullopt},
        NameCase{"DigitsInsideOnly", "R2D2X", std::nullopt},
        NameCase{"ThirtyDigitRun", "RUN" + std::string(29, '0') + "9",
                 "RUN" + std::string(28, '0') + "10"},
        NameCase{"ThirtyNines", "RUN" + std::string(30, '9'), "RUN1" + std::string(30, '0')},
        NameCase{"BeyondThirtyTwoBits", "F4294967295", "F4294967296"},
        NameCase{"Name254Long", std::string(250, 'x') + "0999", std::string(250, 'x') + "1000"}),
    [](const auto& info) { return std::string(info.param.name); });

// The advanced name goes into the form only; the settings keep the name
// the header and pixels of this exposure go to. A name the field cannot
// hold is not advanced.
TEST_F(ExposeWindow, IncrementFilenameChangesTheFormOnly) {
    set_expctl_value(obj, {{IMAGE_FILENAME, "TEST9999"}});
    // 1 means the form now holds the next name. With 0, as in both cases below, the field keeps
    // what it had, TEST10000.
    EXPECT_EQ(increment_filename(obj), 1);
    EXPECT_EQ(field_text(ip()->filename_field), "TEST10000");
    EXPECT_STREQ(get_expctl_value(obj, IMAGE_FILENAME), "TEST9999");

    set_expctl_value(obj, {{IMAGE_FILENAME, "NIGHT"}});
    EXPECT_EQ(increment_filename(obj), 0);
    EXPECT_EQ(field_text(ip()->filename_field), "TEST10000");
    // A name without a final number is an ordinary choice and passes without a message, unlike the
    // name that is too long.
    EXPECT_EQ(log(), "");

    // 254 letters and a 9 make 255 characters, exactly what the field keeps. The next name would
    // end in 10 and need 256, so it is refused and logged, not cut short.
    const std::string longest = std::string(254, 'x') + "9";
    set_expctl_value(obj, {{IMAGE_FILENAME, longest}});
    EXPECT_EQ(increment_filename(obj), 0);
    EXPECT_EQ(field_text(ip()->filename_field), "TEST10000");
    EXPECT_NE(log().find("File name not advanced"), std::string::npos);
}

} // namespace
