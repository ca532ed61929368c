// The exposure sequence and the form's two stand-alone actions, all
// deferred operations: check the settings, write the FITS header, start
// the exposure and read the image out through the controller link, save
// it, show it on the display server. Also the handlers the countdown calls
// for the observer's requests, the file-name numbering and the button
// states of the form while an operation runs.
#include "expctl.h"

#include "ccd.h"
#include "ccd_ui.h"
#include "ccd_utils.h"
#include "conversion.h"
#include "dsp.h"
#include "dsp_command.h"
#include "dsp_image.h"
#include "expctl_ui.h"
#include "fits.h"
#include "fits_ui.h"
#include "message.h"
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
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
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

void footer(const char* text) {
    write_frame(window(), FRAME_LEFT_FOOTER, text ? text : "");
}

// Seconds as the form shows them.
QString seconds_text(int ms) {
    char text[64];
    std::snprintf(text, sizeof text, "%10.3f", ms / 1000.0);
    return QString::fromLatin1(text);
}

std::string target_path(const char* directory, const char* file) {
    return std::string(directory ? directory : "") + "/" + (file ? file : "");
}

// Bytes of one frame as the header object gives them: naxis1 x naxis2 x
// (bitpix / 8), the division truncating toward zero.
long long image_bytes(FITS_OBJ* fits) {
    const long long n1 = fits_get(fits, FITS_NAXIS1);
    const long long n2 = fits_get(fits, FITS_NAXIS2);
    const long long bytes = fits_get(fits, FITS_BITPIX) / 8;
    return n1 * n2 * bytes;
}

// The image size from the setup, in the header object.
void set_image_size(SETUP_OBJ* setup, FITS_OBJ* fits) {
    fits_set(fits, {{FITS_NAXIS1, get_setup_value(setup, NCOLS)},
                    {FITS_NAXIS2, get_setup_value(setup, NROWS)}});
}

// The frame size for the transfer, or -1 (after a log line) when the
// header's size cannot be one.
int frame_bytes(FITS_OBJ* fits) {
    const long long n = image_bytes(fits);
    if (n <= 0 || n > INT_MAX) {
        message_write("Image size %d x %d is not one the camera can read.\n",
                      fits_get(fits, FITS_NAXIS1), fits_get(fits, FITS_NAXIS2));
        return -1;
    }
    return static_cast<int>(n);
}

expctl_beeper& beeper() {
    static expctl_beeper b;
    return b;
}

void beep_if_asked(const EXPCTL_OBJ* expctl) {
    if (get_expctl_value(expctl, DO_BEEP) != 1) return;
    if (beeper())
        beeper()();
    else
        QApplication::beep();
}

// The countdown's figures, kept so that a pause can show "paused" on the
// bar at the same place.
struct {
    long elapsed = 0;
    long total = 0;
} countdown;

// Whole seconds when whole, else tenths.
std::string seconds_short(long ms) {
    char text[32];
    if (ms % 1000 == 0)
        std::snprintf(text, sizeof text, "%ld", ms / 1000);
    else
        std::snprintf(text, sizeof text, "%.1f", static_cast<double>(ms) / 1000.0);
    return text;
}

void show_countdown(long elapsed, long total) {
    countdown = {elapsed, total};
    // Whole seconds elapsed, as a clock shows them.
    const std::string text = std::to_string(std::clamp(elapsed, 0L, total) / 1000) + " of " +
                             seconds_short(total) + " s";
    expctl_show_progress(text.c_str(), elapsed, total);
}

void show_transfer_progress(dsp_transfer_stage stage, long done, long total) {
    if (stage == dsp_transfer_stage::countdown)
        show_countdown(done, total);
    else
        expctl_show_progress("Reading out %p%", done, total);
}

void hide_progress() {
    countdown = {};
    expctl_show_progress(nullptr, 0, 0);
}

