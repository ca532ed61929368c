// The region and binning the driver cuts from the whole frame, on small
// frames whose sums can be worked out by hand.
#include "frame_region.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <vector>

namespace {

TEST(FrameRegion, BinsSumTheirPixelsAndAClipKeepsSaturationInSixteenBits) {
    // 4 x 2: 0 1 2 3 / 4 5 6 7.
    std::vector<std::int32_t> v(8);
    std::iota(v.begin(), v.end(), 0);
    frame_region r{0, 0, 4, 2, 2, 2};
    EXPECT_EQ(frame_region_take(v, 4, 2, r, 0), (std::vector<std::int32_t>{10, 18}));
    // The right half, one pixel each.
    r = {2, 0, 2, 2, 1, 1};
    EXPECT_EQ(frame_region_take(v, 4, 2, r, 0), (std::vector<std::int32_t>{2, 3, 6, 7}));
    // Four saturated 16-bit pixels stay saturated, not wrapped.
    const std::vector<std::int32_t> full(4, 65535);
    r = {0, 0, 2, 2, 2, 2};
    EXPECT_EQ(frame_region_take(full, 2, 2, r, 65535), (std::vector<std::int32_t>{65535}));
    // 32-bit frames (dual image, coadds) are summed whole, signs and all.
    EXPECT_EQ(frame_region_take(full, 2, 2, r, 0), (std::vector<std::int32_t>{4 * 65535}));
    const std::vector<std::int32_t> diff = {-65535, -65535, -65535, 5};
    EXPECT_EQ(frame_region_take(diff, 2, 2, r, 0), (std::vector<std::int32_t>{-196600}));
    // Values that are not the whole frame give nothing.
    EXPECT_TRUE(frame_region_take(std::vector<std::int32_t>(3), 2, 2, r, 0).empty());
}

TEST(FrameRegion, ARegionTheArrayCannotGiveIsRefusedWithItsReason) {
    struct refusal_case {
        frame_region r;
        const char* reason; // empty: taken
    };
    const refusal_case cases[] = {
        {{0, 0, 256, 256, 1, 1}, ""},
        {{128, 64, 128, 192, 4, 4}, ""},
        {{0, 0, 512, 512, 1, 1}, "goes outside the 256 x 256 array"},
        {{200, 0, 57, 10, 1, 1}, "goes outside"},
        {{2147483600, 0, 100, 10, 1, 1}, "goes outside"},
        {{-5, 0, 10, 10, 1, 1}, "cannot start at -5, 0"},
        {{0, 0, 0, 10, 1, 1}, "has no pixels"},
        {{0, 0, 10, -5, 1, 1}, "has no pixels"},
        {{0, 0, 10, 10, 5, 1}, "1 to 4 on each side"},
        {{0, 0, 10, 10, 1, 0}, "1 to 4 on each side"},
        {{0, 0, 10, 9, 2, 2}, "does not divide into whole 2 x 2 bins"},
    };
    for (const refusal_case& c : cases) {
        SCOPED_TRACE(c.reason);
        const std::string why = frame_region_refusal(c.r, 256, 256);
        if (*c.reason == '\0')
            EXPECT_EQ(why, "");
        else
            EXPECT_NE(why.find(c.reason), std::string::npos) << why;
    }
    EXPECT_NE(frame_region_refusal({0, 0, 1, 1, 1, 1}, 0, 0).find("no image size"),
              std::string::npos);
}

} // namespace
