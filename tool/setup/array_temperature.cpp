// The array's temperature in the program: settings, monitor, timer, the
// night's log, the main window's line, the alarm and the log lines.
#include "array_temperature.h"
#include "temperature_ui.h"

#include "ccd.h"
#include "ccd_ui.h"
#include "dsp.h"
#include "dsp_driver.h"
#include "dsp_memory_map.h"
#include "message.h"
#include "operation.h"
#include "share_dir.h"
#include "temperature_monitor.h"
#include "temperature_night_log.h"

#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QSettings>
#include <QTimer>

#include <chrono>
#include <cmath>
#include <ctime>
#include <memory>
#include <optional>

namespace {

// How often the timer looks whether a reading is due; the monitor keeps
// the poll interval itself.
constexpr int TICK_MS = 1000;
// The window's changes are kept under these keys by the three apply functions. Low, high and ramp
// are laid over the start-up files' values in array_temperature_start(); the set point only
// refills its field when the window is made.
constexpr const char* KEY_SETPOINT = "temperature/setpoint_k";
constexpr const char* KEY_LOW = "temperature/low_k";
constexpr const char* KEY_HIGH = "temperature/high_k";
constexpr const char* KEY_RAMP = "temperature/ramp_k_per_min";

std::int64_t system_now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Local time of day from milliseconds since the epoch. The division drops the fraction of a
// second, so 3599999 ms is taken as second 3599. The text needs nine bytes with its terminator and
// fits the buffer.
std::string clock_time(std::int64_t wall_ms) {
    const std::time_t t = static_cast<std::time_t>(wall_ms / 1000);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
    return buf;
}

// Rounds to two decimals for the line, the alarm and the logged limits: 77.314 gives "77.31 K".
std::string kelvin2(double k) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f K", k);
    return buf;
}

// A limit of zero or below counts as not set and is left out of the text. 75 and 80 give
// "75.00-80.00 K", 75 and 0 give "at least 75.00 K", 0 and 80 give "at most 80.00 K".
std::string limits_text(double low_k, double high_k) {
    char buf[64];
    if (low_k > 0 && high_k > 0)
        std::snprintf(buf, sizeof buf, "%.2f-%.2f K", low_k, high_k);
    else if (low_k > 0)
        std::snprintf(buf, sizeof buf, "at least %.2f K", low_k);
    else
        std::snprintf(buf, sizeof buf, "at most %.2f K", high_k);
    return buf;
}

// Null until the main window's object exists, so whoever uses it as a parent has to accept null.
QMainWindow* main_window() {
    return Ccd ? Ccd->ccd : nullptr;
}

} // namespace

// The monitor's front end in the program.
class array_temperature final : public temperature_observer {
  public:
    // Settings as the start-up files leave them, before the monitor exists.
    std::optional<temperature_settings> read_settings;
    // Null means the feature is off, and the rest of the code tests for that. Only
    // array_temperature_configure() replaces it, and the monitor reports back through the observer
    // methods below.
    std::unique_ptr<temperature_monitor> monitor;
    // Null when no log directory is known; reading() then keeps the samples in memory only.
    std::unique_ptr<temperature_night_log> night_log;
    // Grows by one for each good reading and is emptied only by array_temperature_configure(). The
    // chart is given its address, so the vector must stay in place while the window lives.
    std::vector<temperature_sample> readings; // this run's, for the curve
    temperature_popup_objects* window = nullptr;
    QTimer* timer = nullptr;
    bool missing_said = false; // "no reading" logged, not yet recovered
    bool log_failure_said = false;
    // Set around each call of the monitor's poll(), so that neither the timer nor Apply starts a
    // second exchange with the controller inside the first.
    bool polling = false;
    std::string line = "Array: off";
    // Holds one text at most, since a new alarm replaces the one still waiting. It is emptied when
    // shown or when the temperature comes back within its limits.
    std::vector<std::string> alarm; // a notice waiting for the program to be idle
    // Readings are stamped on the link's clock, from the wall time it
    // showed when the monitor was made: the curve and the log keep their
    // spacing on a test's manual clock too.
    std::int64_t wall_base_ms = 0, link_base_ms = 0;
    // The wall time at the start plus what the link's clock has advanced since. With a wall base
    // of 1000000, a link base of 5000 and the link now at 8500, the result is 1003500.
    std::int64_t wall_now_ms() const {
        return wall_base_ms + (dsp_get_clock().now_ms() - link_base_ms);
    }

