// The settings database: reading, narrowing, lookups, changes and writing.
#include "mydb.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// Each test works on its own empty directory and a fresh handle, so records, flags and files do
// not carry over from one test to the next.
class Mydb : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X characters in place. That is why it gets a
        // modifiable string, and why dir is set after the call.
        std::string tmpl = (fs::temp_directory_path() / "mydb-test-XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
        db = mydb_create();
        ASSERT_NE(db, nullptr);
        // The error code is a global that outlives the handle. Clearing it here keeps a failure in
        // an earlier test from being taken for one in this test.
        mydb_errno = 0;
    }
    void TearDown() override {
        mydb_destroy(db);
        fs::remove_all(dir);
    }

    std::string file(const std::string& name, const std::string& content) {
        std::string path = (dir / name).string();
        // The stream is a temporary, closed at the end of this statement, so the content is on
        // file before the path is handed to mydb_open. Binary mode keeps carriage returns and NUL
        // bytes as given.
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }
    // A file that cannot be opened reads as an empty string, so a missing output shows up as a
    // failed comparison.
    static std::string slurp(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // Follows the links of the narrowed list. These run through the same records as the main list
    // but in another order, and there are none until a resource type has been set.
    std::vector<std::string> resource_names() const {
        std::vector<std::string> names;
        for (auto* r = db->resource_records; r; r = r->next_in_resource)
            names.push_back(r->name);
        return names;
    }
    // Walks the owning list from its head, which holds the newest record.
    std::vector<std::string> record_names() const {
        std::vector<std::string> names;
        for (auto* r = db->records.get(); r; r = r->next.get())
            names.push_back(r->name);
        return names;
    }

    fs::path dir;
    mydb_opaque db = nullptr;
};

// The blank line counts neither as a record nor as a bad one, so three lines give one of each.
TEST_F(Mydb, CountsGoodBadAndEmptyLines) {
    ASSERT_EQ(mydb_open(db, file("a", "velkor.setup.ncols: 256\n\nno colon here\n")), 1);
    EXPECT_EQ(mydb_get_int(db, MYDB_TOTAL_RECORDS), 1);
    EXPECT_EQ(mydb_get_int(db, MYDB_BAD_RECORDS), 1);
    EXPECT_EQ(mydb_get_int(db, MYDB_LIMIT_RECORDS), 0) << "no resource list before a type is set";
    EXPECT_STREQ(mydb_get(db, MYDB_FILENAME), (dir / "a").c_str());
    EXPECT_EQ(db->records->modified, 0);
}

// How one line is split into name and value, or rejected.
TEST_F(Mydb, LineParsing) {
    // The name is the first run of characters other than colons, while the value starts after the
    // very first colon with leading white space dropped. For "::x" that gives the name "x" and the
    // value ":x". Trailing blanks and a carriage return stay in the value. A line with nothing
    // left for the name or the value is bad.
    struct Case {
        const char* line;
        const char* name; // nullptr: a bad record
        const char* value;
    };
    const Case cases[] = {
        {"name:", nullptr, nullptr},
        {":::", nullptr, nullptr},
        {"name: \t\v\f\r", nullptr, nullptr},
        {":word", "word", "word"},
        {"::x", "x", ":x"},
        {"a::b", "a", ":b"},
        {"a:\t b c  ", "a", "b c  "},
        {"a b:c", "a b", "c"},
        {"Velkor.Setup.NCOLS:\t0x100\r", "Velkor.Setup.NCOLS", "0x100\r"},
    };
    for (const auto& c : cases) {
        // Opening adds to what the handle already holds, so the records and counts of the previous
        // case have to go first.
        mydb_free(db);
        ASSERT_EQ(mydb_open(db, file("line", std::string(c.line) + "\n")), 1);
        if (!c.name) {
            EXPECT_EQ(db->total_records, 0) << c.line;
            EXPECT_EQ(db->bad_records, 1) << c.line;
            // A rejected line leaves no record behind, and db->records would be null in the checks
            // below.
            continue;
        }
        ASSERT_EQ(db->total_records, 1) << c.line;
        EXPECT_EQ(db->bad_records, 0) << c.line;
        EXPECT_EQ(db->records->name, c.name) << c.line;
        EXPECT_EQ(db->records->value, c.value) << c.line;
    }
}

