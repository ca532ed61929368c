// The runner: each step one line, or one frame of an expose line, through
// the setup steps and the exposure engine, as the buttons run them.
#include "script_runner.h"

#include "conversion.h"
#include "dsp.h"
#include "dsp_command.h"
#include "dsp_driver.h"
#include "dsp_memory_map.h"
#include "expose_engine.h"
#include "expose_frame.h"
#include "fits.h"
#include "setup_steps.h"
#include "temperature_monitor.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <sys/stat.h>

namespace {

// Wall-clock time, handed to the temperature monitor beside the dsp_clock time. Due times, waits
// and timeouts all count on the dsp_clock, so a change of the system time does not stretch or cut
// them.
std::int64_t wall_now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// "The image did not arrive whole." -> "the image did not arrive whole"
// Only the first sentence: the rest tells a window's observer what to do.
std::string clause(std::string s) {
    // Cuts at a stop followed by a space, so a stop inside a number or a file name does not end
    // the sentence.
    if (const auto stop = s.find(". "); stop != std::string::npos) s.erase(stop);
    while (!s.empty() && (s.back() == '.' || s.back() == ' ' || s.back() == '\n'))
        s.pop_back();
    // Lowers the first letter only when the second is a small one: "No answer" becomes "no
    // answer", but "DSP timed out" keeps its capitals.
    if (s.size() > 1 && std::isupper(static_cast<unsigned char>(s[0])) &&
        std::islower(static_cast<unsigned char>(s[1])))
        s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
    return s;
}

// Makes a folder and those above it that are missing.
bool make_directories(const std::string& path, std::string& why) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return true;
        why = "not a directory";
        return false;
    }
    const auto slash = path.rfind('/');
    // A slash at position 0 is the root, so "/data" goes straight to mkdir rather than asking for
    // an empty path.
    if (slash != std::string::npos && slash > 0 && !make_directories(path.substr(0, slash), why))
        return false;
    // EEXIST counts as success: another process may have made the folder since the stat, and a
    // path with a slash at its end, "a/b/", has already had "a/b" made by the inner call.
    if (::mkdir(path.c_str(), 0777) != 0 && errno != EEXIST) {
        why = std::strerror(errno);
        return false;
    }
    return true;
}

} // namespace

std::string script_progress::text() const {
    std::string t = text_printf("line %d of %d", line, last);
    // `frames` is above 0 only for an expose line; other lines leave the frame part out.
    if (frames > 0) t += text_printf(", frame %d of %d", frame, frames);
    t += ", about " + script_duration_text(left_s) + " left";
    return t;
}

// The runner's whole state, and also the observer that expose_run reports to. It owns the script,
// but the dsp, frame, monitor and observer belong to the caller and must outlive the runner.
struct script_runner::impl : expose_observer {
    impl(script sc, DSP_ATTR* d, expose_frame& f, temperature_monitor* t, script_observer& o,
         script_start st)
        : s(std::move(sc)), dsp(d), frame(f), temp(t), obs(o), start(st) {}

    script s;
    DSP_ATTR* dsp;
    expose_frame& frame;
    temperature_monitor* temp;
    script_observer& obs;
    script_start start;

    state st = state::ready;
    bool prepared = false;
    bool pause = false;
    bool abort_asked = false;
    // An index from 0, not a line number: blank or comment lines can make the two differ, so
    // messages take the `number` of the line itself.
    std::size_t next = 0;   // the line to run, in s.lines
    int frame_next = 0;     // of the expose line at `next`: the next frame, 0 before it starts
    int line_saved = 0;     // frames of that line on disk (an earlier run's counted)
    bool announced = false; // the expose line at `next` has said it starts
    int total_saved = 0;
    // Both stay 0 until read_size succeeds, and a failed read leaves the last good pair in place.
    int columns = 0, rows = 0;
    std::string message;
    // The number of the line that stop() ended at, as --from takes it.
    int resume = 0;

    // What the lines set.
    std::string directory;
    // Not only what the script set: each saved frame moves it on, so it holds the name to try for
    // the next frame.
    std::string name;
    bool autoincrement = SCRIPT_DEFAULT_AUTOINCREMENT;
    // The template for every frame. Each request gets a copy, so the cards added for one frame do
    // not stay for the next.
    FITS_OBJ header{};
    bool dual = false;
    int coadds = 1;

    // An abort can come from abort() or from the driver's own flag. The driver's flag is cleared
    // after each frame, so abort_asked is the one that lasts.
    bool aborting() const { return abort_asked || (dsp && dsp->abort); }

