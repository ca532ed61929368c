// The header object: initial values, tagged set and get, capacities.
#include "fits_support.h"

#include <cmath>
#include <cstring>
#include <ctime>
#include <gtest/gtest.h>
#include <regex>
#include <unistd.h>

namespace {

// Checks a header object through its tagged interface: values go in as lists to fits_set and come
// back through fits_get or straight from the fields. Each test makes its own object, so the state
// that outlives one is process-wide: fits_errno and the captured stderr. Typed gets return text as
// a pointer, which this helper copies into a string at once, so that comparisons look at
// characters rather than addresses and a later get cannot change the result.
std::string text(FITS_OBJ* f, fits_text_tag tag) {
    return fits_get(f, tag);
}

TEST(FitsObject, CreateGivesTheInitialValues) {
    // Taken before the object is created, so the creation can fall on this UTC day or, if midnight
    // passes in between, on the next.
    const std::time_t before = std::time(nullptr);
    fits_ptr f(fits_create());
    ASSERT_TRUE(f);
    char cwd[512];
    ASSERT_TRUE(getcwd(cwd, sizeof cwd));
    EXPECT_EQ(text(f.get(), FITS_DIRECTORY), cwd);
    EXPECT_EQ(text(f.get(), FITS_FILENAME), "TEST");
    EXPECT_FLOAT_EQ(f->airmass, 99.9f);
    EXPECT_EQ(fits_get(f.get(), FITS_BITPIX), 16);
    EXPECT_EQ(text(f.get(), FITS_DEC), "dec");
    EXPECT_EQ(text(f.get(), FITS_DETECTOR), "detector");
    EXPECT_FLOAT_EQ(f->epoch, 1996.5f);
    EXPECT_FLOAT_EQ(f->exptime, 1.0f);
    EXPECT_EQ(text(f.get(), FITS_EXPTYPE), "exposure type");
    EXPECT_EQ(text(f.get(), FITS_FILTER), "filter");
    EXPECT_EQ(text(f.get(), FITS_INSTRUMENT), "instrument");
    EXPECT_EQ(text(f.get(), FITS_IRAF_NAME), "TEST");
    EXPECT_EQ(fits_get(f.get(), FITS_ISTART), 10);
    EXPECT_EQ(fits_get(f.get(), FITS_JSTART), 10);
    EXPECT_EQ(fits_get(f.get(), FITS_NAXIS), 2);
    EXPECT_EQ(fits_get(f.get(), FITS_NAXIS1), 200);
    EXPECT_EQ(fits_get(f.get(), FITS_NAXIS2), 1000);
    EXPECT_EQ(text(f.get(), FITS_OBJECT), "object");
    EXPECT_EQ(text(f.get(), FITS_OBSERVATORY), "Mount Vellan Observatory");
    EXPECT_EQ(text(f.get(), FITS_OBSERVER), "observer");
    EXPECT_EQ(fits_get(f.get(), FITS_POSTSCAN), 0);
    EXPECT_EQ(fits_get(f.get(), FITS_PRESCAN), 0);
    EXPECT_EQ(text(f.get(), FITS_RA), "right ascension");
    EXPECT_EQ(text(f.get(), FITS_SIDEREAL_TIME), "sidereal time");
    EXPECT_EQ(fits_get(f.get(), FITS_SIMPLE), 'T');
    EXPECT_EQ(text(f.get(), FITS_TELESCOPE), "VRS 40-inch Telescope");
    for (int i = 0; i < FITS_USER_KEYWORDS; ++i) {
        EXPECT_STREQ(f->user_keywords[i], "");
        EXPECT_STREQ(f->user_keyword_values[i], "");
    }

    // The date is ISO (UTC) and the time hh:mm:ss, both of the creation.
    const std::string date = text(f.get(), FITS_DATE_OBS);
    const std::string ut = text(f.get(), FITS_UT_START);
    ASSERT_TRUE(std::regex_match(date, std::regex(R"(\d{4}-\d\d-\d\d)"))) << date;
    ASSERT_TRUE(std::regex_match(ut, std::regex(R"(\d\d:\d\d:\d\d)"))) << ut;
    std::tm tm{};
    gmtime_r(&before, &tm);
    char today[16];
    std::strftime(today, sizeof today, "%Y-%m-%d", &tm);
    // A creation at exactly midnight may carry the day after the one in `before`, so the dates are
    // not compared then.
    if (ut != "00:00:00") {
        EXPECT_EQ(date, today);
    }
}

TEST(FitsObject, SetStoresEachKindAndGetReadsItBack) {
    scratch_dir d;
    fits_ptr f = new_fits(d.path);
    EXPECT_EQ(fits_set(f.get(), {{FITS_USER_KEYWORD_3, "obsnum"},
                                 {FITS_USER_VALUE_3, "12"},
                                 {FITS_AIRMASS, 1.234},
                                 {FITS_SIMPLE, 'F'},
                                 {FITS_NAXIS1, 512},
                                 {FITS_FD, 7},
                                 {FITS_OBJECT, std::string("M 31")}}),
              0);
    // Keyword numbers count from 1 and the array from 0, so keyword 3 is at index 2. The name was
    // given in lower case and is stored in capitals.
    EXPECT_STREQ(f->user_keywords[2], "OBSNUM");
    EXPECT_EQ(text(f.get(), FITS_USER_KEYWORD_3), "OBSNUM");
    EXPECT_EQ(text(f.get(), FITS_USER_VALUE_3), "12");
    // The field is a float, so the expected value is narrowed the same way; comparing with the
    // double 1.234 would fail.
    EXPECT_EQ(f->airmass, static_cast<float>(1.234));
    EXPECT_EQ(fits_get(f.get(), FITS_AIRMASS), 1u);
    // The flag comes back as its character code: 'F' is 70 in ASCII.
    EXPECT_EQ(fits_get(f.get(), FITS_SIMPLE), 70);
    EXPECT_EQ(fits_get(f.get(), FITS_NAXIS1), 512);
    EXPECT_EQ(fits_get(f.get(), FITS_FD), 7);
    EXPECT_EQ(text(f.get(), FITS_OBJECT), "M 31");
    // The untyped form reads the same words.
    EXPECT_EQ(fits_get(f.get(), static_cast<int>(FITS_EPOCH)), 1996u);
    // For a text tag the untyped get returns the address of the field as an integer, so this
    // compares pointers, not characters.
    EXPECT_EQ(reinterpret_cast<const char*>(fits_get(f.get(), static_cast<int>(FITS_OBJECT))),
              f->object);
    // Text fields are the object's own arrays and show later changes.
    const char* obj = fits_get(f.get(), FITS_OBJECT);
    fits_set(f.get(), {{FITS_OBJECT, "NGC 7000"}});
    EXPECT_STREQ(obj, "NGC 7000");
    // The 7 was only a number to store, not a descriptor opened here, so it is taken out before
    // the object is destroyed.
    f->fd = -1;
}

TEST(FitsObject, RealGetDropsTheFractionAndNeverWraps) {
    fits_ptr f(fits_create());
    // The three cases are a fraction (59.99 gives 59), a negative value and NaN. The last two must
    // give 0, since C++ leaves converting them to an unsigned integer undefined.
    fits_set(f.get(), {{FITS_EXPTIME, 59.99}, {FITS_EPOCH, -2000.0}, {FITS_AIRMASS, NAN}});
    EXPECT_EQ(fits_get(f.get(), FITS_EXPTIME), 59u);
    EXPECT_EQ(fits_get(f.get(), FITS_EPOCH), 0u);
    EXPECT_EQ(fits_get(f.get(), FITS_AIRMASS), 0u);
}

TEST(FitsObject, DirectoryAndFilenameShareOneBuffer) {
    fits_ptr f(fits_create());
    fits_set(f.get(), {{FITS_DIRECTORY, "/data/run1"}, {FITS_FILENAME, "img001"}});
    const char* dir = fits_get(f.get(), FITS_DIRECTORY);
    EXPECT_STREQ(dir, "/data/run1");
    const char* file = fits_get(f.get(), FITS_FILENAME);
    // Both are plain pointers, so this compares addresses: the second get has overwritten the text
    // that `dir` pointed to. A caller needing both must copy the first before asking for the
    // second.
    EXPECT_EQ(dir, file);
    EXPECT_STREQ(dir, "img001");
    EXPECT_NE(dir, f->filename);
}

TEST(FitsObject, EmptyListChangesNothing) {
    fits_ptr f(fits_create());
    // A copy by value, kept to compare with after the call.
    FITS_OBJ before = *f;
    EXPECT_EQ(fits_set(f.get(), {}), 0);
    // Every card, and the fields that make none.
    EXPECT_EQ(fits_header_block(&before), fits_header_block(f.get()));
    EXPECT_STREQ(before.directory, f->directory);
    EXPECT_STREQ(before.filename, f->filename);
    EXPECT_EQ(before.fd, f->fd);
    EXPECT_EQ(before.image_addr, f->image_addr);
}

TEST(FitsObject, InvalidTagsPrintAndTheListReadsOn) {
    fits_ptr f(fits_create());
    testing::internal::CaptureStderr();
    // Two of the four items are reported, tag 8 and tag 999. The image address item, given no
    // value, prints nothing, and the object's name after them is still stored.
    fits_set(f.get(), {fits_item(FITS_COMMENT),
                       fits_item::invalid(999),
                       fits_item(FITS_IMAGE_ADDR),
                       {FITS_OBJECT, "after"}});
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "\nlibfits (fits_set) invalid tag 8\n\nlibfits (fits_set) invalid tag 999\n");
    EXPECT_STREQ(f->object, "after");

