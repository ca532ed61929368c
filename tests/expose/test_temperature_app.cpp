// The array's temperature in the program, on a simulated controller with a
// manual clock: the main window's line, the Array Temperature window's set
// point and limits, the alarm once per crossing, "no reading" on a sensor
// that answers ERR, EXPOSE outside the limits, the night's CSV, and the
// window's names for the keyboard and screen readers.
#include "array_temperature.h"
#include "ccd_ui.h"
#include "dsp_driver.h"
#include "expose_fixture.h"
#include "operation.h"
#include "setup.h"
#include "setup_ui.h"
#include "temperature.h"
#include "temperature_monitor.h"
#include "temperature_ui.h"

#include <QAccessible>
#include <QLabel>
#include <QPushButton>
#include <QSettings>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace {

class TemperatureApp : public ExposeWindow {
  protected:
    void SetUp() override {
        ExposeWindow::SetUp();
        ASSERT_TRUE(data.isValid());
        setenv("XDG_DATA_HOME", data.path().toUtf8().constData(), 1);
        QSettings().remove("temperature");
        unasked = std::make_unique<NoticeRecorder>();
        temperature_settings s = array_temperature_sim_defaults();
        s.poll_seconds = 30;
        s.low_k = 70;
        s.high_k = 78;
        ASSERT_FALSE(s.calibration.empty()) << "the shared folder is found";
        ASSERT_TRUE(array_temperature_configure(s));
        trace();
    }
    void TearDown() override {
        array_temperature_configure(temperature_settings{});
        QSettings().remove("temperature");
        unasked.reset();
        unsetenv("XDG_DATA_HOME");
        ExposeWindow::TearDown();
    }

    // The next poll interval, then the timer's turn.
    void next_poll() {
        clock.advance(30'000);
        array_temperature_tick();
    }
    int sensor_reads() {
        char want[32];
        std::snprintf(want, sizeof want, " %06x %06x", dspcmd::RDM,
                      dsp_map::UTIL_Y_TEMP_READING | dsp_space_bits('Y'));
        int n = 0;
        for (const std::string& l : trace())
            if (l.rfind("send ", 0) == 0 && l.find(want) != std::string::npos) ++n;
        return n;
    }
    static QString line() { return Ccd->temperature_line->text(); }
    long log_count(const std::string& what) const {
        const std::string l = log();
        long n = 0;
        for (auto at = l.find(what); at != std::string::npos; at = l.find(what, at + 1))
            ++n;
        return n;
    }
    std::vector<std::string> csv() const {
        const std::string path =
            array_temperature_log_path(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::system_clock::now().time_since_epoch())
                                           .count());
        std::vector<std::string> lines;
        std::istringstream in(read_file(path));
        for (std::string l; std::getline(in, l);)
            lines.push_back(l);
        return lines;
    }

    QTemporaryDir data;
    std::unique_ptr<NoticeRecorder> unasked;
};

// The line shows the simulator's temperature in words, its accessible name
// its text; every poll is one CSV line; no poll while an operation runs.
TEST_F(TemperatureApp, LineShowsTheReadingAndTheNightsLogGetsEveryPoll) {
    EXPECT_NE(log().find("Array temperature: on"), std::string::npos) << log();
    array_temperature_tick();
    next_poll();
    next_poll();
    const int polls = sensor_reads();
    EXPECT_EQ(polls, 3);
    temperature_monitor* m = array_temperature_monitor();
    ASSERT_NE(m, nullptr);
    EXPECT_NEAR(m->last().kelvin, sim->cryostat().kelvin(clock.now_ms()), 0.1);
    char want[64];
    std::snprintf(want, sizeof want, "Array: %.2f K, in limits", m->last().kelvin);
    EXPECT_EQ(line().toStdString(), want);
    EXPECT_EQ(QAccessible::queryAccessibleInterface(Ccd->temperature_line)
                  ->text(QAccessible::Name)
                  .toStdString(),
              want);

    const std::vector<std::string> rows = csv();
    ASSERT_EQ(rows.size(), static_cast<std::size_t>(polls) + 1) << "a heading, a line a poll";
    EXPECT_EQ(rows[0], "time,adu,kelvin,setpoint_kelvin");
    std::ostringstream k;
    k << std::fixed;
    k.precision(3);
    k << m->last().kelvin;
    EXPECT_NE(rows.back().find("," + std::to_string(m->last().adu) + "," + k.str() + ","),
              std::string::npos)
        << rows.back();

    ASSERT_TRUE(operation_start(velkor_operation::sending_command));
    next_poll();
    EXPECT_EQ(sensor_reads(), 0) << "the controller is the operation's";
    operation_end();
    array_temperature_tick();
    EXPECT_EQ(sensor_reads(), 1) << "the reading that was due comes once the operation ends";
}

