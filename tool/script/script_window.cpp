// The Script window's work: load and check a script, run it through the
// runner as the program's one operation, show its progress, and hold or
// end it on the observer's word.
#include "script_window.h"

#include "array_temperature.h"
#include "ccd.h"
#include "ccd_ui.h"
#include "dsp.h"
#include "expctl.h"
#include "expctl_ui.h"
#include "expose_engine.h"
#include "gfm.h"
#include "keyboard.h"
#include "message.h"
#include "operation.h"
#include "script.h"
#include "script_runner.h"
#include "script_ui.h"

#include <QCheckBox>
#include <QEventLoop>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMainWindow>
#include <QPushButton>

#include <memory>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// What the runner reports, into the window and the log.
class window_script_observer final : public script_observer {
  public:
    void log(std::string_view line) override;
    void progress(const script_progress& p) override;
    void frame_saved(int line, int frame, const std::string& path) override;
    // Each frame shows in Exposure Control as one the buttons started.
    void footer(std::string_view text) override { expctl_show_footer(text); }
    void countdown(long elapsed, long total) override { expctl_show_countdown(elapsed, total); }
    void readout(long done, long total) override { expctl_show_readout(done, total); }
    void frame_statistics(const expose_frame_stats& stats) override {
        expctl_show_frame_statistics(stats);
    }
    // The link's own waits serve the windows too; these are the runner's
    // (a "wait" line, the temperature).
    void waiting() override {
        refresh();
        quit_if_confirmed();
    }
};

// The exposure form as it was before the run, given back at its end: the
// form shows the script's settings meanwhile.
struct expose_form_values {
    // The widgets are borrowed from the exposure form, so a saved set is usable only while that
    // form exists.
    std::vector<std::pair<QCheckBox*, bool>> boxes;
    std::vector<std::pair<QLineEdit*, QString>> fields;
};

} // namespace

// The one state behind the window, hung on ccd_obj and shared by the button handlers, the observer
// and run_script. Load sets path; Start makes the runner and sets queued; run_script turns queued
// into running; paused is a phase within running; end_run clears them all. runner exists only from
// Start to the end of the run, so a handler tests it before use. path outlives the run, which lets
// the same script be started again.
struct script_window_state {
    script_popup_objects* form = nullptr;
    std::string path;                      // the script loaded
    std::unique_ptr<script_runner> runner; // from Start to the run's end
    window_script_observer observer;
    bool queued = false; // Start pressed, the run not yet begun
    bool running = false;
    bool paused = false;
    // Set by Pause and cleared when the hold begins, on Resume or at the run's end: between the
    // press and the hold the current frame is still being finished.
    bool pause_asked = false;
    // Once set, it stays until end_run, so a second Abort does nothing.
    bool abort_asked = false;
    // Points at a loop on run_script's stack and is null except while that loop holds the run;
    // Resume and Abort leave the hold through it.
    QEventLoop* pause_loop = nullptr;
    script_progress last;           // the last line or frame begun
    std::vector<script_line> lines; // the run's, for the settings shown
    std::string saved_name;         // the name after the last frame saved...
    int saved_line = 0;             // ...by this line
    std::optional<expose_form_values> form_before;
};

