// Files read back by independent readers: astropy and fitsverify.
#include "fits_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <map>
#include <sstream>
#include <unistd.h>
#include <vector>

namespace {

// An absolute path, so the file SetUp checks for is the one the test runs.
const std::string python = "/usr/bin/python3";

// Splits each line at its first tab, so a value may hold tabs itself. Lines without a tab are
// passed over, and when a key comes twice the last value stays.
std::map<std::string, std::string> cards_of(const std::string& out) {
    std::map<std::string, std::string> m;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        const size_t tab = line.find('\t');
        if (tab != std::string::npos) m[line.substr(0, tab)] = line.substr(tab + 1);
    }
    return m;
}

// An image of the given size with pixels i*7-1000 (signed, big-endian),
// written as the exposure does: header first, then data at byte 2880.
long long write_image(FITS_OBJ* f, int cols, int rows) {
    fits_set(f, {{FITS_NAXIS1, cols}, {FITS_NAXIS2, rows}});
    // The expected results differ: fits_open gives 1 on success, fits_write and fits_close give 0.
    EXPECT_EQ(fits_open(f), 1);
    EXPECT_EQ(fits_write(f), 0);
    EXPECT_EQ(fits_close(f), 0);
    std::vector<unsigned char> data(static_cast<size_t>(cols) * rows * 2);
    long long sum = 0;
    for (size_t i = 0; i < data.size() / 2; ++i) {
        // The pattern repeats every 5000 pixels. Pixel 0 is -1000; at 4824 the formula gives
        // 32768, which wraps to -32768. The sum adds the value after the cast, so it matches what
        // is stored.
        const int16_t v = static_cast<int16_t>(static_cast<int>(i % 5000) * 7 - 1000);
        sum += v;
        // High byte first, as FITS wants it. -1000 is 0xFC18 and goes out as FC, 18.
        data[2 * i] = static_cast<unsigned char>(static_cast<uint16_t>(v) >> 8);
        data[2 * i + 1] = static_cast<unsigned char>(v & 0xff);
    }
    const std::string path = std::string(f->directory) + "/" + f->filename;
    // Opened without O_TRUNC, because the header just written must stay in front of the pixels.
    const int fd = ::open(path.c_str(), O_WRONLY);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(pwrite(fd, data.data(), data.size(), 2880), static_cast<ssize_t>(data.size()));
    ::close(fd);
    return sum;
}

class FitsReaders : public testing::Test {
  protected:
    // Must stay ahead of `f`: members are built in order of declaration, and new_fits reads
    // dir.path.
    scratch_dir dir;
    fits_ptr f = new_fits(dir.path);
    void SetUp() override {
        // The readers come with scripts/install-deps (scripts/deps/fits.txt).
        ASSERT_EQ(access(python.c_str(), X_OK), 0) << "python3 missing";
        ASSERT_EQ(access("/usr/bin/fitsverify", X_OK), 0) << "fitsverify missing";
        // Values picked for the hard cases of a card: apostrophes that need doubling, a text
        // longer than a card, the free-text keywords COMMENT and HISTORY, and reserved names.
        // "end" as a card would close the header early.
        fits_set(f.get(), {{FITS_FILENAME, "sky.fits"},
                           {FITS_OBJECT, "Barnard's star"},
                           {FITS_OBSERVER, "O'Hara"},
                           {FITS_AIRMASS, 1.234},
                           {FITS_EXPTIME, 12.5},
                           {FITS_USER_KEYWORD_1, "obsnum"},
                           {FITS_USER_VALUE_1, "12"},
                           {FITS_USER_KEYWORD_2, "comment"},
                           {FITS_USER_VALUE_2, "taken in the dark"},
                           {FITS_USER_KEYWORD_3, "filter2"},
                           {FITS_USER_VALUE_3, std::string(80, 'q')},
                           {FITS_USER_KEYWORD_4, "history"},
                           {FITS_USER_VALUE_4, "it's history"},
                           // Names the header refuses: the file stays valid.
                           {FITS_USER_KEYWORD_5, "naxis3"},
                           {FITS_USER_VALUE_5, "3"},
                           {FITS_USER_KEYWORD_6, "end"},
                           {FITS_USER_VALUE_6, "early"}});
    }
};

