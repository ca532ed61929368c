// The exposure window's deferred operations over the exposure engine:
// check the settings, settle the file name, start the operation, hand the
// engine a request and an observer that shows its progress in this window,
// and say how it ended. Also the handlers for the observer's requests, the
// file-name numbering and the button states of the form.
#include "expctl.h"

#include "announce.h"
#include "array_temperature.h"
#include "ccd.h"
#include "ccd_ui.h"
#include "ccd_utils.h"
#include "conversion.h"
#include "dsp.h"
#include "dsp_command.h"
#include "dsp_image.h"
#include "expctl_ui.h"
#include "expose_engine.h"
#include "fits.h"
#include "fits_ui.h"
#include "gfm.h"
#include "keyboard.h"
#include "message.h"
#include "operation.h"
#include "sao-iis.h"
#include "setup.h"
#include "setup_ui.h"

#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fitsio.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// Runs the exposure window's long operations and keeps its form in step with them. Exposing,
// reading out and saving each gather the shared objects, store the form's settings, claim the
// operation state, call the engine with a window_observer, then report the outcome and release the
// buttons. During a run the observer carries progress to the form and hands the pause, abort and
// time requests to the engine. The abort handlers set DSP_ABORT on the link; do_expose and
// read_out_ccd must read it before their closing busy call, because that call clears it.
int target_time = 0;
int dual_image_mode = 1;

namespace {

using namespace dspcmd;

QWidget* window() {
    return Expctl ? Expctl->expctl_popup : nullptr;
}

DSP_ATTR* link() {
    return ccd_obj ? ccd_obj->dsp_obj : nullptr;
}

// A missing link counts as not aborted.
bool aborted(const DSP_ATTR* dsp) {
    return dsp && dsp_get(dsp, DSP_ABORT) != 0;
}

// Every way out of the three deferred operations passes through here, early refusals included, so
// none of them leaves next_func_ptr set.
int end_operation() {
    if (ccd_obj) ccd_obj->next_func_ptr = nullptr;
    return 0;
}

void footer(std::string_view text) {
    write_frame(window(), FRAME_LEFT_FOOTER, text);
}

// Seconds as the form shows them.
QString seconds_text(int ms) {
    // Three decimals, padded to ten characters: 1500 ms is shown as 1.500 after five blanks.
    char text[64];
    std::snprintf(text, sizeof text, "%10.3f", ms / 1000.0);
    return QString::fromLatin1(text);
}

std::string target_path(const std::string& directory, const std::string& file) {
    return directory + "/" + file;
}

std::string text_of(const char* s) {
    return s ? s : "";
}

// Now in UT, "HH:MM:SS", as the header's UT is written.
std::string ut_now() {
    char text[16] = {};
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    std::strftime(text, sizeof text, "%H:%M:%S", &tm);
    return text;
}

// The title of an image on the display: its file name (cut so the time
// always fits) and the time it was read out.
std::string display_title(const std::string& name, const std::string& when) {
    const std::size_t room = SI_TITLE_MAX - when.size() - 1;
    return name.substr(0, room) + " " + when;
}

void beep_if_asked(const EXPCTL_OBJ* expctl) {
    if (get_expctl_value(expctl, DO_BEEP) != 1) return;
    if (expctl && expctl->beeper)
        expctl->beeper();
    else
        QApplication::beep();
}

// Whole seconds when whole, else tenths.
std::string seconds_short(long ms) {
    // For example, 2000 ms gives 2 and 2500 ms gives 2.5.
    char text[32];
    if (ms % 1000 == 0)
        std::snprintf(text, sizeof text, "%ld", ms / 1000);
    else
        std::snprintf(text, sizeof text, "%.1f", static_cast<double>(ms) / 1000.0);
    return text;
}

void keep_countdown(long elapsed, long total) {
    if (!Expctl) return;
    Expctl->countdown_elapsed_ms = elapsed;
    Expctl->countdown_total_ms = total;
}

void show_countdown(long elapsed, long total) {
    keep_countdown(elapsed, total);
    // Whole seconds elapsed, as a clock shows them.
    const std::string text = std::to_string(std::clamp(elapsed, 0L, total) / 1000) + " of " +
                             seconds_short(total) + " s";
    expctl_show_progress(text.c_str(), elapsed, total);
}

void hide_progress() {
    keep_countdown(0, 0);
    expctl_show_progress(nullptr, 0, 0);
}

// The leading whole number of a text as "%d" reads it.
std::optional<long long> leading_integer(const std::string& text) {
    std::size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
        ++i;
    // from_chars accepts neither leading blanks nor a plus sign, so both are skipped by hand; a
    // minus sign it reads itself.
    if (i < text.size() && text[i] == '+') ++i;
    long long value = 0;
    const char* first = text.data() + i;
    const char* last = text.data() + text.size();
    auto [end, ec] = std::from_chars(first, last, value);
    // On overflow from_chars leaves value unchanged, so the sign picks the limit, and the caller's
    // clamp brings it into range.
    if (ec == std::errc::result_out_of_range)
        return first < last && *first == '-' ? LLONG_MIN : LLONG_MAX;
    // Text without a leading number gives nothing, while text after the number is ignored: 12.5
    // reads as 12.
    if (ec != std::errc() || end == first) return std::nullopt;
    return value;
}

// The header's per-image values the engine wrote, back into the header
// the editor shows (the editor is locked meanwhile, so nothing is lost).
void show_header(const FITS_OBJ& written) {
    FITS_OBJ* fits = ccd_obj ? ccd_obj->fits_obj : nullptr;
    if (!fits) return;
    // Only these values are copied back; the header's other fields stay as they were in the
    // editor.
    fits_set(fits, {{FITS_DIRECTORY, written.directory},
                    {FITS_FILENAME, written.filename},
                    {FITS_EXPTIME, static_cast<double>(written.exptime)},
                    {FITS_IRAF_NAME, written.iraf_name},
                    {FITS_ISTART, written.istart},
                    {FITS_JSTART, written.jstart},
                    {FITS_NAXIS1, written.naxis1},
                    {FITS_NAXIS2, written.naxis2},
                    {FITS_POSTSCAN, written.postscan},
                    {FITS_PRESCAN, written.prescan},
                    {FITS_UT_START, written.ut_start},
                    {FITS_DATE_OBS, written.date_observation}});
    fits_panel_update();
}

// The exposure window as the engine's observer.
class window_observer final : public expose_observer {
  public:
    // advance_name is true for the operations that can write a file and false for a plain
    // read-out, which must not move the file name on.
    explicit window_observer(EXPCTL_OBJ* expctl, bool advance_name)
        : expctl_(expctl), advance_name_(advance_name) {}

