// Coadds: N exposures read out one by one and added into a 32-bit frame.
// The sum is checked by numpy against single frames of the same simulated
// sky (the simulator is deterministic from its seed), the cards by astropy
// and fitsverify; an abort or a failed read part-way saves nothing.
#include "../dsp/link_fixture.h"
#include "expose_engine.h"
#include "expose_stats.h"
#include "sim.h"
#include "velkor_test.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr int COLUMNS = 96;
constexpr int ROWS = 64;

struct Watcher : expose_observer {
    std::vector<std::string> lines;
    std::vector<std::string> footers;
    std::vector<std::pair<int, int>> started;
    int abort_in = 0;  // asks for an abort during this coadd
    int change_in = 0; // asks for a new time during this coadd
    bool asked_time = false;
    std::function<void(int)> on_start; // at the start of each coadd
    void log(std::string_view line) override { lines.emplace_back(line); }
    void footer(std::string_view text) override { footers.emplace_back(text); }
    void coadd_started(int number, int total) override {
        started.emplace_back(number, total);
        if (on_start) on_start(number);
    }
    expose_requests take_requests() override {
        expose_requests r;
        const int now = started.empty() ? 1 : started.back().first;
        r.abort = abort_in != 0 && now == abort_in;
        r.change_time = change_in != 0 && now == change_in;
        return r;
    }
    std::optional<long> new_total_ms() override {
        asked_time = true;
        return 100;
    }
    bool said(const std::string& line) const {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
};

class EngineCoadds : public linktest::Link {
  protected:
    void SetUp() override {
        Link::SetUp();
        char name[] = "/tmp/velkor-engine-coadds-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir = name;
        configure();
    }
    void TearDown() override {
        fs::remove_all(dir);
        Link::TearDown();
    }
    void configure() {
        ASSERT_EQ(dsp_command(dsp, TIMING_BOARD, "CON"), DSP_DONE);
        sim->set_memory(TIMING_BOARD, 'Y', 1, COLUMNS);
        sim->set_memory(TIMING_BOARD, 'Y', 2, ROWS);
    }
    // A fresh simulated controller with the same seed: the same sky again.
    void restart() {
        Link::TearDown();
        Link::SetUp();
        configure();
    }
    expose_outcome expose(const std::string& name, int coadds, bool dual = false, int ms = 1000) {
        expose_request request;
        request.exposure_ms = ms;
        request.dual = dual;
        request.save = true;
        request.directory = dir;
        request.filename = name;
        request.columns = COLUMNS;
        request.rows = ROWS;
        request.coadds = coadds;
        return expose_run(dsp, frame, request, watcher);
    }
    std::map<std::string, std::string> numpy_sum(const std::string& coadd,
                                                 const std::vector<std::string>& singles) {
        std::string command =
            "/usr/bin/python3 " VELKOR_SOURCE_DIR "/tests/expose/coadd_sum.py " + coadd;
        for (const std::string& s : singles)
            command += " " + s;
        return velkor_test_table(command);
    }

