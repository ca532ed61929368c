// `velkor --run FILE` without a window: no QApplication, no display. The
// script runner drives the controller; what the window's log would show
// goes to standard output and to the log file (/tmp/ccdXXXXXX, mode 0600,
// as the window writes it; kept after the run, so the night can be read
// again). SIGINT and SIGTERM are held blocked and taken inside every wait,
// where they set the link's abort flag: the exposure in progress ends as
// Abort ends it, its file not written.
#include "headless.h"

#include "conversion.h"
#include "dsp.h"
#include "dsp_command.h"
#include "dsp_driver.h"
#include "dsp_image.h"
#include "dsp_memory_map.h"
#include "expose_frame.h"
#include "mydb.h"
#include "script.h"
#include "script_runner.h"
#include "share_dir.h"
#include "sim.h"
#include "temperature_calibration.h"
#include "temperature_monitor.h"
#include "temperature_night_log.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>

namespace {

// Runs a script with the terminal and a log file in place of the windows. velkor_run_headless
// loads the script, then prints its plan or builds the run's parts in order: signal mask, output,
// controller link, observer, temperature monitor, runner. The link's fragments, the runner's log
// lines and the temperature events all meet in one night_output. Signals are polled from the
// link's reply sink and from the runner's waits, and both end in headless_observer::check(). The
// parts refer to one another, so the order of the locals there is also an order of lifetimes.
constexpr char SIM_PREFIX[] = "sim:";

// Standard output and the log file, whole lines.
class night_output {
  public:
    // mkstemp replaces the six X in place, so path_ is copied from name after the call. When it
    // fails, path_ stays empty and fd_ is -1: the run goes on with standard output alone.
    night_output() {
        char name[] = "/tmp/ccdXXXXXX";
        fd_ = ::mkstemp(name);
        if (fd_ < 0)
            std::fprintf(stderr, "velkor: cannot create the log file in /tmp: %s\n",
                         std::strerror(errno));
        else
            path_ = name;
    }
    // A last fragment that never got its newline is still put out as a line, which has to happen
    // before the descriptor closes.
    ~night_output() {
        if (!partial_.empty()) line(partial_);
        if (fd_ >= 0) ::close(fd_);
    }
    night_output(const night_output&) = delete;
    night_output& operator=(const night_output&) = delete;

    const std::string& path() const { return path_; }

    void line(std::string_view text) {
        std::string l(text);
        l += '\n';
        std::fwrite(l.data(), 1, l.size(), stdout);
        std::fflush(stdout);
        write_file(l);
    }
    // The link's print function: fragments, cut into lines.
    void fragment(std::string_view text) {
        // Text waits in partial_ until its newline comes: "ab\r\ncd" puts out "ab" and keeps "cd"
        // for the next call. One call may put out several lines or none.
        partial_ += text;
        std::size_t nl;
        while ((nl = partial_.find('\n')) != std::string::npos) {
            std::string l = partial_.substr(0, nl);
            partial_.erase(0, nl + 1);
            while (!l.empty() && l.back() == '\r')
                l.pop_back();
            line(l);
        }
    }

