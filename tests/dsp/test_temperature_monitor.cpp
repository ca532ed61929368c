// The temperature monitor against the simulated cryostat: readings through
// the shipped calibration, the set point written in ramp steps, one alarm
// per crossing, "no reading" on a sensor that answers ERR, and the night's
// log line by line.
#include "link_fixture.h"
#include "sim.h"
#include "temperature.h"
#include "temperature_monitor.h"
#include "temperature_night_log.h"

#include <QTemporaryDir>

#include <cmath>
#include <csignal>
#include <fstream>
#include <sys/wait.h>
#include <unistd.h>

using linktest::Link;

namespace {

const std::string CALIBRATION = VELKOR_SOURCE_DIR "/share/sim-temperature.cal";

// Keeps what the monitor reports, in order of arrival. The writes and final_steps lists grow
// together, so one index names the same set point step in both.
struct Recorder : temperature_observer {
    std::vector<temperature_sample> samples;
    std::vector<std::pair<double, int>> writes; // kelvin, reading
    std::vector<bool> final_steps;
    std::vector<std::string> missing;
    int left = 0, back = 0;
    void reading(const temperature_sample& s) override { samples.push_back(s); }
    void no_reading(std::int64_t, const std::string& why) override { missing.push_back(why); }
    void limits_left(double, double, double) override { ++left; }
    void limits_back(double) override { ++back; }
    void setpoint_written(double k, int adu, bool final_step) override {
        writes.emplace_back(k, adu);
        final_steps.push_back(final_step);
    }
};

// Limits of 70 and 85 K leave the simulated 77 K array well inside. At 1 K a minute a 0.5 K step
// needs 30 s, which is three polls of 10 s, so most polls during a ramp write nothing.
temperature_settings sim_settings() {
    temperature_settings s;
    s.read_board = s.set_board = UTILITY_BOARD;
    s.read_address = dsp_map::UTIL_Y_TEMP_READING;
    s.set_address = dsp_map::UTIL_Y_TEMP_SETPOINT;
    s.poll_seconds = 10;
    s.low_k = 70;
    s.high_k = 85;
    s.ramp_k_per_min = 1;
    s.calibration = CALIBRATION;
    return s;
}

temperature_calibration shipped() {
    std::string why;
    const auto cal = temperature_read_calibration(CALIBRATION, why);
    // The ASSERT macros return without a value and cannot be used in a function that returns one.
    // A file that fails to read is therefore recorded as a failure, and the caller goes on with an
    // empty calibration.
    EXPECT_TRUE(cal.has_value()) << why;
    return cal.value_or(temperature_calibration{});
}

} // namespace

TEST(TemperatureCalibration, ShippedFileIsTheSimulatorsAndReadsAsTheConversion) {
    const temperature_calibration cal = shipped();
    const temperature_calibration& sim = sim_cryostat::calibration();
    // Compared exactly, not within a tolerance: if the shipped file and the simulator's
    // calibration drift apart, the temperatures in the tests below no longer mean the same on both
    // sides.
    EXPECT_EQ(cal.coefficients, sim.coefficients);
    EXPECT_EQ(cal.n, sim.n);
    EXPECT_EQ(cal.zl, sim.zl);
    EXPECT_EQ(cal.zu, sim.zu);
    EXPECT_EQ(cal.gain, sim.gain);
    EXPECT_EQ(cal.offset, sim.offset);
    for (const int reading : {9000, 10000, 10621, 11500, 12000}) {
        SCOPED_TRACE(reading);
        // ccd_temperature works in Celsius and the calibration in kelvin, hence the 273.15 added
        // here and taken off before calc_temp_adu below.
        EXPECT_DOUBLE_EQ(cal.kelvin(reading),
                         ccd_temperature(cal.coefficients, cal.n, cal.zu, cal.zl, cal.gain,
                                         cal.offset, static_cast<float>(reading)) +
                             273.15);
    }
    for (const double k : {60.0, 77.0, 90.0, 100.0}) {
        SCOPED_TRACE(k);
        const int r = cal.reading_for(k);
        EXPECT_EQ(r, calc_temp_adu(cal.coefficients, cal.n, cal.zu, cal.zl, cal.gain, cal.offset,
                                   static_cast<float>(k - 273.15)));
        // The way back from kelvin to a reading is a search, so a round trip need only land within
        // 0.5 K. The ramp's step size rests on the same figure.
        EXPECT_LE(std::fabs(cal.kelvin(r) - k), 0.5);
    }
    EXPECT_EQ(temperature_text(77.31), "77.31 K (-195.84 C)");
}