    void reading(const temperature_sample& s) override {
        readings.push_back(s);
        if (night_log) {
            std::string why;
            // A failing log is reported once and then stays quiet until the monitor is made anew,
            // or every reading would add the same message. The next reading still tries to append.
            if (!night_log->append(s, why) && !log_failure_said) {
                log_failure_said = true;
                message_write("Array temperature: the night's log cannot be written (%s).\n",
                              why.c_str());
            }
        }
        // Says "reading again" only if the loss was logged, so the two messages come in pairs.
        if (missing_said) {
            missing_said = false;
            message_write("Array temperature: reading again, %s.\n",
                          temperature_text(s.kelvin).c_str());
        }
        show();
    }
    void no_reading(std::int64_t last_good_ms, const std::string& why) override {
        // Only the first miss of a series is logged; reading() clears the flag. The window's line
        // is refreshed on every miss all the same.
        if (!missing_said) {
            missing_said = true;
            // A last_good_ms of 0 means there has been no good reading yet. The joined text is a
            // temporary that lives until the end of this statement, long enough for its c_str() to
            // be printed.
            message_write("Array temperature: no reading (%s); %s.\n", why.c_str(),
                          last_good_ms
                              ? ("last good reading at " + clock_time(last_good_ms)).c_str()
                              : "no good reading yet");
        }
        show();
    }
    void limits_left(double kelvin, double low_k, double high_k) override {
        const std::string text = "The array is at " + kelvin2(kelvin) + ", outside its limits (" +
                                 limits_text(low_k, high_k) + ").";
        message_write("Array temperature: %s\n", text.c_str());
        // Kept before the busy test. If an operation is running, the text stays here and
        // array_temperature_tick() brings it up once the program is idle. Otherwise it is shown
        // from the event loop, after the poll that raised it has returned.
        alarm = {text};
        // A notice inside an operation would hold it: it waits for the end.
        if (!operation_busy()) QTimer::singleShot(0, [this] { show_alarm(); });
    }
    void limits_back(double kelvin) override {
        message_write("Array temperature: back within its limits at %s.\n",
                      temperature_text(kelvin).c_str());
        // A notice not yet shown is dropped, since it would report a state that has passed. The
        // log keeps both messages.
        alarm.clear();
    }
    void setpoint_written(double kelvin, int adu, bool final_step) override {
        message_write("Array temperature: set point %.2f K written as reading %d%s.\n", kelvin, adu,
                      final_step ? "" : " (ramping)");
        show();
    }

    void show_alarm() {
        // Several calls may be queued for one alarm, so a late one finds the list empty and
        // returns. An operation may also have begun since the call was queued; the text then waits
        // for a later tick.
        if (alarm.empty() || operation_busy()) return;
        const std::string text = alarm.front();
        // Emptied before the notice opens, so a call arriving while it is up does not show the
        // same text again.
        alarm.clear();
        message_popup(main_window(), {notice_line(text)});
    }

    // The line and the window as the monitor stands.
    void show();
};

namespace {

// Null until the application object holds its temperature object. The public functions that work
// on it come through here and do nothing, or answer as if off, when it is null.
array_temperature* self() {
    return ccd_obj ? ccd_obj->temperature : nullptr;
}

std::string state_line(const array_temperature& t) {
    if (!t.monitor) return "Array: off";
    const temperature_sample& last = t.monitor->last();
    switch (t.monitor->state()) {
    case temperature_state::in_limits:
        return "Array: " + kelvin2(last.kelvin) + ", in limits";
    case temperature_state::outside_limits:
        return "Array: " + kelvin2(last.kelvin) + ", outside limits";
    case temperature_state::no_reading:
        // A wall time of 0 marks a sample that was never filled, so there is no last value to
        // quote. Otherwise the line reads like "Array: no reading (last 77.31 K at 02:14:05)".
        if (last.wall_ms == 0) return "Array: no reading";
        return "Array: no reading (last " + kelvin2(last.kelvin) + " at " +
               clock_time(last.wall_ms) + ")";
    case temperature_state::off:
        break;
    }
    return "Array: off";
}

// In words and in colour: green within the limits, red outside, amber
// without a reading, grey when off.
const char* state_colour(const array_temperature& t) {
    if (!t.monitor) return "#606060";
    switch (t.monitor->state()) {
    case temperature_state::in_limits:
        return "#1b6e20";
    case temperature_state::outside_limits:
        return "#b71c1c";
    default:
        return "#8a5a00";
    }
}

// A field with the focus is left alone, because show() runs after each reading and would overwrite
// what the user is typing. A value of zero or below leaves the field empty, which stands for "not
// set".
void put_field(QLineEdit* field, double value) {
    if (field && !field->hasFocus())
        field->setText(value > 0 ? QString::number(value, 'f', 2) : QString());
}

} // namespace

