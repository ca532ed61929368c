// One exposure from a request: header, time, start, countdown, read-out,
// file, display; and the read-out and save of the image in memory.
#include "conversion.h"
#include "expose_engine.h"

#include "dsp_command.h"
#include "dsp_driver.h"
#include "dsp_memory_map.h"
#include "expose_image_file.h"
#include "expose_stats.h"
#include "temperature_monitor.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <limits>

namespace {

using namespace dspcmd;

// Two bytes per pixel. The cast comes before the first multiplication, so the product is formed in
// long long and not in int: 2048 x 2048 gives 8388608. A zero or negative dimension gives 0, which
// fitting_frame treats as a refusal.
long long frame_bytes(int columns, int rows) {
    if (columns <= 0 || rows <= 0) return 0;
    return static_cast<long long>(columns) * rows * 2;
}

// The first failure is the one the observer must hear of, unless a later
// one `overrides` it: an exposure that did not happen matters more than
// the file it would have gone to.
void fail(expose_outcome& out, expose_stage stage, std::string reason, bool overrides = false) {
    // Only an earlier failure blocks a new one. A display failure therefore leaves a recorded file
    // failure in place, while a failed start or read passes `overrides` and replaces it.
    if (out.result == expose_outcome::kind::failed && !overrides) return;
    out.result = expose_outcome::kind::failed;
    out.stage = stage;
    out.reason = std::move(reason);
}

// A frame the image memory cannot take is refused before anything is
// sent: a dual image needs both reads in the raw memory and its 32-bit
// difference in the frame's own buffer. The size of one read in bytes, or
// 0 after refusing.
long long fitting_frame(expose_outcome& out, int columns, int rows, bool dual) {
    const long long frame = frame_bytes(columns, rows);
    out.bytes_wanted = static_cast<long>(frame);
    const std::size_t limit = dual ? EXPDATA_DUAL_FRAME_BYTES : EXPDATA_BYTES;
    const std::size_t most_pixels =
        dual ? expose_frame::MAX_DUAL_PIXELS : expose_frame::MAX_SINGLE_PIXELS;
    if (frame > 0 && static_cast<unsigned long long>(frame) <= limit &&
        static_cast<unsigned long long>(frame / 2) <= most_pixels)
        return frame;
    fail(out, expose_stage::refused,
         text_printf("A %d x %d frame does not fit the image memory%s: run the setup with other "
                     "dimensions.",
                     columns, rows, dual ? " twice (dual image)" : ""));
    return 0;
}

std::string frame_mismatch(int columns, int rows) {
    return text_printf(
        "The image memory holds no whole %d x %d frame: nothing was saved. Expose again.", columns,
        rows);
}

// Overwrites whatever was recorded before, including a failure, and clears the stage. A caller
// that wants another wording sets the reason afterwards, as finish_file does.
void aborted(expose_outcome& out) {
    out.result = expose_outcome::kind::aborted;
    out.stage = expose_stage::none;
    out.reason = "The exposure was aborted.";
}

// The array's temperature around one exposure: read just before the start,
// between the countdown's polls when a reading is due, and after the
// read-out. Each good reading becomes its card; a failed one leaves its
// card out (an old value would pass for new), said once per exposure.
class exposure_temperature {
  public:
    exposure_temperature(DSP_ATTR* dsp, temperature_monitor* monitor, expose_observer& obs)
        : dsp_(dsp), monitor_(monitor && monitor->settings().reads() ? monitor : nullptr),
          obs_(obs) {}

    bool active() const { return monitor_ != nullptr; }

    // Reads now; the kelvin, or nothing after a failure.
    std::optional<double> read(const char* when) {
        if (!monitor_) return std::nullopt;
        const std::int64_t wall = std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::system_clock::now().time_since_epoch())
                                      .count();
        if (monitor_->poll(dsp_, dsp_get_clock().now_ms(), wall)) return monitor_->last().kelvin;
        if (!dsp_->abort && !said_) {
            said_ = true;
            obs_.log(text_printf("Array temperature: no reading %s; its card is left out of the "
                                 "header.",
                                 when));
        }
        return std::nullopt;
    }

