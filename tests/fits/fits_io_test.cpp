// Header files read back into the object.
#include "fits_support.h"

#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Cards have no separators and are told apart only by their length, so each must be exactly 80
// bytes. Shorter text is filled with blanks; longer text would be cut.
std::string card(const std::string& text) {
    std::string c = text;
    c.resize(80, ' ');
    return c;
}

// Every field the header carries, compared one by one.
void expect_same_header(const FITS_OBJ& a, const FITS_OBJ& b) {
    // EXPECT and not ASSERT, so one run lists every field that differs. Floats are compared
    // exactly: the digits on the card must give back the very same float.
    EXPECT_EQ(a.airmass, b.airmass);
    EXPECT_EQ(a.bitpix, b.bitpix);
    EXPECT_STREQ(a.date_observation, b.date_observation);
    EXPECT_STREQ(a.dec, b.dec);
    EXPECT_STREQ(a.detector, b.detector);
    EXPECT_EQ(a.epoch, b.epoch);
    EXPECT_EQ(a.exptime, b.exptime);
    EXPECT_STREQ(a.exptype, b.exptype);
    EXPECT_STREQ(a.filter, b.filter);
    EXPECT_STREQ(a.instrument, b.instrument);
    EXPECT_STREQ(a.iraf_name, b.iraf_name);
    EXPECT_EQ(a.istart, b.istart);
    EXPECT_EQ(a.jstart, b.jstart);
    EXPECT_EQ(a.naxis, b.naxis);
    EXPECT_EQ(a.naxis1, b.naxis1);
    EXPECT_EQ(a.naxis2, b.naxis2);
    EXPECT_STREQ(a.object, b.object);
    EXPECT_STREQ(a.observatory, b.observatory);
    EXPECT_STREQ(a.observer, b.observer);
    EXPECT_EQ(a.postscan, b.postscan);
    EXPECT_EQ(a.prescan, b.prescan);
    EXPECT_STREQ(a.ra, b.ra);
    EXPECT_STREQ(a.sidereal_time, b.sidereal_time);
    EXPECT_EQ(a.simple, b.simple);
    EXPECT_STREQ(a.telescope, b.telescope);
    EXPECT_STREQ(a.ut_start, b.ut_start);
    for (int i = 0; i < FITS_USER_KEYWORDS; ++i) {
        EXPECT_STREQ(a.user_keywords[i], b.user_keywords[i]) << i;
        EXPECT_STREQ(a.user_keyword_values[i], b.user_keyword_values[i]) << i;
    }
}

// Loads `path` as the editor does: open for writing, read the cards.
bool load(FITS_OBJ* f, const std::string& path) {
    // A negative descriptor means the file was refused and there is nothing to close. Otherwise it
    // belongs to this function, which closes it after reading.
    const int fd = fits_open_header_file(path.c_str());
    if (fd < 0) return false;
    extract_fits(f, fd);
    ::close(fd);
    return true;
}