void array_temperature::show() {
    // Built first and even without a window, because array_temperature_line() returns this stored
    // text and the "Current" label below takes its tail.
    line = state_line(*this);
    if (Ccd && Ccd->temperature_line) {
        const QString text = QString::fromStdString(line);
        Ccd->temperature_line->setText(text);
        Ccd->temperature_line->setAccessibleName(text);
        Ccd->temperature_line->setStyleSheet(
            QString("color: %1; font-weight: bold;").arg(QLatin1String(state_colour(*this))));
    }
    if (!window) return;
    QString current = "Current: ";
    // Only a real sample is shown as a temperature. In the other cases the label takes the line
    // without its first seven characters, "Array: ", so "Array: off" becomes "Current: off". A new
    // line text must keep that prefix.
    if (monitor && monitor->state() != temperature_state::no_reading &&
        monitor->last().wall_ms != 0)
        current += QString::fromStdString(temperature_text(monitor->last().kelvin)) +
                   (monitor->state() == temperature_state::outside_limits ? ", outside limits"
                                                                          : ", in limits");
    else
        current += QString::fromStdString(line.substr(7)); // "no reading ..." / "off"
    window->current->setText(current);
    window->current->setAccessibleName(current);
    if (monitor) {
        // The chart's line is at the target once one has been set; before that it is at the set
        // point last written.
        window->chart->set_lines(monitor->target_k() > 0 ? monitor->target_k()
                                                         : monitor->written_k(),
                                 monitor->settings().low_k, monitor->settings().high_k);
        put_field(window->low, monitor->settings().low_k);
        put_field(window->high, monitor->settings().high_k);
        put_field(window->ramp, monitor->settings().ramp_k_per_min);
    }
    window->chart->update();
}

array_temperature* create_array_temperature() {
    auto* t = new array_temperature;
    // The timer is made stopped. array_temperature_configure() starts it when there is a monitor
    // and stops it before making another.
    t->timer = new QTimer;
    t->timer->setInterval(TICK_MS);
    QObject::connect(t->timer, &QTimer::timeout, [] { array_temperature_tick(); });
    return t;
}

temperature_settings array_temperature_sim_defaults() {
    temperature_settings s;
    s.read_board = s.set_board = UTILITY_BOARD;
    s.read_address = dsp_map::UTIL_Y_TEMP_READING;
    s.set_address = dsp_map::UTIL_Y_TEMP_SETPOINT;
    s.calibration = velkor_share_file("sim-temperature.cal");
    return s;
}

void extract_temperature_setup(mydb_opaque db, const char* file) {
    array_temperature* t = self();
    if (!t || !db) return;
    // The folder against which a relative calibration path is resolved: "night/setup.db" gives
    // "night", and a bare "setup.db" gives ".".
    std::string base = file ? file : "";
    const auto slash = base.rfind('/');
    base = slash == std::string::npos ? "." : base.substr(0, slash);
    if (!t->read_settings)
        t->read_settings = (ccd_obj && ccd_obj->simulate) ? array_temperature_sim_defaults()
                                                          : temperature_settings{};
    std::vector<std::string> problems;
    // Each file starts from the result of the one before, so a later file overrides only what it
    // names. The defaults are put in once, before the first file. Problems are logged and do not
    // stop the start-up.
    t->read_settings = temperature_settings_from(db, *t->read_settings, base, problems);
    for (const std::string& p : problems)
        message_write("Array temperature: %s: %s\n", file ? file : "", p.c_str());
}