    // Between the countdown's polls: a reading when one is due, and only
    // while a whole poll's interval is left before the read starts to wait
    // for the image (the controller must hear nothing else from then on).
    void between_polls(long remaining_ms) {
        if (!monitor_ || remaining_ms <= DSP_LAST_WAIT_MS + MARGIN_MS) return;
        if (monitor_->due(dsp_get_clock().now_ms())) read("during the exposure");
    }

    double setpoint_k() const { return monitor_ ? monitor_->written_k() : 0; }

  private:
    static constexpr long MARGIN_MS = 1000;
    DSP_ATTR* dsp_;
    temperature_monitor* monitor_;
    expose_observer& obs_;
    bool said_ = false;
};

constexpr const char* CARD_DETTEMP = "DETTEMP";
constexpr const char* CARD_DETTEME = "DETTEME";
constexpr const char* CARD_DETSETP = "DETSETP";

// A temperature card, to the hundredth of a kelvin the display shows.
std::string kelvin_card(const char* key, double k, const char* comment) {
    return fits_card(key, std::round(k * 100.0) / 100.0, comment);
}

constexpr const char* CARD_NSATPIX = "NSATPIX";
constexpr const char* CARD_SATURATE = "SATURATE";

// Drops cards a header brought from elsewhere: only this frame's own
// readings and counts may stand in its file.
void forget_cards(FITS_OBJ& header, std::initializer_list<const char*> keys) {
    std::erase_if(header.cards, [keys](const std::string& card) {
        for (const char* key : keys) {
            const std::string_view k(key);
            if (card.compare(0, k.size(), k) == 0 &&
                (card.size() == k.size() || card[k.size()] == ' ' || card[k.size()] == '='))
                return true;
        }
        return false;
    });
}

void forget_temperature_cards(FITS_OBJ& header) {
    forget_cards(header, {CARD_DETTEMP, CARD_DETTEME, CARD_DETSETP});
}

constexpr const char* CARD_NCOADDS = "NCOADDS";
constexpr const char* CARD_ITIME = "ITIME";

// The saturation of the frame's reads: NSATPIX (distinct pixels saturated
// in any read) always; SATURATE only for single frames and their coadds,
// whose values are raw counts (a difference has no such level): the level
// in the file's units.
void saturation_cards(const expose_frame& frame, int level, long saturated, FITS_OBJ& header) {
    forget_cards(header, {CARD_NSATPIX, CARD_SATURATE});
    fits_set_card(&header, fits_card(CARD_NSATPIX, static_cast<long long>(saturated),
                                     "pixels saturated in a read"));
    if (frame.kind() == expose_frame_kind::single)
        fits_set_card(&header,
                      fits_card(CARD_SATURATE,
                                static_cast<long long>(level) * std::max(frame.coadds(), 1),
                                "saturation level (counts)"));
}

// NCOADDS and ITIME (one coadd's time, s); EXPTIME is the total.
void coadd_cards(int coadds, int itime_ms, FITS_OBJ& header) {
    forget_cards(header, {CARD_NCOADDS, CARD_ITIME});
    fits_set_card(&header, fits_card(CARD_NCOADDS, static_cast<long long>(coadds),
                                     "exposures added into this frame"));
    // Whole milliseconds, so that NCOADDS x ITIME reads as EXPTIME does.
    fits_set_card(&header,
                  fits_card(CARD_ITIME, itime_ms / 1000.0, "integration time of one coadd (s)"));
}

// The quick look after a read-out: one log line, the figures to the
// observer and into the outcome.
void quick_look(const expose_frame_stats& stats, std::string_view name, expose_outcome& out,
                expose_observer& obs) {
    obs.log(expose_statistics_line(name, stats));
    obs.frame_statistics(stats);
    out.statistics = stats;
}

