// Card bytes, header order and image file sizes.
#include "fits_support.h"

#include <cstdio>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Columns are counted from 1, as in the FITS standard.
char col(const std::string& card, int c) {
    // A 1-based column becomes a 0-based index here, so c must lie between 1 and the card's
    // length. Column 0 would wrap round to a huge size_t, and operator[] does not check its index.
    return card[static_cast<size_t>(c - 1)];
}
std::string cols(const std::string& card, int from, int to) {
    // Both ends are inclusive: columns 12 to 17 become offset 11 and length 6.
    return card.substr(static_cast<size_t>(from - 1), static_cast<size_t>(to - from + 1));
}
bool blank_from(const std::string& card, int c) {
    // A column past the end of the card also counts as blank, since the search then finds nothing.
    // TextValuesStayValidCards relies on this when a value fills the card.
    return card.find_first_not_of(' ', static_cast<size_t>(c - 1)) == std::string::npos;
}

TEST(FitsCards, InitialHeaderMatchesTheFixedFormat) {
    fits_ptr f(fits_create());
    const std::string block = fits_header_block(f.get());
    // One block is 36 cards of 80 characters. This is an ASSERT because the checks below cut cards
    // out of the block by position.
    ASSERT_EQ(block.size(), 2880u);

    const std::string simple = card_of(block, 1);
    EXPECT_EQ(cols(simple, 1, 10), "SIMPLE  = ");
    EXPECT_EQ(col(simple, 30), 'T');
    EXPECT_TRUE(blank_from(simple, 31));
    // Ten characters of keyword and "= ", then 19 blanks, put the T in column 30; 50 more blanks
    // bring the card to 80.
    EXPECT_EQ(simple, "SIMPLE  = " + std::string(19, ' ') + "T" + std::string(50, ' '));

    // Numbers are right-justified so that their last digit stands in column 30, whatever their
    // length or number of decimals.
    EXPECT_EQ(cols(card_of(block, 2), 1, 30), "BITPIX  =                   16");
    EXPECT_EQ(cols(card_of(block, 10), 1, 30), "EXPTIME =                1.000");
    EXPECT_EQ(cols(card_of(block, 22), 1, 30), "EPOCH   =               1996.5");
    EXPECT_EQ(cols(card_of(block, 23), 1, 30), "AIRMASS =                99.90");
    for (int n : {2, 10, 22, 23})
        EXPECT_TRUE(blank_from(card_of(block, n), 31)) << n;

    // Text starts at the left instead: the opening quote is in column 11 and the closing quote
    // follows the last character directly. The six letters of "object" therefore end in column 17
    // and the quote is in column 18.
    const std::string object = card_of(block, 15);
    EXPECT_EQ(cols(object, 1, 10), "OBJECT  = ");
    EXPECT_EQ(col(object, 11), '\'');
    EXPECT_EQ(cols(object, 12, 17), "object");
    EXPECT_EQ(col(object, 18), '\'');
    EXPECT_TRUE(blank_from(object, 19));

    // The 26 fixed cards in their order, then END and blanks.
    const char* keys[] = {"SIMPLE",   "BITPIX",   "NAXIS",  "NAXIS1",   "NAXIS2",   "PRESCAN",
                          "POSTSCAN", "ISTART",   "JSTART", "EXPTIME",  "EXPTYPE",  "IRAFNAME",
                          "OBSERVAT", "TELESCOP", "OBJECT", "OBSERVER", "DATE-OBS", "UTSTART",
                          "ST",       "RA",       "DEC",    "EPOCH",    "AIRMASS",  "INSTRUME",
                          "DETECTOR", "FILTER"};
    // Card n belongs to keys[n - 1]. Padding the name to eight characters puts the "=" in column
    // 9, so a new or moved fixed card shows up here as a mismatch from its position on.
    for (int n = 1; n <= 26; ++n) {
        std::string key = keys[n - 1];
        key.resize(8, ' ');
        EXPECT_EQ(cols(card_of(block, n), 1, 9), key + "=") << n;
    }
    // The expected date is read from the structure, not spelled out. The 12 characters are two
    // quotes and a date of ten characters; a date of another length fails the comparison.
    EXPECT_EQ(card_of(block, 17).substr(10, 12), "'" + std::string(f->date_observation) + "'");
    EXPECT_EQ(card_of(block, 27), "END" + std::string(77, ' '));
    for (int n = 28; n <= 36; ++n)
        EXPECT_EQ(card_of(block, n), std::string(80, ' ')) << n;
}