bool array_temperature_configure(const temperature_settings& settings) {
    array_temperature* t = self();
    if (!t) return false;
    // The old monitor goes first, along with its readings, flags and waiting alarm. If the new
    // settings do not work out, the feature is therefore off and does not go on with the old ones.
    t->monitor.reset();
    t->readings.clear();
    t->missing_said = false;
    t->alarm.clear();
    t->timer->stop();
    // Having no settings is a valid "off" and returns true; only a calibration that cannot be read
    // turns this to false.
    bool ok = true;
    if (!settings.reads()) {
        message_write("Array temperature: off (no velkor.temperature settings).\n");
    } else {
        std::string why;
        const std::optional<temperature_calibration> cal =
            temperature_read_calibration(settings.calibration, why);
        if (!cal) {
            message_write("Array temperature: off (the calibration %s does not read: %s).\n",
                          settings.calibration.c_str(), why.c_str());
            ok = false;
        } else {
            t->monitor = std::make_unique<temperature_monitor>(settings, *cal, *t);
            // Both clocks are read together when the monitor is made; wall_now_ms() counts from
            // this pair, so they must be set together.
            t->wall_base_ms = system_now_ms();
            t->link_base_ms = dsp_get_clock().now_ms();
            const std::string dir = temperature_log_directory();
            t->night_log = dir.empty() ? nullptr : std::make_unique<temperature_night_log>(dir);
            t->log_failure_said = false;
            message_write(
                "Array temperature: on, the sensor read at board %d %c:0x%x every %g s.\n",
                settings.read_board, settings.read_space, settings.read_address,
                settings.poll_seconds);
            t->timer->start();
        }
    }
    t->show();
    return ok;
}

void array_temperature_start() {
    array_temperature* t = self();
    if (!t) return;
    temperature_settings s = t->read_settings.value_or(
        (ccd_obj && ccd_obj->simulate) ? array_temperature_sim_defaults() : temperature_settings{});
    // The window's own changes, kept by the program, over the files'.
    const QSettings kept;
    // A kept limit of 0 is taken over too, since it means the user removed that limit. The ramp
    // must be above zero to count, so a kept value that is no number leaves the files' ramp in
    // force.
    if (kept.contains(KEY_LOW)) s.low_k = kept.value(KEY_LOW).toDouble();
    if (kept.contains(KEY_HIGH)) s.high_k = kept.value(KEY_HIGH).toDouble();
    if (kept.contains(KEY_RAMP) && kept.value(KEY_RAMP).toDouble() > 0)
        s.ramp_k_per_min = kept.value(KEY_RAMP).toDouble();
    array_temperature_configure(s);
}

temperature_monitor* array_temperature_monitor() {
    array_temperature* t = self();
    return t ? t->monitor.get() : nullptr;
}

bool array_temperature_tick() {
    array_temperature* t = self();
    if (!t || !t->monitor || t->polling) return false;
    // The engine reads it during exposures; nothing else may talk to the
    // controller while an operation runs or is about to.
    DSP_ATTR* dsp = ccd_obj->dsp_obj;
    // A queued next_func_ptr counts as busy, because that operation is about to use the
    // controller. The tick is simply skipped; the reading stays due and is taken at a later one.
    if (operation_busy() || ccd_obj->next_func_ptr || !dsp || !dsp->driver) return false;
    // Picks up an alarm raised during an operation. It is placed before the due test so that it
    // need not wait for the next reading.
    if (!t->alarm.empty()) QTimer::singleShot(0, [t] { t->show_alarm(); });
    if (!t->monitor->due(dsp_get_clock().now_ms())) return false;
    t->polling = true;
    t->monitor->poll(dsp, dsp_get_clock().now_ms(), t->wall_now_ms());
    t->polling = false;
    return true;
}

bool array_temperature_confirm_expose(QWidget* over) {
    temperature_monitor* m = array_temperature_monitor();
    // Asks only when a reading puts the array outside its limits. With the feature off or no
    // reading to judge by, the exposure goes ahead without a question.
    if (!m || m->state() != temperature_state::outside_limits) return true;
    const temperature_settings& s = m->settings();
    // "Cancel" first: Escape and the close box answer as the first button.
    const int answer = message_popup(
        over ? over : main_window(),
        {notice_line("The array is at " + kelvin2(m->last().kelvin) + ", outside its limits (" +
                     limits_text(s.low_k, s.high_k) + "):"),
         notice_line("Expose anyway?"), notice_button("Cancel"), notice_button("Expose")});
    return answer == 0;
}

