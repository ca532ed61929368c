// The region and binning the driver cuts from the whole frame, on small
// frames whose sums can be worked out by hand.
#include "frame_region.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <vector>

namespace {

TEST(FrameRegion, BinsAverageTheirPixelsAndKeepTheFramesRange) {
    // 4 x 2: 0 1 2 3 / 4 5 6 7.
    std::vector<std::int32_t> v(8);
    std::iota(v.begin(), v.end(), 0);
    frame_region r{0, 0, 4, 2, 2, 2};
    // (0+1+4+5)/4 = 2.5 and (2+3+6+7)/4 = 4.5: halves away from zero.
    EXPECT_EQ(frame_region_take(v, 4, 2, r), (std::vector<std::int32_t>{3, 5}));
    // The right half, one pixel each.
    r = {2, 0, 2, 2, 1, 1};
    EXPECT_EQ(frame_region_take(v, 4, 2, r), (std::vector<std::int32_t>{2, 3, 6, 7}));
    // Saturated 16-bit pixels stay at the level, and a bright sky is not
    // clipped flat.
    r = {0, 0, 2, 2, 2, 2};
    EXPECT_EQ(frame_region_take(std::vector<std::int32_t>(4, 65535), 2, 2, r),
              (std::vector<std::int32_t>{65535}));
    EXPECT_EQ(frame_region_take(std::vector<std::int32_t>{40000, 40001, 40002, 40003}, 2, 2, r),
              (std::vector<std::int32_t>{40002}));
    // Differences keep their sign; halves round away from zero.
    EXPECT_EQ(frame_region_take(std::vector<std::int32_t>{-65535, -65535, -65535, 5}, 2, 2, r),
              (std::vector<std::int32_t>{-49150}));
    EXPECT_EQ(frame_region_take(std::vector<std::int32_t>{-1, -1, -1, -3}, 2, 2, r),
              (std::vector<std::int32_t>{-2}));
    // Values that are not the whole frame give nothing.
    EXPECT_TRUE(frame_region_take(std::vector<std::int32_t>(3), 2, 2, r).empty());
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
