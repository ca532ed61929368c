// Saturation counted in the raw reads (a dual frame's signal read, before
// the difference) into NSATPIX and SATURATE, and the quick look after each
// frame: its log line, the figures the observer gets, and the same figures
// from numpy on the saved file.
#include "../dsp/link_fixture.h"
#include "expose_engine.h"
#include "expose_stats.h"
#include "sim.h"
#include "velkor_test.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>
#include <vector>

namespace fs = std::filesystem;

namespace {

// numpy's figures of the file (tests/expose/frame_stats.py).
std::map<std::string, std::string> numpy_stats(const std::string& path, int level = 65535) {
    return velkor_test_table("/usr/bin/python3 " VELKOR_SOURCE_DIR "/tests/expose/frame_stats.py " +
                             path + " " + std::to_string(level));
}

struct Watcher : expose_observer {
    std::vector<std::string> lines;
    std::vector<expose_frame_stats> seen;
    void log(std::string_view line) override { lines.emplace_back(line); }
    void frame_statistics(const expose_frame_stats& s) override { seen.push_back(s); }
    // The log lines that begin with `prefix`.
    std::vector<std::string> starting(const std::string& prefix) const {
        std::vector<std::string> found;
        for (const std::string& l : lines)
            if (l.rfind(prefix, 0) == 0) found.push_back(l);
        return found;
    }
};

constexpr int COLUMNS = 128;
constexpr int ROWS = 96;

class EngineStatistics : public linktest::Link {
  protected:
    void SetUp() override {
        Link::SetUp();
        char name[] = "/tmp/velkor-engine-stats-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir = name;
        ASSERT_EQ(dsp_command(dsp, TIMING_BOARD, "CON"), DSP_DONE);
        sim->set_memory(TIMING_BOARD, 'Y', 1, COLUMNS);
        sim->set_memory(TIMING_BOARD, 'Y', 2, ROWS);
    }
    void TearDown() override {
        fs::remove_all(dir);
        Link::TearDown();
    }

    expose_outcome expose(bool dual, const std::string& name, int saturation = 65535,
                          bool save = true) {
        expose_request request;
        request.exposure_ms = 1000;
        request.dual = dual;
        request.save = save;
        request.directory = dir;
        request.filename = name;
        request.columns = COLUMNS;
        request.rows = ROWS;
        request.saturation = saturation;
        return expose_run(dsp, frame, request, watcher);
    }
    // Pixels of the signal read (the second of a dual frame's reads) at
    // 65535, straight from the raw memory's bytes.
    long full_in_signal_read() const {
        const std::size_t n = static_cast<std::size_t>(COLUMNS) * ROWS;
        const auto bytes = memory.bytes();
        long count = 0;
        for (std::size_t i = n; i < 2 * n; ++i)
            count += bytes[2 * i] == 0xFF && bytes[2 * i + 1] == 0xFF;
        return count;
    }

