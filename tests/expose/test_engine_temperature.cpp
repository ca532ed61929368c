// The array's temperature in the engine's exposures: read just before the
// start, between the countdown's polls while more than the last wait is
// left, and after the read-out; the readings become DETTEMP, DETTEME and
// DETSETP in the saved file, read back by astropy. A failed reading leaves
// its card out; without a monitor no card is written and the utility
// board hears nothing.
#include "../dsp/link_fixture.h"
#include "dsp_driver.h"
#include "expose_engine.h"
#include "sim.h"
#include "temperature_monitor.h"
#include "velkor_test.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <sys/wait.h>

namespace fs = std::filesystem;

namespace {

const std::string CALIBRATION = VELKOR_SOURCE_DIR "/share/sim-temperature.cal";

// Each reading with the controller's own view of the exposure then.
struct Readings : temperature_observer {
    explicit Readings(sim_controller*& s) : sim(s) {}
    sim_controller*& sim;
    std::vector<double> kelvin;
    std::vector<int> elapsed_ms; // X:2 of the timing board at the reading
    int missing = 0;
    void reading(const temperature_sample& s) override {
        kelvin.push_back(s.kelvin);
        elapsed_ms.push_back(sim->memory(TIMING_BOARD, 'X', dsp_map::X_ELAPSED));
    }
    void no_reading(std::int64_t, const std::string&) override { ++missing; }
    void limits_left(double, double, double) override {}
    void limits_back(double) override {}
    void setpoint_written(double, int, bool) override {}
};

struct Log : expose_observer {
    std::vector<std::string> lines;
    void log(std::string_view line) override { lines.emplace_back(line); }
};

std::map<std::string, std::string> astropy(const std::string& path) {
    return velkor_test_table("/usr/bin/python3 " VELKOR_SOURCE_DIR "/tests/fits/read_fits.py " +
                             path);
}

class EngineTemperature : public linktest::Link {
  protected:
    void SetUp() override {
        Link::SetUp();
        char name[] = "/tmp/velkor-engine-temp-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir = name;
        ASSERT_EQ(dsp_command(dsp, TIMING_BOARD, "CON"), DSP_DONE);
        sim->set_memory(TIMING_BOARD, 'Y', 1, 64);
        sim->set_memory(TIMING_BOARD, 'Y', 2, 48);
        std::string why;
        const auto cal = temperature_read_calibration(CALIBRATION, why);
        ASSERT_TRUE(cal) << why;
        temperature_settings s;
        s.read_board = s.set_board = UTILITY_BOARD;
        s.read_address = dsp_map::UTIL_Y_TEMP_READING;
        s.set_address = dsp_map::UTIL_Y_TEMP_SETPOINT;
        s.poll_seconds = 2;
        s.calibration = CALIBRATION;
        monitor.emplace(s, *cal, readings);
    }
    void TearDown() override {
        fs::remove_all(dir);
        Link::TearDown();
    }

    expose_outcome expose(int ms, temperature_monitor* m, const std::string& name = "t.fits") {
        expose_request request;
        request.exposure_ms = ms;
        request.save = true;
        request.directory = dir;
        request.filename = name;
        request.columns = 64;
        request.rows = 48;
        request.temperature = m;
        return expose_run(dsp, frame, request, log);
    }
    // Board 3 memory reads on the wire since the last call.
    int utility_reads() {
        int n = 0;
        char want[32];
        std::snprintf(want, sizeof want, " %06x %06x", dspcmd::RDM,
                      dsp_map::UTIL_Y_TEMP_READING | dsp_space_bits('Y'));
        for (const std::string& line : trace())
            if (line.rfind("send ", 0) == 0 && line.find(want) != std::string::npos) ++n;
        return n;
    }

    long said_missing() const {
        return std::count_if(log.lines.begin(), log.lines.end(), [](const std::string& l) {
            return l.rfind("Array temperature: no reading", 0) == 0;
        });
    }