TEST_F(FitsReaders, AstropyReadsEveryCardAndThePixelsWithoutWarnings) {
    // The unequal sides would show swapped axes, and 37 x 11 gives 814 bytes, far from a full
    // 2880-byte block. The same object and file name serve all three sizes, so each round writes
    // over the last.
    for (auto [cols, rows] : {std::pair{512, 512}, std::pair{200, 1000}, std::pair{37, 11}}) {
        const long long sum = write_image(f.get(), cols, rows);
        std::string out;
        ASSERT_EQ(run_command(python + " " + VELKOR_SOURCE_DIR "/tests/fits/read_fits.py " +
                                  dir.file("sky.fits"),
                              out),
                  0)
            << out;
        auto m = cards_of(out);
        EXPECT_EQ(m["SIMPLE"], "True");
        EXPECT_EQ(m["BITPIX"], "16");
        EXPECT_EQ(m["NAXIS"], "2");
        EXPECT_EQ(m["NAXIS1"], std::to_string(cols));
        EXPECT_EQ(m["NAXIS2"], std::to_string(rows));
        EXPECT_EQ(m["EXPTIME"], "12.5");
        // The card carries two decimals, so 1.234 reads back as 1.23.
        EXPECT_EQ(m["AIRMASS"], "1.23");
        EXPECT_EQ(m["EPOCH"], "1996.5");
        EXPECT_EQ(m["OBJECT"], "Barnard's star");
        EXPECT_EQ(m["OBSERVER"], "O'Hara");
        EXPECT_EQ(m["OBSERVAT"], "Mount Vellan Observatory");
        EXPECT_EQ(m["TELESCOP"], "VRS 40-inch Telescope");
        EXPECT_EQ(m["DATE-OBS"], f->date_observation);
        EXPECT_EQ(m["UTSTART"], f->ut_start);
        EXPECT_EQ(m["IRAFNAME"], "TEST");
        EXPECT_EQ(m["ISTART"], "10");
        EXPECT_EQ(m["OBSNUM"], "12");
        EXPECT_EQ(m["COMMENT"], "  'taken in the dark'"); // columns 9-80
        // Of the 80 letters given, 68 fit: an 80-column card less 10 for the keyword and "= " and
        // 2 for the quotes.
        EXPECT_EQ(m["FILTER2"], std::string(68, 'q'));
        EXPECT_EQ(m["HISTORY"], "  'it's history'"); // a doubled quote would show doubled
        // Asked with count, because m["NAXIS3"] would add the key it looks for.
        EXPECT_EQ(m.count("NAXIS3"), 0u);
        // Rows come first here, the reverse of NAXIS1 and NAXIS2: 200 columns by 1000 rows reads
        // "1000x200".
        EXPECT_EQ(m["SHAPE"], std::to_string(rows) + "x" + std::to_string(cols));
        // Wrong byte order or a shifted data start would change this sum even where every card is
        // right.
        EXPECT_EQ(m["SUM"], std::to_string(sum));
        EXPECT_EQ(m["FIRST"], "-1000");
    }
}

TEST_F(FitsReaders, FitsverifyFindsNoErrors) {
    struct Case {
        // The 0 x 0 case is a header with no pixels at all; write_image then writes zero bytes
        // after it.
        int cols, rows;
    } cases[] = {{512, 512}, {200, 1000}, {0, 0}};
    for (const Case& c : cases) {
        write_image(f.get(), c.cols, c.rows);
        std::string out;
        // The exit status is not used; the verdict is taken from the report's text.
        run_command("/usr/bin/fitsverify " + dir.file("sky.fits"), out);
        EXPECT_NE(out.find("0 error(s)"), std::string::npos) << c.cols << "x" << c.rows << "\n"
                                                             << out;
    }
    // A header file alone is a valid FITS file too (NAXIS1 0).
    fits_set(f.get(), {{FITS_FILENAME, "run.hdr"}, {FITS_NAXIS1, 0}});
    ASSERT_EQ(fits_save_header(f.get()), 0);
    std::string out;
    run_command("/usr/bin/fitsverify " + dir.file("run.hdr"), out);
    EXPECT_NE(out.find("0 error(s)"), std::string::npos) << out;
}

} // namespace
