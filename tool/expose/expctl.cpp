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
#include "keyboard.h"
#include "message.h"
#include "operation.h"
#include "sao-iis.h"
#include "setup.h"
#include "setup_ui.h"

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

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

bool aborted(const DSP_ATTR* dsp) {
    return dsp && dsp_get(dsp, DSP_ABORT) != 0;
}

int end_operation() {
    if (ccd_obj) ccd_obj->next_func_ptr = nullptr;
    return 0;
}

void footer(std::string_view text) {
    write_frame(window(), FRAME_LEFT_FOOTER, text);
}

// Seconds as the form shows them.
QString seconds_text(int ms) {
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

void beep_if_asked(const EXPCTL_OBJ* expctl) {
    if (get_expctl_value(expctl, DO_BEEP) != 1) return;
    if (expctl && expctl->beeper)
        expctl->beeper();
    else
        QApplication::beep();
}

// Whole seconds when whole, else tenths.
std::string seconds_short(long ms) {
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
    if (i < text.size() && text[i] == '+') ++i;
    long long value = 0;
    const char* first = text.data() + i;
    const char* last = text.data() + text.size();
    auto [end, ec] = std::from_chars(first, last, value);
    if (ec == std::errc::result_out_of_range)
        return first < last && *first == '-' ? LLONG_MIN : LLONG_MAX;
    if (ec != std::errc() || end == first) return std::nullopt;
    return value;
}

// The header's per-image values the engine wrote, back into the header
// the editor shows (the editor is locked meanwhile, so nothing is lost).
void show_header(const FITS_OBJ& written) {
    FITS_OBJ* fits = ccd_obj ? ccd_obj->fits_obj : nullptr;
    if (!fits) return;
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
    bool display(const expose_frame& frame, std::string& why) override {
        return do_display(frame, &why) == 1;
    }
    std::string writing_; // the target of a save, shown once its header is out

  private:
    EXPCTL_OBJ* expctl_;
    bool advance_name_;
    bool advanced_ = false;
    countdown_announcements spoken_;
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
    if (request.save) observer.writing_ = target_path(request.directory, request.filename);
    const expose_outcome out = expose_run(dsp, *frame, request, observer);
    show_saved(out);
    if (readout && out.result != expose_outcome::kind::aborted) target_time = out.exposure_ms;
    // The image came: a failed save or display does not take that back.
    const bool image_read =
        readout && out.result != expose_outcome::kind::aborted &&
        (out.done() || out.stage == expose_stage::write || out.stage == expose_stage::display);
    if (image_read && !frame->empty()) beep_if_asked(expctl);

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
    default:
        std::fputs("ERROR\n", stdout);
        break;
    }
}

int do_display(const expose_frame& frame, std::string* why) {
    message_write("Display in progress\n");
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
    if (frame.wide()) {
        const std::span<const std::int32_t> image = frame.signed_pixels();
        if (si_send_image(width, height, image) == -1) return sent_failed();
        verified = si_verify_image(width, height, image, reason);
    } else {
        // The raw memory holds the counts most significant byte first; the
        // display link takes them in host order.
        std::vector<Rawpix_t> image(frame.pixels());
        frame.unsigned_pixels(image);
        if (si_send_image(width, height, image) == -1) return sent_failed();
        verified = si_verify_image(width, height, image, reason);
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

int increment_filename(EXPCTL_OBJ* expctl) {
    const char* name = get_expctl_value(expctl, IMAGE_FILENAME);
    const std::optional<std::string> next = next_filename(name ? name : "");
    if (!next) return 0;
    if (Expctl && next->size() > static_cast<std::size_t>(Expctl->filename_field->maxLength())) {
        message_write("File name not advanced: the next one is longer than %d characters.\n",
                      Expctl->filename_field->maxLength());
        return 0;
    }
    set_expctl_panel(expctl, {{IMAGE_FILENAME, *next}});
    return 1;
}

void expctl_show_file_status(const std::string& text) {
    if (!Expctl || !Expctl->file_status) return;
    Expctl->file_status->setText(QString::fromStdString(text));
    // Empty, it is neither reached by the keyboard nor read out as a blank.
    Expctl->file_status->setVisible(!text.empty());
}

void expctl_announce(const std::string& text) {
    if (Expctl) announce(Expctl->announcer, QString::fromStdString(text));
}

// ---------------------------------------------------------------------------
// "Abort Readout" and "Abort Read"/"Abort Save" act at once.

void abort_expose() {
    const int answer = message_popup(
        window(), {notice_line("Really Abort?"), notice_button("No"), notice_button("Yes")});
    if (answer != 0) return;
    DSP_ATTR* dsp = link();
    dsp_command(dsp, TIMING_BOARD, ABR);
    dsp_set(dsp, {{DSP_ABORT, 1}});
    operation_set(velkor_operation::aborting);
    if (ccd_obj) ccd_obj->next_func_ptr = nullptr;
}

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