    std::string dir;
    dsp_image_memory memory;
    expose_frame frame{memory};
    Watcher watcher;
};

// Four coadds are the sum of four single frames of the same sky, single and
// dual; the file is 32-bit with NCOADDS, ITIME (one coadd) and EXPTIME
// (the total), and fitsverify finds no error.
TEST_F(EngineCoadds, FourCoaddsAreTheSumOfFourFrames) {
    for (const bool dual : {false, true}) {
        SCOPED_TRACE(dual ? "dual" : "single");
        std::vector<std::string> singles;
        for (int k = 0; k < 4; ++k) {
            const std::string name = std::string(dual ? "d" : "s") + std::to_string(k) + ".fits";
            const expose_outcome one = expose(name, 1, dual, 6500);
            ASSERT_TRUE(one.done()) << one.reason;
            singles.push_back(one.path);
        }
        restart();
        watcher = Watcher{};
        const expose_outcome out = expose(dual ? "dsum.fits" : "ssum.fits", 4, dual, 6500);
        ASSERT_TRUE(out.done()) << out.reason;
        EXPECT_EQ(out.coadds_done, 4);
        EXPECT_EQ(out.exposure_ms, 26000);
        EXPECT_EQ(frame.coadds(), 4);
        const auto np = numpy_sum(out.path, singles);
        EXPECT_EQ(np.at("EQUAL"), "True") << "largest difference " << np.at("MAXDIFF");
        EXPECT_EQ(np.at("BITPIX"), "32");
        EXPECT_EQ(np.at("NCOADDS"), "4");
        EXPECT_EQ(np.at("ITIME"), "6.5");
        EXPECT_EQ(np.at("EXPTIME"), "26.0");
        EXPECT_EQ(np.count("SATURATE"), dual ? 0u : 1u);
        if (!dual) {
            EXPECT_EQ(np.at("SATURATE"), std::to_string(4 * 65535));
        }
        std::string verify;
        velkor_test_run("/usr/bin/fitsverify " + out.path, verify);
        EXPECT_NE(verify.find("0 error(s)"), std::string::npos) << verify;
        const std::vector<std::pair<int, int>> counted = {{1, 4}, {2, 4}, {3, 4}, {4, 4}};
        EXPECT_EQ(watcher.started, counted);
        EXPECT_TRUE(
            std::any_of(watcher.footers.begin(), watcher.footers.end(), [](const std::string& f) {
                return f.rfind("Coadd 3 of 4, Exposure time remaining", 0) == 0;
            }));
        restart();
    }
}

// ITIME is whole milliseconds: NCOADDS x ITIME reads as EXPTIME.
TEST_F(EngineCoadds, ItimeTimesNcoaddsIsExptime) {
    const expose_outcome out = expose("short.fits", 3, false, 200);
    ASSERT_TRUE(out.done()) << out.reason;
    const auto np = numpy_sum(out.path, {out.path});
    EXPECT_EQ(np.at("ITIME"), "0.2");
    EXPECT_EQ(np.at("EXPTIME"), "0.6");
}

// One coadd is a plain exposure: 16-bit, NCOADDS 1, ITIME = EXPTIME.
TEST_F(EngineCoadds, OneCoaddIsAPlainFrame) {
    const expose_outcome out = expose("one.fits", 1);
    ASSERT_TRUE(out.done()) << out.reason;
    const auto np = numpy_sum(out.path, {out.path});
    EXPECT_EQ(np.at("BITPIX"), "16");
    EXPECT_EQ(np.at("NCOADDS"), "1");
    EXPECT_EQ(np.at("ITIME"), "1.0");
    EXPECT_EQ(np.at("EXPTIME"), "1.0");
    EXPECT_TRUE(watcher.started.empty());
}

// An abort in coadd 2 of 4 ends the sequence: no file, the log says how
// many were done; a failed read part-way ends it the same way. The next
// exposure works.
TEST_F(EngineCoadds, AbortOrFailurePartWaySavesNothing) {
    watcher.abort_in = 2;
    // The countdown takes requests only while more than its last seconds
    // are left: coadds of 6 s.
    const expose_outcome aborted = expose("aborted.fits", 4, false, 6000);
    EXPECT_EQ(aborted.result, expose_outcome::kind::aborted);
    EXPECT_EQ(aborted.coadds_done, 1);
    EXPECT_TRUE(aborted.path.empty());
    EXPECT_TRUE(watcher.said("Aborted in coadd 2 of 4: 1 done, nothing was saved.")) << [&] {
        std::string all;
        for (const auto& l : watcher.lines)
            all += l + "\n";
        return all;
    }();
    EXPECT_FALSE(fs::exists(dir + "/aborted.fits"));
    EXPECT_TRUE(frame.empty());

    restart();
    watcher = Watcher{};
    watcher.on_start = [this](int k) {
        if (k == 2) sim->short_images(1); // the second image arrives short
    };
    const expose_outcome failed = expose("failed.fits", 3);
    EXPECT_EQ(failed.result, expose_outcome::kind::failed);
    EXPECT_EQ(failed.stage, expose_stage::read) << failed.reason;
    EXPECT_EQ(failed.coadds_done, 1);
    EXPECT_TRUE(watcher.said("Failed in coadd 2 of 3: 1 done, nothing was saved."));
    EXPECT_FALSE(fs::exists(dir + "/failed.fits"));

    restart();
    watcher = Watcher{};
    const expose_outcome next = expose("next.fits", 2);
    EXPECT_TRUE(next.done()) << next.reason;
    EXPECT_TRUE(fs::exists(dir + "/next.fits"));
}

// Every coadd has the same time: a change asked for is refused with a
// line, and the observer is not asked for a new time.
TEST_F(EngineCoadds, TimeCannotChangeDuringCoadds) {
    watcher.change_in = 1;
    const expose_outcome out = expose("fixed.fits", 2, false, 6000);
    ASSERT_TRUE(out.done()) << out.reason;
    EXPECT_FALSE(watcher.asked_time);
    EXPECT_TRUE(watcher.said("Exposure time not changed: every coadd has the same time."));
    EXPECT_EQ(out.exposure_ms, 12000);
}

// NSATPIX counts the distinct pixels saturated in any read: saturated stars
// in each coadd's signal read count once, though no summed difference
// reaches the level; the quick look agrees with numpy on the sum.
TEST_F(EngineCoadds, SaturationAndQuickLookOfTheSum) {
    sim->set_saturated_stars(3);
    const expose_outcome one = expose("one.fits", 1, true);
    ASSERT_TRUE(one.done()) << one.reason;
    ASSERT_TRUE(one.statistics);
    const long per_read = one.statistics->saturated;
    ASSERT_GT(per_read, 10);

    restart();
    sim->set_saturated_stars(3);
    const expose_outcome out = expose("sum.fits", 3, true);
    ASSERT_TRUE(out.done()) << out.reason;
    ASSERT_TRUE(out.statistics);
    // The same stars saturate the same pixels in every read.
    EXPECT_EQ(out.statistics->saturated, per_read);
    const auto np =
        velkor_test_table("/usr/bin/python3 " VELKOR_SOURCE_DIR "/tests/expose/frame_stats.py " +
                          out.path + " 65535");
    EXPECT_EQ(np.at("NSATPIX"), std::to_string(per_read));
    EXPECT_EQ(out.statistics->median, std::stod(np.at("MEDIAN")));
    const double sigma = std::stod(np.at("SIGMA"));
    EXPECT_NEAR(out.statistics->sigma, sigma, 0.01 * sigma);
    EXPECT_EQ(out.statistics->maximum, std::stol(np.at("MAX")));
    EXPECT_NEAR(out.statistics->full_scale_percent, 100.0 * out.statistics->median / (3 * 65535.0),
                1e-9);
}

// Counts the controller's word cannot take are refused before anything is
// sent.
TEST_F(EngineCoadds, CountsOutsideTheRangeAreRefused) {
    for (const int n : {0, -1, EXPOSE_MAX_COADDS + 1}) {
        SCOPED_TRACE(n);
        trace();
        const expose_outcome out = expose("refused.fits", n);
        EXPECT_EQ(out.stage, expose_stage::refused);
        EXPECT_EQ(out.reason, "The number of coadds must be between 1 and 1000.");
        EXPECT_TRUE(trace().empty());
    }
    // A total beyond 31 bits of milliseconds (about 596 hours).
    trace();
    const expose_outcome total = expose("refused.fits", 1000, false, 16'000'000);
    EXPECT_EQ(total.stage, expose_stage::refused);
    EXPECT_NE(total.reason.find("1000 coadds of 16000.000 s add up to more than 597 hours"),
              std::string::npos)
        << total.reason;
    EXPECT_TRUE(trace().empty());
}

} // namespace
