// The script's parser and check over a fake file system: what it accepts,
// and a table of what it refuses with file:line:column.
#include "script.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace {

// Checks script parsing, the dry check and the time plan without touching a disk. The class here
// answers the parser's file questions from plain maps and sets that a test fills beforehand: a
// path absent from them does not exist, cannot be read or takes no files. night_files() builds the
// common starting state, and parse() runs a script text against it under a fixed script path and
// data folder. The tests then compare parsed lines, exact refusal texts or plan totals, changing
// the fake before parsing when a case needs taken names or frames saved by an earlier run.
class fake_files final : public script_files {
  public:
    // Serves both read() and readable(), so listing a path here makes it exist for either
    // question.
    std::map<std::string, std::string> texts;      // readable files
    std::set<std::string> directories;             // folders that take files
    // Kept apart from saved: this says only that a name is occupied, not which script line wrote
    // it. A test of a resumed run has to fill both consistently.
    std::set<std::string> taken;                   // "dir/name" that exist
    std::map<std::string, std::vector<int>> saved; // "dir line" -> VKSFRAME numbers

    std::string home() const override { return "/home/obs"; }
    // A missing path fills why and returns nullopt. That reason reappears at the end of the
    // refusal for missing.setup, so the wording here is part of an expected message.
    std::optional<std::string> read(const std::string& path, std::string& why) const override {
        const auto it = texts.find(path);
        if (it == texts.end()) {
            why = "No such file or directory";
            return std::nullopt;
        }
        return it->second;
    }
    bool readable(const std::string& path) const override { return texts.count(path) != 0; }
    // An empty string means the folder takes files; any other text is the reason it does not,
    // quoted after "cannot take files:".
    std::string unwritable(const std::string& dir) const override {
        return directories.count(dir) ? "" : "No such file or directory";
    }
    bool exists(const std::string& dir, const std::string& name) const override {
        return taken.count(dir + "/" + name) != 0;
    }
    // The file name argument is ignored: the folder and the script line number alone pick the
    // entry, as in "/data 3". An unknown key gives an empty list, meaning nothing was saved.
    std::vector<int> frames_saved(const std::string& dir, const std::string&,
                                  int line) const override {
        const auto it = saved.find(dir + " " + std::to_string(line));
        return it == saved.end() ? std::vector<int>{} : it->second;
    }
};

// Separates keys from values with tabs, while the short setups in night_files() use a space, so
// both forms go through the setup reader.
constexpr char SETUP[] = "velkor.setup.doResetTiming:\ttrue\n"
                         "velkor.setup.doTimingBoard:\ttrue\n"
                         "velkor.setup.timingSetting:\tLDA\n"
                         "velkor.setup.timingLDA:\t1\n"
                         "velkor.setup.doCameraOn:\ttrue\n"
                         "velkor.setup.doDimensions:\ttrue\n"
                         "velkor.setup.ncols:\t1024\n"
                         "velkor.setup.nrows:\t1024\n";

fake_files night_files() {
    fake_files f;
    f.texts["/obs/sim-1024.setup"] = SETUP;
    // Zero columns fall outside the 1 to 4096 allowed for a side, so the refusal names the image
    // as 0 x 10.
    f.texts["/obs/bad-size.setup"] = "velkor.setup.doDimensions: true\nvelkor.setup.ncols: 0\n"
                                     "velkor.setup.nrows: 10\n";
    // tim.lod is relative and is looked for beside the setup file, as /obs/tim.lod. It is
    // deliberately absent from texts, which makes this setup refusable.
    f.texts["/obs/no-lod.setup"] = "velkor.setup.doTimingBoard: true\n"
                                   "velkor.setup.timingSetting: filename\n"
                                   "velkor.setup.timingFilename: tim.lod\n";
    // /data must be listed because parse() starts scripts there. /nowhere is left out for the row
    // that expects a refused dir line.
    f.directories = {"/home/obs/velkor-data", "/data", "/obs/nights"};
    return f;
}

// The script's folder, /obs/nights, is the base for relative paths in the script, and its last
// part, night.vks, is what messages begin with. A default start runs the script from the top.
script_parse_result parse(const std::string& text, const fake_files& f, script_start start = {}) {
    return script_parse(text, "/obs/nights/night.vks", f, start, "/data");
}