namespace {

// The state is made on the first call, so null is returned only when there is no ccd_obj.
script_window_state* self() {
    if (!ccd_obj) return nullptr;
    if (!ccd_obj->script) ccd_obj->script = new script_window_state;
    return ccd_obj->script;
}

// Unlike self(), this creates nothing: before the window exists it gives null, and a notice then
// has no parent.
QWidget* popup() {
    script_window_state* st = ccd_obj ? ccd_obj->script : nullptr;
    return st && st->form ? st->form->script_popup : nullptr;
}

void show_progress(const std::string& text) {
    script_window_state* st = self();
    if (st && st->form) st->form->progress->setText(QString::fromStdString(text));
}

// "/data/night.vks" gives "night.vks"; a path without a slash comes back whole.
std::string file_name(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The buttons as the run's state has them; the focus follows the button
// that takes the place of the one pressed.
void show_buttons() {
    script_window_state* st = self();
    if (!st || !st->form) return;
    script_popup_objects* f = st->form;
    // A queued run counts as active, so Load and Start are already off while it waits, and Abort
    // is on to take it out of the queue.
    const bool active = st->queued || st->running;
    f->load_button->setEnabled(!active);
    f->start_button->setText(st->paused ? "Resume" : "Start");
    f->start_button->setAccessibleName(st->paused ? "Resume script, action"
                                                  : "Start script, action");
    // The same button has two uses: while paused it is Resume and always enabled, otherwise it
    // needs an idle window and a loaded path.
    f->start_button->setEnabled(st->paused || (!active && !st->path.empty()));
    f->pause_button->setEnabled(st->running && !st->paused && !st->pause_asked && !st->abort_asked);
    f->abort_button->setEnabled(active && !st->abort_asked);
    if (st->running && !st->paused)
        hand_focus({f->start_button}, f->pause_button);
    else if (st->paused)
        hand_focus({f->pause_button}, f->start_button);
    else if (!active)
        hand_focus({f->pause_button, f->abort_button}, f->start_button);
}

void select_line(int number) {
    script_window_state* st = self();
    if (!st || !st->form || number < 1 || number > st->form->lines->count()) return;
    st->form->lines->setCurrentRow(number - 1);
    st->form->lines->scrollToItem(st->form->lines->currentItem());
}

// The file's lines, numbered as its messages count them.
void show_lines(const std::string& text) {
    script_window_state* st = self();
    if (!st || !st->form) return;
    QListWidget* list = st->form->lines;
    list->clear();
    std::size_t at = 0;
    // Blank lines get a row too, because select_line relies on row n - 1 being line n. "a\r\nb\n"
    // gives two rows, "a" and "b": the closing newline starts no third.
    for (int n = 1; at < text.size(); ++n) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // The line's text is put in last, so a "%1" inside the script is not taken for a place to
        // fill.
        list->addItem(QString("%1  %2").arg(n, 3).arg(QString::fromStdString(line)));
        at = end + 1;
    }
}

// The exposure form shows what the script sets for the frame it takes.
void remember_expose_form() {
    // Without the exposure form nothing is remembered, and restore_expose_form then finds
    // form_before empty and does nothing.
    if (!Expctl) return;
    expose_form_values v;
    for (QCheckBox* b : {Expctl->do_dual_image, Expctl->do_readout_ccd, Expctl->do_save,
                         Expctl->do_display, Expctl->do_beep, Expctl->auto_increment_setting})
        v.boxes.emplace_back(b, b->isChecked());
    for (QLineEdit* e :
         {Expctl->exposure_time_setting, Expctl->directory_field, Expctl->filename_field})
        v.fields.emplace_back(e, e->text());
    self()->form_before = std::move(v);
}

void restore_expose_form() {
    script_window_state* st = self();
    if (!st || !st->form_before) return;
    for (auto& [box, on] : st->form_before->boxes)
        box->setChecked(on);
    for (auto& [field, text] : st->form_before->fields)
        field->setText(text);
    // Emptied after use, so a second call cannot put old values over what the observer has typed
    // since.
    st->form_before.reset();
}

// Works out the settings in force at an expose line by replaying the lines before it, the last of
// each kind winning. Any other kind of line leaves the form alone.
void show_script_settings(const script_line& current) {
    script_window_state* st = self();
    if (!st || !ccd_obj || !ccd_obj->expctl_obj || current.verb != script_verb::expose) return;
    char cwd[4096];
    std::string directory = ::getcwd(cwd, sizeof cwd) ? cwd : ".";
    std::string name;
    int name_line = 0;
    bool dual = false, autoincrement = SCRIPT_DEFAULT_AUTOINCREMENT;
    for (const script_line& l : st->lines) {
        // Stopping here relies on the lines being in rising order: a setting further down must not
        // show yet.
        if (l.number >= current.number) break;
        if (l.verb == script_verb::dir) directory = l.path;
        if (l.verb == script_verb::name) {
            name = l.name;
            name_line = l.number;
        }
        if (l.verb == script_verb::mode) dual = l.dual;
        if (l.verb == script_verb::autoincrement) autoincrement = l.on;
    }
    if (st->saved_line >= name_line && !st->saved_name.empty()) name = st->saved_name;
    // "Diagnostic" ticked is a single frame.
    set_expctl_panel(ccd_obj->expctl_obj, {{DO_DUAL_IMAGE, dual ? 0 : 1},
                                           {DO_READOUT_CCD, 1},
                                           {DO_SAVE_IMAGE, 1},
                                           {DO_DISPLAY_IMAGE, 0},
                                           {DO_BEEP, 0},
                                           {DO_AUTO_INCREMENT, autoincrement ? 1 : 0},
                                           {EXPOSURE_TIME, current.exposure_ms},
                                           {IMAGE_DIRECTORY, directory},
                                           {IMAGE_FILENAME, name}});
}

void window_script_observer::log(std::string_view line) {
    // A string_view need not end in a zero, so its length goes along with the pointer.
    message_write("%.*s\n", static_cast<int>(line.size()), line.data());
}

void window_script_observer::progress(const script_progress& p) {
    script_window_state* st = self();
    if (!st) return;
    // Kept because Pause, Abort and the hold in run_script build their texts from the last
    // progress, between two reports.
    st->last = p;
    select_line(p.line);
    if (p.frames > 0) message_write("Script: %s\n", p.text().c_str());
    if (st->abort_asked)
        show_progress(p.text() + ": aborting...");
    else if (st->pause_asked)
        show_progress(p.text() + ": pausing after this frame...");
    else
        show_progress(p.text());
    // The report carries only a line number, so the line itself is looked up in the copy that
    // Start made.
    for (const script_line& l : st->lines)
        if (l.number == p.line) show_script_settings(l);
}

void window_script_observer::frame_saved(int line, int, const std::string& path) {
    script_window_state* st = self();
    if (!st) return;
    // The next name as the runner moves it on (the file's own when the
    // script turned numbering off).
    const std::string name = file_name(path);
    bool autoincrement = SCRIPT_DEFAULT_AUTOINCREMENT;
    // The last autoincrement line above the saving line decides; with none, the script's default
    // holds.
    for (const script_line& l : st->lines)
        if (l.number < line && l.verb == script_verb::autoincrement) autoincrement = l.on;
    const std::optional<std::string> next =
        autoincrement ? expose_next_filename(name) : std::nullopt;
    // When numbering is off, or the name has no successor, the saved file's own name stays.
    // show_script_settings reads it together with saved_line.
    st->saved_name = next ? *next : name;
    st->saved_line = line;
}

// The end of a run: the form given back, the operation over, how it ended
// in the log and the progress line, and in a notice when a line failed.
void end_run(script_runner::state how) {
    script_window_state* st = self();
    // The message is copied first, because the runner that gives it is destroyed a few lines
    // below.
    const std::string said = st->runner->stop_message();
    const std::string script_name = file_name(st->path);
    restore_expose_form();
    // The flags go before show_buttons is called, which would otherwise still show a run in
    // progress.
    st->running = st->paused = st->pause_asked = st->abort_asked = false;
    st->runner.reset();
    operation_end();
    switch (how) {
    case script_runner::state::done:
        break; // the runner has said so in the log
    case script_runner::state::aborted:
        message_write("Script %s aborted: %s\n", script_name.c_str(), said.c_str());
        break;
    default:
        message_write("Script %s: %s\n", script_name.c_str(), said.c_str());
        break;
    }
    show_progress(how == script_runner::state::aborted ? "Aborted: " + said : said);
    show_buttons();
    // The notice comes last, when the form, the flags and the operation are already back to idle.
    // An abort gets none, since the observer asked for it.
    if (how == script_runner::state::failed)
        message_popup(popup(),
                      {notice_line("Script " + script_name + " stopped:"), notice_line(said)});
}

} // namespace