    void log(std::string_view line) override {
        message_write("%.*s\n", static_cast<int>(line.size()), line.data());
    }
    void footer(std::string_view text) override {
        ::footer(text);
        if (auto said = spoken_.footer(text, dsp_get_clock().now_ms())) expctl_announce(*said);
    }
    // The sequence's closing line, said when the countdown's end was not.
    void closing(std::string_view line) {
        if (auto said = spoken_.finished(line)) expctl_announce(*said);
    }
    void countdown(long elapsed_ms, long total_ms) override {
        show_countdown(elapsed_ms, total_ms);
    }
    void readout(long done, long total) override {
        expctl_show_progress("Reading out %p%", done, total);
    }
    void readout_started() override {
        operation_set(velkor_operation::reading_out);
        readout_busy(1);
    }
    expose_requests take_requests() override {
        const expose_requests r{pause_flag != 0, abort_flag != 0, time_flag != 0};
        pause_flag = abort_flag = time_flag = 0;
        return r;
    }
    // The engine has sent PEX (and said so when the controller did not
    // confirm it); REX goes out after the answer, so resuming is announced,
    // not reported done.
    bool paused() override {
        operation_set(velkor_operation::paused);
        message_write("Exposure paused.\n");
        if (Expctl && Expctl->countdown_total_ms > 0)
            expctl_show_progress("paused", Expctl->countdown_elapsed_ms,
                                 Expctl->countdown_total_ms);
        const int status =
            message_popup(window(), {notice_line("Exposure Paused!..."), notice_button("RESUME")});
        operation_set(velkor_operation::exposing);
        if (status != 0) message_write("Resuming exposure...\n");
        if (Expctl && Expctl->countdown_total_ms > 0)
            show_countdown(Expctl->countdown_elapsed_ms, Expctl->countdown_total_ms);
        return status != 0;
    }
    bool confirm_abort() override {
        // "No" first: closing the notice answers "No".
        const int answer = message_popup(
            window(), {notice_line("Really Abort?"), notice_button("No"), notice_button("Yes")});
        if (answer != 0) return false;
        operation_set(velkor_operation::aborting);
        if (ccd_obj) ccd_obj->next_func_ptr = nullptr;
        return true;
    }
    std::optional<long> new_total_ms() override {
        const std::string text = Expctl ? Expctl->change_time_field->text().toStdString() : "";
        const std::optional<long long> seconds = leading_integer(text);
        if (!seconds) {
            message_write("Exposure time not changed: \"%s\" is not a number of seconds.\n",
                          text.c_str());
            return std::nullopt;
        }
        return static_cast<long>(std::clamp(*seconds, 0LL, static_cast<long long>(INT_MAX / 1000)) *
                                 1000);
    }
    // The controller has taken the new time.
    void time_changed(long total_ms) override {
        target_time = static_cast<int>(total_ms);
        message_write("Exposure time changed to %.3f s.\n", total_ms / 1000.0);
    }
    void header_written(const FITS_OBJ& header) override {
        show_header(header);
        if (!writing_.empty()) expctl_show_file_status("Writing: " + writing_);
        // The name advances once a header is out, as it always has.
        if (advance_name_ && !advanced_) {
            advanced_ = true;
            if (get_expctl_value(expctl_, DO_AUTO_INCREMENT) == 1) increment_filename(expctl_);
        }
    }
    // The read-out of the coadd before made pause and abort unavailable:
    // the next coadd's countdown can be paused and aborted again.
    void coadd_started(int number, int total) override {
        if (number <= 1) return;
        operation_set(velkor_operation::exposing);
        if (Expctl)
            for (QWidget* w :
                 std::initializer_list<QWidget*>{Expctl->abort_button, Expctl->pause_button})
                w->setEnabled(true);
    }
    void frame_statistics(const expose_frame_stats& stats) override {
        read_at_ = ut_now();
        expctl_show_last_frame(expose_statistics_line("Last frame", stats));
    }
    bool display(const expose_frame& frame, std::string& why) override {
        const std::string when = read_at_.empty() ? ut_now() : read_at_;
        return do_display(frame, &why, display_title(title_name_, when)) == 1;
    }
    std::string writing_;              // the target of a save, shown once its header is out
    std::string title_name_ = "Frame"; // the display's name for the image