    void say(const std::string& line) { obs.log(line); }

    // expose_observer: the engine's lines go to the log; an abort reaches
    // it at its next poll.
    void log(std::string_view line) override { obs.log(line); }
    void footer(std::string_view text) override { obs.footer(text); }
    void countdown(long elapsed, long total) override { obs.countdown(elapsed, total); }
    void readout(long done, long total) override { obs.readout(done, total); }
    void frame_statistics(const expose_frame_stats& s) override { obs.frame_statistics(s); }
    expose_requests take_requests() override {
        // Goes before aborting() so that an abort the front end asks for inside waiting() is
        // answered in this same poll.
        obs.waiting();
        expose_requests r;
        r.abort = aborting();
        return r;
    }
    // The engine's question is answered yes at once, since a running script has nobody to put it
    // to.
    bool confirm_abort() override { return true; }

    // -----------------------------------------------------------------
    void poll_temperature(bool now = false) {
        if (!temp || !dsp) return;
        const std::int64_t t = dsp_get_clock().now_ms();
        if (now || temp->due(t)) temp->poll(dsp, t, wall_now_ms());
    }

    // Sleeps in slices, serving the front end and the temperature; false
    // when an abort ended it.
    bool pause_for(std::int64_t ms) {
        dsp_clock& clock = dsp_get_clock();
        // The end is fixed once, so time spent in temperature polls or in the front end comes out
        // of the wait and does not add to it.
        const std::int64_t end = clock.now_ms() + ms;
        for (;;) {
            obs.waiting();
            if (aborting()) return false;
            poll_temperature();
            const std::int64_t left = end - clock.now_ms();
            if (left <= 0) return true;
            // Slices of at most 50 ms keep an abort from waiting for the whole pause; the last
            // slice is only what is left.
            clock.sleep_ms(std::min<std::int64_t>(left, 50));
        }
    }

    // Walks the remaining lines with the coadds in force now and follows later coadds lines as it
    // meets them. With 2 coadds, 10 frames of 5000 ms, 3 of them done and a readout of 1 s, the
    // line adds 7 * 2 * 6 = 84 s. Setups and temperature waits add nothing, as their length is not
    // known ahead.
    double left_s(std::size_t from_index, int frames_done_of_first) const {
        double total = 0;
        int coadd = coadds;
        for (std::size_t k = from_index; k < s.lines.size(); ++k) {
            const script_line& l = s.lines[k];
            if (l.verb == script_verb::coadds) coadd = l.coadds;
            if (l.verb == script_verb::expose) {
                const int frames = l.count - (k == from_index ? frames_done_of_first : 0);
                total +=
                    frames * coadd * (l.exposure_ms / 1000.0 + script_readout_s(columns, rows));
            } else if (l.verb == script_verb::wait) {
                total += l.wait_ms / 1000.0;
            }
        }
        return total;
    }

    // The last command's line: "line 7 of 12" counts the file's lines.
    int last_line() const { return s.lines.empty() ? 0 : s.lines.back().number; }

    // The frame size the controller holds; false when it holds none or
    // does not answer (`why` says which).
    bool read_size(std::string& why) {
        auto read = [&](int address, int& value) {
            value = dsp_command(dsp, TIMING_BOARD, dspcmd::RDM, {'Y', address});
            // A reply of 0 or more is the value read; negative ones are error codes, of which only
            // the abort is told apart.
            if (value >= 0) return true;
            why = value == DSP_ABORTED
                      ? "aborted"
                      : "the controller did not answer a read of Y:" + std::to_string(address);
            return false;
        };
        // Read into locals first, so that a half-done or refused read cannot leave new columns
        // beside old rows.
        int c = 0, r = 0;
        if (!read(dsp_map::Y_COLUMNS, c) || !read(dsp_map::Y_ROWS, r)) return false;
        if (c <= 0 || r <= 0 || c > dsp_map::MAX_SIDE || r > dsp_map::MAX_SIDE) {
            why = "the controller holds no frame size: run a setup first";
            return false;
        }
        columns = c;
        rows = r;
        return true;
    }

    // -----------------------------------------------------------------
    // The lines, each true when done; `why` says why not.