TEST(FitsCards, UserKeywordsFollowTheFixedCards) {
    fits_ptr f(fits_create());
    const char* names[] = {"obsnum", "comment", "history", "seeing", "a", "b", "c", "d", "lastone"};
    // Nine user slots after the 26 fixed cards take cards 27 to 35, which leaves card 36 for END.
    // The header is then exactly full without needing a second block.
    for (int i = 0; i < 9; ++i)
        fits_set(f.get(),
                 {{fits_user_keyword_tag(i), names[i]}, {fits_user_value_tag(i), "hello"}});
    const std::string block = fits_header_block(f.get());
    EXPECT_EQ(cols(card_of(block, 27), 1, 9), "OBSNUM  =");
    EXPECT_EQ(card_of(block, 27), "OBSNUM  = 'hello'" + std::string(63, ' '));
    // COMMENT and HISTORY keep a blank in column 9 but their text quoted.
    EXPECT_EQ(card_of(block, 28), "COMMENT   'hello'" + std::string(63, ' '));
    EXPECT_EQ(cols(card_of(block, 29), 1, 11), "HISTORY   '");
    EXPECT_EQ(cols(card_of(block, 35), 1, 9), "LASTONE =");
    EXPECT_EQ(card_of(block, 36), "END" + std::string(77, ' '));
}

TEST(FitsCards, EmptyNamedSlotMakesNoCard) {
    fits_ptr f(fits_create());
    // Slot 1 gets a value but no name. Slot 2 must then move up to card 27 without leaving a gap,
    // and the unnamed value must not turn up anywhere in the block.
    fits_set(f.get(), {{FITS_USER_VALUE_1, "orphan"},
                       {FITS_USER_KEYWORD_2, "filter2"},
                       {FITS_USER_VALUE_2, "K"}});
    const std::string block = fits_header_block(f.get());
    EXPECT_EQ(card_of(block, 27), "FILTER2 = 'K'" + std::string(67, ' '));
    EXPECT_EQ(card_of(block, 28), "END" + std::string(77, ' '));
    EXPECT_EQ(block.find("orphan"), std::string::npos);
}

TEST(FitsKeywords, UserNamesFollowTheKeywordRules) {
    using v = fits_keyword_verdict;
    // Case does not matter, and trailing blanks are dropped while leading or inner ones disqualify
    // a name. NAXIS is reserved alone or followed by digits, so NAXIS999 is refused and NAXISA is
    // usable. The literal with the two high bytes is split before "B" because B is a hex digit and
    // would otherwise be read as part of the escape.
    const std::pair<const char*, fits_keyword_verdict> cases[] = {
        {"", v::free_slot},
        {"        ", v::free_slot},
        {"obsnum", v::usable},
        {"OBSNUM  ", v::usable}, // as a header file gives it
        {"A-B_09", v::usable},
        {"DATE_OBS", v::usable},
        {"COMMENT", v::usable},
        {"HISTORY", v::usable},
        {"NAXISA", v::usable},
        {"TOOLONGER", v::not_a_keyword},
        {"OBS NUM", v::not_a_keyword},
        {" OBSNUM", v::not_a_keyword},
        {"OBS.NUM", v::not_a_keyword},
        {"OBS=", v::not_a_keyword},
        {"\xc3\x84"
         "B",
         v::not_a_keyword},
        {"END", v::reserved},
        {"end", v::reserved},
        {"SIMPLE", v::reserved},
        {"BITPIX", v::reserved},
        {"NAXIS", v::reserved},
        {"naxis1", v::reserved},
        {"NAXIS3", v::reserved},
        {"NAXIS999", v::reserved},
        {"OBJECT", v::reserved}, // every keyword of a fixed card
        {"DATE-OBS", v::reserved},
        {"ST", v::reserved},
        {"UTSTART", v::reserved},
        {"BZERO", v::reserved}, // a number by the standard
        {"EXTEND", v::reserved},
        {"CONTINUE", v::reserved},
    };
    for (auto [name, verdict] : cases)
        EXPECT_EQ(fits_check_keyword(name), verdict) << name;
}

TEST(FitsCards, NoCardForAUserKeywordTheHeaderCannotTake) {
    fits_ptr f(fits_create());
    // Three of the four slots have names that are reserved or malformed. They are skipped without
    // leaving blank cards, so the fourth slot lands on card 27.
    fits_set(f.get(), {{FITS_USER_KEYWORD_1, "end"},
                       {FITS_USER_VALUE_1, "x"},
                       {FITS_USER_KEYWORD_2, "naxis1"},
                       {FITS_USER_VALUE_2, "5"},
                       {FITS_USER_KEYWORD_3, "a b"},
                       {FITS_USER_VALUE_3, "x"},
                       {FITS_USER_KEYWORD_4, "seeing"},
                       {FITS_USER_VALUE_4, "1.1"}});
    const std::string block = fits_header_block(f.get());
    EXPECT_EQ(card_of(block, 27), "SEEING  = '1.1'" + std::string(65, ' '));
    EXPECT_EQ(card_of(block, 28), "END" + std::string(77, ' '));
    // The search includes the opening quote because the fixed NAXIS1 card is in the block too,
    // with a bare number. A card made from the user slot would carry quoted text.
    EXPECT_EQ(block.find("NAXIS1  = '"), std::string::npos);
}