  private:
    EXPCTL_OBJ* expctl_;
    bool advance_name_;
    bool advanced_ = false;
    countdown_announcements spoken_;
    std::string read_at_; // UT of the last read-out
};

// After a save: the file written and when; a save that did not happen
// leaves the last one shown.
void show_saved(const expose_outcome& out) {
    if (!Expctl) return;
    if (!out.path.empty()) {
        char when[16] = {};
        const std::time_t now = std::time(nullptr);
        std::tm tm{};
        localtime_r(&now, &tm);
        std::strftime(when, sizeof when, "%T", &tm);
        Expctl->last_saved = "Last saved: " + out.path + " at " + when;
    }
    expctl_show_file_status(Expctl->last_saved);
}

// A failure the observer must act on: one notice, in the observer's words.
void failure_notice(const expose_outcome& out) {
    // An abort gets no notice, since the observer asked for it, and a failure without a reason
    // would only show an empty one.
    if (out.result != expose_outcome::kind::failed || out.reason.empty()) return;
    message_popup(window(), {notice_line(out.reason)});
}

// The request for the settings as the form left them.
expose_request request_from(EXPCTL_OBJ* expctl, SETUP_OBJ* setup) {
    expose_request r;
    r.exposure_ms = get_expctl_value(expctl, EXPOSURE_TIME);
    r.dual = get_expctl_value(expctl, DO_DUAL_IMAGE) == 0;
    r.readout = get_expctl_value(expctl, DO_READOUT_CCD) == 1;
    r.save = get_expctl_value(expctl, DO_SAVE_IMAGE) == 1;
    r.display = get_expctl_value(expctl, DO_DISPLAY_IMAGE) == 1;
    r.directory = text_of(get_expctl_value(expctl, IMAGE_DIRECTORY));
    r.filename = text_of(get_expctl_value(expctl, IMAGE_FILENAME));
    r.columns = get_setup_value(setup, NCOLS);
    r.rows = get_setup_value(setup, NROWS);
    if (ccd_obj && ccd_obj->fits_obj) r.header = *ccd_obj->fits_obj;
    r.temperature = array_temperature_monitor();
    r.coadds = get_expctl_value(expctl, COADDS);
    r.saturation = get_expctl_value(expctl, SATURATION);
    return r;
}

// An existing file is never replaced without the observer's word: with
// Auto Increment the name moves on to the first free one (and the log says
// so), without it a notice asks. False: nothing is to start.
bool settle_target(EXPCTL_OBJ* expctl) {
    const std::string directory = text_of(get_expctl_value(expctl, IMAGE_DIRECTORY));
    const std::string name = text_of(get_expctl_value(expctl, IMAGE_FILENAME));
    const expose_target target =
        expose_choose_target(directory, name, get_expctl_value(expctl, DO_AUTO_INCREMENT) == 1);
    switch (target.what) {
    case expose_target::action::write:
        return true;
    case expose_target::action::stuck:
        message_popup(window(), {notice_line(target_path(directory, name) + " exists,"),
                                 notice_line("and the name cannot be advanced to a free one.")});
        return false;
    case expose_target::action::advanced:
        for (const std::string& s : target.skipped)
            message_write("%s exists: skipped.\n", target_path(directory, s).c_str());
        message_write("Using %s.\n", target_path(directory, target.name).c_str());
        set_expctl_value(expctl, {{IMAGE_FILENAME, target.name}});
        set_expctl_panel(expctl, {{IMAGE_FILENAME, target.name}});
        return true;
    case expose_target::action::ask:
        break;
    }
    // "Cancel" first: Escape and the close box answer as the first button.
    const int answer =
        message_popup(window(), {notice_line(target_path(directory, name) + " exists."),
                                 notice_line("Replace it with the new image?"),
                                 notice_button("Cancel"), notice_button("Replace")});
    return answer == 0;
}

} // namespace

// ---------------------------------------------------------------------------
// Deferred operations.