void cannot_save_notice() {
    message_popup(window(), {notice_line("Cannot save image to"), notice_line("specified file.")});
}

// The pixels did not reach the file: the file keeps its header only, so
// nothing on disk passes for the image. A failed write is the observer's
// to act on (a notice); an image that never came is told by the sequence.
void save_aborted(const std::string& path, const char* reason, bool notice) {
    if (notice) cannot_save_notice();
    message_write("Save ABORTED.\n");
    message_write("%s: %s\n", path.c_str(), reason);
    struct stat st {};
    if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > FITS_BLOCK &&
        truncate(path.c_str(), FITS_BLOCK) == 0)
        message_write("%s holds the header only.\n", path.c_str());
}

// After a change of exposure time the header written before the start
// holds the old time: bring the header object and the file's header block
// (the pixels at 2880 stay) to the time the exposure ran.
bool rewrite_exptime(FITS_OBJ* fits, const std::string& path, std::string& reason) {
    const double seconds = static_cast<float>(target_time) / 1000.0;
    if (static_cast<float>(seconds) == fits->exptime) return true;
    fits_set(fits, {{FITS_EXPTIME, seconds}});
    fits_panel_update();
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    bool ok = fd >= 0;
    if (ok) {
        const std::string block = fits_header_block(fits);
        ok = pwrite(fd, block.data(), block.size(), 0) == static_cast<ssize_t>(block.size());
    }
    if (!ok) reason = std::strerror(errno);
    if (fd >= 0 && close(fd) != 0 && ok) {
        ok = false;
        reason = std::strerror(errno);
    }
    return ok;
}

// Opens the target file for the header as fits_open would, but from the
// full path: the header object's name fields are shorter than a file name
// may be, and the header must go to the file the pixels go to.
int open_header_file(FITS_OBJ* fits, const std::string& path) {
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return -1;
    fits_set(fits, {{FITS_FD, fd}});
    return 1;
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

} // namespace

// ---------------------------------------------------------------------------
// Deferred operations.

int do_expose() {
    EXPCTL_OBJ* expctl = ccd_obj ? ccd_obj->expctl_obj : nullptr;
    SETUP_OBJ* setup = ccd_obj ? ccd_obj->setup_obj : nullptr;
    DSP_ATTR* dsp = link();
    FITS_OBJ* fits = ccd_obj ? ccd_obj->fits_obj : nullptr;
    if (!expctl || !setup || !dsp || !fits) return end_operation();

    store_expctl_settings(expctl);
    send_reset(dsp);
    const int code = check_expose();
    if (code != 1) {
        show_expctl_error(code);
        return end_operation();
    }
    message_write("**************************\n");
    message_write("Starting exposure sequence...\n");
    expose_busy(1);
    dual_image_mode = get_expctl_value(expctl, DO_DUAL_IMAGE) ? 0 : 1;

    const bool save = get_expctl_value(expctl, DO_SAVE_IMAGE) == 1;
    const bool readout = get_expctl_value(expctl, DO_READOUT_CCD) == 1;
    const bool display = get_expctl_value(expctl, DO_DISPLAY_IMAGE) == 1;
    // do_save and the transfer take the target from the settings, which
    // the numbering leaves alone, so header and pixels go to one file.
    const std::string path = target_path(get_expctl_value(expctl, IMAGE_DIRECTORY),
                                         get_expctl_value(expctl, IMAGE_FILENAME));

    bool header = false;
    if (save && !aborted(dsp)) header = do_save(expctl, setup, fits, readout) == 1;

    // A failure is never reported as success: a header that could not be
    // written, an image that did not come, pixels that did not reach the
    // file all end the sequence as failed.
    bool failed = save && !header && !aborted(dsp);
    bool image = false;
    if (readout && !aborted(dsp)) {
        // Pixels go behind a header only: without one they stay in memory
        // for the display and a later Save to Disk.
        const int result = do_readout_ccd(expctl, setup, dsp, fits, header ? 1 : 0);
        const dsp_transfer_report& report = dsp_last_transfer();
        image = result == DSP_DONE || report.failure == dsp_transfer_failure::write;
        if (image && !aborted(dsp)) beep_if_asked(expctl);
        if (header) {
            std::string reason;
            if (aborted(dsp))
                save_aborted(path, "the exposure was aborted", false);
            else if (!image)
                save_aborted(path, "no image was read", false);
            else if (result != DSP_DONE)
                save_aborted(path, std::strerror(report.error_number), true);
            else if (!rewrite_exptime(fits, path, reason))
                save_aborted(path, reason.c_str(), true);
            else
                message_write("Save complete.\n");
        }
        failed = failed || result != DSP_DONE;
    }

    if (display && readout && !aborted(dsp) && image) {
        do_display(fits);
    } else if (display && !readout && !aborted(dsp)) {
        message_popup(window(), {notice_line("You must READOUT_CCD"),
                                 notice_line("in order to display an image.")});
    }

    if (aborted(dsp))
        message_write("Exposure Aborted.\n");
    else if (failed)
        message_write("Exposure sequence failed.\n");
    else
        message_write("Exposure sequence complete.\n");
    readout_busy(1);
    expose_busy(0);
    footer("");
    // The time the exposure ran, changed or not; a sequence without an
    // exposure leaves the observer's time alone.
    if (readout && Expctl) Expctl->exposure_time_setting->setText(seconds_text(target_time));
    return end_operation();
}