TEST(FitsHeaderFile, SaveAndLoadRoundTripEveryField) {
    scratch_dir d;
    fits_ptr saved = new_fits(d.path);
    fits_set(saved.get(), {{FITS_FILENAME, "run.hdr"}});
    ASSERT_EQ(fits_save_header(saved.get()), 0);
    EXPECT_EQ(read_file(d.file("run.hdr")).size(), 2880u);
    fits_ptr loaded = new_fits(d.path);
    // Both objects start with the same values, so a load that did nothing could pass unnoticed.
    // These three fields are made different first.
    fits_set(loaded.get(), {{FITS_OBJECT, "changed"}, {FITS_AIRMASS, 1.0}, {FITS_NAXIS, 3}});
    ASSERT_TRUE(load(loaded.get(), d.file("run.hdr")));
    expect_same_header(*saved, *loaded);

    // Every field changed, user keywords, a quote and an old-style date.
    fits_set(saved.get(), {{FITS_AIRMASS, 1.23},
                           {FITS_BITPIX, 32},
                           {FITS_DATE_OBS, "16/12/26"},
                           {FITS_DEC, "+41:16:09.0"},
                           {FITS_DETECTOR, "InSb 256"},
                           {FITS_EPOCH, 2000.0},
                           {FITS_EXPTIME, 12.5},
                           {FITS_EXPTYPE, "flat"},
                           {FITS_FILTER, "K'"},
                           {FITS_INSTRUMENT, "IR Array"},
                           {FITS_IRAF_NAME, "n1.0042"},
                           {FITS_ISTART, 1},
                           {FITS_JSTART, 2},
                           {FITS_NAXIS, 2},
                           {FITS_NAXIS1, 256},
                           {FITS_NAXIS2, 256},
                           {FITS_OBJECT, "Barnard's star"},
                           {FITS_OBSERVATORY, "Mount Vellan"},
                           {FITS_OBSERVER, "O'Hara"},
                           {FITS_POSTSCAN, 32},
                           {FITS_PRESCAN, 20},
                           {FITS_RA, "00:42:44.3"},
                           {FITS_SIDEREAL_TIME, "01:02:03"},
                           {FITS_SIMPLE, 'T'},
                           {FITS_TELESCOPE, "40-inch"},
                           {FITS_UT_START, "22:05:09"}});
    const char* names[] = {"obsnum", "seeing", "airtemp", "rotator", "focus",
                           "dither", "ncoadd", "gain",    "rdnoise"};
    // Each value has an apostrophe, which a card holds doubled: v'0 is written as 'v''0' and must
    // come back with one.
    for (int i = 0; i < 9; ++i)
        fits_set(saved.get(), {{fits_user_keyword_tag(i), names[i]},
                               {fits_user_value_tag(i), "v'" + std::to_string(i)}});
    ASSERT_EQ(fits_save_header(saved.get()), 0);
    // The 26 fields compared above, nine user cards and END make 36 cards, which exactly fill one
    // block of 2880 bytes.
    EXPECT_EQ(read_file(d.file("run.hdr")).size(), 2880u);
    ASSERT_TRUE(load(loaded.get(), d.file("run.hdr")));
    // Names come back as their eight characters on the card.
    for (int i = 0; i < 9; ++i) {
        // The saved object is padded only after it was written, so the file holds what the card
        // format makes of the short names.
        std::string name = saved->user_keywords[i];
        name.resize(8, ' ');
        fits_set(saved.get(), {{fits_user_keyword_tag(i), name}});
    }
    expect_same_header(*saved, *loaded);
    EXPECT_STREQ(loaded->object, "Barnard's star");
    EXPECT_STREQ(loaded->date_observation, "16/12/26");
}

TEST(FitsHeaderFile, UnknownCardsFillUserSlotsInOrder) {
    fits_ptr f(fits_create());
    std::string cards = card("OBSNUM  = '12'");
    // With OBSNUM as the first card, KEY9 is the ninth and lands at index 8.
    for (int i = 2; i <= 10; ++i)
        cards += card("KEY" + std::to_string(i) + "    = 'v" + std::to_string(i) + "'");
    cards += card("END");
    extract_fits(f.get(), cards);
    EXPECT_STREQ(f->user_keywords[0], "OBSNUM  ");
    EXPECT_STREQ(f->user_keyword_values[0], "12");
    EXPECT_STREQ(f->user_keywords[8], "KEY9    ");
    EXPECT_STREQ(f->user_keyword_values[8], "v9");

    // Slots beyond those a file fills keep their values.
    fits_ptr g(fits_create());
    fits_set(g.get(), {{FITS_USER_KEYWORD_3, "keep"}, {FITS_USER_VALUE_3, "me"}});
    // Loading starts again at the first slot and the two cards fill indexes 0 and 1, so index 2
    // keeps its pair. The lower-case name is stored as A and seven blanks.
    extract_fits(g.get(), card("a       = 'lower'") + card("B       = 'two'"));
    EXPECT_STREQ(g->user_keywords[0], "A       ");
    EXPECT_STREQ(g->user_keywords[2], "KEEP");
    EXPECT_STREQ(g->user_keyword_values[2], "me");
}

TEST(FitsHeaderFile, ReadingStopsAtAKeywordBeginningWithEnd) {
    fits_ptr f(fits_create());
    // The first three letters decide: ENDTIME stops the reading like END itself. It takes no user
    // slot, and the OBSERVER card after it is not seen.
    extract_fits(f.get(),
                 card("OBJECT  = 'first'") + card("ENDTIME = '12:00'") + card("OBSERVER= 'never'"));
    EXPECT_STREQ(f->object, "first");
    EXPECT_STREQ(f->observer, "observer");
    EXPECT_STREQ(f->user_keywords[0], "");

    // Without END the cards up to the end are loaded; a cut card is not.
    extract_fits(f.get(), card("OBSERVER= 'me'") + "FILTER  = 'K'");
    EXPECT_STREQ(f->observer, "me");
    // The last piece has only 13 of the 80 bytes, so it is dropped and the field keeps its
    // start-up text.
    EXPECT_STREQ(f->filter, "filter");
}