int do_expose() {
    EXPCTL_OBJ* expctl = ccd_obj ? ccd_obj->expctl_obj : nullptr;
    SETUP_OBJ* setup = ccd_obj ? ccd_obj->setup_obj : nullptr;
    DSP_ATTR* dsp = link();
    FITS_OBJ* fits = ccd_obj ? ccd_obj->fits_obj : nullptr;
    expose_frame* frame = ccd_obj ? ccd_obj->frame : nullptr;
    if (!expctl || !setup || !dsp || !fits || !frame) return end_operation();
    if (operation_busy()) return end_operation();

    store_expctl_settings(expctl);
    send_reset(dsp);
    const int code = check_expose();
    if (code != 1) {
        show_expctl_error(code);
        return end_operation();
    }
    const bool save = get_expctl_value(expctl, DO_SAVE_IMAGE) == 1;
    const bool readout = get_expctl_value(expctl, DO_READOUT_CCD) == 1;
    const bool display = get_expctl_value(expctl, DO_DISPLAY_IMAGE) == 1;
    if (save && !settle_target(expctl)) {
        message_write("Exposure not started: %s exists.\n",
                      target_path(text_of(get_expctl_value(expctl, IMAGE_DIRECTORY)),
                                  text_of(get_expctl_value(expctl, IMAGE_FILENAME)))
                          .c_str());
        return end_operation();
    }
    if (readout && !array_temperature_confirm_expose(window())) {
        message_write("Exposure not started: the array is outside its temperature limits.\n");
        return end_operation();
    }
    if (!operation_start(velkor_operation::exposing)) return end_operation();
    message_write("**************************\n");
    message_write("Starting exposure sequence...\n");
    expose_busy(1);
    dual_image_mode = get_expctl_value(expctl, DO_DUAL_IMAGE) ? 0 : 1;

    expose_request request = request_from(expctl, setup);
    // Display wants the image read: without read-out it is only asked for.
    request.display = display && readout;
    if (readout) {
        target_time = request.exposure_ms;
        if (Expctl) Expctl->change_time_field->setText(seconds_text(request.exposure_ms));
    }
    window_observer observer(expctl, true);
    if (request.save) {
        observer.writing_ = target_path(request.directory, request.filename);
        observer.title_name_ = request.filename;
    }
    const expose_outcome out = expose_run(dsp, *frame, request, observer);
    show_saved(out);
    // A single exposure's time may have changed while it ran; coadds keep
    // theirs (the outcome's time is then their total).
    if (readout && out.result != expose_outcome::kind::aborted && request.coadds <= 1)
        target_time = out.exposure_ms;
    // The image came: a failed save or display does not take that back.
    const bool image_read =
        readout && out.result != expose_outcome::kind::aborted &&
        (out.done() || out.stage == expose_stage::write || out.stage == expose_stage::display);
    if (image_read && !frame->empty()) {
        beep_if_asked(expctl);
        // The next display's "previous frame", once this one was shown.
        expctl_keep_frame(expctl, *frame);
    }

    if (display && !readout && !aborted(dsp)) {
        message_popup(window(), {notice_line("You must READOUT_CCD"),
                                 notice_line("in order to display an image.")});
    }
    const char* closing = "Exposure sequence complete.";
    if (out.result == expose_outcome::kind::aborted || aborted(dsp)) {
        closing = "Exposure Aborted.";
    } else if (out.result == expose_outcome::kind::failed) {
        message_write("%s\n", out.reason.c_str());
        closing = "Exposure sequence failed.";
    }
    message_write("%s\n", closing);
    observer.closing(closing);
    readout_busy(1);
    expose_busy(0);
    footer("");
    // The time the exposure ran, changed or not; a sequence without an
    // exposure leaves the observer's time alone.
    if (readout && Expctl) Expctl->exposure_time_setting->setText(seconds_text(target_time));
    failure_notice(out);
    return end_operation();
}

int read_out_ccd() {
    EXPCTL_OBJ* expctl = ccd_obj ? ccd_obj->expctl_obj : nullptr;
    SETUP_OBJ* setup = ccd_obj ? ccd_obj->setup_obj : nullptr;
    DSP_ATTR* dsp = link();
    FITS_OBJ* fits = ccd_obj ? ccd_obj->fits_obj : nullptr;
    expose_frame* frame = ccd_obj ? ccd_obj->frame : nullptr;
    if (!expctl || !setup || !dsp || !fits || !frame) return end_operation();
    if (!operation_start(velkor_operation::reading_out)) return end_operation();

    message_write("\nReading out IR Array...\n");
    read_busy(1);
    store_expctl_settings(expctl);
    const int columns = get_setup_value(setup, NCOLS);
    const int rows = get_setup_value(setup, NROWS);
    fits_set(fits, {{FITS_NAXIS1, columns}, {FITS_NAXIS2, rows}});
    // The array is read into memory only: no file is created or touched.
    window_observer observer(expctl, false);
    const expose_outcome out = expose_readout(dsp, *frame, columns, rows, observer);
    if (out.result == expose_outcome::kind::aborted || aborted(dsp)) {
        message_write("Read out ABORTED.\n");
    } else if (out.done()) {
        beep_if_asked(expctl);
        expctl_keep_frame(expctl, *frame);
        message_write("Read out complete...\n");
    } else {
        message_write("%s\n", out.reason.c_str());
        message_write("Read out failed.\n");
    }
    read_busy(0);
    hide_progress();
    footer("");
    failure_notice(out);
    return end_operation();
}

int save_to_disk() {
    EXPCTL_OBJ* expctl = ccd_obj ? ccd_obj->expctl_obj : nullptr;
    SETUP_OBJ* setup = ccd_obj ? ccd_obj->setup_obj : nullptr;
    DSP_ATTR* dsp = link();
    FITS_OBJ* fits = ccd_obj ? ccd_obj->fits_obj : nullptr;
    expose_frame* frame = ccd_obj ? ccd_obj->frame : nullptr;
    if (!expctl || !setup || !dsp || !fits || !frame) return end_operation();
    if (operation_busy()) return end_operation();

    store_expctl_settings(expctl);
    if (frame->empty()) {
        message_popup(window(), {notice_line("There is no image in memory to save:"),
                                 notice_line("take an exposure or read the array out first.")});
        message_write("Save ABORTED: no image in memory.\n");
        return end_operation();
    }
    if (!settle_target(expctl)) {
        message_write("Save not started: %s exists.\n",
                      target_path(text_of(get_expctl_value(expctl, IMAGE_DIRECTORY)),
                                  text_of(get_expctl_value(expctl, IMAGE_FILENAME)))
                          .c_str());
        return end_operation();
    }
    if (!operation_start(velkor_operation::saving)) return end_operation();
    save_busy(1);
    expose_request request = request_from(expctl, setup);
    request.readout = false;
    request.save = true;
    window_observer observer(expctl, true);
    observer.writing_ = target_path(request.directory, request.filename);
    const expose_outcome out = expose_save(dsp, *frame, request, observer);
    show_saved(out);
    if (out.result == expose_outcome::kind::failed && out.stage == expose_stage::refused)
        message_write("Save ABORTED: %s\n", out.reason.c_str());
    save_busy(0);
    failure_notice(out);
    return end_operation();
}