// The countdown's hooks: the observer's requests become controller work.
// With coadds the footer says which one runs, and the time cannot change
// (every coadd must have the same).
dsp_transfer_hooks hooks_for(DSP_ATTR* dsp, expose_observer& obs,
                             exposure_temperature* temperature = nullptr, int coadd = 1,
                             int coadds = 1) {
    dsp_transfer_hooks h;
    if (coadds > 1) {
        const std::string prefix = text_printf("Coadd %d of %d, ", coadd, coadds);
        h.footer = [&obs, prefix](const char* t) { obs.footer(prefix + t); };
    } else {
        h.footer = [&obs](const char* t) { obs.footer(t); };
    }
    h.readout_busy = [&obs](int busy) {
        if (busy) obs.readout_started();
    };
    h.take_requests = [&obs] {
        const expose_requests r = obs.take_requests();
        return dsp_transfer_requests{r.pause, r.abort, r.change_time};
    };
    h.pause_expose = [dsp, &obs] {
        if (dsp_command(dsp, TIMING_BOARD, PEX) != DSP_DONE)
            obs.log("The controller did not confirm the pause (PEX).");
        if (obs.paused() && dsp_command(dsp, TIMING_BOARD, REX) != DSP_DONE)
            obs.log("The controller did not confirm the resume (REX): the exposure may be held.");
    };
    h.abort_expose = [dsp, &obs] {
        if (!obs.confirm_abort()) return;
        dsp_command(dsp, TIMING_BOARD, ABR);
        dsp->abort = 1;
    };
    h.change_time = [&obs, coadds](DSP_ATTR* link, long exposed, long total) -> long {
        if (coadds > 1) {
            obs.log("Exposure time not changed: every coadd has the same time.");
            return total;
        }
        const std::optional<long> wanted = obs.new_total_ms();
        if (!wanted) return total;
        if (*wanted > dsp_map::MAX_EXPOSURE_MS) {
            obs.log(text_printf("Exposure time not changed: the controller counts at most %.3f s.",
                                dsp_map::MAX_EXPOSURE_MS / 1000.0));
            return total;
        }
        // A time already passed ends the exposure now: the controller cannot
        // take back what it has exposed, and the header must say so.
        const long next = std::max(std::max(*wanted, 0L), exposed);
        if (dsp_command(link, TIMING_BOARD, WRM,
                        {'Y', dsp_map::Y_NEW_TOTAL, static_cast<int>(next)}) != DSP_DONE) {
            obs.log("Exposure time not changed: the controller did not take the new time.");
            return total;
        }
        obs.time_changed(next);
        return next;
    };
    h.progress = [&obs](dsp_transfer_stage stage, long done, long total) {
        if (stage == dsp_transfer_stage::countdown)
            obs.countdown(done, total);
        else
            obs.readout(done, total);
    };
    if (temperature && temperature->active())
        h.between_polls = [temperature](long remaining) { temperature->between_polls(remaining); };
    return h;
}

// The frame's pixels behind the header, the header brought to what ran
// (its structure the frame's own), and the file renamed over the target.
bool finish_file(DSP_ATTR* dsp, expose_image_file& file, const expose_frame& frame,
                 expose_outcome& out, expose_observer& obs) {
    expose_frame_structure(frame, out.header);
    const long long offset = fits_data_offset(&out.header);
    const std::string block = fits_header_block(&out.header);
    auto stop = [dsp] {
        dsp_refresh(dsp);
        return dsp->abort != 0;
    };
    const long long n = frame.data_bytes();
    bool ok =
        file.write_at(std::span(reinterpret_cast<const unsigned char*>(block.data()), block.size()),
                      0) &&
        file.write_data(frame, offset, stop, out.bytes_written) &&
        // The data area ends on a whole block, zero-filled.
        file.resize(offset + (n + FITS_BLOCK - 1) / FITS_BLOCK * FITS_BLOCK) && file.commit(stop);
    if (ok) {
        out.path = file.target();
        obs.log("Save complete.");
        return true;
    }
    obs.log("Save ABORTED.");
    if (file.error() == ECANCELED) {
        obs.log(
            text_printf("%s: the save was aborted; the file is as it was.", file.target().c_str()));
        aborted(out);
        out.reason = "The save was aborted: the file is as it was.";
        return false;
    }
    out.error_number = file.error();
    obs.log(text_printf("%s: %s", file.target().c_str(), std::strerror(file.error())));
    fail(out, expose_stage::write,
         text_printf(
             "The image could not be saved to %s (%s): it is still in memory. Check the disk "
             "and the directory, then use Save to Disk.",
             file.target().c_str(), std::strerror(file.error())));
    return false;
}