// The window is built on the first call and reused afterwards, so the record's pointers stay the
// same. Null means there is no ccd_obj.
script_popup_objects* script_window_form() {
    script_window_state* st = self();
    if (!st) return nullptr;
    if (!st->form) st->form = script_popup_objects_initialize(Ccd ? Ccd->ccd : nullptr);
    return st->form;
}

void show_script_window() {
    script_popup_objects* f = script_window_form();
    if (!f) return;
    ccd_place_beside_main_window(f->script_popup);
    f->script_popup->show();
    f->script_popup->raise();
    f->script_popup->activateWindow();
}

// Returns whether the file was read, not whether the script is good: a refused script still
// becomes the loaded one, with the refused line selected, and Start checks it again. A file that
// cannot be read leaves the earlier script loaded, and nothing is loaded while a run is queued or
// active.
bool script_window_load(const std::string& path) {
    script_window_state* st = self();
    if (!st || !script_window_form() || st->queued || st->running) return false;
    const script_files files;
    std::string why;
    const std::optional<std::string> text = files.read(path, why);
    if (!text) {
        show_progress(path + ": " + why);
        message_write("Script %s cannot be read: %s\n", path.c_str(), why.c_str());
        return false;
    }
    st->path = path;
    st->form->file_line->setText(QString::fromStdString("Script: " + file_name(path)));
    st->form->file_line->setToolTip(QString::fromStdString(path));
    show_lines(*text);
    // The check now, so the observer sees what Start will find.
    const script_parse_result parsed = script_parse(*text, path, files);
    if (parsed.ok()) {
        show_progress("Checked: " + script_make_plan(*parsed.parsed).summary() + ".");
    } else {
        select_line(parsed.refusal.line);
        show_progress(parsed.refusal.text());
    }
    show_buttons();
    return true;
}