// ---------------------------------------------------------------------------

int check_image_filename() {
    const EXPCTL_OBJ* expctl = ccd_obj ? ccd_obj->expctl_obj : nullptr;
    if (!expctl) return 1;
    // A longer name would be cut, or its temporary file refused: never
    // write an image under a name other than the one asked for.
    if (text_of(get_expctl_value(expctl, IMAGE_FILENAME)).size() > EXPOSE_MAX_FILENAME_BYTES)
        return -7;
    return 1;
}

int check_expose() {
    EXPCTL_OBJ* expctl = ccd_obj ? ccd_obj->expctl_obj : nullptr;
    SETUP_OBJ* setup = ccd_obj ? ccd_obj->setup_obj : nullptr;
    if (!expctl || !setup) return -3;
    const int ms = get_expctl_value(expctl, EXPOSURE_TIME);
    const char* file = get_expctl_value(expctl, IMAGE_FILENAME);
    const char* directory = get_expctl_value(expctl, IMAGE_DIRECTORY);
    const bool save = get_expctl_value(expctl, DO_SAVE_IMAGE) != 0;
    const bool readout = get_expctl_value(expctl, DO_READOUT_CCD) != 0;

    if (get_setup_value(setup, CCD_SETUP_COMPLETE) == 0) return -3;
    if (readout && ms == NO_VALUE) return -2;
    // A time that is no number (BAD_VALUE) is out of range too.
    if (readout && (ms < 0 || ms > expose_max_time_ms())) return -6;
    if (save && (!file || !*file)) return -1;
    if (save && check_image_filename() != 1) return -7;
    if (readout) {
        const int coadds = get_expctl_value(expctl, COADDS);
        if (coadds < 1 || coadds > EXPOSE_MAX_COADDS) return -8; // NO_VALUE, BAD_VALUE too
        const int level = get_expctl_value(expctl, SATURATION);
        if (level < 1 || level > EXPOSE_FULL_SCALE) return -9;
    }
    if (save) {
        // The file is written beside its name and renamed over it: the
        // directory must take a new file, and an existing name must be a
        // regular file (a pipe or a device would lose the image). Nothing
        // is created here.
        const std::string dir = text_of(directory).empty() ? "." : text_of(directory);
        struct stat st {};
        if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
            ::access(dir.c_str(), W_OK | X_OK) != 0)
            return -4;
        const std::string path = target_path(text_of(directory), text_of(file));
        if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return -4;
    }
    if (get_setup_value(setup, DO_DIMENSIONS) == 0) return -5;
    // A size loaded from a setup file since the last Apply is used as it
    // is: one the setup would refuse is no size at all.
    if (setup_check_dimensions(get_setup_value(setup, NCOLS), get_setup_value(setup, NROWS)) !=
        setup_size_problem::none)
        return -5;
    return 1;
}

void show_expctl_error(int code) {
    switch (code) {
    case -1:
        message_popup(window(), {notice_line("You must specify a filename"),
                                 notice_line("to save the image.")});
        break;
    case -2:
        message_popup(window(),
                      {notice_line("You must specify an"), notice_line("exposure time.")});
        break;
    case -3:
        message_popup(window(), {notice_line("The IR Array interface has not been"),
                                 notice_line("configured.  Please select"),
                                 notice_line("'Configure IR Array...' from the"),
                                 notice_line(" Setup menu.")});
        break;
    case -4:
        message_popup(window(),
                      {notice_line("The image file specified"), notice_line("cannot be created.")});
        break;
    case -5:
        message_popup(Setup ? Setup->setup_popup : nullptr,
                      {notice_line("You have to specify dimensions"),
                       notice_line("in order to complete setup")});
        std::fputs("ERROR\n", stdout);
        break;
    case -6: {
        char limit[64];
        std::snprintf(limit, sizeof limit, "between 0 and %.3f seconds.",
                      expose_max_time_ms() / 1000.0);
        message_popup(window(), {notice_line("The exposure time must be"), notice_line(limit)});
        break;
    }
    case -7: {
        const EXPCTL_OBJ* expctl = ccd_obj ? ccd_obj->expctl_obj : nullptr;
        const std::size_t length = text_of(get_expctl_value(expctl, IMAGE_FILENAME)).size();
        message_popup(window(),
                      {notice_line("The file name is " + std::to_string(length) + " bytes long:"),
                       notice_line("Filename must be at most " +
                                   std::to_string(EXPOSE_MAX_FILENAME_BYTES) + " bytes.")});
        break;
    }
    case -8:
        message_popup(window(),
                      {notice_line("Coadds must be a whole number"),
                       notice_line("between 1 and " + std::to_string(EXPOSE_MAX_COADDS) + ".")});
        break;
    case -9:
        message_popup(window(), {notice_line("The saturation level (velkor.expctl.saturation)"),
                                 notice_line("must be between 1 and " +
                                             std::to_string(EXPOSE_FULL_SCALE) + " counts.")});
        break;
    default:
        std::fputs("ERROR\n", stdout);
        break;
    }
}