// Creates the temporary file and writes the header into it, sized for the
// data; false after the log lines and the outcome say why.
bool start_file(expose_image_file& file, expose_outcome& out, expose_observer& obs) {
    for (const std::string& left : file.stale_left())
        obs.log(text_printf("A temporary image file of an earlier run could not be removed: %s",
                            left.c_str()));
    const std::string block = fits_header_block(&out.header);
    if (file.is_open() &&
        file.write_at(std::span(reinterpret_cast<const unsigned char*>(block.data()), block.size()),
                      0)) {
        out.header_written = true;
        obs.header_written(out.header);
        return true;
    }
    out.error_number = file.error();
    obs.log("Save ABORTED.");
    obs.log(text_printf("%s: %s", file.target().c_str(), std::strerror(file.error())));
    fail(out, expose_stage::write,
         text_printf("The image file %s cannot be written (%s). Check the directory and the disk.",
                     file.target().c_str(), std::strerror(file.error())));
    return false;
}

std::string transfer_reason(const dsp_transfer_report& r) {
    switch (r.failure) {
    case dsp_transfer_failure::refused:
        return "The exposure was refused: the frame does not fit the image memory.";
    case dsp_transfer_failure::start:
        if (!r.start_answered)
            return "The controller did not answer the start of the exposure: check that it is "
                   "powered and cabled, reset it from the setup, then expose again.";
        return "The controller refused to start the exposure: the camera may be off. Run the "
               "setup with Camera On, then expose again.";
    case dsp_transfer_failure::read:
        return text_printf(
            "The image did not arrive whole (%ld of %ld bytes%s%s): nothing was saved. "
            "Expose again; if it fails again, reset the controller from the setup.",
            r.bytes_read, r.bytes_wanted, r.error_number ? ", " : "",
            r.error_number ? std::strerror(r.error_number) : "");
    default:
        return "The exposure failed.";
    }
}

// Everything but a refusal or a failed start counts as a read failure. Callers deal with success
// and abort before they come here.
expose_stage transfer_stage(const dsp_transfer_report& r) {
    switch (r.failure) {
    case dsp_transfer_failure::refused:
        return expose_stage::refused;
    case dsp_transfer_failure::start:
        return expose_stage::start;
    default:
        return expose_stage::read;
    }
}

} // namespace

int expose_max_time_ms() {
    return dsp_map::MAX_EXPOSURE_MS;
}

// Asks the controller four times, so it must not run in the middle of a transfer. Column and row
// are checked separately, and a value outside 1 to the frame's size becomes 1: with 1024 columns,
// a first column of 0 or 1100 gives 1, while 21 is kept.
void expose_first_pixel(DSP_ATTR* dsp, int& istart, int& jstart) {
    const int max_cols = dsp_command(dsp, TIMING_BOARD, RDM, {'Y', dsp_map::Y_COLUMNS});
    const int max_lines = dsp_command(dsp, TIMING_BOARD, RDM, {'Y', dsp_map::Y_ROWS});
    istart = dsp_command(dsp, TIMING_BOARD, RDM, {'Y', dsp_map::Y_FIRST_COLUMN});
    jstart = dsp_command(dsp, TIMING_BOARD, RDM, {'Y', dsp_map::Y_FIRST_ROW});
    if (istart > max_cols || istart <= 0) istart = 1;
    if (jstart > max_lines || jstart <= 0) jstart = 1;
}