    bool run_setup(const script_setup& q, std::string& why) {
        setup_hooks hooks;
        hooks.say = [this](const std::string& line) { say(line); };
        hooks.stopping = [this] {
            // Passes the runner's own request on to the driver's flag, so the setup and any
            // command under way see one and the same abort.
            if (abort_asked) dsp->abort = 1;
            return dsp->abort != 0;
        };
        const setup_outcome done = setup_run(dsp, q, hooks);
        if (done.aborted) return false;
        if (!done.not_done.empty()) {
            why = clause(done.closing);
            return false;
        }
        return true;
    }

    // Carries out the lines that change settings. Both step() and the replay in prepare() use it,
    // so a new case here can also run again on a resume. Verbs handled elsewhere fall to the
    // default and count as done.
    bool apply(const script_line& l, std::string& why) {
        switch (l.verb) {
        case script_verb::dir:
            if (!make_directories(l.path, why)) {
                why = "cannot make " + l.path + ": " + why;
                return false;
            }
            // Set only once the folder exists, so a failed line leaves the earlier folder in
            // force.
            directory = l.path;
            return true;
        case script_verb::name:
            name = l.name;
            return true;
        case script_verb::autoincrement:
            autoincrement = l.on;
            return true;
        case script_verb::header:
            set_header(l.keyword, l.value);
            return true;
        case script_verb::mode:
            dual = l.dual;
            return true;
        case script_verb::coadds:
            coadds = l.coadds;
            return true;
        case script_verb::temperature:
            return set_point(l.kelvin, why);
        default:
            return true;
        }
    }

    void set_header(const std::string& keyword, const std::string& value) {
        for (const FIOS& e : fios) {
            // Names in the table have a fixed width filled with spaces, so the length is given
            // outright and the trailing spaces go before the compare.
            std::string k(e.string, FITS_KEYWORD_LEN);
            while (!k.empty() && k.back() == ' ')
                k.pop_back();
            if (k != keyword) continue;
            if (e.tag == FITS_AIRMASS || e.tag == FITS_EPOCH)
                extract_fits_value(&header, e.tag, value);
            else
                fits_set(&header, {{fits_text_tag{e.tag}, std::string_view(value)}});
            return;
        }
        // A user keyword: its own slot again, else the first free one.
        int slot = -1;
        // Looks for the keyword itself before any free slot, so setting it twice replaces its
        // value. With slots A, B and an empty one, B goes to slot 1 again and a new C to slot 2.
        for (int k = 0; k < FITS_USER_KEYWORDS && slot < 0; ++k)
            if (keyword == header.user_keywords[k]) slot = k;
        for (int k = 0; k < FITS_USER_KEYWORDS && slot < 0; ++k)
            if (header.user_keywords[k][0] == '\0') slot = k;
        if (slot < 0) return; // the check leaves room
        // The slot is added to the first tag of each run, so the user keyword tags, and the user
        // value tags, must stay consecutive and in the same order.
        fits_set(&header,
                 {{fits_text_tag{FITS_TAG_USER_KEYWORD_1 + slot}, std::string_view(keyword)},
                  {fits_text_tag{FITS_TAG_USER_VALUE_1 + slot}, std::string_view(value)}});
    }

    bool set_point(double kelvin, std::string& why) {
        if (!temp) {
            why = "the array temperature is off (no sensor settings)";
            return false;
        }
        const temperature_settings& ts = temp->settings();
        // A limit of 0 or less is no limit: with low 70 and high 0, 65 K is refused and 300 K is
        // let through. The limits themselves are allowed values.
        if ((ts.low_k > 0 && kelvin < ts.low_k) || (ts.high_k > 0 && kelvin > ts.high_k)) {
            why = text_printf("%.2f K is outside the limits (%.2f-%.2f K)", kelvin, ts.low_k,
                              ts.high_k);
            return false;
        }
        if (!temp->set_target(kelvin)) {
            why = "the set point cannot be written (no set-point address in the settings)";
            return false;
        }
        say(text_printf("Array temperature: set point %.2f K asked for.", kelvin));
        // Forced, so the monitor gets its turn right after the new target and not at its next due
        // time.
        poll_temperature(true);
        return true;
    }