// Apply turns the wanted temperature into calc_temp_adu's reading and the
// ramp writes it to Y:0x11; the log says what was written; the value is
// kept in the program's settings.
TEST_F(TemperatureApp, ApplyWritesTheSetPointsReading) {
    array_temperature_tick();
    show_temperature_window();
    temperature_popup_objects* w = array_temperature_window();
    ASSERT_NE(w, nullptr);
    w->setpoint->setText("78.5");
    w->apply->click();
    const temperature_calibration& c = array_temperature_monitor()->calibration();
    const int adu =
        calc_temp_adu(c.coefficients, c.n, c.zu, c.zl, c.gain, c.offset, 78.5f - 273.15f);
    for (int i = 0; i < 6; ++i) // three minutes, at 1 K a minute
        next_poll();
    EXPECT_EQ(sim->memory(UTILITY_BOARD, 'Y', dsp_map::UTIL_Y_TEMP_SETPOINT), adu);
    EXPECT_EQ(log_count("Array temperature: set point 78.50 K written as reading " +
                        std::to_string(adu) + ".\n"),
              1)
        << log();
    EXPECT_EQ(QSettings().value("temperature/setpoint_k").toDouble(), 78.5);
    w->temperature_popup->hide();
}

// The array warms past its upper limit: one notice and one log line for
// the crossing, not one per poll; EXPOSE then asks first, Cancel (first,
// Escape's answer) starts nothing and Expose goes on.
TEST_F(TemperatureApp, WarmingRaisesOneAlarmAndExposeAsks) {
    load_setup_gfm_proc(ccd_obj->Gfm, VELKOR_SOURCE_DIR "/share", "sim-1024.setup");
    ::Setup->ncols_text->setText("64");
    ::Setup->nrows_text->setText("48");
    ::Setup->apply_button->click();
    ASSERT_EQ(ccd_obj->next_func_ptr, do_setup);
    ccd_obj->next_func_ptr();
    ASSERT_EQ(get_setup_value(ccd_obj->setup_obj, CCD_SETUP_COMPLETE), 1);
    show_temperature_window();
    temperature_popup_objects* w = array_temperature_window();
    w->high->setText("77.2");
    emit w->high->editingFinished();
    EXPECT_EQ(QSettings().value("temperature/high_k").toDouble(), 77.2);
    ASSERT_TRUE(sim->add_faults("warm"));
    array_temperature_tick();
    for (int i = 0; i < 12; ++i) // six minutes at 0.3 K a minute
        next_poll();
    ASSERT_TRUE(wait_until([&] { return !unasked->notices.empty(); }, 10000));
    for (int i = 0; i < 3; ++i)
        next_poll();
    QCoreApplication::processEvents();
    ASSERT_EQ(unasked->notices.size(), 1u);
    const std::string& said = unasked->notices[0].lines.at(0);
    EXPECT_EQ(said.rfind("The array is at ", 0), 0u) << said;
    EXPECT_NE(said.find(", outside its limits (70.00-77.20 K)."), std::string::npos) << said;
    EXPECT_EQ(log_count("outside its limits"), 1) << log();
    EXPECT_TRUE(line().endsWith(", outside limits")) << line().toStdString();

    unasked.reset();
    {
        NoticeRecorder ask({1});
        ip()->expose_button->click();
        ASSERT_EQ(ccd_obj->next_func_ptr, do_expose);
        ccd_obj->next_func_ptr();
        ASSERT_EQ(ask.notices.size(), 1u);
        const notice& n = ask.notices[0];
        ASSERT_EQ(n.lines.size(), 2u) << n.lines[0];
        char head[96];
        std::snprintf(head, sizeof head,
                      "The array is at %.2f K, outside its limits (70.00-77.20 K):",
                      array_temperature_monitor()->last().kelvin);
        EXPECT_EQ(n.lines[0], head);
        EXPECT_EQ(n.lines[1], "Expose anyway?");
        EXPECT_EQ(n.buttons, (std::vector<std::string>{"Cancel", "Expose"}));
        EXPECT_NE(log().find("Exposure not started: the array is outside its temperature limits."),
                  std::string::npos);
        EXPECT_EQ(log().find("Starting exposure sequence"), std::string::npos);
    }
    {
        NoticeRecorder ask({0, 1, 1, 1});
        set_expctl_value(obj, {{EXPOSURE_TIME, 1000},
                               {DO_SAVE_IMAGE, 1},
                               {DO_READOUT_CCD, 1},
                               {DO_DISPLAY_IMAGE, 0},
                               {IMAGE_FILENAME, "warm001"}});
        reset_expctl_panel(obj);
        ip()->expose_button->click();
        ASSERT_EQ(ccd_obj->next_func_ptr, do_expose);
        ccd_obj->next_func_ptr();
        EXPECT_NE(log().find("Exposure sequence complete."), std::string::npos) << log();
        // The engine had the monitor: the file says how warm the array was.
        const std::string header = read_file(file("warm001")).substr(0, 2880);
        EXPECT_NE(header.find("DETTEMP ="), std::string::npos);
        EXPECT_NE(header.find("DETTEME ="), std::string::npos);
    }
    w->temperature_popup->hide();
}