TEST_F(Mydb, ResourceListIsCaseBlindInFileOrder) {
    ASSERT_EQ(mydb_open(db, file("a", "velkor.setup.ncols: 256\n"
                                      "velkor.expctl.time: 1000\n"
                                      "VELKOR.SETUP.NROWS: 128\n")),
              1);
    // Each line read goes to the head of the main list, which therefore runs backwards through the
    // file. The narrowed list turns this round again.
    EXPECT_EQ(record_names(), (std::vector<std::string>{"VELKOR.SETUP.NROWS", "velkor.expctl.time",
                                                        "velkor.setup.ncols"}));
    mydb_set(db, MYDB_RESOURCE_TYPE, "velkor.setup");
    EXPECT_STREQ(mydb_get(db, MYDB_RESOURCE_TYPE), "velkor.setup");
    EXPECT_EQ(mydb_get_int(db, MYDB_LIMIT_RECORDS), 2);
    EXPECT_EQ(resource_names(),
              (std::vector<std::string>{"velkor.setup.ncols", "VELKOR.SETUP.NROWS"}));
    // Names asked for are relative to the type: "nrows" under "velkor.setup" finds
    // "VELKOR.SETUP.NROWS". "time" exists in the database but under another type, so it is not
    // found.
    EXPECT_STREQ(mydb_get(db, MYDB_RESOURCE, "nrows"), "128");
    EXPECT_EQ(mydb_get(db, MYDB_RESOURCE, "time"), nullptr);

    // Narrowing again to another type, and to every record.
    mydb_set(db, MYDB_RESOURCE_TYPE, "velkor.expctl");
    EXPECT_EQ(db->limit_records, 1);
    EXPECT_STREQ(mydb_get(db, MYDB_RESOURCE, "time"), "1000");
    // With the empty type nothing is put in front of the name, so the lookup needs it in full.
    mydb_set(db, MYDB_RESOURCE_TYPE, "");
    EXPECT_EQ(db->limit_records, 3);
    EXPECT_STREQ(mydb_get(db, MYDB_RESOURCE, "velkor.setup.ncols"), "256");
}

TEST_F(Mydb, LookupTakesFirstOccurrenceAndPrefixes) {
    ASSERT_EQ(mydb_open(db, file("a", "t.a: 1\nt.b: 2\nt.dup: first\nt.c: 3\n"
                                      "t.d: 4\nt.e: 5\nt.dup: second\nt.ncols: 256\n")),
              1);
    mydb_set(db, MYDB_RESOURCE_TYPE, "t");
    // Of two records with the same name the earlier line answers.
    EXPECT_STREQ(mydb_get(db, MYDB_RESOURCE, "dup"), "first");
    // The name asked for may be a shortened form of the stored one, but not longer. A new setting
    // whose name begins like another's can therefore be found in its place.
    EXPECT_STREQ(mydb_get(db, MYDB_RESOURCE, "ncol"), "256");
    EXPECT_STREQ(mydb_get(db, MYDB_RESOURCE, "NCOLS"), "256");
    EXPECT_EQ(mydb_get(db, MYDB_RESOURCE, "ncolsx"), nullptr);
}

TEST_F(Mydb, LookupBeforeTypeIsSetSeesEveryRecord) {
    ASSERT_EQ(mydb_open(db, file("a", "t.x: first\nt.x: second\n")), 1);
    // The main list has "second" at its head, so a lookup without a type must still pick the
    // record that was read first and not the one it meets first.
    EXPECT_STREQ(mydb_get(db, MYDB_RESOURCE, "t.x"), "first");
    // The change goes to the record that a lookup would return. "t.x" is replaced in place and
    // "u.y" is added, hence three records; the lookup after narrowing shows that the first "t.x"
    // was the one changed.
    mydb_set(db, MYDB_RESOURCE, "t.x", "changed");
    mydb_set(db, MYDB_RESOURCE, "u.y", "new");
    EXPECT_EQ(db->total_records, 3);
    mydb_set(db, MYDB_RESOURCE_TYPE, "t");
    EXPECT_STREQ(mydb_get(db, MYDB_RESOURCE, "x"), "changed");
}