void expose_header_values(DSP_ATTR* dsp, const expose_request& request, FITS_OBJ& header) {
    char date[70] = {};
    char time_text[70] = {};
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    // Four-digit years: readers take a two-digit year as 19yy.
    std::strftime(date, sizeof date, "%Y-%m-%d", &tm);
    std::strftime(time_text, sizeof time_text, "%T", &tm);
    const int coadds = std::max(request.coadds, 1);
    const double seconds =
        static_cast<float>(static_cast<double>(request.exposure_ms) * coadds / 1000.0);
    int istart = 1, jstart = 1;
    expose_first_pixel(dsp, istart, jstart);
    fits_set(&header, {{FITS_DIRECTORY, request.directory.c_str()},
                       {FITS_FILENAME, request.filename.c_str()},
                       {FITS_EXPTIME, seconds},
                       {FITS_IRAF_NAME, request.filename.c_str()},
                       {FITS_ISTART, istart},
                       {FITS_JSTART, jstart},
                       {FITS_POSTSCAN, 32},
                       {FITS_PRESCAN, 20},
                       {FITS_UT_START, time_text},
                       {FITS_DATE_OBS, date}});
    expose_structure(request.dual ? expose_frame_kind::dual : expose_frame_kind::single,
                     request.columns, request.rows, header, coadds);
    coadd_cards(coadds, request.exposure_ms, header);
}

void expose_structure(expose_frame_kind kind, int columns, int rows, FITS_OBJ& header, int coadds) {
    // What a loaded header or the editor says of these never reaches an
    // image: a reader takes the data's layout from them.
    header.simple = 'T';
    header.naxis = 2;
    header.naxis1 = columns;
    header.naxis2 = rows;
    const bool wide = kind == expose_frame_kind::dual || coadds > 1;
    header.bitpix = wide ? 32 : 16;
    header.bzero = wide ? 0 : 32768;
}

void expose_frame_structure(const expose_frame& frame, FITS_OBJ& header) {
    expose_structure(frame.kind(), frame.columns(), frame.rows(), header, frame.coadds());
}

std::vector<std::string> expose_foreign_structure(const FITS_OBJ& header) {
    std::vector<std::string> differ;
    if (header.simple != 'T') differ.push_back(std::string("SIMPLE ") + header.simple);
    if (header.bitpix != 16 && header.bitpix != 32)
        differ.push_back("BITPIX " + std::to_string(header.bitpix));
    if (header.naxis != 2) differ.push_back("NAXIS " + std::to_string(header.naxis));
    return differ;
}

std::string expose_fits_bytes(const expose_frame& frame, const FITS_OBJ& header) {
    FITS_OBJ h = header;
    expose_frame_structure(frame, h);
    std::string bytes = fits_header_block(&h);
    const auto n = static_cast<std::size_t>(frame.data_bytes());
    const std::size_t at = bytes.size();
    bytes.resize(at + (n + FITS_BLOCK - 1) / FITS_BLOCK * FITS_BLOCK, '\0');
    frame.data_at(0, std::span(reinterpret_cast<unsigned char*>(bytes.data()) + at, n));
    return bytes;
}