    // Waits until a reading is strictly past the wanted value or the timeout ends. On an abort it
    // returns false with `why` unset, as pause_for does without one.
    bool wait_temperature(const script_line& l, std::string& why) {
        if (!temp) {
            why = "the array temperature is off (no sensor settings)";
            return false;
        }
        dsp_clock& clock = dsp_get_clock();
        // Widened before the multiplication: as a 32-bit int, a timeout above 2147483 s would
        // overflow in milliseconds.
        const std::int64_t end = clock.now_ms() + static_cast<std::int64_t>(l.timeout_s) * 1000;
        bool read = false;
        double last = 0;
        // The first pass polls whether or not a reading is due, so an array already past the mark
        // ends the wait at once.
        for (bool first = true;; first = false) {
            obs.waiting();
            if (aborting()) return false;
            const std::int64_t now = clock.now_ms();
            if (first || temp->due(now)) {
                if (temp->poll(dsp, now, wall_now_ms())) {
                    read = true;
                    last = temp->last().kelvin;
                    // An equal reading does not count: waiting for below 90 K goes on at exactly
                    // 90 K.
                    if (l.below ? last < l.kelvin : last > l.kelvin) {
                        say(text_printf("Array temperature: %.2f K, %s %.2f K.", last,
                                        l.below ? "below" : "above", l.kelvin));
                        return true;
                    }
                }
            }
            // Tested after the poll, so even a timeout of 0 gets one reading before it fails.
            if (now >= end) break;
            clock.sleep_ms(std::min<std::int64_t>(end - now, 50));
        }
        // `read` tells an array that never got there from a sensor that never gave a reading;
        // `last` means something only in the first case.
        why = read ? text_printf("the array stayed at %.2f K, not %s %.2f K, for %d s", last,
                                 l.below ? "below" : "above", l.kelvin, l.timeout_s)
                   : text_printf("no reading of the array temperature in %d s", l.timeout_s);
        return false;
    }

    // One frame of an expose line: true when its file is whole.
    enum class frame_end { saved, failed, aborted };
    frame_end expose_frame_now(const script_line& l, int number, std::string& why) {
        // Settles the file name before the exposure starts, so a name that cannot be used costs no
        // exposure time.
        const expose_target target = expose_choose_target(directory, name, autoincrement);
        const std::string base = directory + "/";
        switch (target.what) {
        case expose_target::action::write:
            break;
        case expose_target::action::advanced:
            for (const std::string& skipped : target.skipped)
                say(base + skipped + " exists: skipped.");
            say("Using " + base + target.name + ".");
            break;
        case expose_target::action::stuck:
            why = base + name + " exists, and the name cannot be advanced to a free one";
            return frame_end::failed;
        case expose_target::action::ask:
            why = base + name + " exists: a script cannot ask whether to replace it";
            return frame_end::failed;
        }
        expose_request rq;
        rq.exposure_ms = l.exposure_ms;
        rq.dual = dual;
        rq.readout = true;
        rq.save = true;
        rq.display = false;
        rq.directory = directory;
        rq.filename = target.name;
        rq.columns = columns;
        rq.rows = rows;
        rq.header = header;
        rq.coadds = coadds;
        rq.saturation = start.saturation;
        rq.temperature = temp;
        // These go on the request's copy of the header. The script name and line number are the
        // same two values that prepare() looks up when it searches for frames already saved.
        fits_set_card(&rq.header,
                      fits_card("VKSFILE", std::string_view(s.name), "observing script"));
        fits_set_card(&rq.header, fits_card("VKSLINE", static_cast<long long>(l.number),
                                            "its line that took this frame"));
        fits_set_card(&rq.header, fits_card("VKSFRAME", static_cast<long long>(number),
                                            "the frame of that line"));
        const expose_outcome o = expose_run(dsp, frame, rq, *this);
        // Must be read before the driver's flag is cleared on the next line, or an abort known
        // only from that flag would be reported as a failure.
        const bool aborted = o.result == expose_outcome::kind::aborted || aborting();
        if (dsp) dsp->abort = 0;
        // A whole file counts as saved even if an abort came in meanwhile. An abort made through
        // abort() still stands in abort_asked and ends the run at the next step.
        if (o.done() && !o.path.empty()) {
            // The next name, as Auto Increment moves the form on.
            if (autoincrement) {
                const auto n = expose_next_filename(target.name);
                // When no next name can be formed the used one stays, and the choice of target for
                // the next frame has to deal with the existing file.
                name = n ? *n : target.name;
            } else {
                name = target.name;
            }
            say(text_printf("Line %d, frame %d of %d: saved %s.", l.number, number, l.count,
                            o.path.c_str()));
            obs.frame_saved(l.number, number, o.path);
            return frame_end::saved;
        }
        if (aborted) {
            // The driver's flag is already cleared, so the abort is kept here for later calls of
            // aborting().
            abort_asked = true;
            return frame_end::aborted;
        }
        why = clause(o.reason.empty() ? "the exposure failed" : o.reason);
        // The engine finished but gave no path: this reason replaces the general one.
        if (o.done()) why = "the frame was not saved";
        return frame_end::failed;
    }