TEST(ScriptParse, TheBriefExampleIsAcceptedWithItsValues) {
    const fake_files f = night_files();
    // Mixes letter case in commands and options, a trailing # remark, a blank line, and > with and
    // without a space before its number, to show that none of these matter.
    const std::string text = "setup ../sim-1024.setup           # a setup file's ticked steps\n"
                             "DIR ~/velkor-data\n"
                             "name M42_0001\n"
                             "\n"
                             "AutoIncrement ON\n"
                             "header object = M42 and the Trapezium\n"
                             "mode Dual\n"
                             "coadds 4\n"
                             "temperature 77.5\n"
                             "wait temperature < 80\n"
                             "wait TEMPERATURE >77.25 Timeout=30\n"
                             "expose 30 COUNT=5\n"
                             "wait 60.5\n"
                             "echo Dithering done  \n";
    const script_parse_result r = parse(text, f);
    // Must stop the test on failure, since the next line dereferences r.parsed, which holds a
    // script only on success.
    ASSERT_TRUE(r.ok()) << r.refusal.text();
    const script& s = *r.parsed;
    EXPECT_EQ(s.name, "night.vks");
    // Fourteen lines of text give 13 entries because the blank one is dropped. It is an ASSERT so
    // that the indexing below cannot run past the end.
    ASSERT_EQ(s.lines.size(), 13u);
    // ../ is resolved from /obs/nights, the script's own folder, giving /obs.
    EXPECT_EQ(s.lines[0].path, "/obs/sim-1024.setup");
    EXPECT_TRUE(s.lines[0].setup.reset && s.lines[0].setup.camera_on && s.lines[0].setup.size);
    EXPECT_EQ(s.lines[0].setup.application, 1);
    EXPECT_EQ(s.lines[0].setup.columns, 1024);
    EXPECT_EQ(s.lines[1].path, "/home/obs/velkor-data");
    EXPECT_EQ(s.lines[3].number, 5); // the blank line counts
    EXPECT_TRUE(s.lines[3].on);
    // The keyword is stored in capitals though written "object"; the value keeps its case and
    // inner spaces.
    EXPECT_EQ(s.lines[4].keyword, "OBJECT");
    EXPECT_EQ(s.lines[4].value, "M42 and the Trapezium");
    EXPECT_TRUE(s.lines[5].dual);
    EXPECT_EQ(s.lines[6].coadds, 4);
    EXPECT_DOUBLE_EQ(s.lines[7].kelvin, 77.5);
    EXPECT_TRUE(s.lines[8].below);
    // No timeout= was given on this wait, so the default applies; the next wait sets its own 30 s.
    EXPECT_EQ(s.lines[8].timeout_s, SCRIPT_DEFAULT_TIMEOUT_S);
    EXPECT_FALSE(s.lines[9].below);
    EXPECT_DOUBLE_EQ(s.lines[9].kelvin, 77.25);
    EXPECT_EQ(s.lines[9].timeout_s, 30);
    // Times are held in whole milliseconds: 30 s becomes 30000 here, and the wait of 60.5 s
    // becomes 60500 below.
    EXPECT_EQ(s.lines[10].exposure_ms, 30000);
    EXPECT_EQ(s.lines[10].count, 5);
    EXPECT_EQ(s.lines[11].wait_ms, 60500);
    // The two blanks after "done" in the script are trimmed.
    EXPECT_EQ(s.lines[12].message, "Dithering done");
    // An empty string from the check means the script is accepted.
    EXPECT_EQ(script_check(text, "/obs/nights/night.vks", f), "");
}

// Pairs a whole script with its complete refusal text. Columns count from 1 and point at the
// offending part: in "expose 1 count=0" that is the value, at 16, while in "expose 1 times=2" it
// is the unknown word's start, at 10. A rewording in the parser must be matched in this table.
struct refusal_case {
    const char* script;
    const char* message;
};

