// Setup files: what a save writes and in which order, what a load takes,
// and the notices when a file cannot be read or written; the start-up
// files feed the same readers.
#include "setup_fixture.h"

#include <QButtonGroup>

#include <sys/stat.h>

namespace {

using namespace setuptest;

using SetupFiles = SetupApp;

// The fields of both settings objects, for comparing whole states.
struct Snapshot {
    // The six flags are do_hardware_test, do_camera_on, do_timing_board, do_reset_timing,
    // do_dimensions and ccd_setup_complete, in that order. snapshot() fills the members by
    // position, so both lists must change together.
    int flags[6], hardware_test_setting, timing_setting, timing_lda, ncols, nrows;
    std::string filename;
    int long_select, long_num;
    // The default comparison takes in every member, the array element by element. A new member is
    // compared without further work, but it must also be filled in snapshot().
    bool operator==(const Snapshot&) const = default;
};

// The result holds its own copies, so a snapshot taken before a load or save still shows the old
// state afterwards.
Snapshot snapshot(const SETUP_OBJ* s, const LONG_TEST_OBJ* l) {
    return {{s->do_hardware_test, s->do_camera_on, s->do_timing_board, s->do_reset_timing,
             s->do_dimensions, s->ccd_setup_complete},
            s->hardware_test_setting,
            s->timing_setting,
            s->timing_lda,
            s->ncols,
            s->nrows,
            s->timing_filename,
            l->timing_long_select,
            l->timing_long_num};
}

// Takes the part before the first colon, so colons in a value do no harm. A line without a colon
// is kept whole, because find() then returns npos.
std::vector<std::string> keys(const lines& file) {
    std::vector<std::string> out;
    for (const std::string& l : file)
        out.push_back(l.substr(0, l.find(':')));
    return out;
}

TEST_F(SetupFiles, DefaultsSavedAndLoadedBack) {
    TempFile file("", ".setup");
    // The procedure takes folder and name apart, as the chooser gives them. substr(5) drops the
    // five characters of "/tmp/" from the path, so the temporary file has to lie directly in /tmp.
    save_as_setup_gfm_proc(ccd_obj->Gfm, "/tmp", file.path.substr(5).c_str());
    // The sizes and the LDA number are not set at the start and get no line, while the empty file
    // name is written with nothing after its tab.
    EXPECT_EQ(file.read(),
              (lines{"velkor.setup.timingFilename:\t", "velkor.setup.timingSetting:\tfilename",
                     "velkor.setup.doDimensions:\tfalse", "velkor.setup.doResetTiming:\tfalse",
                     "velkor.setup.doCameraOn:\tfalse", "velkor.setup.doTimingBoard:\tfalse",
                     "velkor.setup.hardwareTestSetting:\tfalse",
                     "velkor.setup.doHardwareTest:\tfalse", "velkor.longtest.timingLongNum:\t10000",
                     "velkor.longtest.timingLongSelect:\ttrue"}));
    EXPECT_EQ(log(), "Saving CCD setup as: " + file.path + "\nSave Complete.\n");

    const Snapshot defaults = snapshot(setup, long_test);
    // The form is moved away from the defaults and stored, so that the load has something to put
    // back.
    set_setup_checkmarks(1);
    type(ip()->ncols_text, "77");
    store_setup_settings(setup);
    load_setup_gfm_proc(ccd_obj->Gfm, "/tmp", file.path.substr(5).c_str());
    // The empty file name is passed over: the loaded one stays as it was.
    Snapshot expected = defaults;
    // The saved file has no line for the columns, so the 77 stored just before survives the load.
    expected.ncols = 77;
    EXPECT_EQ(snapshot(setup, long_test), expected);
    EXPECT_FALSE(ip()->reset_select->isChecked());
    // The log still holds the lines of the save, so only its end is compared.
    EXPECT_TRUE(log().ends_with("Loading CCD setup: " + file.path + "\nLoad complete.\n"));
}

TEST_F(SetupFiles, SavedLineOrderNewestFirstThenTheLongTest) {
    // Every optional value is given here, so the file gets the lines for the sizes and the LDA
    // number that a save of the defaults leaves out.
    set_setup_checkmarks(1);
    ip()->timing_board_setting->button(0)->setChecked(true);
    type(ip()->timing_board_lda_value, "2");
    type(ip()->ncols_text, "256");
    type(ip()->nrows_text, "128");
    type(Long_test->timing_board_long_num, "500");
    // The old content would show up as an extra key if the save added to the file instead of
    // replacing it.
    TempFile file("stale\n", ".setup"); // replaced
    save_as_setup_gfm_proc(ccd_obj->Gfm, "/tmp", file.path.substr(5).c_str());
    const lines saved = file.read();
    EXPECT_EQ(
        keys(saved),
        (std::vector<std::string>{
            "velkor.setup.nrows", "velkor.setup.ncols", "velkor.setup.timingFilename",
            "velkor.setup.timingLDA", "velkor.setup.timingSetting", "velkor.setup.doDimensions",
            "velkor.setup.doResetTiming", "velkor.setup.doCameraOn", "velkor.setup.doTimingBoard",
            "velkor.setup.hardwareTestSetting", "velkor.setup.doHardwareTest",
            "velkor.longtest.timingLongNum", "velkor.longtest.timingLongSelect"}));
    // The indexes follow the key list above: a key added to the file moves them, and both must be
    // changed together.
    EXPECT_EQ(saved[0], "velkor.setup.nrows:\t128");
    EXPECT_EQ(saved[3], "velkor.setup.timingLDA:\t2");
    EXPECT_EQ(saved[4], "velkor.setup.timingSetting:\tLDA");
    EXPECT_EQ(saved[11], "velkor.longtest.timingLongNum:\t500");
    // Saving stored the form: the settings hold what was saved.
    EXPECT_EQ(setup->nrows, 128);
    EXPECT_EQ(long_test->timing_long_num, 500);

    // Loaded into a fresh state, it gives the same settings.
    const Snapshot written = snapshot(setup, long_test);
    // Both objects go back to their defaults first, so equal snapshots can only come from what the
    // file holds.
    init_setup_defaults(setup);
    init_long_test_defaults(long_test);
    load_setup_gfm_proc(ccd_obj->Gfm, "/tmp", file.path.substr(5).c_str());
    EXPECT_EQ(snapshot(setup, long_test), written);
    EXPECT_EQ(ip()->nrows_text->text(), "128");
    EXPECT_EQ(ip()->timing_board_setting->checkedId(), 0);
    // The load also switches the fields: setting 0 shows the application number and hides the file
    // name, as a click on that choice does.
    EXPECT_TRUE(shown(ip()->timing_board_lda_value));
    EXPECT_FALSE(shown(ip()->timing_board_filename_value));
}

TEST_F(SetupFiles, SampleFileIsWhatTheProgramWrites) {
    const std::string sample = VELKOR_SOURCE_DIR "/share/sim-1024.setup";
    load_setup_gfm_proc(ccd_obj->Gfm, VELKOR_SOURCE_DIR "/share", "sim-1024.setup");
    TempFile again("", ".setup");
    save_as_setup_gfm_proc(ccd_obj->Gfm, "/tmp", again.path.substr(5).c_str());
    // The comparison is line by line and in order. When a key is added, renamed or moved in what a
    // save writes, the sample has to be saved anew.
    EXPECT_EQ(again.read(), TempFile::read_lines(sample));
}

// Folder names are bytes: one that is no UTF-8 (Latin-1 0xE9) reaches the
// loader through the chooser, and a download file in it goes through the
// "File:" field and back to the settings unchanged.
TEST_F(SetupFiles, AFolderNamedInLatin1) {
    // mkdtemp() writes the chosen name over the X's, so this must be an array that can be written,
    // not a pointer to a literal.
    char base[] = "/tmp/velkor-bytes-XXXXXX";
    ASSERT_NE(mkdtemp(base), nullptr);
    // The escape stands at the end of its literal on purpose: a hex escape takes in all hex digits
    // that follow it.
    const std::string folder = std::string(base) + "/caf\xE9";
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    const std::string setup_path = folder + "/night.setup";
    const std::string lod_path = folder + "/tim.lod";
    // The unnamed stream is closed at the end of the statement, so the text is in the file before
    // the loader opens it.
    std::ofstream(setup_path) << "velkor.setup.nrows:\t77\n";
    std::ofstream(lod_path) << "_START TIM 0000 0000\n_END 0000\n";

    gfm_popup_objects* chooser = ccd_obj->Gfm;
    load_setup();
    EXPECT_EQ(gfm_choose(chooser, setup_path), 0);
    EXPECT_EQ(setup->nrows, 77);
    EXPECT_EQ(log(), "Loading CCD setup: " + setup_path + "\nLoad complete.\n");

    // The one chooser now asks for the download file, so the path chosen next goes to the "File:"
    // field instead of being loaded as a setup.
    filename_browse("Timing Board Download Filename");
    EXPECT_EQ(gfm_choose(chooser, lod_path), 0);
    tick(ip()->timing_board_select, true);
    ip()->timing_board_setting->button(1)->setChecked(true);
    store_setup_settings(setup);
    // The path has been through the text of a field, and the bytes are compared here: 0xE9 must
    // come back as that single byte, not as its two-byte UTF-8 form or a replacement character.
    EXPECT_EQ(std::string(get_setup_value(setup, TIMING_FILENAME)), lod_path);
    EXPECT_EQ(check_setup(), 1);

    // Files go before their folder and the inner folder before the outer, because rmdir() removes
    // only empty ones.
    std::remove(setup_path.c_str());
    std::remove(lod_path.c_str());
    rmdir(folder.c_str());
    rmdir(base);
}

TEST_F(SetupFiles, AFileWithOnlyTheColumnsChangesOnlyTheColumns) {
    // The other settings are given values that differ from the defaults, so a load that reset them
    // would be noticed in the comparison.
    type(ip()->timing_board_filename_value, "/data/tim.lod");
    set_setup_checkmarks(1);
    store_setup_settings(setup);
    Snapshot expected = snapshot(setup, long_test);
    expected.ncols = 512;
    TempFile file("velkor.setup.ncols:\t512\n", ".setup");
    load_setup_gfm_proc(ccd_obj->Gfm, "/tmp", file.path.substr(5).c_str());
    EXPECT_EQ(snapshot(setup, long_test), expected);
    EXPECT_EQ(ip()->ncols_text->text(), "512");
    EXPECT_EQ(ip()->timing_board_filename_value->text(), "/data/tim.lod");
}

TEST_F(SetupFiles, LongHardwareTestShowsTheLongTestWindow) {
    TempFile file("velkor.setup.hardwareTestSetting:\ttrue\n"
                  "velkor.longtest.timingLongSelect:\tfalse\n"
                  "velkor.longtest.timingLongNum:\t2500\n",
                  ".setup");
    // The window must be closed beforehand, or finding it visible after the load would prove
    // nothing.
    ASSERT_FALSE(Long_test->hardware_long_test_popup->isVisible());
    load_setup_gfm_proc(ccd_obj->Gfm, "/tmp", file.path.substr(5).c_str());
    EXPECT_EQ(setup->hardware_test_setting, 1);
    EXPECT_EQ(ip()->hardware_test_setting->checkedId(), 1);
    // Loading the Long choice opens this window just as choosing it on the form does.
    EXPECT_TRUE(Long_test->hardware_long_test_popup->isVisible());
    EXPECT_FALSE(shown(Long_test->vme_board_long_select)); // no setting behind it
    EXPECT_FALSE(Long_test->timing_board_long_select->isChecked());
    EXPECT_EQ(Long_test->timing_board_long_num->text(), "2500");
    EXPECT_EQ(long_test->timing_long_select, 0);
    EXPECT_EQ(long_test->timing_long_num, 2500);
}

TEST_F(SetupFiles, TextsTheConversionsRefuseBecomeNoValue) {
    // Each text fails in its own way: "yes" is neither true nor false, "file" is shorter than
    // "filename", "640 wide" has a word after its digits and "many" has no digits.
    TempFile file("velkor.setup.doCameraOn:\tyes\n"
                  "velkor.setup.timingSetting:\tfile\n"
                  "velkor.setup.ncols:\t  640 wide\n"
                  "velkor.setup.nrows:\tmany\n",
                  ".setup");
    load_setup_gfm_proc(ccd_obj->Gfm, "/tmp", file.path.substr(5).c_str());
    EXPECT_EQ(setup->do_camera_on, NO_VALUE);
    EXPECT_EQ(setup->timing_setting, NO_VALUE);
    // A size is a whole number or nothing the setup will use: never its
    // leading digits, nor 0 for a word (Apply refuses it by name).
    EXPECT_EQ(setup->ncols, BAD_VALUE);
    EXPECT_EQ(setup->nrows, BAD_VALUE);
    // The form shows a box clear, the choice as it was; Apply makes it so.
    EXPECT_FALSE(ip()->camera_on_select->isChecked());
    EXPECT_EQ(ip()->timing_board_setting->checkedId(), 1);
    EXPECT_EQ(ip()->ncols_text->text(), "invalid");
    // Storing reads the form back, so the clear box becomes 0 and the choice still marked becomes
    // 1 in place of NO_VALUE.
    store_setup_settings(setup);
    EXPECT_EQ(setup->do_camera_on, 0);
    EXPECT_EQ(setup->timing_setting, 1);
    // The field shows "invalid", which the strict reader refuses again. The bad size therefore
    // stays bad through a store and does not turn into an empty or usable one.
    EXPECT_EQ(setup->ncols, BAD_VALUE);
}

TEST_F(SetupFiles, UnreadableAndUnwritableFilesGiveTheirNotices) {
    const Snapshot before = snapshot(setup, long_test);
    {
        // Each half has its own recorder in its own block, so the count of one notice belongs to
        // that half alone.
        NoticeRecorder notices;
        load_setup_gfm_proc(ccd_obj->Gfm, "/nonexistent", "a.setup");
        ASSERT_EQ(notices.notices.size(), 1u);
        EXPECT_EQ(notices.notices[0].lines,
                  (lines{"Cannot open the specified", "configuration file."}));
        EXPECT_EQ(notices.notices[0].owner, form());
        EXPECT_EQ(log(), "Loading CCD setup: /nonexistent/a.setup\nLoad ABORTED.\n");
        // A load that cannot open its file leaves both settings objects as they were.
        EXPECT_EQ(snapshot(setup, long_test), before);
    }
    // Moves the start of what log() returns, so that the second half sees only the lines of the
    // save.
    log_mark = message_written();
    {
        NoticeRecorder notices;
        save_as_setup_gfm_proc(ccd_obj->Gfm, "/nonexistent", "a.setup");
        ASSERT_EQ(notices.notices.size(), 1u);
        EXPECT_EQ(notices.notices[0].lines,
                  (lines{"Cannot write to the specified", "configuration file."}));
        EXPECT_EQ(log(), "Saving CCD setup as: /nonexistent/a.setup\nSave ABORTED.\n");
    }
}

TEST_F(SetupFiles, FileMenuOpensTheChooserForSetupFiles) {
    gfm_popup_objects* chooser = ccd_obj->Gfm;
    // The numbers are positions in the File menu. Position 1 is left out because that item is
    // disabled.
    const struct {
        int item;
        const char* title;
        gfm_mode mode;
    } cases[] = {{0, "Load Setup", GFM_LOAD}, {2, "Save Setup As...", GFM_SAVE}};
    EXPECT_FALSE(ip()->file_menu->actions()[1]->isEnabled()); // "Save Current IR Array Setup"
    EXPECT_EQ(ip()->file_menu->defaultAction(), ip()->file_menu->actions()[0]);
    for (const auto& c : cases) {
        ip()->file_menu->actions()[c.item]->trigger();
        EXPECT_TRUE(chooser->popup->isVisible());
        EXPECT_EQ(chooser->popup->windowTitle(), c.title);
        // The filter is a regular expression over the whole name, with the dot escaped so that it
        // stands for a real dot.
        EXPECT_EQ(chooser->filter, "^.*\\.setup$");
        EXPECT_EQ(chooser->mode, c.mode);
        EXPECT_FALSE(gfm_accepts(chooser, "tim.lod"));
        // Hidden again so that the next round finds the chooser visible only if its own menu item
        // opened it.
        chooser->popup->hide();
    }
    // Through the chooser's own action: the name is joined to its folder.
    TempFile file("velkor.setup.nrows:\t99\n", ".setup");
    // The last round left the chooser in save mode, so the load item is triggered again before a
    // file is chosen.
    ip()->file_menu->actions()[0]->trigger();
    EXPECT_EQ(gfm_choose(chooser, file.path), 0);
    EXPECT_EQ(setup->nrows, 99);
}

TEST_F(SetupFiles, StartupFilesFeedTheSetupAndLongTestSettings) {
    // The first line belongs to neither settings object. It is passed over, and the load still
    // returns 1.
    TempFile rc("velkor.expctl.nothing:\tx\n"
                "velkor.setup.nrows:\t480\n"
                "velkor.setup.doCameraOn:\ttrue\n"
                "velkor.longtest.timingLongNum:\t300\n",
                "");
    EXPECT_EQ(load_config_db(rc.path.c_str()), 1);
    EXPECT_EQ(setup->nrows, 480);
    EXPECT_EQ(setup->do_camera_on, 1);
    EXPECT_TRUE(ip()->camera_on_select->isChecked());
    EXPECT_EQ(long_test->timing_long_num, 300);
    EXPECT_EQ(Long_test->timing_board_long_num->text(), "300");
    EXPECT_EQ(log(), ""); // start-up files load silently
}

TEST(SetupObjects, TagsAndBadTags) {
    velkor_test_build_app(); // the form reports a tag it does not show
    SETUP_OBJ s;
    init_setup_defaults(&s);
    std::string name = "/a/tim.lod";
    testing::internal::CaptureStdout();
    // The items are applied in list order. A bad tag is reported and skipped, and those after it
    // still take effect, as the 320 columns show below.
    set_setup_value(&s, {{TIMING_FILENAME, name},
                         setup_item::invalid(99),
                         {setup_int_tag{0}, 5},
                         {NCOLS, 320},
                         {CCD_SETUP_COMPLETE, 1}});
    // A bad tag gives -1 where an int is asked for and nullptr where a text is.
    EXPECT_EQ(get_setup_value(&s, setup_int_tag{14}), -1);
    EXPECT_EQ(get_setup_value(&s, setup_text_tag{3}), nullptr);
    // CCD_SETUP_COMPLETE is a valid tag for the settings but has no control on the form, so the
    // panel reports it as tag 12.
    set_setup_panel(&s, {{CCD_SETUP_COMPLETE, 1}});
    extract_setup_value(12, "1");
    // The messages must stand in the order of the calls above, so moving a call means moving its
    // line here.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "(setup_data) bad set_setup_value 99\n(setup_data) bad set_setup_value 0\n"
              "(setup_data) bad get_setup_value 14\n(setup_data) bad get_setup_value 3\n"
              "Invalid tag 12 in set_setup_value\nextract_setup_value() error: 12\n");
    name = "changed";
    EXPECT_STREQ(get_setup_value(&s, TIMING_FILENAME), "/a/tim.lod"); // a copy
    EXPECT_EQ(get_setup_value(&s, NCOLS), 320);
    EXPECT_EQ(get_setup_value(&s, CCD_SETUP_COMPLETE), 1);
    EXPECT_EQ(get_setup_value(&s, TIMING_SETTING), 1);
    EXPECT_STREQ(setup_io_strings[TIMING_LDA], "timingLDA");
    // The database handle: replacing it releases the one held.
    set_setup_value(&s, {{DB, mydb_create()}});
    set_setup_value(&s, {{DB, mydb_create()}});
    EXPECT_NE(get_setup_value(&s, DB), nullptr);
    // Setting a null handle empties the slot, and reading it then gives nullptr.
    set_setup_value(&s, {{DB, nullptr}});
    EXPECT_EQ(get_setup_value(&s, DB), nullptr);