namespace {

// What the controller cannot do is refused before anything is sent: the
// size of one read in bytes, or 0 after refusing.
long long accepted_frame(DSP_ATTR* dsp, const expose_request& request, expose_outcome& out) {
    if (!dsp) {
        fail(out, expose_stage::refused, "The controller is not open.");
        return 0;
    }
    if (request.exposure_ms < 0 || request.exposure_ms > dsp_map::MAX_EXPOSURE_MS) {
        fail(out, expose_stage::refused,
             text_printf("The exposure time must be between 0 and %.3f s: the controller counts "
                         "milliseconds in 24 bits.",
                         dsp_map::MAX_EXPOSURE_MS / 1000.0));
        return 0;
    }
    if (request.coadds < 1 || request.coadds > EXPOSE_MAX_COADDS) {
        fail(out, expose_stage::refused,
             text_printf("The number of coadds must be between 1 and %d.", EXPOSE_MAX_COADDS));
        return 0;
    }
    // The total integration is counted in milliseconds in 31 bits.
    if (static_cast<long long>(request.exposure_ms) * request.coadds >
        std::numeric_limits<int>::max()) {
        fail(out, expose_stage::refused,
             text_printf("%d coadds of %.3f s add up to more than %.0f hours: take fewer or "
                         "shorter ones.",
                         request.coadds, request.exposure_ms / 1000.0,
                         std::numeric_limits<int>::max() / 3.6e6));
        return 0;
    }
    return fitting_frame(out, request.columns, request.rows, request.dual);
}

// The header goes into the file before the exposure starts; a file that
// cannot be written does not stop the exposure (the image stays in memory
// for the display and Save to Disk), and `file` stays empty.
void begin_header(DSP_ATTR* dsp, const expose_request& request, expose_outcome& out,
                  expose_observer& observer, std::optional<expose_image_file>& file) {
    if (!request.save) {
        // The header the image would have (INDI takes its values).
        expose_structure(request.dual ? expose_frame_kind::dual : expose_frame_kind::single,
                         request.columns, request.rows, out.header, request.coadds);
        coadd_cards(request.coadds, request.exposure_ms, out.header);
        return;
    }
    observer.log("Saving image header to disk...");
    expose_header_values(dsp, request, out.header);
    file.emplace(request.directory, request.filename);
    if (!start_file(*file, out, observer)) file.reset();
}

// The time goes in first; without the controller's DON the exposure would
// run an older one. False after the outcome says why.
bool write_time(DSP_ATTR* dsp, const expose_request& request, expose_outcome& out) {
    if (dsp_command(dsp, TIMING_BOARD, WRM, {'X', dsp_map::X_EXPOSURE_TIME, request.exposure_ms}) ==
        DSP_DONE)
        return true;
    if (dsp->abort) {
        aborted(out);
    } else {
        fail(out, expose_stage::start,
             "The controller did not take the exposure time, so nothing was started. "
             "Check the camera is set up and on.",
             true);
    }
    return false;
}

// Starts the exposure and reads its image into the frame; false after the
// outcome says why (abort, a failed transfer, a frame of another size).
bool take_image(DSP_ATTR* dsp, expose_frame& frame, const expose_request& request,
                long long read_bytes, expose_outcome& out, expose_observer& observer,
                exposure_temperature& temperature, int coadd) {
    send_reset(dsp);
    frame.forget();
    const dsp_transfer_report r =
        dsp_image_transfer(dsp, frame.raw(),
                           {request.dual ? dsp_transfer_kind::dual : dsp_transfer_kind::single,
                            TIMING_BOARD, static_cast<int>(read_bytes), request.exposure_ms},
                           hooks_for(dsp, observer, &temperature, coadd, request.coadds));
    out.exposure_ms = static_cast<int>(r.total_ms);
    out.bytes_read = r.bytes_read;
    if (r.error_number) out.error_number = r.error_number;

    if (r.result == DSP_ABORTED || dsp->abort) {
        aborted(out);
        return false;
    }
    if (r.result != DSP_DONE) {
        fail(out, transfer_stage(r), transfer_reason(r), true);
        return false;
    }
    const bool whole = request.dual ? frame.take_dual(request.columns, request.rows)
                                    : frame.take_single(request.columns, request.rows);
    if (!whole) {
        // The transfer said done: a frame of another size is still no image.
        fail(out, expose_stage::read, frame_mismatch(request.columns, request.rows), true);
        return false;
    }
    return true;
}

// The request's exposures, each read out and (with coadds) added into the
// frame's sum: the distinct pixels saturated in any read (-1: one read,
// whose count the quick look takes), or nothing after the outcome says why
// none is saved (an abort or a failed read ends them all).
std::optional<long> take_coadds(DSP_ATTR* dsp, expose_frame& frame, const expose_request& request,
                                long long read_bytes, expose_outcome& out,
                                expose_observer& observer, exposure_temperature& temperature) {
    const int n = request.coadds;
    if (n <= 1) {
        if (!take_image(dsp, frame, request, read_bytes, out, observer, temperature, 1))
            return std::nullopt;
        out.coadds_done = 1;
        return -1;
    }
    std::vector<std::uint8_t> mask;
    long total_ms = 0;
    frame.start_sum();
    for (int k = 1; k <= n; ++k) {
        observer.coadd_started(k, n);
        const bool taken =
            take_image(dsp, frame, request, read_bytes, out, observer, temperature, k);
        if (!taken || !frame.add_to_sum(request.saturation, mask)) {
            if (taken)
                fail(out, expose_stage::read, frame_mismatch(request.columns, request.rows), true);
            observer.log(text_printf(
                "%s in coadd %d of %d: %d done, nothing was saved.",
                out.result == expose_outcome::kind::aborted ? "Aborted" : "Failed", k, n, k - 1));
            out.exposure_ms = static_cast<int>(total_ms + out.exposure_ms);
            frame.forget();
            return std::nullopt;
        }
        total_ms += out.exposure_ms;
        out.coadds_done = k;
    }
    out.exposure_ms = static_cast<int>(total_ms);
    frame.take_sum();
    const long saturated = std::count(mask.begin(), mask.end(), std::uint8_t{1});
    frame.record_saturated(saturated);
    return saturated;
}

// The image behind the header; after a change of time the header states
// the time that ran.
void finish_saving(DSP_ATTR* dsp, expose_image_file& file, const expose_frame& frame,
                   expose_outcome& out, expose_observer& observer) {
    const auto seconds = static_cast<float>(static_cast<double>(out.exposure_ms) / 1000.0);
    if (seconds != out.header.exptime) {
        fits_set(&out.header, {{FITS_EXPTIME, static_cast<double>(seconds)}});
        observer.header_written(out.header);
    }
    finish_file(dsp, file, frame, out, observer);
}

} // namespace