TEST_F(Mydb, SetReplacesOrAddsAtTheHeads) {
    ASSERT_EQ(mydb_open(db, file("a", "velkor.setup.ncols: 256\n")), 1);
    mydb_set(db, MYDB_RESOURCE_TYPE, "velkor.setup");
    EXPECT_EQ(db->modified, 0);
    // A name that is found keeps its record and gets a new value, so the total stays at 1. Both
    // the record and the database are marked as modified.
    EXPECT_EQ(mydb_set(db, MYDB_RESOURCE, "ncols", "512"), 0);
    EXPECT_EQ(db->total_records, 1);
    EXPECT_EQ(db->records->value, "512");
    EXPECT_EQ(db->records->modified, 1);
    EXPECT_EQ(db->modified, 1);

    // A name that is not found becomes a new record, stored under the type, a dot and the name. It
    // enters both lists at once, so it can be looked up without setting the type again.
    EXPECT_EQ(mydb_set(db, MYDB_RESOURCE, "nrows", "128"), 0);
    EXPECT_EQ(db->total_records, 2);
    EXPECT_EQ(db->limit_records, 1) << "added records are not counted in the limit";
    EXPECT_EQ(record_names().front(), "velkor.setup.nrows");
    EXPECT_EQ(resource_names().front(), "velkor.setup.nrows");
    EXPECT_STREQ(mydb_get(db, MYDB_RESOURCE, "nrows"), "128");
}

// A database built by mydb_set writes its lines in the reverse order of
// the calls; read records come after, in reverse file order.
TEST_F(Mydb, WriteOrderAndFilter) {
    std::string in = file("in", "velkor.setup.first: 1\n"
                                "velkor.setupx.y: 2\n"
                                "velkor.setup: 3\n"
                                "velkor.expctl.time: 4\n"
                                "VELKOR.SETUP.last: 5\n");
    ASSERT_EQ(mydb_open(db, in), 1);
    mydb_set(db, MYDB_RESOURCE_TYPE, "velkor.setup");
    // Narrowing goes by plain prefix and so takes in "velkor.setupx.y" and the bare
    // "velkor.setup". Writing is stricter: the type must be followed by a dot, which leaves both
    // out of the file below. Case is ignored in either step.
    EXPECT_EQ(resource_names(), (std::vector<std::string>{"velkor.setup.first", "velkor.setupx.y",
                                                          "velkor.setup", "VELKOR.SETUP.last"}));
    for (const char* name : {"a", "b", "c"})
        mydb_set(db, MYDB_RESOURCE, name, name);
    std::string out = (dir / "out").string();
    ASSERT_EQ(mydb_write(db, {{MYDB_FILENAME, out.c_str()}}), 0);
    EXPECT_EQ(slurp(out), "velkor.setup.c:\tc\n"
                          "velkor.setup.b:\tb\n"
                          "velkor.setup.a:\ta\n"
                          "VELKOR.SETUP.last:\t5\n"
                          "velkor.setup.first:\t1\n");
    EXPECT_STREQ(mydb_get(db, MYDB_FILENAME), in.c_str())
        << "the write's file is for that write only";
}