namespace {

std::string size_text(long columns, long rows) {
    return std::to_string(columns) + " x " + std::to_string(rows);
}

std::string mode_text(bool dual, int coadds) {
    std::string t = dual ? "a dual-image frame" : "a single frame";
    if (coadds > 1) t += " of " + std::to_string(coadds) + " coadds";
    return t;
}

struct fits_closer {
    void operator()(fitsfile* f) const {
        int status = 0;
        fits_close_file(f, &status);
    }
};

std::string fits_error(int status) {
    char text[FLEN_STATUS] = {};
    fits_get_errstatus(status, text);
    return text;
}

// The pixels of a 2-D FITS image of columns x rows, as its reader gets them
// (BZERO and BSCALE applied, rounded to whole counts); nothing, with the
// reason, for a file that cannot be read or is of another size.
std::optional<std::vector<std::int32_t>> read_reference(const std::string& path, int columns,
                                                        int rows, std::string& why) {
    int status = 0;
    fitsfile* raw = nullptr;
    if (fits_open_image(&raw, path.c_str(), READONLY, &status) != 0) {
        why = path + " cannot be read (" + fits_error(status) + ")";
        return std::nullopt;
    }
    const std::unique_ptr<fitsfile, fits_closer> file(raw);
    int naxis = 0;
    long naxes[3] = {0, 0, 0};
    if (fits_get_img_param(file.get(), 3, nullptr, &naxis, naxes, &status) != 0) {
        why = path + " cannot be read (" + fits_error(status) + ")";
        return std::nullopt;
    }
    if (naxis != 2) {
        why = path + " is not an image of two axes (NAXIS " + std::to_string(naxis) + ")";
        return std::nullopt;
    }
    if (naxes[0] != columns || naxes[1] != rows) {
        why = path + " is " + size_text(naxes[0], naxes[1]) + ", this one " +
              size_text(columns, rows);
        return std::nullopt;
    }
    const std::size_t n = static_cast<std::size_t>(columns) * static_cast<std::size_t>(rows);
    std::vector<double> values(n);
    int anynul = 0;
    double nulval = 0;
    if (fits_read_img(file.get(), TDOUBLE, 1, static_cast<LONGLONG>(n), &nulval, values.data(),
                      &anynul, &status) != 0) {
        why = path + " cannot be read (" + fits_error(status) + ")";
        return std::nullopt;
    }
    std::vector<std::int32_t> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double v = values[i];
        out[i] = std::isnan(v) ? 0
                               : static_cast<std::int32_t>(std::llround(
                                     std::clamp(v, double(INT32_MIN), double(INT32_MAX))));
    }
    return out;
}

// The frame less what "Subtract before display" names, or nothing (after
// the log line that says why) to show the frame as read.
std::optional<std::vector<std::int32_t>> subtracted(const expose_frame& frame) {
    const EXPCTL_OBJ* expctl = ccd_obj ? ccd_obj->expctl_obj : nullptr;
    if (!expctl) return std::nullopt;
    const int choice = get_expctl_value(expctl, SUBTRACT);
    if (choice != EXPCTL_SUBTRACT_PREVIOUS && choice != EXPCTL_SUBTRACT_FILE) return std::nullopt;
    auto not_subtracted = [](const std::string& why) {
        message_write("Not subtracted: %s; shown as read.\n", why.c_str());
        return std::nullopt;
    };
    const bool dual = frame.kind() == expose_frame_kind::dual;
    std::optional<std::vector<std::int32_t>> file_values;
    const std::vector<std::int32_t>* reference = nullptr;
    std::string what;
    if (choice == EXPCTL_SUBTRACT_PREVIOUS) {
        const expctl_frame_copy& prev = expctl->previous;
        if (prev.values.empty()) return not_subtracted("no previous frame is held");
        if (prev.columns != frame.columns() || prev.rows != frame.rows())
            return not_subtracted("the previous frame is " + size_text(prev.columns, prev.rows) +
                                  ", this one " + size_text(frame.columns(), frame.rows()));
        if (prev.dual != dual || prev.coadds != frame.coadds())
            return not_subtracted("the previous frame is " + mode_text(prev.dual, prev.coadds) +
                                  ", this one " + mode_text(dual, frame.coadds()));
        reference = &prev.values;
        what = "the previous frame";
    } else {
        const std::string path = text_of(get_expctl_value(expctl, SUBTRACT_FILE));
        if (path.empty()) return not_subtracted("no file to subtract is chosen");
        std::string why;
        file_values = read_reference(path, frame.columns(), frame.rows(), why);
        if (!file_values) return not_subtracted(why);
        reference = &*file_values;
        what = path;
    }
    std::vector<std::int32_t> out(frame.pixels());
    for (std::size_t i = 0; i < out.size(); ++i) {
        const std::int64_t d = std::int64_t{frame.value(i)} - (*reference)[i];
        out[i] = static_cast<std::int32_t>(std::clamp<std::int64_t>(d, INT32_MIN, INT32_MAX));
    }
    message_write("Subtracted %s before display.\n", what.c_str());
    return out;
}

} // namespace