TEST(FitsCards, CommentaryTextKeepsItsQuotesSingle) {
    fits_ptr f(fits_create());
    fits_set(f.get(), {{FITS_USER_KEYWORD_1, "history"},
                       {FITS_USER_VALUE_1, "it's history"},
                       {FITS_USER_KEYWORD_2, "comment"},
                       {FITS_USER_VALUE_2, std::string(70, '\'')},
                       {FITS_USER_KEYWORD_3, "remark"},
                       {FITS_USER_VALUE_3, "it's text"}});
    const std::string block = fits_header_block(f.get());
    EXPECT_EQ(card_of(block, 27), "HISTORY   'it's history'" + std::string(56, ' '));
    // Cut to 68 characters like any text, so the closing quote stays.
    EXPECT_EQ(card_of(block, 28), "COMMENT   '" + std::string(69, '\''));
    // Only a FITS string doubles its quotes.
    EXPECT_EQ(card_of(block, 29), "REMARK  = 'it''s text'" + std::string(58, ' '));
}

TEST(FitsCards, TextValuesStayValidCards) {
    fits_ptr f(fits_create());
    struct Case {
        std::string in, card_value;
    } cases[] = {
        {"Barnard's star", "'Barnard''s star'"},
        {"", "''"},
        {"'", "''''"},
        {std::string(68, 'a'), "'" + std::string(68, 'a') + "'"},
        // Longer texts are cut so that the closing quote stays on the card.
        {std::string(70, 'b'), "'" + std::string(68, 'b') + "'"},
        // A doubled quote is never split.
        {std::string(67, 'c') + "'x", "'" + std::string(67, 'c') + "'"},
        {"tab\there \xc3\xa9", "'tab?here \?\?'"},
    };
    for (const Case& c : cases) {
        fits_set(f.get(), {{FITS_OBJECT, c.in}});
        const std::string card = fits_format(f.get(), FITS_OBJECT);
        ASSERT_EQ(card.size(), 80u);
        EXPECT_EQ(card.substr(10, c.card_value.size()), c.card_value) << c.in;
        // This is the first column after the value. For a full value of 70 characters it is column
        // 81, where blank_from() still returns true.
        EXPECT_TRUE(blank_from(card, 11 + static_cast<int>(c.card_value.size()))) << c.in;
    }
}

TEST(FitsCards, OtherCardsAndUndefinedTags) {
    fits_ptr f(fits_create());
    EXPECT_EQ(fits_format(f.get(), FITS_BLANK), std::string(80, ' '));
    EXPECT_EQ(fits_format(f.get(), FITS_COMMENT), "COMMENT" + std::string(73, ' '));
    fits_set(f.get(), {{FITS_NAXIS, -123456}});
    EXPECT_EQ(cols(fits_format(f.get(), FITS_NAXIS), 1, 30), "NAXIS   =              -123456");
    for (int tag : {1, 4, 35, 100, 110, 201}) {
        // The capture has to start before the call and is ended by GetCapturedStderr(). The
        // returned text lacks the tag number, which goes to stderr alone.
        testing::internal::CaptureStderr();
        EXPECT_EQ(fits_format(f.get(), tag), "\n***** ERROR ***** fits_format()\n");
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "\n***** ERROR ***** fits_format()\nUndefined fits_tag:  " + std::to_string(tag) +
                      "\n");
    }
}

// The toolkit installs the observer's locale; cards keep the '.' of the
// standard, and a header file reads back the same.
TEST(FitsCards, NumbersKeepTheirPointInAnyLocale) {
    fits_ptr f(fits_create());
    fits_set(f.get(), {{FITS_EXPTIME, 12.5}});
    // The reference block is made before the locale changes, so that the later comparison is
    // between the two locales.
    const std::string expected = fits_header_block(f.get());
    comma_locale comma;
    if (!comma.active) GTEST_SKIP() << "no locale with a decimal comma could be had";
    char probe[8];
    // This proves that printf formatting really writes a comma now; without it the test could pass
    // while checking nothing.
    std::snprintf(probe, sizeof probe, "%.1f", 1.5);
    ASSERT_STREQ(probe, "1,5");

    const std::string block = fits_header_block(f.get());
    EXPECT_EQ(block, expected);
    EXPECT_EQ(cols(card_of(block, 23), 1, 30), "AIRMASS =                99.90");
    fits_ptr g(fits_create());
    // Reading back happens with the comma locale still in force. A parser that followed the locale
    // would stop at the point and turn 12.5 into 12.
    extract_fits(g.get(), block);
    EXPECT_EQ(g->exptime, 12.5f);
    EXPECT_EQ(g->airmass, 99.9f);
    EXPECT_EQ(g->epoch, 1996.5f);
}