  private:
    void write_file(std::string_view text) {
        if (fd_ < 0) return;
        // write may take less than it was given, so the rest is offered again until nothing is
        // left, and a call interrupted by a signal is repeated. Any other failure drops the rest
        // of this text; later lines still try. It is reported once, on standard error, because
        // line() would lead back here.
        while (!text.empty()) {
            const ssize_t n = ::write(fd_, text.data(), text.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                if (!reported_)
                    std::fprintf(stderr, "velkor: the log file %s cannot be written: %s\n",
                                 path_.c_str(), std::strerror(n < 0 ? errno : EIO));
                reported_ = true;
                return;
            }
            text.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    int fd_ = -1;
    std::string path_;
    std::string partial_;
    bool reported_ = false;
};

// SIGINT and SIGTERM, held blocked from the start of the run and taken
// here, inside the waits: no handler, no global flag.
class stop_signals {
  public:
    // This object is made before the link and the runner, since a thread inherits the mask of the
    // one that starts it. The old mask is kept for the destructor.
    stop_signals() {
        sigemptyset(&set_);
        sigaddset(&set_, SIGINT);
        sigaddset(&set_, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &set_, &old_);
    }
    ~stop_signals() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
    stop_signals(const stop_signals&) = delete;
    stop_signals& operator=(const stop_signals&) = delete;

    // The signal taken now, or 0.
    int take() {
        // The first signal taken is remembered and returned by each later call, so check() sets
        // the abort flag again in every wait that follows.
        if (got_) return got_;
        const timespec zero{0, 0};
        // A zero timeout makes this a poll: with no signal pending it returns -1 at once, and got_
        // stays 0.
        const int sig = sigtimedwait(&set_, nullptr, &zero);
        if (sig > 0) got_ = sig;
        return got_;
    }
    int got() const { return got_; }

  private:
    sigset_t set_{}, old_{};
    int got_ = 0;
};

// Turns the monitor's events into log lines and appends each reading to the night's log when there
// is a directory for one. A lost sensor is said at the change only: missing_ is set by the first
// failed reading and cleared by the next good one, so ten failures in a row make one line and the
// recovery another.
class headless_temperature final : public temperature_observer {
  public:
    explicit headless_temperature(night_output& out) : out_(out) {
        const std::string dir = temperature_log_directory();
        if (!dir.empty()) log_ = std::make_unique<temperature_night_log>(dir);
    }
    void reading(const temperature_sample& s) override {
        if (log_) {
            std::string why;
            // Each reading is tried, but a failure is said once in the run: log_said_ is never
            // cleared.
            if (!log_->append(s, why) && !log_said_) {
                log_said_ = true;
                out_.line("Array temperature: the night's log cannot be written (" + why + ").");
            }
        }
        if (missing_) {
            missing_ = false;
            out_.line("Array temperature: reading again, " + temperature_text(s.kelvin) + ".");
        }
    }
    void no_reading(std::int64_t, const std::string& why) override {
        if (missing_) return;
        missing_ = true;
        out_.line("Array temperature: no reading (" + why + ").");
    }
    void limits_left(double kelvin, double low_k, double high_k) override {
        out_.line(text_printf("Array temperature: The array is at %.2f K, outside its limits "
                              "(%.2f-%.2f K).",
                              kelvin, low_k, high_k));
    }
    void limits_back(double kelvin) override {
        out_.line("Array temperature: back within its limits at " + temperature_text(kelvin) + ".");
    }
    void setpoint_written(double kelvin, int adu, bool final_step) override {
        out_.line(text_printf("Array temperature: set point %.2f K written as reading %d%s.",
                              kelvin, adu, final_step ? "" : " (ramping)"));
    }

  private:
    night_output& out_;
    std::unique_ptr<temperature_night_log> log_;
    bool missing_ = false;
    bool log_said_ = false;
};

// The sensor's settings as the window takes them: the simulated camera's
// own, or velkor.temperature in the system file and ~/.velkorrc.
// The settings files the window reads at start-up: the system file, then
// the observer's own.
std::vector<std::string> settings_files() {
    // The array starts as zeros and gethostname is given one byte less, so the name ends in a zero
    // even when it is cut short. A host named alpha gives tavikconfig.alpha.
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    std::vector<std::string> files = {std::string("/usr/local/etc/velkor/tavikconfig.") + host};
    if (const char* home = std::getenv("HOME")) files.push_back(std::string(home) + "/.velkorrc");
    return files;
}

// velkor.expctl.saturation as the window takes it: the last file that
// gives it wins; a value that is no level from 1 to 65535 is said and
// left out.
int saturation_setting(night_output& out) {
    int level = 65535;
    for (const std::string& file : settings_files()) {
        std::unique_ptr<MYDB_OBJ, void (*)(mydb_opaque)> db(mydb_create(), mydb_destroy);
        if (!db || mydb_open(db.get(), file) == -1) continue;
        mydb_set(db.get(), MYDB_RESOURCE_TYPE, "velkor.expctl");
        const char* v = mydb_get(db.get(), MYDB_RESOURCE, "saturation");
        if (!v) continue;
        char* end = nullptr;
        const long n = std::strtol(v, &end, 10);
        // The whole value must be a number in range: "40000" sets the level, while "40000x", an
        // empty value and "70000" are refused and the level found so far stands. A number too
        // large for long comes back as LONG_MAX and fails the range test too.
        if (end != v && *end == '\0' && n >= 1 && n <= 65535)
            level = static_cast<int>(n);
        else
            out.line(file + ": velkor.expctl.saturation \"" + v +
                     "\" is no level from 1 to 65535: it is left out.");
    }
    return level;
}

// The simulator's values are only a starting point: the files are read in either case, and each
// one's result is the base handed to the next, so the observer's own file comes last.
temperature_settings temperature_settings_for(bool simulate, night_output& out) {
    temperature_settings s;
    if (simulate) {
        s.read_board = s.set_board = UTILITY_BOARD;
        s.read_address = dsp_map::UTIL_Y_TEMP_READING;
        s.set_address = dsp_map::UTIL_Y_TEMP_SETPOINT;
        s.calibration = velkor_share_file("sim-temperature.cal");
    }
    for (const std::string& file : settings_files()) {
        std::unique_ptr<MYDB_OBJ, void (*)(mydb_opaque)> db(mydb_create(), mydb_destroy);
        if (!db || mydb_open(db.get(), file) == -1) continue;
        const auto slash = file.rfind('/');
        std::vector<std::string> problems;
        s = temperature_settings_from(db.get(), s, file.substr(0, slash), problems);
        for (const std::string& p : problems)
            out.line("Array temperature: " + file + ": " + p);
    }
    return s;
}

// Null means that the run goes on without a monitor, with the reason already in the log. The
// observer is kept by reference in the caller's scope and must outlive the monitor.
std::unique_ptr<temperature_monitor>
make_monitor(const temperature_settings& s, temperature_observer& observer, night_output& out) {
    if (!s.reads()) {
        out.line("Array temperature: off (no velkor.temperature settings).");
        return nullptr;
    }
    std::string why;
    std::optional<temperature_calibration> cal = temperature_read_calibration(s.calibration, why);
    if (!cal) {
        out.line("Array temperature: off (the calibration " + s.calibration +
                 " does not read: " + why + ").");
        return nullptr;
    }
    out.line(text_printf("Array temperature: on, the sensor read at board %d %c:0x%x every %g s.",
                         s.read_board, s.read_space, s.read_address, s.poll_seconds));
    return std::make_unique<temperature_monitor>(s, std::move(*cal), observer);
}

// The link opens both its devices through this function. "sim:0" opens the simulator with "0", and
// "/dev/vediz0" goes to the device whole. sizeof counts the closing zero, hence the minus one.
std::unique_ptr<dsp_driver> open_backend(const char* name) {
    if (std::strncmp(name, SIM_PREFIX, sizeof SIM_PREFIX - 1) == 0)
        return sim_backend_open(name + sizeof SIM_PREFIX - 1);
    return dsp_device_open(name);
}

class headless_observer final : public script_observer {
  public:
    headless_observer(night_output& out, stop_signals& signals, DSP_ATTR* dsp)
        : out_(out), signals_(signals), dsp_(dsp) {}
    void log(std::string_view line) override { out_.line(line); }
    // Each frame's start; other lines say themselves in the log.
    void progress(const script_progress& p) override {
        if (p.frames > 0) out_.line("Script: " + p.text());
    }
    void waiting() override { check(); }
    // A signal sets the link's abort flag: the wait that runs ends.
    void check() {
        if (signals_.take() && dsp_) dsp_->abort = 1;
    }

  private:
    night_output& out_;
    stop_signals& signals_;
    DSP_ATTR* dsp_;
};

// The frames on disk are looked at only when --from names an expose line; otherwise done stays 0
// and the plan counts that line whole.
int dry_run(const script& s, const headless_options& o) {
    const script_start start{o.from};
    int done = 0;
    // The frames an earlier run saved of the line --from resumes.
    for (const script_line& l : s.lines)
        if (l.number == o.from && l.verb == script_verb::expose) {
            std::string dir;
            for (const script_line& d : s.lines)
                if (d.number < o.from && d.verb == script_verb::dir) dir = d.path;
            if (dir.empty()) {
                char cwd[4096];
                dir = ::getcwd(cwd, sizeof cwd) ? cwd : ".";
            }
            const std::vector<int> saved = script_files().frames_saved(dir, s.name, l.number);
            // Counts from frame 1 up to the first gap: with frames 1, 2 and 4 saved, done is 2.
            while (std::find(saved.begin(), saved.end(), done + 1) != saved.end())
                ++done;
        }
    const script_plan plan = script_make_plan(s, start, done);
    std::printf("%s: %zu command%s checked; nothing is sent to the controller.\n", s.name.c_str(),
                plan.lines.size(), plan.lines.size() == 1 ? "" : "s");
    for (const script_plan_line& p : plan.lines) {
        std::string time;
        // The open-ended case is tested first, because no total can be given for it. An exposure
        // of 600 s with 60 s of overhead shows both the 600 and the sum, 660.
        if (p.open_ended)
            time = "until the temperature is reached";
        else if (p.exposure_s > 0)
            time = script_duration_text(p.exposure_s) + " of exposure, " +
                   script_duration_text(p.exposure_s + p.overhead_s) + " in all";
        else if (p.overhead_s > 0)
            time = script_duration_text(p.overhead_s);
        else
            time = "-";
        std::printf("%5d  %-40s  %s\n", p.number, p.text.c_str(), time.c_str());
    }
    std::printf("%s\n", plan.summary().c_str());
    std::fflush(stdout);
    return 0;
}

} // namespace

// A refused script and a dry run both return before signals and out exist, so neither blocks a
// signal or creates a log file.
int velkor_run_headless(const headless_options& o) {
    const script_files files;
    const script_start start{o.from};
    const script_parse_result parsed = script_load(o.script, files, start);
    if (!parsed.ok()) {
        std::fprintf(stderr, "%s\n", parsed.refusal.text().c_str());
        std::fprintf(stderr, "The script was refused: nothing was run.\n");
        return 2;
    }
    const script& s = *parsed.parsed;
    if (o.dry_run) return dry_run(s, o);

    // Made before out and so destroyed after it: the last line is written and the file closed
    // while both signals are still blocked.
    stop_signals signals;
    night_output out;
    out.line("Welcome to TAVIK");
    out.line("Running " + s.path + (o.from > 1 ? text_printf(" from line %d", o.from) : "") +
             "; the log is kept in " + (out.path().empty() ? "no file" : out.path()) + ".");

    std::unique_ptr<DSP_ATTR> dsp(dsp_create());
    if (!dsp) {
        out.line(dsp_errlist[DSP_ERR_MEMORY]);
        return 1;
    }
    const char* dev0 = o.simulate ? "sim:0" : "/dev/vediz0";
    const char* dev1 = o.simulate ? "sim:1" : "/dev/vediz1";
    dsp_set(
        dsp.get(),
        {{SBUS_DEV0, dev0}, {SBUS_DEV1, dev1}, {REPLY_ACTION, REPLY_CALLBACK}, {DEBUG_LEVEL, 1}});
    headless_observer observer(out, signals, dsp.get());
    // Both sinks capture locals by reference, so out and observer must exist for as long as the
    // link can call them.
    dsp_set_print_sink(dsp.get(), [&out](std::string_view text) { out.fragment(text); });
    dsp_set_reply_sink(dsp.get(), [&observer] { observer.check(); });
    dsp_set_backend(dsp.get(), open_backend);
    if (dsp_open(dsp.get()) != DSP_DONE) {
        out.line("Unable to open the SBUS interface.");
        out.line(text_printf("line %d failed: the controller did not open; resume with --from %d",
                             s.lines.empty() ? 1 : std::max(o.from, s.lines.front().number),
                             std::max(o.from, s.lines.empty() ? 1 : s.lines.front().number)));
        return 1;
    }
    dsp_command(dsp.get(), SBUS_BOARD, dspcmd::Res);

    dsp_image_memory memory;
    expose_frame frame(memory);
    headless_temperature temperature_events(out);
    std::unique_ptr<temperature_monitor> monitor =
        make_monitor(temperature_settings_for(o.simulate, out), temperature_events, out);

    script_start run_start = start;
    run_start.saturation = saturation_setting(out);
    script_runner runner(s, dsp.get(), frame, monitor.get(), observer, run_start);
    const script_runner::state end = runner.run();
    // Closed before the ending is told, so that anything the link prints on closing comes ahead of
    // the last line in the log.
    dsp_close(dsp.get());
    switch (end) {
    case script_runner::state::done:
        return 0;
    case script_runner::state::aborted:
        out.line(std::string("Aborted (") + (signals.got() == SIGINT ? "SIGINT" : "SIGTERM") +
                 "): " + runner.stop_message());
        return 3;
    default:
        out.line(runner.stop_message());
        return 1;
    }
}