    std::string dir;
    dsp_image_memory memory;
    expose_frame frame{memory};
    Log log;
    Readings readings{sim};
    std::optional<temperature_monitor> monitor;
};

// A 20 s exposure: the cards hold the simulator's temperatures as the
// monitor read them, the set point written stands beside them, and no
// reading falls in the last 4 s of the countdown or the read-out.
TEST_F(EngineTemperature, CardsHoldTheReadingsAndTheLastSecondsStayQuiet) {
    ASSERT_TRUE(monitor->set_target(77.5));
    const expose_outcome out = expose(20'000, &*monitor);
    ASSERT_TRUE(out.done()) << out.reason;
    ASSERT_GE(readings.kelvin.size(), 4u) << "start, some between polls, after the read-out";
    for (std::size_t i = 1; i + 1 < readings.elapsed_ms.size(); ++i)
        EXPECT_LT(readings.elapsed_ms[i], 20'000 - DSP_LAST_WAIT_MS)
            << "reading " << i << " fell in the last wait";

    const auto cards = astropy(out.path);
    ASSERT_TRUE(cards.count("DETTEMP") && cards.count("DETTEME") && cards.count("DETSETP"));
    EXPECT_NEAR(std::stod(cards.at("DETTEMP")), readings.kelvin.front(), 0.005);
    EXPECT_NEAR(std::stod(cards.at("DETTEME")), readings.kelvin.back(), 0.005);
    EXPECT_NEAR(std::stod(cards.at("DETTEMP")), sim_cryostat::REST_K, 0.2);
    EXPECT_NEAR(std::stod(cards.at("DETSETP")), monitor->written_k(), 0.005);
    EXPECT_GT(monitor->written_k(), 0);
    // Real cards with comments: the raw header says what each one is.
    std::ifstream in(out.path);
    std::string header(2880, '\0');
    in.read(header.data(), 2880);
    EXPECT_NE(header.find("array temperature at the start (K)"), std::string::npos);
    EXPECT_NE(header.find("array temperature after the read-out (K)"), std::string::npos);
}

// Short exposures are read only at the start and after the read-out, as
// the wire shows; without a monitor nothing reaches the utility board and
// no card is written.
TEST_F(EngineTemperature, ShortExposuresAndNoMonitor) {
    trace();
    ASSERT_TRUE(expose(4'000, &*monitor).done());
    EXPECT_EQ(utility_reads(), 2);
    ASSERT_TRUE(expose(5'000, &*monitor, "five.fits").done());
    EXPECT_EQ(utility_reads(), 2) << "a poll at 5 s left leaves no whole interval";

    const expose_outcome out = expose(8'000, nullptr, "none.fits");
    ASSERT_TRUE(out.done()) << out.reason;
    EXPECT_EQ(utility_reads(), 0);
    const auto cards = astropy(out.path);
    EXPECT_EQ(cards.count("DETTEMP") + cards.count("DETTEME") + cards.count("DETSETP"), 0u);
}

// A sensor that answers ERR leaves its card out, said once for the
// exposure; the reading that works still gets its card, no old value
// fills the gap, and no set point card stands when none was written.
TEST_F(EngineTemperature, FailedReadingLeavesItsCardOut) {
    sim->sensor_errors(1);
    const expose_outcome out = expose(2'000, &*monitor);
    ASSERT_TRUE(out.done()) << out.reason;
    const auto cards = astropy(out.path);
    EXPECT_EQ(cards.count("DETTEMP"), 0u);
    EXPECT_EQ(cards.count("DETTEME"), 1u);
    EXPECT_EQ(cards.count("DETSETP"), 0u);
    EXPECT_EQ(said_missing(), 1);

    sim->sensor_errors(5);
    log.lines.clear();
    const expose_outcome none = expose(2'000, &*monitor, "err.fits");
    ASSERT_TRUE(none.done()) << none.reason;
    const auto c2 = astropy(none.path);
    EXPECT_EQ(c2.count("DETTEMP") + c2.count("DETTEME"), 0u);
    EXPECT_EQ(said_missing(), 1) << "once per exposure, not once per reading";
}

} // namespace