TEST(FitsHeaderFile, CardsNoUserKeywordCanTakeAreReportedAndTakeNoSlot) {
    fits_ptr f(fits_create());
    // The refused names come back in card order with all their eight characters. Besides reserved
    // names, a name with a blank inside is refused. So is "object" in lower case: it is not loaded
    // as OBJECT, although the lower-case "a" in the test above is accepted as a user keyword.
    const std::vector<std::string> refused =
        extract_fits(f.get(), card("NAXIS3  =                    4") + card("BZERO   =  32768") +
                                  card("A B     = 'x'") + card("object  = 'lower case'") +
                                  card("OBSNUM  = '12'") + card("END"));
    EXPECT_EQ(refused, std::vector<std::string>({"NAXIS3  ", "BZERO   ", "A B     ", "object  "}));
    EXPECT_STREQ(f->user_keywords[0], "OBSNUM  ");
    EXPECT_STREQ(f->user_keyword_values[0], "12");
    EXPECT_STREQ(f->user_keywords[1], "");
    EXPECT_STREQ(f->object, "object");
}

TEST(FitsHeaderFile, CommentaryAndBlankCardsAreNotLoaded) {
    fits_ptr f(fits_create());
    testing::internal::CaptureStderr();
    // Each of the three gets one line on stderr, in card order, and the reading goes on to the
    // next card. None of them takes a user slot.
    extract_fits(f.get(), card("COMMENT   'hello'") + card("") + card("HISTORY x") + card("END"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "\nInvalid FITS tag in extract_fits_value():  8\n"
              "\nInvalid FITS tag in extract_fits_value():  7\n"
              "\nInvalid FITS tag in extract_fits_value():  17\n");
    EXPECT_STREQ(f->user_keywords[0], "");
}

TEST(FitsHeaderFile, ValuesConvertByTheirTag) {
    fits_ptr f(fits_create());
    // The texts stand for what follows the name on a card. They go straight to the conversion,
    // without a whole card around them.
    struct Case {
        int tag;
        std::string text;
    } cases[] = {
        {FITS_AIRMASS, "   1.25 extra"},
        {FITS_EPOCH, "junk"},
        {FITS_EXPTIME, " 1e400"},
        {FITS_NAXIS1, "  512"},
        {FITS_NAXIS2, "abc"},
        {FITS_BITPIX, "99999999999"},
        {FITS_NAXIS, ""},
        {FITS_SIMPLE, "   F"},
        {FITS_OBJECT, "no quote"},
        {FITS_FILTER, "'K' / comment"},
    };
    for (const Case& c : cases)
        extract_fits_value(f.get(), c.tag, c.text);
    // Leading blanks are skipped and the number ends at the first character that cannot belong to
    // it, so " extra" does no harm. Text with no number in front, such as "junk", gives 0.
    EXPECT_FLOAT_EQ(f->airmass, 1.25f);
    EXPECT_EQ(f->epoch, 0.0f);
    EXPECT_EQ(f->exptime, 0.0f); // too large for the field
    EXPECT_EQ(f->naxis1, 512);
    EXPECT_EQ(f->naxis2, 0);
    // An integer too large for the field is held at the largest int and does not wrap round.
    EXPECT_EQ(f->bitpix, 2147483647);
    // Only empty text gives the missing value -123456; "abc" in NAXIS2 gives 0.
    EXPECT_EQ(f->naxis, -123456);
    EXPECT_EQ(f->simple, 'F');
    // Text without an opening quote counts as empty, and it does replace the start-up value
    // "object".
    EXPECT_STREQ(f->object, "");
    EXPECT_STREQ(f->filter, "K");
    // Beyond a float: no value rather than infinity.
    extract_fits_value(f.get(), FITS_EPOCH, "1e300");
    EXPECT_EQ(f->epoch, 0.0f);
}

TEST(FitsHeaderFile, QuotedTextRules) {
    // The text begins after the first quote. Two quotes in a row stand for one, and a single one
    // ends it: '''' is an opening quote, a pair and a closing quote, which gives one quote. In 'a'
    // 'b' the blank after the second quote shows that the text has ended. Without a closing quote
    // the rest is taken.
    struct Case {
        std::string value, text;
    } cases[] = {
        {"'O''Hara'", "O'Hara"},
        {"   'plain'  ", "plain"},
        {"''", ""},
        {"''''", "'"},
        {"'''quoted'''", "'quoted'"},
        {"'with blanks   '", "with blanks   "},
        {"'unterminated", "unterminated"},
        {"no quote", ""},
        {"", ""},
        {"'a' 'b'", "a"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(get_fits_string(c.value), c.text) << c.value;
}

TEST(FitsHeaderFile, ReadOnlyOrMissingFileCannotBeLoaded) {
    scratch_dir d;
    fits_ptr f = new_fits(d.path);
    fits_set(f.get(), {{FITS_FILENAME, "ro.hdr"}});
    ASSERT_EQ(fits_save_header(f.get()), 0);
    ASSERT_EQ(chmod(d.file("ro.hdr").c_str(), 0444), 0);
    EXPECT_LT(fits_open_header_file(d.file("missing.hdr").c_str()), 0);
    // Neither a pipe nor a device: reading them would never reach END.
    ASSERT_EQ(mkfifo(d.file("pipe").c_str(), 0666), 0);
    // Nobody holds the other end of this pipe, so a plain blocking open for reading or writing
    // alone would wait here and hang the test.
    EXPECT_LT(fits_open_header_file(d.file("pipe").c_str()), 0);
    EXPECT_LT(fits_open_header_file("/dev/zero"), 0);

    // Root writes anything, so look through the eyes of an ordinary user.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // The child must leave through _exit() on every path: returning would run the remaining tests
    // a second time and the parent's clean-up with them. Its codes are 0 for refused as expected,
    // 1 for opened, 2 for unable to give up root and 3 for a file that cannot even be read.
    if (pid == 0) {
        // The directory is opened up before setuid(), because afterwards the process would no
        // longer have the right to change it. The new user needs the search permission to reach
        // the file at all.
        if (geteuid() == 0 && (chmod(d.path.c_str(), 0755) != 0 || setuid(65534) != 0)) _exit(2);
        // The file can be read: only the missing write permission refuses it.
        if (::open(d.file("ro.hdr").c_str(), O_RDONLY) < 0) _exit(3);
        _exit(fits_open_header_file(d.file("ro.hdr").c_str()) < 0 ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // The exit status means something only if the child ended by itself and not by a signal.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(FitsHeaderFile, ImageFileLoadsAsAHeader) {
    scratch_dir d;
    fits_ptr saved = new_fits(d.path);
    fits_set(saved.get(), {{FITS_FILENAME, "img.fits"},
                           {FITS_NAXIS1, 64},
                           {FITS_NAXIS2, 64},
                           {FITS_OBJECT, "M 42"},
                           {FITS_USER_KEYWORD_1, "seeing"},
                           {FITS_USER_VALUE_1, "1.2"}});
    ASSERT_EQ(fits_open(saved.get()), 1);
    ASSERT_EQ(fits_write(saved.get()), 0);
    ASSERT_EQ(fits_close(saved.get()), 0);
    // Pixel data that looks like cards must not be read.
    std::string bytes = read_file(d.file("img.fits"));
    // The header fills the first 2880 bytes, so the pixels begin at that offset. The false card
    // replaces exactly 80 bytes and stands where the next card would be. A reader that went on
    // past END would set the observer to "pixels".
    bytes.replace(2880, 80, card("OBSERVER= 'pixels'"));
    write_file(d.file("img.fits"), bytes);

    fits_ptr loaded = new_fits(d.path);
    ASSERT_TRUE(load(loaded.get(), d.file("img.fits")));
    EXPECT_STREQ(loaded->object, "M 42");
    EXPECT_EQ(loaded->naxis1, 64);
    EXPECT_STREQ(loaded->observer, "observer");
    EXPECT_STREQ(loaded->user_keywords[0], "SEEING  ");
    EXPECT_STREQ(loaded->user_keyword_values[0], "1.2");
}

TEST(FitsHeaderFile, SaveIntoMissingDirectoryFails) {
    fits_ptr f = new_fits("/nonexistent/velkor");
    EXPECT_EQ(fits_save_header(f.get()), -1);
    // The failed save leaves its code in a global, which is cleared below so that later tests do
    // not find it.
    EXPECT_EQ(fits_errno, 1);
    fits_errno = 0;
}

} // namespace