expose_outcome expose_run(DSP_ATTR* dsp, expose_frame& frame, const expose_request& request,
                          expose_observer& observer) {
    if (!request.readout) {
        if (request.save) return expose_save(dsp, frame, request, observer);
        return {};
    }
    expose_outcome out;
    out.header = request.header;
    out.exposure_ms = request.exposure_ms;
    const long long read_bytes = accepted_frame(dsp, request, out);
    if (read_bytes == 0) return out;

    std::optional<expose_image_file> file;
    begin_header(dsp, request, out, observer, file);
    if (dsp->abort) {
        aborted(out);
        return out;
    }
    if (!write_time(dsp, request, out)) {
        if (file) observer.log("Save ABORTED.");
        return out;
    }
    // The cards go into the header written again once the image is in.
    exposure_temperature temperature(dsp, request.temperature, observer);
    forget_temperature_cards(out.header);
    if (temperature.active()) {
        if (const auto k = temperature.read("at the start of the exposure"))
            fits_set_card(&out.header,
                          kelvin_card(CARD_DETTEMP, *k, "array temperature at the start (K)"));
        if (temperature.setpoint_k() > 0)
            fits_set_card(&out.header, kelvin_card(CARD_DETSETP, temperature.setpoint_k(),
                                                   "array temperature set point (K)"));
    }
    const std::optional<long> counted =
        take_coadds(dsp, frame, request, read_bytes, out, observer, temperature);
    if (!counted) {
        if (file) observer.log("Save ABORTED.");
        return out;
    }
    if (temperature.active()) {
        if (const auto k = temperature.read("after the read-out"))
            fits_set_card(&out.header, kelvin_card(CARD_DETTEME, *k,
                                                   "array temperature after the read-out (K)"));
    }
    // A single exposure's time may have changed while it ran; coadds keep
    // theirs.
    coadd_cards(frame.coadds(), request.coadds > 1 ? request.exposure_ms : out.exposure_ms,
                out.header);
    const expose_frame_stats stats = expose_statistics(frame, request.saturation, *counted);
    saturation_cards(frame, request.saturation, stats.saturated, out.header);
    quick_look(stats, file ? request.filename : "Frame", out, observer);
    if (file) {
        finish_saving(dsp, *file, frame, out, observer);
        if (out.result == expose_outcome::kind::aborted) return out;
    }

    if (request.display && !dsp->abort) {
        std::string why;
        if (!observer.display(frame, why))
            fail(out, expose_stage::display,
                 text_printf("The image was not shown: %s.", why.c_str()));
    }
    return out;
}