TEST_F(Mydb, WriteParameters) {
    mydb_set(db, MYDB_FILENAME, (dir / "default").c_str());
    mydb_set(db, MYDB_RESOURCE_TYPE, "a");
    mydb_set(db, MYDB_RESOURCE, "x", "1");
    // Changing the type only changes the view. The record "a.x" stays in the database and can
    // still be written later.
    mydb_set(db, MYDB_RESOURCE_TYPE, "b");
    mydb_set(db, MYDB_RESOURCE, "y", "2");

    // Without parameters the write takes the stored file name and the current type, so only "b.y"
    // goes out.
    ASSERT_EQ(mydb_write(db), 0);
    EXPECT_EQ(slurp((dir / "default").string()), "b.y:\t2\n");

    std::string other = (dir / "other").string();
    testing::internal::CaptureStdout();
    // The append flag is not accepted as a text parameter. The call reports it, goes on with the
    // remaining parameters and still returns 0, so the message on stdout is the sole sign of the
    // refusal.
    EXPECT_EQ(
        mydb_write(db,
                   {{MYDB_APPEND, "1"}, {MYDB_FILENAME, other.c_str()}, {MYDB_RESOURCE_TYPE, "a"}}),
        0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "write parameter error\n");
    EXPECT_EQ(slurp(other), "a.x:\t1\n");
    // A type given to a write is dropped afterwards, just as its file name is.
    EXPECT_STREQ(mydb_get(db, MYDB_RESOURCE_TYPE), "b");

    mydb_set(db, MYDB_RESOURCE_TYPE, "");
    ASSERT_EQ(mydb_write(db, {{MYDB_FILENAME, other.c_str()}}), 0);
    EXPECT_EQ(slurp(other), "b.y:\t2\na.x:\t1\n") << "the empty type writes every record";
}

TEST_F(Mydb, AppendKeepsEarlierWrites) {
    std::string out = (dir / "out").string();
    mydb_set(db, MYDB_FILENAME, out.c_str());
    mydb_set(db, MYDB_RESOURCE_TYPE, "t");
    mydb_set(db, MYDB_RESOURCE, "k", "v");
    ASSERT_EQ(mydb_write(db), 0);
    ASSERT_EQ(mydb_write(db), 0);
    EXPECT_EQ(slurp(out), "t.k:\tv\n") << "without append the file is replaced";
    // The flag needs the overload that takes a number. Appending does not look for lines already
    // there, so the same record ends up in the file twice.
    mydb_set(db, MYDB_APPEND, 1);
    ASSERT_EQ(mydb_write(db), 0);
    EXPECT_EQ(slurp(out), "t.k:\tv\nt.k:\tv\n");
}

TEST_F(Mydb, WriteFailures) {
    mydb_set(db, MYDB_RESOURCE, "k", "v");
    // Having no file name gives the same code, 2, as a file that cannot be opened.
    EXPECT_EQ(mydb_write(db), -1) << "no file name";
    EXPECT_EQ(mydb_errno, 2);
    // Cleared so that the code checked next must come from the second call.
    mydb_errno = 0;
    EXPECT_EQ(mydb_write(db, {{MYDB_FILENAME, (dir / "no/such/dir").c_str()}}), -1);
    EXPECT_EQ(mydb_errno, 2);
    EXPECT_STREQ(mydb_errlist[mydb_errno], "No such database file.");
    // This Linux device can be opened but refuses what is written to it, so it reaches the failure
    // that comes after a successful open. Code 3 keeps that apart from code 2. Systems without the
    // device leave the check out.
    if (fs::exists("/dev/full")) {
        mydb_errno = 0;
        EXPECT_EQ(mydb_write(db, {{MYDB_FILENAME, "/dev/full"}}), -1) << "a full disk is a failure";
        EXPECT_EQ(mydb_errno, 3);
    }
}

TEST_F(Mydb, OpenFailureLeavesRecords) {
    ASSERT_EQ(mydb_open(db, file("a", "t.k: v\n")), 1);
    // A failed open forgets the stored file name but keeps the records, so a later write needs a
    // name again.
    EXPECT_EQ(mydb_open(db, (dir / "missing").c_str()), -1);
    EXPECT_EQ(mydb_errno, 2);
    EXPECT_EQ(mydb_get(db, MYDB_FILENAME), nullptr);
    EXPECT_EQ(db->total_records, 1);
    EXPECT_EQ(mydb_open(db, static_cast<const char*>(nullptr)), -1);
    // On Linux fopen can open a directory for reading and only the read fails, so a successful
    // open alone does not prove that there is a file to read.
    EXPECT_EQ(mydb_open(db, dir.string()), -1) << "a directory cannot be read";
    EXPECT_EQ(db->total_records, 1);
}