// Each command's bad words, and the questions a script cannot answer.
const refusal_case REFUSALS[] = {
    {"exposee 30", "night.vks:1:1: unknown command \"exposee\""},
    {"name A_0001\n\n  expose 0 count=2", "night.vks:3:10: exposure time must be between 0.001 "
                                          "and 16777.215 s"},
    {"name A_0001\nexpose 16777.216", "night.vks:2:8: exposure time must be between 0.001 and "
                                      "16777.215 s"},
    {"name A_0001\nexpose 30,5", "night.vks:2:8: exposure time must be between 0.001 and "
                                 "16777.215 s"},
    {"name A_0001\nexpose 1 count=0", "night.vks:2:16: count must be a whole number from 1 to "
                                      "100000"},
    {"name A_0001\nexpose 1 times=2", "night.vks:2:10: unexpected \"times=2\""},
    {"expose 1", "night.vks:1:1: no file name yet: a name line must come first"},
    {"setup missing.setup", "night.vks:1:7: cannot read /obs/nights/missing.setup: No such file "
                            "or directory"},
    {"setup /obs/bad-size.setup", "night.vks:1:7: /obs/bad-size.setup: an image of 0 x 10: each "
                                  "side must be 1 to 4096"},
    {"setup /obs/no-lod.setup", "night.vks:1:7: /obs/no-lod.setup: the .lod file /obs/tim.lod "
                                "cannot be read"},
    {"dir /nowhere", "night.vks:1:5: /nowhere cannot take files: No such file or directory"},
    {"dir", "night.vks:1:5: dir needs a directory"},
    {"name a/b", "night.vks:1:6: a file name may not be \".\", \"..\" or hold a \"/\""},
    {"name A B", "night.vks:1:8: unexpected \"B\""},
    {"autoincrement yes", "night.vks:1:15: autoincrement is on or off, not \"yes\""},
    {"header OBJECT M42", "night.vks:1:8: header needs KEYWORD = value"},
    {"header EXPTIME = 3", "night.vks:1:8: EXPTIME is written by the exposure itself"},
    {"header VKSLINE = 3", "night.vks:1:8: VKSLINE is written by the exposure itself"},
    {"header OBJECT =", "night.vks:1:16: header OBJECT needs a value"},
    {"header AIRMASS = high", "night.vks:1:18: AIRMASS must be a number"},
    {"header TOOLONGKEY = 1", "night.vks:1:8: TOOLONGKEY is not a FITS keyword (up to 8 of A-Z, "
                              "0-9, - and _)"},
    {"header K1=a\nheader K2=a\nheader K3=a\nheader K4=a\nheader K5=a\nheader K6=a\n"
     "header K7=a\nheader K8=a\nheader K9=a\nheader K1=b\nheader K10=a",
     "night.vks:11:8: no room for K10: the header holds 9 user keywords"},
    {"mode triple", "night.vks:1:6: mode is single or dual, not \"triple\""},
    {"coadds 1001", "night.vks:1:8: coadds must be a whole number from 1 to 1000"},
    {"coadds 2.5", "night.vks:1:8: coadds must be a whole number from 1 to 1000"},
    {"temperature -4", "night.vks:1:13: the set point must be a temperature in K, above 0"},
    {"temperature 77,0", "night.vks:1:13: the set point must be a temperature in K, above 0"},
    {"wait temperature = 80", "night.vks:1:18: wait temperature needs < or >, not \"=\""},
    {"wait temperature < 80 timeout=0", "night.vks:1:31: the time-out must be 1 to 86400 s"},
    {"wait temperature <80 soon", "night.vks:1:22: unexpected \"soon\""},
    {"wait -1", "night.vks:1:6: a wait must be 0 to 86400 s"},
    // Questions a script cannot answer.
    {"name A_0001\nautoincrement off\nexpose 1 count=5",
     "night.vks:3:10: count=5 needs autoincrement on: a script cannot ask whether to replace a "
     "file"},
    {"name TAKEN\nautoincrement off\nexpose 1",
     "night.vks:3:1: /data/TAKEN exists: a script cannot ask whether to replace it "
     "(autoincrement on moves past it)"},
    {"name B_0001\nautoincrement off\nexpose 1\nexpose 2",
     "night.vks:4:1: /data/B_0001 is written by an earlier line: a script cannot ask whether "
     "to replace it (autoincrement on moves past it)"},
    {"name TAKEN\nexpose 1",
     "night.vks:2:1: /data/TAKEN exists, and the name cannot be advanced to a free one"},
    {"name DARK\nexpose 1 count=2",
     "night.vks:2:1: the name DARK does not end in a number, so the frames would share one file"},
    {"mode dual\nsetup /obs/sim-1024.setup\ndir /data\nsetup /obs/big.setup\nname A_1\nexpose 1",
     "night.vks:6:1: a dual-image frame of 2048 x 2048 does not fit the image memory (both "
     "reads must)"},
};

TEST(ScriptParse, RefusesEachBadLineWithItsLineAndColumn) {
    fake_files f = night_files();
    f.taken = {"/data/TAKEN"};
    f.texts["/obs/big.setup"] = "velkor.setup.doDimensions: true\nvelkor.setup.ncols: 2048\n"
                                "velkor.setup.nrows: 2048\n";
    // One fake serves every row, and the checks are EXPECTs that print the script, so one wrong
    // row does not hide the rest.
    for (const refusal_case& c : REFUSALS) {
        const script_parse_result r = parse(c.script, f);
        EXPECT_FALSE(r.ok()) << c.script;
        EXPECT_EQ(r.refusal.text(), c.message) << c.script;
        // The check alone says the same.
        EXPECT_EQ(script_check(c.script, "/obs/nights/night.vks", f, {}, "/data"), c.message);
    }
}