int read_out_ccd() {
    EXPCTL_OBJ* expctl = ccd_obj ? ccd_obj->expctl_obj : nullptr;
    SETUP_OBJ* setup = ccd_obj ? ccd_obj->setup_obj : nullptr;
    DSP_ATTR* dsp = link();
    FITS_OBJ* fits = ccd_obj ? ccd_obj->fits_obj : nullptr;
    if (!expctl || !setup || !dsp || !fits) return end_operation();

    message_write("\nReading out IR Array...\n");
    read_busy(1);
    store_expctl_settings(expctl);
    set_image_size(setup, fits);
    // The transfer refuses a size it cannot read (and says so); RDC itself
    // answers 1 whatever happened, the transfer's report tells.
    dsp_command(dsp, TIMING_BOARD, RDC,
                {get_expctl_value(expctl, IMAGE_DIRECTORY),
                 get_expctl_value(expctl, IMAGE_FILENAME), -1, frame_bytes(fits),
                 get_expctl_value(expctl, EXPOSURE_TIME)});
    if (aborted(dsp)) {
        message_write("Read out ABORTED.\n");
    } else if (dsp_last_transfer().result == DSP_DONE) {
        beep_if_asked(expctl);
        message_write("Read out complete...\n");
    } else {
        message_write("Read out failed.\n");
    }
    read_busy(0);
    hide_progress();
    footer("");
    return end_operation();
}

int save_to_disk() {
    EXPCTL_OBJ* expctl = ccd_obj ? ccd_obj->expctl_obj : nullptr;
    SETUP_OBJ* setup = ccd_obj ? ccd_obj->setup_obj : nullptr;
    FITS_OBJ* fits = ccd_obj ? ccd_obj->fits_obj : nullptr;
    if (!expctl || !setup || !fits) return end_operation();

    save_busy(1);
    store_expctl_settings(expctl);
    const char* directory = get_expctl_value(expctl, IMAGE_DIRECTORY);
    const char* file = get_expctl_value(expctl, IMAGE_FILENAME);
    const std::string path = target_path(directory, file);
    set_image_size(setup, fits);
    const int numbytes = frame_bytes(fits);
    // No size (the array not configured) gives no image to save; a header
    // that could not be written has been reported, and no pixels go into a
    // file without one.
    if (numbytes <= 0) {
        message_write("Save ABORTED.\n");
    } else if (do_save(expctl, setup, fits, true) == 1) {
        message_write("\nSaving the image to disk...\n");
        if (save_image(directory, file, numbytes) != 0)
            save_aborted(path, std::strerror(errno), true);
        else
            message_write("Save complete.\n");
    }
    save_busy(0);
    return end_operation();
}