// Neither a FIFO (whose open waits for a writer) nor an endless device is
// a settings file. A hang ends the run through the alarm.
TEST_F(Mydb, SpecialFilesAreRefusedAtOnce) {
    const std::string fifo = (dir / "fifo.setup").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // The default action of the alarm signal ends the process, which gives both paths together 20
    // seconds.
    alarm(20);
    for (const std::string& path : {fifo, std::string("/dev/zero")}) {
        mydb_errno = 0;
        EXPECT_EQ(mydb_open(db, path), -1) << path;
        EXPECT_EQ(mydb_errno, 2) << path;
    }
    // Cancels the pending alarm, which would otherwise end the process during a later test.
    alarm(0);
    EXPECT_EQ(db->total_records, 0);
}

// Counts add up over both files, 2 + 1 records and 1 + 1 bad lines, while the file name is that of
// the last one opened. Whoever reads several files must open the one that should win first.
TEST_F(Mydb, SecondFileAddsToTheFirst) {
    ASSERT_EQ(mydb_open(db, file("system", "t.a: system\nt.b: system\nbad\n")), 1);
    ASSERT_EQ(mydb_open(db, file("user", "t.a: user\nbad\n")), 1);
    EXPECT_EQ(db->total_records, 3);
    EXPECT_EQ(db->bad_records, 2);
    EXPECT_STREQ(mydb_get(db, MYDB_FILENAME), (dir / "user").c_str());
    mydb_set(db, MYDB_RESOURCE_TYPE, "t");
    EXPECT_STREQ(mydb_get(db, MYDB_RESOURCE, "a"), "system") << "the first file read answers first";
}

// A line is read in pieces of at most 254 bytes, and each piece is parsed as a line of its own.
// With the 5 bytes of the name, 249 value bytes fill the first piece exactly; of 295, the
// remaining 46 form a second piece that has no colon and counts as bad.
TEST_F(Mydb, LongLinesAreReadInPieces) {
    struct Case {
        std::string content;
        int total;
        int bad;
        std::size_t value_size; // of the first record read
    };
    const std::string name = "t.k: "; // 5 bytes
    const Case cases[] = {
        // 254 bytes and a newline: one piece, then an empty one.
        {name + std::string(249, 'v') + "\n", 1, 0, 249},
        // 300 bytes: a record of the first 254, then a piece without colon.
        {name + std::string(295, 'v') + "\n", 1, 1, 249},
        // The second piece holds a colon of its own: two records.
        {name + std::string(249, 'v') + "t.j: w\n", 2, 0, 249},
        // The last line without a final newline is read whole.
        {"t.a: 1\nt.b: 2", 2, 0, 1},
        // Text after a NUL byte in a piece is not part of the line.
        {std::string("t.a: 1\0ignored\n", 15) + std::string("\0t.b: 2\n", 8), 1, 0, 1},
    };
    for (const auto& c : cases) {
        mydb_free(db);
        ASSERT_EQ(mydb_open(db, file("long", c.content)), 1);
        EXPECT_EQ(db->total_records, c.total);
        EXPECT_EQ(db->bad_records, c.bad);
        // The empty type builds a list in file order, so its head is the first record read. The
        // head of db->records would be the last one.
        mydb_set(db, MYDB_RESOURCE_TYPE, "");
        ASSERT_NE(db->resource_records, nullptr);
        EXPECT_EQ(db->resource_records->value.size(), c.value_size);
    }
}

// The stored name has 300 + 1 + 1000 characters, so neither storing nor looking up may cut names
// to a fixed size.
TEST_F(Mydb, LongNamesAreKeptWhole) {
    std::string type(300, 't');
    std::string name(1000, 'n');
    mydb_set(db, MYDB_RESOURCE_TYPE, type.c_str());
    mydb_set(db, MYDB_RESOURCE, name, "v");
    EXPECT_EQ(db->records->name, type + "." + name);
    EXPECT_STREQ(mydb_get(db, MYDB_RESOURCE, name), "v");
    EXPECT_EQ(mydb_get(db, MYDB_RESOURCE, name + "x"), nullptr);
}