TEST(TemperatureCalibration, FilesAndSettingsThatDoNotReadAreRefusedByName) {
    QTemporaryDir dir;
    const std::string bad = dir.path().toStdString() + "/bad.cal";
    // The unnamed stream is destroyed at the end of the statement, which closes the file before it
    // is read. The "x" among the coefficients is what makes it unreadable, and the reason given
    // must name that key.
    std::ofstream(bad) << "velkor.calibration.coefficients:\t80 x 1\nvelkor.calibration.n:\t3\n";
    std::string why;
    EXPECT_FALSE(temperature_read_calibration(bad, why));
    EXPECT_NE(why.find("velkor.calibration.coefficients"), std::string::npos) << why;
    EXPECT_FALSE(temperature_read_calibration(dir.path().toStdString() + "/none.cal", why));

    const std::string rc = dir.path().toStdString() + "/rc";
    // One value of each kind: plain and hexadecimal integers, a word where a number belongs, a
    // fraction, and a file name without a folder, which is looked up under the folder passed in
    // ("/cal").
    std::ofstream(rc) << "velkor.temperature.readBoard:\t3\nvelkor.temperature.readAddress:\t0x10\n"
                         "velkor.temperature.pollSeconds:\tsoon\nvelkor.temperature.lowK:\t70.5\n"
                         "velkor.temperature.calibration:\tsim.cal\n";
    MYDB_OBJ* db = mydb_create();
    ASSERT_EQ(mydb_open(db, rc), 1);
    std::vector<std::string> problems;
    const temperature_settings s = temperature_settings_from(db, {}, "/cal", problems);
    // The checks below run after the database is gone, so the settings must not depend on it.
    mydb_destroy(db);
    EXPECT_EQ(s.read_board, 3);
    EXPECT_EQ(s.read_address, 0x10);
    EXPECT_EQ(s.poll_seconds, 10) << "a value that does not read keeps the default";
    EXPECT_EQ(s.low_k, 70.5);
    EXPECT_EQ(s.calibration, "/cal/sim.cal");
    // Only "soon" counts as a problem. Settings the file leaves out, such as the upper limit, add
    // none.
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_NE(problems[0].find("pollSeconds"), std::string::npos) << problems[0];
}

