// The exposure engine: one exposure, read-out or save of the image in
// memory, from a request, reporting to an observer. It owns what an
// exposure is: the header's per-image values, the exposure time written
// and checked, the start, countdown and read-out, the dual-image
// difference, the first-pixel rule, the time that really ran, and the
// image file, which appears whole or not at all. Front ends (the exposure
// window, the INDI driver) only ask and show.
//
// No Qt here; not thread-safe, like the link it drives.
#pragma once

#include "dsp.h"
#include "dsp_image.h"
#include "expose_frame.h"
#include "expose_stats.h"
#include "fits.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

class temperature_monitor;

// The most exposures one frame may add (coadds).
inline constexpr int EXPOSE_MAX_COADDS = 1000;

// What one exposure is to do.
struct expose_request {
    int exposure_ms = 0;  // the time in X:1: of one coadd
    bool dual = false;    // RRR (reset and signal frame, the difference kept); else SEX
    bool readout = true;  // expose and read the image out
    bool save = false;    // write the image file "directory/filename"
    bool display = false; // show the image (the observer's display)
    std::string directory;
    std::string filename;
    int columns = 0; // the frame the controller sends
    int rows = 0;
    // The header as it stood when the exposure was asked for; the engine
    // adds the per-image values to its own copy, so edits made meanwhile
    // never reach this image's file.
    FITS_OBJ header{};
    // The array's temperature monitor, when the front end has one: the
    // engine reads it at the start (DETTEMP, DETSETP), between the
    // countdown's polls when a reading is due, and after the read-out
    // (DETTEME). Null: no temperature is read or written.
    temperature_monitor* temperature = nullptr;
    // Raw counts from which a pixel of a read is saturated (in a dual
    // frame, of the signal read, before the difference).
    int saturation = EXPOSE_FULL_SCALE;
    // Exposures of `exposure_ms` run back to back, each read out and added
    // into one 32-bit frame (1..EXPOSE_MAX_COADDS; 1 is a plain exposure).
    // The file says NCOADDS, ITIME (one coadd) and EXPTIME (the total).
    int coadds = 1;
};

// Where an exposure stopped.
enum class expose_stage { none, refused, start, read, write, display };

struct expose_outcome {
    enum class kind { done, failed, aborted };
    kind result = kind::done;
    expose_stage stage = expose_stage::none;
    std::string reason; // one plain sentence
    long bytes_wanted = 0;
    long bytes_read = 0;
    long bytes_written = 0;
    int error_number = 0;
    int exposure_ms = 0; // the time that ran (changes included; of all coadds)
    int coadds_done = 0; // exposures read out and added
    std::string path;    // the file written, empty when none was
    bool header_written = false;
    FITS_OBJ header{}; // the header as written (or as it would have been)
    // The quick look at the frame read, when one was.
    std::optional<expose_frame_stats> statistics;

    bool done() const { return result == kind::done; }
};

// The requests the observer's buttons raised since the last poll.
struct expose_requests {
    bool pause = false;
    bool abort = false;
    bool change_time = false;
};

// How the engine reaches the front end. Every member has a default that
// does nothing, so a front end overrides what it shows.
class expose_observer {
  public:
    virtual ~expose_observer() = default;
    // Progress lines ("Save complete.") for the log.
    virtual void log(std::string_view line) {}
    // The short status ("Exposure time remaining (secs): 8").
    virtual void footer(std::string_view text) {}
    // Countdown: elapsed of total ms; read-out: bytes read of the total.
    virtual void countdown(long elapsed_ms, long total_ms) {}
    virtual void readout(long done_bytes, long total_bytes) {}
    // The read-out begins: pause, abort and a new time are of no use any more.
    virtual void readout_started() {}
    // Taken once a second during the countdown and once as it ends; what is
    // taken is cleared.
    virtual expose_requests take_requests() { return {}; }
    // The exposure is held: returns when the observer resumes it (true) or
    // leaves it held (false).
    virtual bool paused() { return true; }
    // "Really Abort?": true stops the exposure.
    virtual bool confirm_abort() { return true; }
    // The new total the observer asks for (ms), or nothing to keep the time.
    virtual std::optional<long> new_total_ms() { return std::nullopt; }
    // The time in force changed (the controller took it).
    virtual void time_changed(long total_ms) {}
    // The header went into the (temporary) image file, before the start.
    virtual void header_written(const FITS_OBJ& header) {}
    // Coadd `number` (1-based) of `total` starts; only when total > 1.
    virtual void coadd_started(int number, int total) {}
    // The quick look at a frame just read (also written to the log).
    virtual void frame_statistics(const expose_frame_stats& stats) {}
    // Shows the frame; false with the reason when the server does not hold it.
    virtual bool display(const expose_frame& frame, std::string& why) {
        why = "no display server";
        return false;
    }
};