    // A tag number used with the wrong kind of value is refused too.
    testing::internal::CaptureStderr();
    // Wraps a text tag's number as an integer tag, which gets past the compiler's type check and
    // leaves the refusal to fits_set at run time.
    fits_set(f.get(), {{fits_int_tag{FITS_OBJECT}, 3}});
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "\nlibfits (fits_set) invalid tag 25\n");

    for (int tag : {0, 7, 8, 12, 17, 35, 100, 110, 200, 210}) {
        // Capture starts afresh for each tag, so each message is matched alone. Unlike the one
        // from fits_set, it ends without a newline.
        testing::internal::CaptureStderr();
        EXPECT_EQ(fits_get(f.get(), tag), 0u);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "\nlibfits:  fits_get() -- invalid tag " + std::to_string(tag));
    }
}

TEST(FitsObject, LongTextsAreCutToTheField) {
    fits_ptr f(fits_create());
    const std::string long_text(200, 'x');
    fits_set(f.get(), {{FITS_OBJECT, long_text},
                       {FITS_IRAF_NAME, long_text},
                       {FITS_FILENAME, long_text},
                       {FITS_DIRECTORY, long_text},
                       {FITS_USER_KEYWORD_9, "abcdefghijkl"},
                       {FITS_USER_VALUE_9, long_text},
                       {FITS_TELESCOPE, "after"}});
    EXPECT_EQ(std::strlen(f->object), 70u);
    EXPECT_EQ(std::strlen(f->iraf_name), 30u);
    EXPECT_EQ(std::strlen(f->filename), 30u);
    EXPECT_EQ(std::strlen(f->directory), 126u);
    // Twelve letters are cut to the eight a FITS keyword can have, and capitalised.
    EXPECT_STREQ(f->user_keywords[8], "ABCDEFGH");
    EXPECT_EQ(std::strlen(f->user_keyword_values[8]), 70u);
    // Set last in the list, after the texts that were cut, to show that cutting one neither stops
    // the list nor spills into this field.
    EXPECT_STREQ(f->telescope, "after");
}

TEST(FitsObject, ClearImageMemAndPerror) {
    fits_ptr f(fits_create());
    unsigned char mem[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    clear_image_mem(f.get(), 4); // no memory yet: nothing happens
    // The object only borrows this local array.
    f->image_addr = mem;
    EXPECT_EQ(fits_get(f.get(), FITS_IMAGE_ADDR), mem);
    clear_image_mem(f.get(), 5);
    // Clearing 5 bytes zeroes indexes 0 to 4; index 5 keeps its 6, so the count is exact.
    EXPECT_EQ(mem[4], 0);
    EXPECT_EQ(mem[5], 6);

    fits_errno = 1;
    testing::internal::CaptureStderr();
    fits_perror("velkor");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "velkor:  error opening FITS file\n");
    // The error number is global, so it is reset for whatever runs next in this process.
    fits_errno = 0;
}

} // namespace