// ---------------------------------------------------------------------------

int check_expose() {
    EXPCTL_OBJ* expctl = ccd_obj ? ccd_obj->expctl_obj : nullptr;
    SETUP_OBJ* setup = ccd_obj ? ccd_obj->setup_obj : nullptr;
    if (!expctl || !setup) return -3;
    const int ms = get_expctl_value(expctl, EXPOSURE_TIME);
    const char* file = get_expctl_value(expctl, IMAGE_FILENAME);
    const char* directory = get_expctl_value(expctl, IMAGE_DIRECTORY);
    const bool save = get_expctl_value(expctl, DO_SAVE_IMAGE) != 0;

    if (get_setup_value(setup, CCD_SETUP_COMPLETE) == 0) return -3;
    if (get_expctl_value(expctl, DO_READOUT_CCD) != 0 && ms == NO_VALUE) return -2;
    if (save && (!file || !*file)) return -1;
    if (save) {
        // Created empty when missing. Only a regular file will do: a pipe
        // or a device would take the header and lose the image.
        const std::string path = target_path(directory, file);
        const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0666);
        if (fd < 0) return -4;
        struct stat st {};
        const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
        close(fd);
        if (!regular) return -4;
    }
    if (get_setup_value(setup, DO_DIMENSIONS) == 0) return -5;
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
    default:
        std::fputs("ERROR\n", stdout);
        break;
    }
}

int do_save(EXPCTL_OBJ* expctl, SETUP_OBJ* setup, FITS_OBJ* fits, bool pixels_follow) {
    DSP_ATTR* dsp = link();
    char date[70] = {};
    char time_text[70] = {};
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    // Four-digit years: readers take a two-digit year as 19yy.
    std::strftime(date, sizeof date, "%Y-%m-%d", &tm);
    std::strftime(time_text, sizeof time_text, "%T", &tm);

    message_write("Saving image header to disk...\n");
    const int ncols = get_setup_value(setup, NCOLS);
    const int nrows = get_setup_value(setup, NROWS);
    const float exptime = static_cast<float>(get_expctl_value(expctl, EXPOSURE_TIME));
    const double seconds = exptime / 1000.0;

    const int max_cols = dsp_command(dsp, TIMING_BOARD, RDM, {'Y', 1});
    const int max_lines = dsp_command(dsp, TIMING_BOARD, RDM, {'Y', 2});
    int istart = dsp_command(dsp, TIMING_BOARD, RDM, {'Y', 8});
    int jstart = dsp_command(dsp, TIMING_BOARD, RDM, {'Y', 7});
    if (istart > max_cols || istart <= 0) istart = 1;
    if (jstart > max_lines || jstart <= 0) jstart = 1;

    const char* directory = get_expctl_value(expctl, IMAGE_DIRECTORY);
    const char* file = get_expctl_value(expctl, IMAGE_FILENAME);
    fits_set(fits, {{FITS_DIRECTORY, directory},
                    {FITS_FILENAME, file},
                    {FITS_EXPTIME, seconds},
                    {FITS_IRAF_NAME, file},
                    {FITS_ISTART, istart},
                    {FITS_JSTART, jstart},
                    {FITS_NAXIS1, ncols},
                    {FITS_NAXIS2, nrows},
                    {FITS_POSTSCAN, 32},
                    {FITS_PRESCAN, 20},
                    {FITS_UT_START, time_text},
                    {FITS_DATE_OBS, date}});
    fits_panel_update();

    const std::string path = target_path(directory, file);
    int written = 0;
    if (open_header_file(fits, path) == 1 && fits_write(fits) != -1) written = 1;
    const int err = errno;
    if (!written) {
        cannot_save_notice();
        message_write("Save ABORTED.\n");
        message_write("%s: %s\n", path.c_str(), std::strerror(err));
    } else {
        if (get_expctl_value(expctl, DO_AUTO_INCREMENT) == 1) increment_filename(expctl);
        // With pixels to come, the save is complete only once they are in.
        if (!pixels_follow) message_write("Save complete.\n");
    }
    if (fits->fd >= 0) fits_close(fits);
    return written;
}