// The array rests near 77 K; a new set point of 80 K is written in steps of
// 0.5 K no faster than the ramp, each step the reading calc_temp_adu gives,
// and the cryostat follows no faster.
TEST_F(Link, TemperatureMonitorReadsAndRampsTheSetPoint) {
    Recorder rec;
    const temperature_calibration cal = shipped();
    temperature_monitor m(sim_settings(), cal, rec);
    const std::int64_t t0 = clock.now_ms();
    // The monitor is handed two times: the link's clock, which decides when a poll is due, and a
    // wall time that stamps the sample. The test keeps them apart by an offset of 1'000'000 ms.
    ASSERT_TRUE(m.poll(dsp, clock.now_ms(), 1'000'000));
    ASSERT_EQ(rec.samples.size(), 1u);
    EXPECT_NEAR(rec.samples[0].kelvin, 77.0, 0.1);
    EXPECT_EQ(m.state(), temperature_state::in_limits);
    EXPECT_FALSE(m.due(clock.now_ms()));

    ASSERT_TRUE(m.set_target(80.0));
    std::vector<std::int64_t> written_at;
    for (int i = 0; i < 60; ++i) { // ten minutes, a poll every 10 s
        clock.advance(10'000);
        ASSERT_TRUE(m.due(clock.now_ms()));
        // A longer list after the poll means a step was written in it. This keeps written_at in
        // line with rec.writes, as long as a poll writes at most one step; the rate check below
        // indexes both together.
        const std::size_t before = rec.writes.size();
        m.poll(dsp, clock.now_ms(), 1'000'000 + clock.now_ms());
        if (rec.writes.size() > before) written_at.push_back(clock.now_ms());
        const double elapsed_min = static_cast<double>(clock.now_ms() - t0) / 60000.0;
        // The bound counts from the first poll: after three minutes the array may be at 80.05 K at
        // most, the 0.05 K being slack.
        EXPECT_LE(sim->cryostat().kelvin(clock.now_ms()), 77.0 + elapsed_min * 1.0 + 0.05);
    }
    ASSERT_GE(rec.writes.size(), 2u);
    // The last step must land on the target itself, so an exact comparison is right here.
    EXPECT_EQ(rec.writes.back().first, 80.0);
    EXPECT_TRUE(rec.final_steps.back());
    for (std::size_t i = 0; i < rec.writes.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(rec.writes[i].second, cal.reading_for(rec.writes[i].first));
        // The last step is left out, as it covers whatever remains to 80 K and may be shorter than
        // 0.5 K.
        if (i + 1 < rec.writes.size()) {
            // The ramp starts from the first reading after the new target.
            const double step = i == 0 ? rec.writes[0].first - rec.samples[1].kelvin
                                       : rec.writes[i].first - rec.writes[i - 1].first;
            EXPECT_NEAR(step, 0.5, 1e-9) << "never finer than the search's tolerance";
        }
        if (i > 0) {
            // For example, 0.5 K written 30'000 ms after the step before gives 0.5 * 60000 / 30000
            // = 1 K a minute, just at the limit.
            const double k_per_min = std::fabs(rec.writes[i].first - rec.writes[i - 1].first) *
                                     60000.0 /
                                     static_cast<double>(written_at[i] - written_at[i - 1]);
            EXPECT_LE(k_per_min, 1.0 + 1e-9) << "no faster than 1 K a minute";
        }
    }
    EXPECT_EQ(sim->cryostat().setpoint(), rec.writes.back().second) << "written to Y:0x11";
    EXPECT_FALSE(m.ramping());
    // Three more minutes let the array settle, since it follows the set point with a delay.
    clock.advance(180'000);
    m.poll(dsp, clock.now_ms(), 1'000'000 + clock.now_ms());
    EXPECT_NEAR(rec.samples.back().kelvin, 80.0, 0.6) << "the array reached its set point";
    EXPECT_EQ(rec.samples.back().setpoint_k, 80.0);
}

// The cryogen runs out: one alarm when the array leaves its limits, not
// one per poll; one when it is back.
TEST_F(Link, TemperatureLeavingTheLimitsAlarmsOncePerCrossing) {
    Recorder rec;
    temperature_settings s = sim_settings();
    // Only 1 K above the resting temperature: at 0.3 K a minute the limit is crossed after some
    // 200 s, about a third of the way through the loop, which leaves many polls outside it that
    // must not alarm again.
    s.high_k = 78.0;
    temperature_monitor m(s, shipped(), rec);
    ASSERT_TRUE(sim->add_faults("warm"));
    for (int i = 0; i < 60; ++i) { // 0.3 K a minute for ten minutes: 80 K
        m.poll(dsp, clock.now_ms(), 1'000'000 + clock.now_ms());
        clock.advance(10'000);
    }
    EXPECT_EQ(rec.left, 1);
    EXPECT_EQ(rec.back, 0);
    EXPECT_EQ(m.state(), temperature_state::outside_limits);
    // The clock advances after each poll, so the last reading is taken at 590 s, near 79.95 K, and
    // not at the full ten minutes.
    EXPECT_GT(rec.samples.back().kelvin, 79.5);
    // Cooled again, it comes back once.
    sim->cryostat().set_warm(false, 0);
    for (int i = 0; i < 60; ++i) {
        m.poll(dsp, clock.now_ms(), 1'000'000 + clock.now_ms());
        clock.advance(10'000);
    }
    // The count is unchanged from the first loop: cooling down through the limit must not raise a
    // second alarm.
    EXPECT_EQ(rec.left, 1);
    EXPECT_EQ(rec.back, 1);
}

// A sensor that answers ERR gives "no reading", never the last value
// passed for new.
TEST_F(Link, TemperatureSensorThatAnswersErrIsNoReading) {
    Recorder rec;
    temperature_monitor m(sim_settings(), shipped(), rec);
    ASSERT_TRUE(m.poll(dsp, clock.now_ms(), 5'000));
    // One error only, so the next poll fails and the one after it reads again.
    sim->sensor_errors(1);
    clock.advance(10'000);
    EXPECT_FALSE(m.poll(dsp, clock.now_ms(), 15'000));
    EXPECT_EQ(m.state(), temperature_state::no_reading);
    ASSERT_EQ(rec.missing.size(), 1u);
    // The failed poll adds no sample; the observer hears of it through no_reading alone.
    EXPECT_EQ(rec.samples.size(), 1u);
    EXPECT_EQ(m.last().wall_ms, 5'000) << "the time of the last good reading";
    clock.advance(10'000);
    // One good answer is enough to recover, with no reset of the monitor in between.
    EXPECT_TRUE(m.poll(dsp, clock.now_ms(), 25'000));
    EXPECT_EQ(m.state(), temperature_state::in_limits);
}

// Off without settings: nothing is read.
TEST_F(Link, TemperatureMonitorWithoutSettingsReadsNothing) {
    Recorder rec;
    temperature_monitor m(temperature_settings{}, shipped(), rec);
    // Drops what the fixture's own start put on the wire, so the check at the end sees only the
    // monitor's traffic.
    trace();
    EXPECT_FALSE(m.due(clock.now_ms()));
    EXPECT_FALSE(m.poll(dsp, clock.now_ms(), 0));
    EXPECT_FALSE(m.set_target(80));
    EXPECT_TRUE(trace().empty());
}

// One line a reading, each written whole as it comes: a process killed
// with SIGKILL after its readings leaves every one of them; a night runs
// from local noon to local noon.
TEST(TemperatureNightLog, EveryLineSurvivesAKillAndNightsStartAtNoon) {
    // Night names follow local time, so the zone is fixed before the fork and the child inherits
    // it.
    setenv("TZ", "UTC", 1);
    tzset();
    QTemporaryDir dir;
    const std::string folder = dir.path().toStdString() + "/velkor";
    const std::int64_t evening = 1798999200000; // 2027-01-03 18:00 UTC
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child leaves by SIGKILL or _exit, never by returning: otherwise it would run the
    // destructor of its copy of dir, removing the folder the parent is about to read, and go on
    // with the remaining tests.
    if (child == 0) {
        temperature_night_log log(folder);
        std::string why;
        for (int i = 0; i < 100; ++i)
            if (!log.append({evening + i * 10'000, 10621 + i, 77.0 + i * 0.01, 80.0}, why))
                _exit(3);
        // SIGKILL cannot be caught, so no destructor or buffer flush runs. A line still held in
        // the process's memory would be lost and the count below would fall short.
        raise(SIGKILL);
        _exit(4);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // Tells the intended kill from exit code 3, a failed append.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    std::ifstream in(folder + "/temperature-2027-01-03.csv");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    // The header and 100 readings. The last one has i = 99: 990 s after 18:00 is 18:16:30, with
    // reading 10621 + 99 = 10720 and 77 + 0.99 = 77.990 K.
    ASSERT_EQ(lines.size(), 101u);
    EXPECT_EQ(lines[0], "time,adu,kelvin,setpoint_kelvin");
    EXPECT_EQ(lines[1], "2027-01-03T18:00:00.000Z,10621,77.000,80.000");
    EXPECT_EQ(lines[100], "2027-01-03T18:16:30.000Z,10720,77.990,80.000");
    // 11:59 belongs to the night before; noon begins the next.
    EXPECT_EQ(temperature_night_log::night_name(1798977540000), "temperature-2027-01-02.csv");
    EXPECT_EQ(temperature_night_log::night_name(1798977600000), "temperature-2027-01-03.csv");
    // Later tests in this process would otherwise run in UTC.
    unsetenv("TZ");
    tzset();
}