    LONG_TEST_OBJ l;
    init_long_test_defaults(&l);
    // The first capture has been fetched by now, as googletest allows only one capture of stdout
    // at a time.
    testing::internal::CaptureStdout();
    // As with the setup tags, the bad item is reported and the 7 after it is still stored.
    set_long_test_value(&l, {long_test_item::invalid(4), {TIMING_LONG_NUM, 7}});
    EXPECT_EQ(get_long_test_value(&l, long_test_int_tag{3}), -1);
    set_long_test_panel(&l, {long_test_item::invalid(5)});
    extract_long_test_setup_value(3, "x");
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "ERROR:  set_long_test_value(): 4\nERROR:  get_long_test_value(): 3\n"
              "ERROR> set_long_test_panel(): 5\nERROR>  extract_long_test_setup_value(): 3\n");
    EXPECT_EQ(get_long_test_value(&l, TIMING_LONG_NUM), 7);
    EXPECT_EQ(get_long_test_value(&l, TIMING_LONG_SELECT), 1);
    EXPECT_STREQ(insert_long_test_setup(&l, TIMING_LONG_SELECT), "true");
    // A number without a value has no text, so the caller gets nullptr here and not the digits of
    // NO_VALUE.
    l.timing_long_num = NO_VALUE;
    EXPECT_EQ(insert_long_test_setup(&l, TIMING_LONG_NUM), nullptr);
}

} // namespace