int do_readout_ccd(EXPCTL_OBJ* expctl, SETUP_OBJ* setup, DSP_ATTR* dsp, FITS_OBJ* fits,
                   std::optional<int> save) {
    const int ms = get_expctl_value(expctl, EXPOSURE_TIME);
    target_time = ms;
    dsp_command(dsp, TIMING_BOARD, WRM, {'X', 1, ms});
    const char* directory = get_expctl_value(expctl, IMAGE_DIRECTORY);
    const char* file = get_expctl_value(expctl, IMAGE_FILENAME);
    const int save_flag = save.value_or(get_expctl_value(expctl, DO_SAVE_IMAGE));
    // The frame the controller sends is the setup's, whether or not a
    // header was written this time.
    set_image_size(setup, fits);
    // A size the image memory cannot take is refused by the transfer.
    const int numbytes = frame_bytes(fits);
    if (Expctl) Expctl->change_time_field->setText(seconds_text(ms));
    send_reset(dsp);
    return dsp_command(dsp, TIMING_BOARD, dual_image_mode == 0 ? SEX : RRR,
                       {directory, file, save_flag, numbytes, ms});
}

int do_display(FITS_OBJ* fits) {
    message_write("Display in progress\n");
    if (si_datain == -1) {
        message_write("openning connection\n");
        if (si_open() == -1) {
            message_write("Open Connection to Ximtool failed\n");
            return 0;
        }
    }
    if (si_send_erase() == -1) {
        message_write("Couldn't clear image\n");
        return 0;
    }
    const int width = fits_get(fits, FITS_NAXIS1);
    const int height = fits_get(fits, FITS_NAXIS2);
    int fb_conf = 0, fb_width = 0, fb_height = 0;
    if (si_set_fb_index(width, height, &fb_conf, &fb_width, &fb_height) == -1) {
        message_write("Setting the buffer Size failed\n");
        return 0;
    }
    message_write("Sending the Image\n");
    // The image memory holds the pixels most significant byte first; the
    // display link takes them in host order.
    const long long pixels = width > 0 && height > 0 ? static_cast<long long>(width) * height : 0;
    if (pixels <= 0 || pixels * 2 > static_cast<long long>(EXPDATA_BYTES)) {
        message_write("Send Image to Ximtool failed\n");
        return 0;
    }
    std::vector<Rawpix_t> image(static_cast<std::size_t>(pixels));
    for (std::size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<Rawpix_t>((expdata[2 * i] << 8) | expdata[2 * i + 1]);
    if (si_send_image(width, height, image) == -1) {
        message_write("Send Image to Ximtool failed\n");
        return 0;
    }
    return 1;
}

std::optional<std::string> next_filename(std::string_view name) {
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (name.empty() || !digit(name.back())) return std::nullopt;
    std::string next(name);
    // Add one to the run of digits at the end, from its last digit on.
    std::size_t i = next.size();
    while (i > 0 && digit(next[i - 1])) {
        --i;
        if (next[i] != '9') {
            ++next[i];
            return next;
        }
        next[i] = '0';
    }
    // Every digit of the run was a 9: the number grows by one digit.
    next.insert(i, 1, '1');
    return next;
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

// ---------------------------------------------------------------------------
// The observer's requests, called by the countdown.

int change_time(DSP_ATTR* dsp, int elapsed_ms) {
    const std::string text = Expctl ? Expctl->change_time_field->text().toStdString() : "";
    const std::optional<long long> seconds = leading_integer(text);
    if (!seconds) {
        message_write("Exposure time not changed: \"%s\" is not a number of seconds.\n",
                      text.c_str());
        return target_time - elapsed_ms;
    }
    const long long ms = std::clamp(*seconds, 0LL, static_cast<long long>(INT_MAX / 1000)) * 1000;
    // A time already passed ends the exposure now: the controller cannot
    // take back what it has exposed, and the header must say so.
    const int total = static_cast<int>(std::max<long long>(ms, elapsed_ms));
    target_time = total;
    dsp_command(dsp, TIMING_BOARD, WRM, {'Y', 0x18, total});
    return total - elapsed_ms;
}

void pause_expose() {
    DSP_ATTR* dsp = link();
    dsp_command(dsp, TIMING_BOARD, PEX);
    if (countdown.total > 0) expctl_show_progress("paused", countdown.elapsed, countdown.total);
    const int status =
        message_popup(window(), {notice_line("Exposure Paused!..."), notice_button("RESUME")});
    if (status != 0) dsp_command(dsp, TIMING_BOARD, REX);
    if (countdown.total > 0) show_countdown(countdown.elapsed, countdown.total);
}

void abort_expose() {
    // "No" first: closing the notice answers "No".
    const int answer = message_popup(
        window(), {notice_line("Really Abort?"), notice_button("No"), notice_button("Yes")});
    if (answer != 0) return;
    DSP_ATTR* dsp = link();
    dsp_command(dsp, TIMING_BOARD, ABR);
    dsp_set(dsp, {{DSP_ABORT, 1}});
    if (ccd_obj) ccd_obj->next_func_ptr = nullptr;
}

void abort_read_save() {
    DSP_ATTR* dsp = link();
    send_reset(dsp);
    dsp_set(dsp, {{DSP_ABORT, 1}});
    if (ccd_obj) ccd_obj->next_func_ptr = nullptr;
}

// ---------------------------------------------------------------------------
// Button states.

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
    velkor_busy(busy);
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
        } else {
            ip->pause_button->hide();
            ip->change_exp_time->hide();
            ip->change_time_field->hide();
            ip->abort_readout->hide();
            ip->abort_button->hide();
            ip->expose_button->show();
            show_field(ip->exposure_time_setting, true);
            hide_progress();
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
    velkor_busy(busy);
    if (auto* ip = Expctl) {
        ip->readout_ccd_button->setEnabled(true);
        ip->readout_ccd_button->setVisible(!busy);
        ip->abort_button2->setVisible(busy != 0);
    }
    clear_abort();
    return 0;
}

int save_busy(int busy) {
    velkor_busy(busy);
    if (auto* ip = Expctl) {
        ip->save_to_disk_button->setEnabled(true);
        ip->save_to_disk_button->setVisible(!busy);
        ip->abort_button3->setVisible(busy != 0);
    }
    clear_abort();
    return 0;
}

// ---------------------------------------------------------------------------

void expctl_install_transfer_hooks() {
    dsp_transfer_hooks hooks;
    hooks.footer = [](const char* text) { footer(text); };
    hooks.readout_busy = [](int busy) { readout_busy(busy); };
    hooks.pause_expose = [] { pause_expose(); };
    hooks.abort_expose = [] { abort_expose(); };
    hooks.change_time = [](DSP_ATTR* dsp, int elapsed) { return change_time(dsp, elapsed); };
    hooks.pause_flag = &pause_flag;
    hooks.abort_flag = &abort_flag;
    hooks.time_flag = &time_flag;
    hooks.progress = show_transfer_progress;
    dsp_set_transfer_hooks(hooks);
}

expctl_beeper set_expctl_beeper(expctl_beeper b) {
    expctl_beeper old = std::move(beeper());
    beeper() = std::move(b);
    return old;
}