// A sensor that answers ERR: "no reading" with the last good reading's
// time, never the old value as new; said once, and the recovery too.
TEST_F(TemperatureApp, SensorErrorShowsNoReading) {
    array_temperature_tick();
    const double good = array_temperature_monitor()->last().kelvin;
    sim->sensor_errors(2);
    next_poll();
    next_poll();
    EXPECT_TRUE(line().startsWith("Array: no reading (last ")) << line().toStdString();
    char last[32];
    std::snprintf(last, sizeof last, "%.2f K at ", good);
    EXPECT_TRUE(line().contains(last)) << line().toStdString();
    EXPECT_EQ(log_count("Array temperature: no reading (the sensor answered ERR)"), 1) << log();
    EXPECT_EQ(csv().size(), 2u) << "the heading and the good reading: a failed one writes none";
    next_poll();
    EXPECT_TRUE(line().endsWith(", in limits")) << line().toStdString();
    EXPECT_EQ(log_count("Array temperature: reading again"), 1) << log();
}

// A start-up file's velkor.temperature values over the simulated camera's
// defaults (a relative calibration beside the file); the window's kept
// limits over the file's.
TEST_F(TemperatureApp, StartupFileSettingsAndKeptLimits) {
    const std::string rc = file("velkorrc");
    std::filesystem::copy_file(VELKOR_SOURCE_DIR "/share/sim-temperature.cal", file("cryo.cal"));
    std::ofstream(rc) << "velkor.temperature.pollSeconds:\t20\n"
                         "velkor.temperature.lowK:\t71\n"
                         "velkor.temperature.highK:\t79\n"
                         "velkor.temperature.calibration:\tcryo.cal\n";
    ASSERT_EQ(load_config_db(rc.c_str()), 1);
    QSettings().setValue("temperature/high_k", 76.5);
    array_temperature_start();
    temperature_monitor* m = array_temperature_monitor();
    ASSERT_NE(m, nullptr) << log();
    EXPECT_EQ(m->settings().read_board, UTILITY_BOARD) << "the simulator's address stays";
    EXPECT_EQ(m->settings().read_address, dsp_map::UTIL_Y_TEMP_READING);
    EXPECT_EQ(m->settings().poll_seconds, 20);
    EXPECT_EQ(m->settings().low_k, 71);
    EXPECT_EQ(m->settings().high_k, 76.5) << "the window's own change wins";
    EXPECT_EQ(m->settings().calibration, file("cryo.cal"));

    // Without settings the feature is off and says so; nothing is read.
    array_temperature_configure(temperature_settings{});
    EXPECT_NE(log().find("Array temperature: off (no velkor.temperature settings).\n"),
              std::string::npos);
    EXPECT_EQ(line(), "Array: off");
    trace();
    clock.advance(60'000);
    EXPECT_FALSE(array_temperature_tick());
    EXPECT_EQ(sensor_reads(), 0);
}

// Every control is named as a sighted user reads it, by its label buddy
// or its text, and no two share a name; the title is the window's own.
TEST_F(TemperatureApp, WindowIsNamedForTheKeyboardAndScreenReaders) {
    show_temperature_window();
    temperature_popup_objects* w = array_temperature_window();
    EXPECT_EQ(w->temperature_popup->windowTitle(), "Array Temperature");
    std::set<QString> names;
    for (QWidget* c : w->temperature_popup->findChildren<QWidget*>()) {
        if (!c->isVisibleTo(w->temperature_popup)) continue;
        if (!qobject_cast<QLineEdit*>(c) && !qobject_cast<QPushButton*>(c) && c != w->chart)
            continue;
        const QString name = QAccessible::queryAccessibleInterface(c)->text(QAccessible::Name);
        EXPECT_FALSE(name.isEmpty()) << c->objectName().toStdString();
        EXPECT_TRUE(names.insert(name).second) << name.toStdString();
    }
    EXPECT_EQ(names, (std::set<QString>{"Temperature curve", "Set point (K)", "Apply",
                                        "Low limit (K)", "High limit (K)", "Ramp (K per minute)"}));
    for (QLabel* l : w->temperature_popup->findChildren<QLabel*>())
        if (l->text().contains("(K")) {
            EXPECT_NE(l->buddy(), nullptr) << l->text().toStdString();
        }
    // Keyboard: Alt+S reaches the set point through its label.
    ASSERT_TRUE(activate(w->temperature_popup));
    press_key(Qt::Key_S, Qt::AltModifier);
    EXPECT_EQ(QApplication::focusWidget(), w->setpoint);
    w->temperature_popup->hide();
}

// Writes the README's screenshot when VELKOR_SCREENSHOTS names a folder.
TEST_F(TemperatureApp, Screenshot) {
    const char* dir = std::getenv("VELKOR_SCREENSHOTS");
    if (!dir) GTEST_SKIP() << "set VELKOR_SCREENSHOTS to write docs images";
    array_temperature_tick();
    show_temperature_window();
    temperature_popup_objects* w = array_temperature_window();
    w->setpoint->setText("78.5");
    w->apply->click();
    for (int i = 0; i < 40; ++i) {
        if (i == 20) {
            ASSERT_TRUE(sim->add_faults("warm"));
        }
        clock.advance(10'000);
        array_temperature_tick();
    }
    // The readings drawn a poll interval apart, as a night's would be.
    QCoreApplication::processEvents();
    w->temperature_popup->resize(520, 420);
    QCoreApplication::processEvents();
    EXPECT_TRUE(w->temperature_popup->grab().save(QString(dir) + "/temperature-window.png"));
    w->temperature_popup->hide();
}

} // namespace
