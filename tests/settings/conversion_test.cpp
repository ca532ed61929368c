// Conversions between settings texts and values.
#include "conversion.h"

#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// Runs the text and number conversions through tables of inputs and expected results, the failing
// text being printed with each table check of a reader. Two results stand for "no number":
// NO_VALUE for an empty text, BAD_VALUE from the strict readers for a text that is not wholly a
// number. Some functions keep state between calls, such as the text int2char() returns and the
// last value char2float() read, so the order of lines in those tests matters. The locale is shared
// by the whole process, and the last test sets it back to "C".
struct WordCase {
    int (*fn)(std::string_view);
    const char* fn_name;
    const char* text;
    int expected;
};

// The text must begin with the whole word, in either case: "filenames" and "lower" pass because
// "filename" and "low" are their first letters, while "file" and "y" stop before the word ends and
// give NO_VALUE.
TEST(Conversion, WordsToInt) {
    const WordCase cases[] = {
        {board_setting2int, "board_setting2int", "lda", 0},
        {board_setting2int, "board_setting2int", "LDA", 0},
        {board_setting2int, "board_setting2int", "Filename", 1},
        {board_setting2int, "board_setting2int", "file", NO_VALUE},
        {board_setting2int, "board_setting2int", "filenames", 1},
        {board_setting2int, "board_setting2int", "", NO_VALUE},
        {yes_no2int, "yes_no2int", "yes", 0},
        {yes_no2int, "yes_no2int", "No", 1},
        {yes_no2int, "yes_no2int", "y", NO_VALUE},
        {high_low2int, "high_low2int", "HIGH", 0},
        {high_low2int, "high_low2int", "lower", 1},
        {high_low2int, "high_low2int", "medium", NO_VALUE},
        {char2boolean, "char2boolean", "TRUE", 1},
        {char2boolean, "char2boolean", "false", 0},
        {char2boolean, "char2boolean", "t", NO_VALUE},
        {char2boolean, "char2boolean", "", NO_VALUE},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.fn(c.text), c.expected) << c.fn_name << "(\"" << c.text << "\")";
}

TEST(Conversion, IntsToWordsAndBack) {
    struct Pair {
        const char* (*to_text)(int);
        int (*to_int)(std::string_view);
        const char* first;
        const char* second;
        int first_value;
    };
    const Pair pairs[] = {
        {int2board_setting, board_setting2int, "LDA", "filename", 0},
        {int2yes_no, yes_no2int, "yes", "no", 0},
        {int2high_low, high_low2int, "high", "low", 0},
    };
    // Only 0 and 1 have a word. A caller must expect nullptr for anything else, NO_VALUE included.
    for (const auto& p : pairs) {
        EXPECT_STREQ(p.to_text(0), p.first);
        EXPECT_STREQ(p.to_text(1), p.second);
        EXPECT_EQ(p.to_text(2), nullptr);
        EXPECT_EQ(p.to_text(NO_VALUE), nullptr);
        EXPECT_EQ(p.to_int(p.to_text(0)), 0);
        EXPECT_EQ(p.to_int(p.to_text(1)), 1);
    }
    // Here 1 is the affirmative word, the reverse of int2yes_no(), where 0 is "yes".
    EXPECT_STREQ(boolean2char(1), "true");
    EXPECT_STREQ(boolean2char(0), "false");
    EXPECT_EQ(boolean2char(2), nullptr);
}

// The second argument is a prefix that the first must begin with, letter case ignored. An empty
// prefix fits every text, and a text shorter than the prefix never fits.
TEST(Conversion, Match) {
    EXPECT_EQ(match("anything", ""), 1);
    EXPECT_EQ(match("", ""), 1);
    EXPECT_EQ(match("Velkor.Setup.ncols", "velkor.setup"), 1);
    EXPECT_EQ(match("velk", "velkor"), 0);
    EXPECT_EQ(match("velkor", "velkar"), 0);
}