    std::string dir;
    dsp_image_memory memory;
    expose_frame frame{memory};
    Watcher watcher;
};

// Saturated stars fill the signal read while the difference stays below
// full scale: NSATPIX counts them all the same, with no SATURATE (the
// difference has no such level), and the log and the observer say so.
TEST_F(EngineStatistics, DualFrameCountsSaturationInTheSignalRead) {
    sim->set_saturated_stars(4);
    const expose_outcome out = expose(true, "dual.fits");
    ASSERT_TRUE(out.done()) << out.reason;
    const long full = full_in_signal_read();
    ASSERT_GT(full, 20) << "the stars' cores saturate";

    const auto np = numpy_stats(out.path);
    EXPECT_LT(std::stol(np.at("MAX")), 65535) << "the difference stays below full scale";
    ASSERT_EQ(np.count("NSATPIX"), 1u);
    EXPECT_EQ(std::stol(np.at("NSATPIX")), full);
    EXPECT_EQ(np.count("SATURATE"), 0u);

    ASSERT_EQ(watcher.seen.size(), 1u);
    EXPECT_EQ(watcher.seen[0].saturated, full);
    ASSERT_TRUE(out.statistics);
    EXPECT_EQ(out.statistics->saturated, full);
    const auto said = watcher.starting("dual.fits: median ");
    ASSERT_EQ(said.size(), 1u);
    EXPECT_NE(said[0].find(", " + std::to_string(full) + " saturated ("), std::string::npos)
        << said[0];
}

// A single frame's SATURATE is the level in its own counts, and NSATPIX
// the pixels numpy finds at or above it in the file; without a file the
// line is the frame's.
TEST_F(EngineStatistics, SingleFrameSaturateAndCount) {
    sim->set_saturated_stars(3);
    for (const int level : {65535, 40000}) {
        SCOPED_TRACE(level);
        const std::string name = "single" + std::to_string(level) + ".fits";
        const expose_outcome out = expose(false, name, level);
        ASSERT_TRUE(out.done()) << out.reason;
        const auto np = numpy_stats(out.path, level);
        ASSERT_EQ(np.count("SATURATE"), 1u);
        EXPECT_EQ(std::stol(np.at("SATURATE")), level);
        EXPECT_GT(std::stol(np.at("ATLEAST")), 0);
        EXPECT_EQ(np.at("NSATPIX"), np.at("ATLEAST"));
        EXPECT_EQ(watcher.starting(name + ": median ").size(), 1u);
    }
    const expose_outcome unsaved = expose(false, "unsaved.fits", 65535, false);
    ASSERT_TRUE(unsaved.done()) << unsaved.reason;
    EXPECT_EQ(watcher.starting("Frame: median ").size(), 1u);
}

// The quick look agrees with numpy on the saved file, single and dual:
// the median exactly, sigma within 1%, the extremes exactly.
TEST_F(EngineStatistics, FiguresEqualNumpys) {
    sim->set_saturated_stars(2);
    for (const bool dual : {false, true}) {
        SCOPED_TRACE(dual ? "dual" : "single");
        const expose_outcome out = expose(dual, dual ? "d.fits" : "s.fits");
        ASSERT_TRUE(out.done()) << out.reason;
        ASSERT_TRUE(out.statistics);
        const expose_frame_stats& s = *out.statistics;
        const auto np = numpy_stats(out.path);
        EXPECT_EQ(s.median, std::stod(np.at("MEDIAN")));
        const double sigma = std::stod(np.at("SIGMA"));
        EXPECT_GT(sigma, 0);
        EXPECT_NEAR(s.sigma, sigma, 0.01 * sigma);
        EXPECT_EQ(s.minimum, std::stol(np.at("MIN")));
        EXPECT_EQ(s.maximum, std::stol(np.at("MAX")));
        EXPECT_EQ(s.pixels, static_cast<std::size_t>(COLUMNS) * ROWS);
    }
}

// Frames made by hand: reads into the raw memory, most significant byte
// first, taken as a single or a dual frame.
struct HandFrame {
    dsp_image_memory memory;
    expose_frame frame{memory};
    void put(std::size_t i, int v) {
        memory.bytes()[2 * i] = static_cast<unsigned char>(v >> 8);
        memory.bytes()[2 * i + 1] = static_cast<unsigned char>(v & 0xFF);
    }
    bool single(int columns, int rows, const std::vector<int>& values) {
        for (std::size_t i = 0; i < values.size(); ++i)
            put(i, values[i]);
        memory.set_image(2 * values.size(), false);
        return frame.take_single(columns, rows);
    }
    bool dual(int columns, int rows, const std::vector<int>& reset,
              const std::vector<int>& signal) {
        for (std::size_t i = 0; i < reset.size(); ++i) {
            put(i, reset[i]);
            put(reset.size() + i, signal[i]);
        }
        memory.set_image(2 * reset.size(), true);
        return frame.take_dual(columns, rows);
    }
};

struct StatsCase {
    const char* what;
    int columns, rows;
    std::vector<int> reset; // empty: a single frame
    std::vector<int> values;
    double median, sigma;
    int minimum, maximum;
    long saturated; // at 65535
};

TEST(ExposeStatistics, EdgeCases) {
    const std::vector<StatsCase> cases = {
        {"all equal", 3, 2, {}, {700, 700, 700, 700, 700, 700}, 700, 0, 700, 700, 0},
        {"1x1", 1, 1, {}, {65535}, 65535, 0, 65535, 65535, 1},
        {"1x1 zero", 1, 1, {}, {0}, 0, 0, 0, 0, 0},
        // Even: the mean of 2 and 3; deviations 1.5 0.5 0.5 7.5 give 1.
        {"even count", 2, 2, {}, {3, 1, 10, 2}, 2.5, 1.4826, 1, 10, 0},
        {"odd count", 5, 1, {}, {9, 1, 5, 65535, 4}, 5, 4 * 1.4826, 1, 65535, 1},
        // Differences -5 and 3: the median -1, both 4 away.
        {"dual even", 2, 1, {1005, 1000}, {1000, 1003}, -1, 4 * 1.4826, -5, 3, 0},
        // The signal read at full scale, the difference far below it.
        {"dual saturated",
         3,
         1,
         {1000, 1000, 1000},
         {65535, 1010, 1020},
         20,
         10 * 1.4826,
         10,
         64535,
         1},
        {"dual extremes", 2, 1, {65535, 0}, {0, 65535}, 0, 65535 * 1.4826, -65535, 65535, 1},
    };
    for (const StatsCase& c : cases) {
        SCOPED_TRACE(c.what);
        HandFrame h;
        ASSERT_TRUE(c.reset.empty() ? h.single(c.columns, c.rows, c.values)
                                    : h.dual(c.columns, c.rows, c.reset, c.values));
        const long saturated = expose_saturated_pixels(h.frame, 65535);
        EXPECT_EQ(saturated, c.saturated);
        const expose_frame_stats s = expose_statistics(h.frame, 65535, saturated);
        EXPECT_EQ(s.median, c.median);
        EXPECT_NEAR(s.sigma, c.sigma, 1e-9);
        EXPECT_EQ(s.minimum, c.minimum);
        EXPECT_EQ(s.maximum, c.maximum);
    }
}

// The line as the log shows it; an empty frame has nothing to count.
TEST(ExposeStatistics, LogLineAndEmptyFrame) {
    HandFrame h;
    ASSERT_TRUE(h.single(2, 2, {3, 1, 10, 65535}));
    const expose_frame_stats s = expose_statistics(h.frame, 65535, 1);
    EXPECT_EQ(expose_statistics_line("M42_0017", s),
              "M42_0017: median 6.5, sigma 6.7, min 1, max 65535, 1 saturated (25.00%), 0.0% "
              "of full scale");

    HandFrame empty;
    EXPECT_EQ(expose_saturated_pixels(empty.frame, 65535), 0);
    EXPECT_EQ(expose_statistics(empty.frame, 65535, 0).pixels, 0u);
}

} // namespace