expose_outcome expose_save(DSP_ATTR* dsp, const expose_frame& frame, const expose_request& request,
                           expose_observer& observer) {
    expose_outcome out;
    out.header = request.header;
    out.exposure_ms = request.exposure_ms;
    const long long wanted = frame_bytes(request.columns, request.rows);
    out.bytes_wanted = static_cast<long>(wanted);
    if (!dsp) {
        fail(out, expose_stage::refused, "The controller is not open.");
        return out;
    }
    if (frame.empty()) {
        fail(out, expose_stage::refused,
             "There is no image in memory to save: take an exposure or read the array out "
             "first.");
        return out;
    }
    if (frame.columns() != request.columns || frame.rows() != request.rows) {
        fail(out, expose_stage::refused,
             text_printf("The image in memory is %d x %d, not the %d x %d frame asked for: it was "
                         "taken with other dimensions.",
                         frame.columns(), frame.rows(), request.columns, request.rows));
        return out;
    }
    observer.log("Saving image header to disk...");
    expose_request as_read = request;
    as_read.dual = frame.kind() == expose_frame_kind::dual;
    as_read.coadds = frame.coadds();
    expose_header_values(dsp, as_read, out.header);
    const long recorded = frame.recorded_saturated();
    saturation_cards(frame, request.saturation,
                     recorded >= 0 ? recorded : expose_saturated_pixels(frame, request.saturation),
                     out.header);
    expose_image_file file(request.directory, request.filename);
    if (!start_file(file, out, observer)) return out;
    observer.log("\nSaving the image to disk...");
    out.bytes_read = static_cast<long>(frame.data_bytes());
    finish_file(dsp, file, frame, out, observer);
    return out;
}

expose_outcome expose_readout(DSP_ATTR* dsp, expose_frame& frame, int columns, int rows,
                              expose_observer& observer, int saturation) {
    expose_outcome out;
    if (!dsp) {
        fail(out, expose_stage::refused, "The controller is not open.");
        return out;
    }
    const long long read_bytes = fitting_frame(out, columns, rows, false);
    if (read_bytes == 0) return out;
    frame.forget();
    const dsp_transfer_report r = dsp_image_transfer(
        dsp, frame.raw(),
        {dsp_transfer_kind::readout, TIMING_BOARD, static_cast<int>(read_bytes), 0},
        hooks_for(dsp, observer));
    out.bytes_read = r.bytes_read;
    out.error_number = r.error_number;
    if (r.result == DSP_ABORTED || dsp->abort)
        aborted(out);
    else if (r.result != DSP_DONE)
        fail(out, transfer_stage(r), transfer_reason(r));
    else if (!frame.take_single(columns, rows))
        fail(out, expose_stage::read, frame_mismatch(columns, rows));
    else
        quick_look(expose_statistics(frame, saturation, -1), "Readout", out, observer);
    return out;
}