    // -----------------------------------------------------------------

    void stop(state how, const script_line& l, const std::string& why) {
        st = how;
        resume = l.number;
        std::string m;
        if (how == state::aborted)
            m = l.verb == script_verb::expose ? text_printf("line %d aborted in frame %d of %d",
                                                            l.number, frame_next, l.count)
                                              : text_printf("line %d aborted", l.number);
        else
            m = text_printf("line %d failed: %s", l.number, why.c_str());
        if (l.verb == script_verb::expose) {
            m += text_printf("; %d of %d frames saved; resume with --from %d (count=%d left)",
                             line_saved, l.count, l.number, l.count - line_saved);
        } else {
            m += text_printf("; resume with --from %d", l.number);
        }
        message = m;
    }

    // Runs once, at the first step. For a start further down it replays the settings of the lines
    // above, makes sure the controller holds a frame size, and finds the first frame still to
    // take. False means stop() has already set the state.
    bool prepare() {
        prepared = true;
        directory = directory.empty() ? "." : directory;
        char cwd[4096];
        // The default folder is the working directory in full; if that cannot be had, "." stays.
        // Dir lines replayed below replace it.
        if (::getcwd(cwd, sizeof cwd)) directory = cwd;
        const script_line* setup_above = nullptr;
        for (next = 0; next < s.lines.size() && s.lines[next].number < start.from; ++next) {
            const script_line& l = s.lines[next];
            // Setups above the start are not replayed one by one. Only the last is kept, as it is
            // the one whose result would be in force.
            if (l.verb == script_verb::setup) setup_above = &l;
            if (!l.sets()) continue;
            std::string why;
            if (!apply(l, why)) {
                stop(aborting() ? state::aborted : state::failed, l, why);
                return false;
            }
        }
        // Comes after the replay. A frame size still held by the controller is taken as a sign
        // that the setup stands; without one the setup runs again.
        if (setup_above) {
            std::string why;
            if (read_size(why)) {
                say(text_printf("Line %d: setup not run again: the controller holds a %d x %d "
                                "frame.",
                                setup_above->number, columns, rows));
            } else {
                say(text_printf("Line %d: %s; running the setup again.", setup_above->number,
                                why.c_str()));
                if (!run_setup(setup_above->setup, why)) {
                    stop(aborting() ? state::aborted : state::failed, *setup_above, why);
                    return false;
                }
            }
        }
        if (next < s.lines.size() && s.lines[next].verb == script_verb::expose && start.from > 1) {
            const script_line& l = s.lines[next];
            script_files probe;
            const std::vector<int> saved = probe.frames_saved(directory, s.name, l.number);
            int first = 1;
            // Stops at the first gap. With frames 1, 2 and 4 on disk, `first` is 3 and line_saved
            // 2, so frame 4 is taken again after frame 3.
            while (std::find(saved.begin(), saved.end(), first) != saved.end())
                ++first;
            if (first > 1) {
                line_saved = first - 1;
                frame_next = first;
                say(text_printf("Line %d: %d of %d frames already saved; resuming at frame %d.",
                                l.number, line_saved, l.count, first));
                // All frames are there: with a count of 5, `first` reaches 6, and the line is
                // passed over with its counters back at their start values.
                if (first > l.count) {
                    ++next;
                    frame_next = 0;
                    line_saved = 0;
                }
            }
        }
        return true;
    }