// The lenient reader skips leading blanks and stops at the first character that is no digit, so
// "3.9" gives 3 and "abc" gives 0. Numbers beyond an int stay at its nearest limit. The text
// "-123456" gives the same result as an empty one.
TEST(Conversion, CharToInt) {
    const std::pair<const char*, int> cases[] = {
        {"", NO_VALUE},
        {"abc", 0},
        {"  42x", 42},
        {"-17", -17},
        {"+5", 5},
        {"-123456", NO_VALUE},
        {"3.9", 3},
        {"99999999999", INT_MAX},
        {"-99999999999", INT_MIN},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(char2int(text), expected) << '"' << text << '"';
    // Text that is not NUL-terminated stops where the view ends.
    std::string_view part("12345", 2);
    EXPECT_EQ(char2int(part), 12);
}

// Values checked before use: the whole text is the number, or it is
// BAD_VALUE; it never becomes its leading digits or a wrapped number.
TEST(Conversion, StrictNumbers) {
    // Blanks around the number are allowed, and blanks alone count as empty. 4294967297 is 2^32 +
    // 1, which would become 1 if it were cut to 32 bits.
    const std::pair<const char*, int> counts[] = {
        {"", NO_VALUE},          {"  ", NO_VALUE},
        {" 512\t", 512},         {"+5", 5},
        {"-1024", -1024},        {"4294967297", BAD_VALUE},
        {"640 wide", BAD_VALUE}, {"abc", BAD_VALUE},
        {"1e3", BAD_VALUE},      {"3.9", BAD_VALUE},
        {"0x100", BAD_VALUE},    {"invalid", BAD_VALUE},
    };
    for (const auto& [text, expected] : counts)
        EXPECT_EQ(char2int_strict(text), expected) << '"' << text << '"';

    // Seconds are multiplied by 1000 and cut to whole milliseconds: 0.0015 s is 1.5 ms and gives
    // 1. 16777.215 has no exact binary form, yet must not come out as 16777214. 1e308 times 1000
    // is beyond a double, and "nan", "inf" and "0x10" are texts strtod() would accept.
    const std::pair<const char*, int> seconds[] = {
        {"", NO_VALUE},          {"    10.500", 10500},
        {"0.0015", 1},           {"1e3", 1000000},
        {"-1", -1000},           {"-123.456", NO_VALUE}, // what the form shows for NO_VALUE
        {"16777.215", 16777215}, {"-0.0001", BAD_VALUE}, // negative, though it truncates to 0
        {"1e308", BAD_VALUE},    {"99999999999999999999999", BAD_VALUE},
        {"abc", BAD_VALUE},      {"nan", BAD_VALUE},
        {"inf", BAD_VALUE},      {"0x10", BAD_VALUE},
        {"12 s", BAD_VALUE},
    };
    for (const auto& [text, expected] : seconds)
        EXPECT_EQ(seconds2ms_strict(text), expected) << '"' << text << '"';
}

TEST(Conversion, IntToChar) {
    EXPECT_EQ(int2char(NO_VALUE), nullptr);
    EXPECT_STREQ(int2char(-1), "-1");
    EXPECT_STREQ(int2char(INT_MIN), "-2147483648");
    // Both pointers lead to the same text, so a caller must copy the first result before
    // converting another number.
    const char* first = int2char(7);
    const char* second = int2char(8);
    EXPECT_STREQ(second, "8");
    EXPECT_STREQ(first, "8") << "the second call overwrites the first's text";
}

TEST(Conversion, Hex) {
    // Eight digits fill all 32 bits, so "ffffffff" is -1. Reading stops at a letter that is no hex
    // digit, "10g" giving 0x10 = 16, but a text with no digit at all is NO_VALUE, where char2int()
    // gives 0.
    const std::pair<const char*, int> cases[] = {
        {"", NO_VALUE},   {"ff", 255},      {"0xFF", 255},    {" 1a", 26}, {"-1", -1},
        {"ffffffff", -1}, {"zz", NO_VALUE}, {"  ", NO_VALUE}, {"10g", 16},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(char2hex(text), expected) << '"' << text << '"';
    EXPECT_STREQ(hex2char(255), "000000ff");
    EXPECT_STREQ(hex2char(-1), "ffffffff");
    EXPECT_STREQ(hex2char(0x4C4441), "004c4441");
    EXPECT_EQ(hex2char(NO_VALUE), nullptr);
}

// The calls depend on each other: -2000 is the last number read, and it comes back for "abc" and
// "x".
TEST(Conversion, Float) {
    EXPECT_EQ(char2float(""), 0.0);
    EXPECT_EQ(char2float("1.5"), 1.5);
    EXPECT_EQ(char2float(" -2e3"), -2000.0);
    EXPECT_EQ(char2float("abc"), -2000.0) << "no number keeps the previous value";
    EXPECT_EQ(char2float(""), 0.0);
    EXPECT_EQ(char2float("x"), -2000.0) << "the empty text does not touch the kept value";

    // Zero has no text at all, whereas a tiny negative number is not zero and keeps its sign after
    // rounding to six decimals.
    EXPECT_EQ(float2char(0.0), nullptr);
    EXPECT_STREQ(float2char(1.5), "1.500000");
    EXPECT_STREQ(float2char(-0.0000004), "-0.000000");
    // "%lf" of the largest double is 316 characters: no 255-byte limit.
    char expected[400];
    // 309 digits, the point and six decimals make the 316 characters, so 400 leaves room for the
    // closing NUL.
    std::snprintf(expected, sizeof expected, "%lf", DBL_MAX);
    EXPECT_STREQ(float2char(DBL_MAX), expected);
}

// Settings files use '.' whatever locale the toolkit set. Machines without
// a decimal-comma locale get one built for this run.
TEST(Conversion, FloatIgnoresLocale) {
    const char* set = nullptr;
    for (const char* l : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8"})
        if ((set = std::setlocale(LC_NUMERIC, l))) break;
    QTemporaryDir built;
    if (!set) {
        const QString dir = built.path();
        // The exit code is not looked at: if localedef is absent or fails, setlocale() below
        // returns null and the test is skipped.
        QProcess::execute("localedef", {"-i", "de_DE", "-f", "UTF-8", dir + "/de_DE.UTF-8"});
        // LOCPATH has to be set only while setlocale() looks the new locale up.
        setenv("LOCPATH", dir.toUtf8().constData(), 1);
        set = std::setlocale(LC_NUMERIC, "de_DE.UTF-8");
        unsetenv("LOCPATH");
    }
    if (!set) GTEST_SKIP() << "no locale with a decimal comma could be had";
    // Without a comma here the checks below would prove nothing. With one, a locale-bound reader
    // would stop at the '.' and give 2 for "2.25".
    ASSERT_STREQ(std::localeconv()->decimal_point, ",");
    EXPECT_EQ(char2float("2.25"), 2.25);
    EXPECT_STREQ(float2char(2.25), "2.250000");
    std::setlocale(LC_NUMERIC, "C");
}

} // namespace