int do_display(const expose_frame& frame, std::string* why, const std::string& given_title) {
    message_write("Display in progress\n");
    const std::string title = given_title.empty() ? "Frame " + ut_now() : given_title;
    const int width = frame.columns();
    const int height = frame.rows();
    const std::string server = "the display server on " + si_pipe_name();
    // Each failed step has its log line; the caller hears it as the reason.
    auto failed = [why](const char* line) {
        message_write("%s\n", line);
        if (why) *why = line;
        return 0;
    };
    if (si_datain == -1) {
        message_write("opening connection\n");
        if (si_open() == -1) {
            message_write("Open Connection to Ximtool failed\n");
            if (why) *why = server + " could not be reached (is it running?)";
            return 0;
        }
    }
    if (si_send_erase() == -1) return failed("Couldn't clear image");
    int fb_conf = 0, fb_width = 0, fb_height = 0;
    if (si_set_fb_index(width, height, &fb_conf, &fb_width, &fb_height) == -1)
        return failed("Setting the buffer Size failed");
    message_write("Sending the Image\n");
    // The display shows what the file holds: a single frame's unsigned
    // counts, a dual frame's signed differences, a sum of coadds.
    auto sent_failed = [&] {
        message_write("Send Image to Ximtool failed\n");
        if (why) *why = server + " did not take the image (it may have stopped)";
        return 0;
    };
    if (frame.empty()) return failed("There is no image in memory to display");
    std::string reason;
    int verified = 0;
    // The file keeps the frame as read: only what is shown is the difference.
    if (const std::optional<std::vector<std::int32_t>> difference = subtracted(frame)) {
        const std::span<const std::int32_t> image = *difference;
        if (si_send_image(width, height, image, title) == -1) return sent_failed();
        verified = si_verify_image(width, height, image, reason, si_readback::sample, title);
    } else if (frame.wide()) {
        const std::span<const std::int32_t> image = frame.signed_pixels();
        if (si_send_image(width, height, image, title) == -1) return sent_failed();
        verified = si_verify_image(width, height, image, reason, si_readback::sample, title);
    } else {
        // The raw memory holds the counts most significant byte first; the
        // display link takes them in host order.
        std::vector<Rawpix_t> image(frame.pixels());
        frame.unsigned_pixels(image);
        if (si_send_image(width, height, image, title) == -1) return sent_failed();
        verified = si_verify_image(width, height, image, reason, si_readback::sample, title);
    }
    // Sent is not shown: the server's own read-back says it holds the image.
    if (verified == -1) {
        message_write("Display failed: %s\n", reason.c_str());
        if (why) *why = reason;
        return 0;
    }
    return 1;
}

std::optional<std::string> next_filename(std::string_view name) {
    return expose_next_filename(name);
}

// Returns 1 when the name has moved on. It returns 0 and leaves the form alone if the name has no
// successor or the successor does not fit the field.
int increment_filename(EXPCTL_OBJ* expctl) {
    const char* name = get_expctl_value(expctl, IMAGE_FILENAME);
    const std::optional<std::string> next = next_filename(name ? name : "");
    if (!next) return 0;
    // A line edit cuts off text beyond its maximum length, and a shortened name could match a file
    // that already exists.
    if (Expctl && next->size() > static_cast<std::size_t>(Expctl->filename_field->maxLength())) {
        message_write("File name not advanced: the next one is longer than %d characters.\n",
                      Expctl->filename_field->maxLength());
        return 0;
    }
    // Changes the form for the next image; the request under way holds its own copy of the name,
    // so the file being written keeps it.
    set_expctl_panel(expctl, {{IMAGE_FILENAME, *next}});
    return 1;
}

void expctl_show_file_status(const std::string& text) {
    if (!Expctl || !Expctl->file_status) return;
    Expctl->file_status->setText(QString::fromStdString(text));
    // Empty, it is neither reached by the keyboard nor read out as a blank.
    Expctl->file_status->setVisible(!text.empty());
}

void expctl_show_last_frame(const std::string& text) {
    if (!Expctl || !Expctl->last_frame) return;
    Expctl->last_frame->setText(QString::fromStdString(text));
    Expctl->last_frame->setVisible(!text.empty());
}

void expctl_keep_frame(EXPCTL_OBJ* expctl, const expose_frame& frame) {
    if (!expctl || frame.empty()) return;
    expctl_frame_copy& copy = expctl->previous;
    copy.values.resize(frame.pixels());
    for (std::size_t i = 0; i < copy.values.size(); ++i)
        copy.values[i] = frame.value(i);
    copy.columns = frame.columns();
    copy.rows = frame.rows();
    copy.dual = frame.kind() == expose_frame_kind::dual;
    copy.coadds = frame.coadds();
}

namespace {
int subtract_file_chosen(gfm_popup_objects* /*chooser*/, const char* directory, const char* file) {
    EXPCTL_OBJ* expctl = ccd_obj ? ccd_obj->expctl_obj : nullptr;
    const std::string path = target_path(text_of(directory), text_of(file));
    set_expctl_value(expctl, {{SUBTRACT, EXPCTL_SUBTRACT_FILE}, {SUBTRACT_FILE, path}});
    set_expctl_panel(expctl, {{SUBTRACT, EXPCTL_SUBTRACT_FILE}, {SUBTRACT_FILE, path}});
    message_write("Subtract before display: %s\n", path.c_str());
    return 0;
}
} // namespace

void expctl_choose_subtract_file() {
    if (!ccd_obj || !ccd_obj->Gfm) return;
    gfm_set_title(ccd_obj->Gfm, "Subtract before display");
    // Every file is listed: the program's own images have no extension.
    gfm_activate(ccd_obj->Gfm, nullptr, "", nullptr, subtract_file_chosen, nullptr, GFM_LOAD);
}

void expctl_announce(const std::string& text) {
    if (Expctl) announce(Expctl->announcer, QString::fromStdString(text));
}

// ---------------------------------------------------------------------------
// "Abort Readout" and "Abort Read"/"Abort Save" act at once.