std::string array_temperature_line() {
    array_temperature* t = self();
    return t ? t->line : "Array: off";
}

std::string array_temperature_log_path(std::int64_t wall_ms) {
    array_temperature* t = self();
    return t && t->night_log ? t->night_log->path_for(wall_ms) : std::string();
}

temperature_popup_objects* array_temperature_window() {
    array_temperature* t = self();
    if (!t) return nullptr;
    if (!t->window) {
        t->window = temperature_popup_objects_initialize(main_window());
        t->window->chart->set_readings(&t->readings);
        const QSettings kept;
        // The kept set point only fills the field. Nothing is sent to the controller until the
        // user presses Apply.
        if (kept.contains(KEY_SETPOINT))
            t->window->setpoint->setText(
                QString::number(kept.value(KEY_SETPOINT).toDouble(), 'f', 2));
        t->show();
    }
    return t->window;
}

void show_temperature_window() {
    temperature_popup_objects* w = array_temperature_window();
    if (!w) return;
    ccd_place_beside_main_window(w->temperature_popup);
    w->temperature_popup->show();
    w->temperature_popup->raise();
    w->temperature_popup->activateWindow();
}

bool array_temperature_apply_setpoint(double kelvin) {
    temperature_monitor* m = array_temperature_monitor();
    temperature_popup_objects* w = self() ? self()->window : nullptr;
    QWidget* frame = w ? w->temperature_popup : nullptr;
    if (!m || !m->set_target(kelvin)) {
        // The reasons are tested from the most general down: no monitor, then no address to write
        // to, and only then the value itself. The first that holds is shown in the footer, if the
        // window exists.
        const char* why = !m                        ? "the array's temperature is off"
                          : !m->settings().writes() ? "no set-point address is set"
                                                    : "that is no temperature";
        if (frame)
            write_frame(frame, FRAME_LEFT_FOOTER,
                        std::string("Set point not applied: ") + why + ".");
        return false;
    }
    // Kept only after the monitor has accepted the target, so a refused value never comes back in
    // the field.
    QSettings kept;
    kept.setValue(KEY_SETPOINT, kelvin);
    kept.sync();
    char text[128];
    std::snprintf(text, sizeof text, "Set point %.2f K: approached at %.2f K per minute.", kelvin,
                  m->settings().ramp_k_per_min);
    if (frame) write_frame(frame, FRAME_LEFT_FOOTER, text);
    // Written now when the program is idle, not a poll interval later.
    if (array_temperature* t = self()) {
        DSP_ATTR* dsp = ccd_obj->dsp_obj;
        // The same conditions as in array_temperature_tick(), but without asking whether a reading
        // is due. If the program is busy, the target stays with the monitor and a later poll acts
        // on it; the function returns true either way.
        if (!t->polling && !operation_busy() && !ccd_obj->next_func_ptr && dsp && dsp->driver) {
            t->polling = true;
            m->poll(dsp, dsp_get_clock().now_ms(), t->wall_now_ms());
            t->polling = false;
        }
        t->show();
    }
    return true;
}

void array_temperature_apply_limits(double low_k, double high_k) {
    temperature_monitor* m = array_temperature_monitor();
    if (!m) return;
    m->set_limits(low_k, high_k);
    QSettings kept;
    // The limits are read back from the monitor, so what is kept is what is in force after
    // set_limits().
    kept.setValue(KEY_LOW, m->settings().low_k);
    kept.setValue(KEY_HIGH, m->settings().high_k);
    kept.sync();
    if (array_temperature* t = self()) t->show();
}

void array_temperature_apply_ramp(double k_per_min) {
    temperature_monitor* m = array_temperature_monitor();
    // The test for a finite number is needed because NaN is not <= 0 and would pass the second
    // test.
    if (!m || !std::isfinite(k_per_min) || k_per_min <= 0) return;
    m->set_ramp(k_per_min);
    QSettings kept;
    kept.setValue(KEY_RAMP, k_per_min);
    kept.sync();
    if (array_temperature* t = self()) t->show();
}