// Joins the two parts with a slash, so "/data" and "night.vks" give "/data/night.vks"; a null part
// counts as empty. The result of the load is not passed on, as the window itself shows it.
int load_script_gfm_proc(gfm_popup_objects*, const char* directory, const char* file) {
    const std::string path = std::string(directory ? directory : "") + "/" + (file ? file : "");
    script_window_load(path);
    return 0;
}

void script_load_callback() {
    if (!ccd_obj || !ccd_obj->Gfm) return;
    gfm_set_title(ccd_obj->Gfm, "Load Script");
    // The pattern keeps to names that end in ".vks"; the chosen file comes back through
    // load_script_gfm_proc.
    gfm_activate(ccd_obj->Gfm, nullptr, "^.*\\.vks$", nullptr, load_script_gfm_proc, nullptr,
                 GFM_LOAD);
}

// Start only prepares and queues the run: it checks, builds the runner and hands run_script to
// defer_operation. While paused, the same button resumes.
void script_start_callback() {
    script_window_state* st = self();
    if (!st || !st->form) return;
    if (st->paused) {
        // Resume: the run goes on from its pause loop.
        st->runner->pause_after_frame(false);
        st->pause_asked = false;
        // Leaving the loop returns control to run_script just after its exec call, where paused is
        // cleared.
        if (st->pause_loop) st->pause_loop->exit(0);
        return;
    }
    if (st->queued || st->running || st->path.empty()) return;
    QWidget* over = st->form->script_popup;
    if (operation_refused(over)) return;
    DSP_ATTR* dsp = ccd_obj->dsp_obj;
    if (!dsp || !dsp->driver || !ccd_obj->frame) {
        message_popup(over, {notice_line("The controller is not open:"),
                             notice_line("the script cannot run.")});
        return;
    }
    // The same check as --run, against the files as they are now.
    const script_files files;
    script_parse_result parsed = script_load(st->path, files);
    if (!parsed.ok()) {
        const std::string text = parsed.refusal.text();
        std::string why;
        // The list is filled again from the file, which may have changed since Load, so that the
        // line selected next is the one the refusal means.
        if (const auto now = files.read(st->path, why)) show_lines(*now);
        select_line(parsed.refusal.line);
        show_progress(text);
        message_write("%s\nThe script was refused: nothing was run.\n", text.c_str());
        message_popup(over,
                      {notice_line(text), notice_line("The script was refused: nothing was run.")});
        return;
    }
    std::string why;
    if (const auto now = files.read(st->path, why)) show_lines(*now);
    // Copied before the script is moved into the runner below; the settings display and
    // frame_saved need the lines during the run.
    st->lines = parsed.parsed->lines;
    st->saved_name.clear();
    st->saved_line = 0;
    st->last = {};
    script_start start;
    start.saturation = get_expctl_value(ccd_obj->expctl_obj, SATURATION);
    // The runner works on the program's own frame and reports to the observer inside the state, so
    // it must be gone before either of them.
    st->runner = std::make_unique<script_runner>(std::move(*parsed.parsed), dsp, *ccd_obj->frame,
                                                 array_temperature_monitor(), st->observer, start);
    // If the run cannot be queued, the runner is dropped at once and the state is as idle as
    // before the press.
    if (!defer_operation(run_script, over)) {
        st->runner.reset();
        return;
    }
    st->queued = true;
    show_progress("Starting...");
    show_buttons();
}