TEST_F(Mydb, FreeKeepsAppendAndTheHandle) {
    ASSERT_EQ(mydb_open(db, file("a", "t.k: v\nbad\n")), 1);
    mydb_set(db, MYDB_RESOURCE_TYPE, "t");
    mydb_set(db, MYDB_RESOURCE, "k", "w");
    mydb_set(db, MYDB_APPEND, 1);
    // Drops the records, counts, file name and type, but the append flag survives and still
    // applies to the next write. The handle itself stays valid and can be opened again.
    mydb_free(db);
    EXPECT_FALSE(db->filename);
    EXPECT_FALSE(db->resource_type);
    EXPECT_EQ(db->records, nullptr);
    EXPECT_EQ(db->resource_records, nullptr);
    EXPECT_EQ(db->total_records + db->limit_records + db->bad_records + db->modified, 0);
    EXPECT_EQ(db->append, 1);
    ASSERT_EQ(mydb_open(db, (dir / "a").string()), 1);
    EXPECT_EQ(db->total_records, 1);
}

// Each record owns the next one. Left to the default destructors, freeing the head would nest one
// call per record, and 300000 levels can exhaust the stack. The release has to go through the list
// step by step.
TEST_F(Mydb, ManyRecordsAreReleasedWithoutDeepRecursion) {
    std::string content;
    for (int i = 0; i < 300000; ++i)
        content += "k:v\n";
    ASSERT_EQ(mydb_open(db, file("big", content)), 1);
    EXPECT_EQ(db->total_records, 300000);
    mydb_free(db);
    EXPECT_EQ(db->records, nullptr);
}

TEST_F(Mydb, PrintRecords) {
    ASSERT_EQ(mydb_open(db, file("a", "t.a: 1\nu.b: 2\nt.c: 3\nbad\n")), 1);
    mydb_set(db, MYDB_RESOURCE_TYPE, "t");
    testing::internal::CaptureStdout();
    // The totals in the heading cover the whole database, while the lines below show only the
    // narrowed records in file order.
    mydb_print_records(db);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "\nfilename: " + (dir / "a").string() +
                  "\nresource_type: t\ntotal_records: 3\nbad_records: 1\nlimit_records: 2\n\n"
                  "t.a  1\nt.c  3\n");
}

// The type of the arguments picks the overload, and each overload accepts only some tags. Any
// other tag prints a message and returns null for a text or -1 for a number, so the compiler does
// not catch a wrong pairing.
TEST_F(Mydb, TagsOutsideAnOverload) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(mydb_get(db, MYDB_TOTAL_RECORDS), nullptr);
    EXPECT_EQ(mydb_get(db, MYDB_FILENAME, "x"), nullptr);
    EXPECT_EQ(mydb_get_int(db, MYDB_FILENAME), -1);
    EXPECT_EQ(mydb_set(db, MYDB_APPEND, "x"), -1);
    EXPECT_EQ(mydb_set(db, MYDB_FILENAME, 1), -1);
    EXPECT_EQ(mydb_set(db, MYDB_FILENAME, "n", "v"), -1);
    EXPECT_EQ(
        testing::internal::GetCapturedStdout(),
        "bad mydb_get\nbad mydb_get\nbad mydb_get\nbad mydb_set\nbad mydb_set\nbad mydb_set\n");
    EXPECT_EQ(db->total_records, 0);
    EXPECT_EQ(db->append, 0);
}

TEST(MydbErrors, List) {
    // With four messages the highest code is 3, the one a failed write sets. A new code needs a
    // new message and a higher count.
    EXPECT_EQ(mydb_nerr, 4);
    EXPECT_STREQ(mydb_errlist[0], "no error");
    EXPECT_STREQ(mydb_errlist[1], "Cannot allocate memory for database object.");
}

} // namespace