// Autoincrement is on without being asked for. A_0003 is not on the fake disk, so the second
// expose can only move past it if the check remembers the names that earlier lines will write.
TEST(ScriptParse, AutoincrementMovesPastTakenNamesAndEarlierLines) {
    fake_files f = night_files();
    f.taken = {"/data/A_0001", "/data/A_0002"};
    // 0001 and 0002 exist, 0003-0005 go to the first line, 0006 to the next.
    EXPECT_TRUE(parse("name A_0001\nexpose 1 count=3\nname A_0003\nexpose 1", f).ok());
}

TEST(ScriptParse, FromLineChecksOnlyWhatRunsAndCountsFramesSaved) {
    fake_files f = night_files();
    // An earlier run saved frames 1 and 2 of line 3, and line 5's only frame.
    f.taken = {"/data/R_0001", "/data/R_0002", "/data/ONE"};
    f.saved["/data 3"] = {1, 2};
    f.saved["/data 5"] = {1};
    const std::string text = "name R_0001\ncoadds 2\nexpose 10 count=5\nname ONE\n"
                             "expose 5\n";
    const std::string one = "name ONE\nautoincrement off\nexpose 5\n";
    // From the start, line 3 moves past the two files; ONE exists.
    EXPECT_EQ(parse(text, f).refusal.text(),
              "night.vks:5:1: /data/ONE exists, and the name cannot be advanced to a free one");
    EXPECT_EQ(parse(one, f).refusal.text(),
              "night.vks:3:1: /data/ONE exists: a script cannot ask whether to replace it "
              "(autoincrement on moves past it)");
    // From line 3, the lines above only set; from line 3 on the 3 frames left.
    const script_parse_result r = parse(text, f, {3});
    EXPECT_FALSE(r.ok()); // line 5 still runs and would need a question
    EXPECT_TRUE(parse(one, f, {3}).ok()) << "its one frame is saved";
    const script_parse_result from3 = parse("name R_0001\ncoadds 2\nexpose 10 count=5\n", f, {3});
    ASSERT_TRUE(from3.ok());
    // The 2 is the number of frames already saved of the starting line, leaving 5 - 2 = 3. The
    // coadds 2 above the start still holds, so exposure is 3 x 2 x 10 s = 60 s.
    const script_plan plan = script_make_plan(*from3.parsed, {3}, 2);
    EXPECT_EQ(plan.frames, 3);
    EXPECT_DOUBLE_EQ(plan.exposure_s, 60);
    // A start beyond the last line is refused for the script as a whole, so the message carries no
    // line or column.
    EXPECT_EQ(parse("echo a\n", f, {9}).refusal.text(),
              "night.vks: --from 9 is not a line of the script (1 to 1)");
}

TEST(ScriptParse, PlanGivesTheTotalsInWords) {
    fake_files f = night_files();
    const script_parse_result r =
        parse("setup /obs/sim-1024.setup\nname A_0001\nexpose 30 count=10\ncoadds 2\n"
              "expose 15 count=2\nwait 25\nwait temperature < 80\n",
              f);
    ASSERT_TRUE(r.ok()) << r.refusal.text();
    // Traced through: exposure is 300 + 60 = 360 s; 14 reads take 17.5 s; setup and wait add 30 s.
    // The total of 407.5 s is shown rounded, as 6 min 48 s.
    const script_plan plan = script_make_plan(*r.parsed);
    // 12 frames, 10 x 30 s + 2 x 2 x 15 s; a 1024 x 1024 read-out and save
    // is 1.25 s a read, 14 reads; the setup 5 s and the wait 25 s.
    EXPECT_EQ(plan.summary(),
              "12 frames, 6 min 0 s of exposure, about 6 min 48 s with read-outs and waits");
    // A temperature wait has no known length, so it adds nothing to the total and its line is
    // marked open-ended instead.
    EXPECT_TRUE(plan.lines.back().open_ended);
    EXPECT_EQ(script_duration_text(3723), "1 h 2 min 3 s");
    // Tenths are kept for a duration this short, unlike the whole seconds in the summary above.
    EXPECT_EQ(script_duration_text(2.4), "2.4 s");
}

} // namespace