long long file_size(const std::string& path) {
    struct stat st {};
    // The -1 for a failed stat() keeps a missing file apart from an empty one.
    return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

TEST(FitsImageFile, DataAreaIsZeroAndPaddedToWholeBlocks) {
    scratch_dir d;
    // The size is that of the whole file, header block included. Data bytes are the product of the
    // axes and |BITPIX| / 8, rounded up to 2880: 10 x 10 at -32 bits is 400 bytes, so one block. A
    // zero or negative axis gives no data at all.
    struct Case {
        int naxis1, naxis2, bitpix;
        long long size;
    } cases[] = {
        {200, 1000, 16, 2880 + 400320}, // 400000 rounded up to 139 blocks
        {512, 512, 16, 2880 + 527040},  // 524288 -> 183 blocks
        {0, 1000, 16, 2880},
        {200, 0, 16, 2880},
        {-123456, 10, 16, 2880},
        {36, 40, 16, 2880 + 2880}, // exactly one block of data
        {10, 10, -32, 2880 + 2880},
        {10, 10, 8, 2880 + 2880},
    };
    for (const Case& c : cases) {
        fits_ptr f = new_fits(d.path);
        fits_set(f.get(), {{FITS_FILENAME, "img.fits"},
                           {FITS_NAXIS1, c.naxis1},
                           {FITS_NAXIS2, c.naxis2},
                           {FITS_BITPIX, c.bitpix}});
        // Success is 1 for fits_open() but 0 for fits_write() and fits_close().
        ASSERT_EQ(fits_open(f.get()), 1);
        ASSERT_EQ(fits_write(f.get()), 0);
        ASSERT_EQ(fits_close(f.get()), 0);
        const std::string bytes = read_file(d.file("img.fits"));
        EXPECT_EQ(static_cast<long long>(bytes.size()), c.size) << c.naxis1 << "x" << c.naxis2;
        EXPECT_EQ(bytes.substr(0, 2880), fits_header_block(f.get()));
        // For a file of the header alone the search starts at its end and finds nothing, so the
        // check holds there too.
        EXPECT_EQ(bytes.find_first_not_of('\0', 2880), std::string::npos);
    }
}

TEST(FitsImageFile, RewritingTruncatesTheOldFile) {
    scratch_dir d;
    // The old file is far longer than the new one, so leftover bytes would show in the size. With
    // NAXIS1 at 0 the header block is all that remains.
    write_file(d.file("img.fits"), std::string(900000, 'x'));
    fits_ptr f = new_fits(d.path);
    fits_set(f.get(), {{FITS_FILENAME, "img.fits"}, {FITS_NAXIS1, 0}});
    ASSERT_EQ(fits_open(f.get()), 1);
    ASSERT_EQ(fits_write(f.get()), 0);
    ASSERT_EQ(fits_close(f.get()), 0);
    EXPECT_EQ(file_size(d.file("img.fits")), 2880);
}

TEST(FitsImageFile, UnwritablePlaceFailsEveryStep) {
    fits_ptr f = new_fits("/nonexistent/velkor");
    // The error number outlives the calls, so it is set to 0 first and again at the end, to keep
    // it from reaching other tests.
    fits_errno = 0;
    EXPECT_EQ(fits_open(f.get()), -1);
    EXPECT_EQ(f->fd, -1);
    EXPECT_EQ(fits_errno, 1);
    EXPECT_EQ(fits_write(f.get()), -1);
    // The value is already 1 from the failed open, so this shows that the write leaves it at 1,
    // not that the write set it.
    EXPECT_EQ(fits_errno, 1);
    EXPECT_EQ(fits_close(f.get()), -1);
    EXPECT_EQ(fits_errno, 2);
    fits_errno = 0;
}

TEST(FitsImageFile, WriteCardWritesExactlyEightyCharacters) {
    scratch_dir d;
    const std::string path = d.file("cards");
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(write_card(fd, std::string(100, 'a')), 0);
    EXPECT_EQ(write_card(fd, "short"), 0);
    ::close(fd);
    // The cards follow each other with no separator: the first is cut from 100 characters to 80,
    // the second padded from 5 with 75 blanks.
    EXPECT_EQ(read_file(path), std::string(80, 'a') + "short" + std::string(75, ' '));
    EXPECT_EQ(write_card(-1, "x"), -1);
}

} // namespace