    // Does one line, or one frame of an expose line, and returns so that the caller can act in
    // between. The end states are final: further calls only return them. A paused runner goes on
    // when called.
    state step() {
        if (st == state::done || st == state::failed || st == state::aborted) return st;
        st = state::ready;
        if (!prepared && !prepare()) return st;
        obs.waiting(); // a stop asked between steps ends the run here
        // With no lines left there is nothing to abort, and the run ends as done.
        if (aborting() && next < s.lines.size()) {
            stop(state::aborted, s.lines[next], {});
            return st;
        }
        if (next >= s.lines.size()) {
            st = state::done;
            message = text_printf("Script %s complete: %d frame%s saved.", s.name.c_str(),
                                  total_saved, total_saved == 1 ? "" : "s");
            say(message);
            return st;
        }
        const script_line& l = s.lines[next];
        poll_temperature();
        script_progress p;
        p.line = l.number;
        p.last = last_line();
        std::string why;
        if (l.verb == script_verb::expose) {
            // 0 means the line has not begun. prepare() leaves another value when it found saved
            // frames, and then line_saved must keep its count.
            if (frame_next == 0) {
                frame_next = 1;
                line_saved = 0;
            }
            if (!announced) {
                say(text_printf("Line %d: %s", l.number, l.text.c_str()));
                // The frame size in force now, as the setup left it.
                if (!read_size(why)) {
                    stop(aborting() ? state::aborted : state::failed, l, why);
                    return st;
                }
                announced = true;
            }
            p.frame = frame_next;
            p.frames = l.count;
            // The frame about to start still counts in full, so only the frames before it are
            // taken off.
            p.left_s = left_s(next, frame_next - 1);
            obs.progress(p);
            switch (expose_frame_now(l, frame_next, why)) {
            case frame_end::saved:
                ++line_saved;
                ++total_saved;
                // frame_next goes up first: with 3 frames it becomes 4 after the last, and the
                // counters are cleared for the next expose line.
                if (++frame_next > l.count) {
                    ++next;
                    frame_next = 0;
                    line_saved = 0;
                    announced = false;
                }
                break;
            case frame_end::failed:
                stop(state::failed, l, why);
                return st;
            case frame_end::aborted:
                stop(state::aborted, l, why);
                return st;
            }
        } else {
            p.left_s = left_s(next, 0);
            obs.progress(p);
            bool ok = true;
            switch (l.verb) {
            case script_verb::echo:
                say(l.message);
                break;
            case script_verb::setup:
                say(text_printf("Line %d: %s", l.number, l.text.c_str()));
                ok = run_setup(l.setup, why);
                break;
            case script_verb::wait:
                say(text_printf("Line %d: %s", l.number, l.text.c_str()));
                ok = pause_for(l.wait_ms);
                break;
            case script_verb::wait_temperature:
                say(text_printf("Line %d: %s", l.number, l.text.c_str()));
                ok = wait_temperature(l, why);
                break;
            default:
                say(text_printf("Line %d: %s", l.number, l.text.c_str()));
                ok = apply(l, why);
                break;
            }
            if (!ok) {
                // The helpers return false for an abort and for a failure alike; aborting() tells
                // which it was.
                stop(aborting() ? state::aborted : state::failed, l, why);
                return st;
            }
            ++next;
        }
        // Pauses only if something is left. After the last line the state stays ready, so that the
        // next step can report the script complete.
        if (pause && next < s.lines.size()) st = state::paused;
        return st;
    }
};

script_runner::script_runner(script s, DSP_ATTR* dsp, expose_frame& frame,
                             temperature_monitor* temperature, script_observer& observer,
                             script_start start)
    : impl_(std::make_unique<impl>(std::move(s), dsp, frame, temperature, observer, start)) {}

script_runner::~script_runner() = default;

script_runner::state script_runner::step() {
    return impl_->step();
}

// Returns at a pause as well as at the end. Called again with the pause still asked for, it does
// one more step and returns paused again.
script_runner::state script_runner::run() {
    for (;;) {
        const state s = impl_->step();
        if (s != state::ready) return s;
    }
}

// Takes effect when the current step ends. Turning it off makes a paused runner ready but runs
// nothing; the caller must call step() or run() again.
void script_runner::pause_after_frame(bool on) {
    impl_->pause = on;
    if (!on && impl_->st == state::paused) impl_->st = state::ready;
}

// Sets both flags: the driver's for whatever is running on the controller, and the runner's own
// because the driver's is cleared after each frame. The runner's is not taken back, so going on
// needs a new runner started at resume_line().
void script_runner::abort() {
    impl_->abort_asked = true;
    if (impl_->dsp) impl_->dsp->abort = 1;
}

script_runner::state script_runner::current() const {
    return impl_->st;
}

// Empty until the run ends; then the completion text or what stop() wrote.
const std::string& script_runner::stop_message() const {
    return impl_->message;
}

// 0 when nothing is to be resumed: the script is done, or no line has stopped it.
int script_runner::resume_line() const {
    return impl_->st == state::done ? 0 : impl_->resume;
}

// Frames of this run only. The count in a stop message can be higher, as it includes frames of
// that line found from an earlier run.
int script_runner::frames_saved() const {
    return impl_->total_saved;
}