void script_pause_callback() {
    script_window_state* st = self();
    if (!st || !st->running || st->paused || !st->runner) return;
    st->pause_asked = true;
    st->runner->pause_after_frame(true);
    show_progress(st->last.text() + ": pausing after this frame...");
    show_buttons();
}

// Abort meets the run in one of three phases: queued, where it is simply taken out; running, where
// the runner is told to stop; and paused, where the pause loop must be left as well.
void script_abort_callback() {
    script_window_state* st = self();
    if (!st || !st->runner || st->abort_asked) return;
    if (st->queued && !st->running) {
        // Not begun: nothing to stop but the queue.
        if (ccd_obj->next_func_ptr == run_script) ccd_obj->next_func_ptr = nullptr;
        st->queued = false;
        st->runner.reset();
        show_progress("Not started.");
        show_buttons();
        return;
    }
    // Set before the pause loop is left, because run_script reads it afterwards to tell Abort from
    // Resume.
    st->abort_asked = true;
    st->runner->abort();
    show_progress(st->last.text() + ": aborting...");
    show_buttons();
    if (st->pause_loop) st->pause_loop->exit(0);
}

// Carries the queued run from its first step to its end, calling step() until the runner reports
// something other than ready. Every way out goes through finish, which clears next_func_ptr so the
// run is not started again.
int run_script() {
    auto finish = [] {
        if (ccd_obj) ccd_obj->next_func_ptr = nullptr;
        return 0;
    };
    script_window_state* st = self();
    if (!st || !st->runner) return finish();
    st->queued = false;
    if (!operation_start(velkor_operation::running_script)) {
        // If the program's one operation is taken, the runner goes and queued is already false, so
        // the buttons return to idle.
        st->runner.reset();
        show_buttons();
        return finish();
    }
    st->running = true;
    message_write("Running script %s.\n", st->path.c_str());
    // Must come before the first step, since the first expose line writes the script's settings
    // over the form.
    remember_expose_form();
    show_buttons();
    for (;;) {
        const script_runner::state s = st->runner->step();
        if (s == script_runner::state::ready) continue;
        // Any state other than ready or paused is an ending, and end_run sorts out which.
        if (s != script_runner::state::paused) {
            end_run(s);
            return finish();
        }
        // Held after the frame: the windows run in a loop of this run's
        // own until Resume or Abort (or a confirmed Quit, whose notify_stop
        // ends it too).
        st->paused = true;
        st->pause_asked = false;
        // Taken as a copy now, since the text is used again after the loop.
        const std::string where = st->last.text();
        message_write("Script paused after line %d%s.\n", st->last.line,
                      st->last.frames > 0 ? (", frame " + std::to_string(st->last.frame) + " of " +
                                             std::to_string(st->last.frames))
                                                .c_str()
                                          : "");
        show_progress("Paused after " + where + ": Resume goes on.");
        show_buttons();
        QEventLoop loop;
        st->pause_loop = &loop;
        ccd_obj->running_loop = &loop;
        message_flush();
        loop.exec();
        // Both pointers refer to the local loop and are cleared as soon as exec returns, before it
        // goes out of scope.
        ccd_obj->running_loop = nullptr;
        st->pause_loop = nullptr;
        quit_if_confirmed();
        st->paused = false;
        // After Abort nothing is said of resuming; the loop goes round once more, and step() gives
        // the state that ends the run.
        if (!st->abort_asked) {
            message_write("Script resumed.\n");
            show_progress(where + ": resuming...");
        }
        show_buttons();
    }
}

// True from the press of Start, before the first step. Like script_window_paused, it reads the
// state without creating it.
bool script_window_running() {
    const script_window_state* st = ccd_obj ? ccd_obj->script : nullptr;
    return st && (st->queued || st->running);
}

bool script_window_paused() {
    const script_window_state* st = ccd_obj ? ccd_obj->script : nullptr;
    return st && st->paused;
}