void abort_expose() {
    const int answer = message_popup(
        window(), {notice_line("Really Abort?"), notice_button("No"), notice_button("Yes")});
    // As in confirm_abort, "Yes" answers 0; anything else leaves the exposure running.
    if (answer != 0) return;
    DSP_ATTR* dsp = link();
    dsp_command(dsp, TIMING_BOARD, ABR);
    // Makes do_expose close as aborted whatever outcome the engine reports; its closing
    // expose_busy(0) then clears the flag.
    dsp_set(dsp, {{DSP_ABORT, 1}});
    operation_set(velkor_operation::aborting);
    if (ccd_obj) ccd_obj->next_func_ptr = nullptr;
}

// Acts without asking, unlike abort_expose, and resets the controller instead of sending ABR.
// During a read-out the flag set here leads to the "Read out ABORTED." line.
void abort_read_save() {
    DSP_ATTR* dsp = link();
    send_reset(dsp);
    dsp_set(dsp, {{DSP_ABORT, 1}});
    operation_set(velkor_operation::aborting);
    if (ccd_obj) ccd_obj->next_func_ptr = nullptr;
}

// ---------------------------------------------------------------------------
// Button states: views of the operation state.

namespace {

// The busy functions call this both when an operation starts and when it ends, so an abort meant
// for one operation does not carry over into the next.
void clear_abort() {
    if (DSP_ATTR* dsp = link()) dsp_set(dsp, {{DSP_ABORT, 0}});
}

// A field and its label are shown and hidden together.
void show_field(QWidget* field, bool shown) {
    field->setVisible(shown);
    if (auto* l = qobject_cast<QLabel*>(field->property("velkor_label").value<QObject*>()))
        l->setVisible(shown);
}

} // namespace

int expose_busy(int busy) {
    operation_hold(busy, velkor_operation::exposing);
    if (auto* ip = Expctl) {
        for (QWidget* w : std::initializer_list<QWidget*>{
                 ip->abort_button, ip->pause_button, ip->change_time_field, ip->change_exp_time})
            w->setEnabled(true);
        if (busy) {
            ip->expose_button->hide();
            ip->abort_button->show();
            ip->pause_button->show();
            show_field(ip->exposure_time_setting, false);
            ip->change_exp_time->show();
            ip->change_time_field->show();
            // Coadds keep one time: the engine would not take a new one.
            const EXPCTL_OBJ* expctl = ccd_obj ? ccd_obj->expctl_obj : nullptr;
            const bool coadding = expctl && get_expctl_value(expctl, COADDS) > 1;
            for (QWidget* w :
                 std::initializer_list<QWidget*>{ip->change_exp_time, ip->change_time_field}) {
                w->setEnabled(!coadding);
                w->setAccessibleDescription(coadding ? "not available while coadds are taken" : "");
            }
            hand_focus({ip->expose_button}, ip->pause_button);
        } else {
            ip->pause_button->hide();
            ip->change_exp_time->hide();
            ip->change_time_field->hide();
            ip->abort_readout->hide();
            ip->abort_button->hide();
            ip->expose_button->show();
            show_field(ip->exposure_time_setting, true);
            hide_progress();
            hand_focus({ip->pause_button, ip->abort_button, ip->abort_readout, ip->change_exp_time,
                        ip->change_time_field},
                       ip->expose_button);
        }
    }
    clear_abort();
    return 0;
}

// Only disables: a call with 0 does nothing, and the controls come back through expose_busy.
int readout_busy(int busy) {
    if (busy && Expctl)
        for (QWidget* w :
             std::initializer_list<QWidget*>{Expctl->abort_button, Expctl->pause_button,
                                             Expctl->change_time_field, Expctl->change_exp_time})
            w->setEnabled(false);
    return 0;
}

int read_busy(int busy) {
    operation_hold(busy, velkor_operation::reading_out);
    if (auto* ip = Expctl) {
        ip->readout_ccd_button->setEnabled(true);
        ip->readout_ccd_button->setVisible(!busy);
        ip->abort_button2->setVisible(busy != 0);
        if (busy)
            hand_focus({ip->readout_ccd_button}, ip->abort_button2);
        else
            hand_focus({ip->abort_button2}, ip->readout_ccd_button);
    }
    clear_abort();
    return 0;
}

int save_busy(int busy) {
    operation_hold(busy, velkor_operation::saving);
    if (auto* ip = Expctl) {
        ip->save_to_disk_button->setEnabled(true);
        ip->save_to_disk_button->setVisible(!busy);
        ip->abort_button3->setVisible(busy != 0);
        if (busy)
            hand_focus({ip->save_to_disk_button}, ip->abort_button3);
        else
            hand_focus({ip->abort_button3}, ip->save_to_disk_button);
    }
    clear_abort();
    return 0;
}

expctl_beeper set_expctl_beeper(EXPCTL_OBJ* expctl, expctl_beeper b) {
    if (!expctl) return {};
    expctl_beeper old = std::move(expctl->beeper);
    expctl->beeper = std::move(b);
    return old;
}

void expctl_show_footer(std::string_view text) {
    footer(text);
}

void expctl_show_countdown(long elapsed_ms, long total_ms) {
    show_countdown(elapsed_ms, total_ms);
}

void expctl_show_readout(long done_bytes, long total_bytes) {
    expctl_show_progress("Reading out %p%", done_bytes, total_bytes);
}

void expctl_show_frame_statistics(const expose_frame_stats& stats) {
    expctl_show_last_frame(expose_statistics_line("Last frame", stats));
}