// The longest image file name (bytes) kept whole: the file is written as
// ".NAME.velkor-HHHHHHHH-PID.part" beside its target (8 hex digits of the
// host, a PID of up to 10 digits), and that name must fit NAME_MAX (255).
inline constexpr std::size_t EXPOSE_MAX_FILENAME_BYTES =
    255 - 1 /* "." */ - 8 /* ".velkor-" */ - 8 - 1 /* "-" */ - 10 - 5 /* ".part" */;

// The largest exposure time the controller's word can hold, in ms.
int expose_max_time_ms();

// A whole exposure: the header into a temporary file beside the target,
// the time written and checked, the start, countdown and read-out into the
// frame, its pixels behind the header, the file renamed over the target
// once whole, then the display. A failure or an abort leaves the target as
// it was. Without read-out, a save writes the frame already in memory.
expose_outcome expose_run(DSP_ATTR* dsp, expose_frame& frame, const expose_request& request,
                          expose_observer& observer);

// The frame in memory into the file of the request (header and pixels,
// atomically), stoppable between chunks by the link's abort flag. Refused
// when the frame is empty or of another size than the request's.
expose_outcome expose_save(DSP_ATTR* dsp, const expose_frame& frame, const expose_request& request,
                           expose_observer& observer);

// Reads the array out (RDC) into the frame (a single frame), with its quick
// look; no file is touched.
expose_outcome expose_readout(DSP_ATTR* dsp, expose_frame& frame, int columns, int rows,
                              expose_observer& observer, int saturation = EXPOSE_FULL_SCALE);

// The frame's first pixel on the array (Y:8 column, Y:7 row), 1 for a value
// the frame cannot have; reads the frame's size (Y:1, Y:2) to judge.
void expose_first_pixel(DSP_ATTR* dsp, int& istart, int& jstart);

// The per-image header values of an exposure of `request` started now.
void expose_header_values(DSP_ATTR* dsp, const expose_request& request, FITS_OBJ& header);

// The cards that give an image its layout (SIMPLE, BITPIX, NAXIS, NAXIS1,
// NAXIS2, BSCALE/BZERO) set in `header` for a frame of this kind and size:
// single 16-bit with BZERO 32768, dual 32-bit. Whatever the editor or a
// loaded header said of them is replaced.
// With coadds > 1 the frame is a 32-bit sum whatever its kind.
void expose_structure(expose_frame_kind kind, int columns, int rows, FITS_OBJ& header,
                      int coadds = 1);
void expose_frame_structure(const expose_frame& frame, FITS_OBJ& header);
// The layout cards of a loaded header that no frame of this camera has
// ("BITPIX -32", "NAXIS 3"); empty when it could describe one.
std::vector<std::string> expose_foreign_structure(const FITS_OBJ& header);
// The whole FITS file of the frame with `header`'s descriptive cards: the
// header block(s), the data and the padding to whole blocks.
std::string expose_fits_bytes(const expose_frame& frame, const FITS_OBJ& header);

// The name with the run of digits at its end advanced by one, its width
// kept while the number fits and grown by one digit when not; nothing for
// a name that does not end in a digit. Works on the digits themselves, so
// a run of any length is counted without overflow.
std::optional<std::string> expose_next_filename(std::string_view name);
// The first name from `name` on, advancing as above, whose file does not
// exist in `directory`; the names skipped go to `skipped`. Nothing when a
// name whose file exists cannot be advanced (or after 100,000 tries).
std::optional<std::string> expose_free_filename(const std::string& directory,
                                                const std::string& name,
                                                std::vector<std::string>* skipped = nullptr);
// True when "directory/name" exists (as anything).
bool expose_file_exists(const std::string& directory, const std::string& name);

// The overwrite policy, the same for every front end: an existing image is
// never replaced without the observer's word.
struct expose_target {
    enum class action {
        write,    // the name is free
        advanced, // taken; with auto-increment, `name` is the next free one
        ask,      // taken; the observer must say whether it is replaced
        stuck,    // taken, and the name cannot be advanced to a free one
    };
    action what = action::write;
    std::string name;                 // the name to write
    std::vector<std::string> skipped; // taken names passed over, in order
};
expose_target expose_choose_target(const std::string& directory, const std::string& name,
                                   bool auto_increment);

// Temporary files this program leaves while it writes an image are named
// ".NAME.velkor-HOST-PID.part", HOST 8 hex digits of a hash of this
// computer's name; removes those in `directory` of this computer whose
// process is gone (never another computer's: the folder may be shared).
// The number removed; those that could not be, with the reason, go to
// `not_removed`.
int expose_clean_stale(const std::string& directory,
                       std::vector<std::string>* not_removed = nullptr);
// Flushes a directory's entries (a rename in it survives a power cut).
// With `waiting`, the flush runs on a helper thread and `waiting` is
// called at least every 10 ms until it ends.
bool expose_sync_directory(const std::string& directory, const std::function<void()>& waiting = {});
// The temporary name of "NAME" in this process.
std::string expose_temporary_name(const std::string& name);
