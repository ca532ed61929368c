#include "camera_link.h"
#include "conversion.h"

#include "dsp.h"
#include "dsp_command.h"
#include "dsp_image.h"
#include "dsp_memory_map.h"
#include "expose_engine.h"
#include "expose_frame.h"
#include "fits.h"
#include "setup_steps.h"
#include "sim.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unistd.h>
#include <vector>

namespace {

constexpr char SIM_PREFIX[] = "sim:";

std::unique_ptr<dsp_driver> open_backend(const char* name) {
    if (std::strncmp(name, SIM_PREFIX, sizeof SIM_PREFIX - 1) == 0)
        return sim_backend_open(name + sizeof SIM_PREFIX - 1);
    return dsp_device_open(name);
}

} // namespace

link_line_level link_line_level_of(const std::string& line) {
    std::string low(line);
    std::transform(low.begin(), low.end(), low.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    auto has = [&](std::initializer_list<const char*> marks) {
        return std::any_of(marks.begin(), marks.end(),
                           [&](const char* m) { return low.find(m) != std::string::npos; });
    };
    // The hardware test's count is a failure only when it is not 0.
    if (low.starts_with("number of errors"))
        return low.find(":  0 of") == std::string::npos ? link_line_level::error
                                                        : link_line_level::info;
    // The reply diagnostics ("***ERR", a bad header and what was expected),
    // the interface board's errors, and the steps' failures.
    if (has({"***err",
             "error",
             "bad ",
             "fail",
             "cannot",
             "can not",
             "could not",
             "refused",
             "time out",
             "not sent",
             "mismatch",
             "in use by",
             "unknown reply",
             "expected header",
             "expected reply",
             "actual header",
             "actual reply",
             "no dma",
             "buffers are busy",
             "not busy"}))
        return link_line_level::error;
    // Work cut short or replies set aside: the program goes on.
    if (has({"abort", "discarded", "did not confirm", "not changed", "skipped", "may be held"}))
        return link_line_level::warning;
    return link_line_level::info;
}

void camera_link::on_link_event() {
    if (dsp_ && abort_requested_.load()) dsp_->abort = 1;
}

void camera_link::print(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const std::string text = text_vprintf(fmt, ap);
    va_end(ap);
    print_text(text);
}

void camera_link::print_text(std::string_view text) {
    std::lock_guard lock(messages_.mutex);
    messages_.partial += text;
    std::size_t nl;
    while ((nl = messages_.partial.find('\n')) != std::string::npos) {
        std::string line = messages_.partial.substr(0, nl);
        messages_.partial.erase(0, nl + 1);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
            line.pop_back();
        const std::size_t start = line.find_first_not_of(' ');
        if (start == std::string::npos) continue;
        messages_.last = line.substr(start);
        messages_.lines.push_back(std::move(line));
    }
}

std::string camera_link::last_line() {
    std::lock_guard lock(messages_.mutex);
    return messages_.last;
}

void camera_link::forget_last_line() {
    std::lock_guard lock(messages_.mutex);
    messages_.last.clear();
}

camera_link::camera_link()
    : memory_(std::make_unique<dsp_image_memory>()),
      frame_(std::make_unique<expose_frame>(*memory_)) {}

camera_link::~camera_link() {
    close();
}

bool camera_link::open(const std::string& name, std::string& error) {
    close();
    DSP_ATTR* dsp = dsp_create();
    if (!dsp) {
        error = dsp_errlist[DSP_ERR_MEMORY];
        return false;
    }
    dsp_set(dsp, {{SBUS_DEV0, name.c_str()}, {REPLY_ACTION, REPLY_CALLBACK}});
    dsp_set_reply_sink(dsp, [this] { on_link_event(); });
    dsp_set_print_sink(dsp, [this](std::string_view text) { print_text(text); });
    dsp_set_backend(dsp, open_backend);
    errno = 0;
    if (dsp_open(dsp) != DSP_DONE) {
        const int e = errno;
        error = dsp_errlist[DSP_ERR_OPEN];
        if (e) error += std::string(": ") + std::strerror(e);
        delete dsp;
        return false;
    }
    dsp_ = dsp;
    dsp_command(dsp_, SBUS_BOARD, dspcmd::Res);
    return true;
}

void camera_link::close() {
    if (!dsp_) return;
    dsp_close(dsp_);
    delete dsp_;
    dsp_ = nullptr;
}

void camera_link::set_trace(bool on) {
    // Without the trace the link still says what failed ("Show Errors").
    if (dsp_) dsp_set(dsp_, {{DEBUG_LEVEL, on ? 2 : 1}});
}

bool camera_link::trace() const {
    return dsp_ && dsp_->debug_level >= 2;
}

camera_link::size_reading camera_link::dimensions(int& columns, int& rows, std::string& why) {
    columns = rows = 0;
    why.clear();
    if (!dsp_) {
        why = "not connected";
        return size_reading::link_failed;
    }
    // A status in place of a value: the controller did not answer. The
    // link's own words say how ("Data transfer time out").
    auto read = [&](int address, int& value) {
        dsp_errno = DSP_NO_ERROR;
        forget_last_line();
        value = dsp_command(dsp_, TIMING_BOARD, dspcmd::RDM, {'Y', address});
        if (value >= 0) return true;
        if (value == DSP_ABORTED) {
            why = "aborted";
            dsp_->abort = 0;
        } else {
            why = last_line();
            if (why.empty())
                why = dsp_errno > 0 && dsp_errno < dsp_nerr ? dsp_errlist[dsp_errno] : "no reply";
        }
        return false;
    };
    int c = 0, r = 0;
    if (!read(dsp_map::Y_COLUMNS, c) || !read(dsp_map::Y_ROWS, r)) return size_reading::link_failed;
    if (c <= 0 || r <= 0 || c > dsp_map::MAX_SIDE || r > dsp_map::MAX_SIDE)
        return size_reading::none;
    columns = columns_ = c;
    rows = rows_ = r;
    return size_reading::held;
}

void camera_link::first_pixel(int columns, int rows, int& istart, int& jstart) {
    (void)columns;
    (void)rows;
    istart = jstart = 1;
    if (dsp_) expose_first_pixel(dsp_, istart, jstart);
}

camera_link::setup_result camera_link::setup(const setup_request& q) {
    setup_result result;
    if (!dsp_) {
        result.failure = "Not connected to the controller.";
        return result;
    }
    if (q.timing && !q.file.empty() && ::access(q.file.c_str(), R_OK) != 0) {
        result.failure = "The filename specified for the Timing board does not exist.";
        return result;
    }
    std::string& first = result.failure;
    // Between steps as inside them: once asked, no later step runs.
    auto stopping = [&] {
        if (abort_requested_.load()) dsp_->abort = 1;
        return dsp_->abort != 0;
    };
    forget_last_line();
    setup_hooks hooks;
    hooks.say = [this](const std::string& line) { print("%s\n", line.c_str()); };
    hooks.stopping = stopping;
    // The first failed step's own message is the one the client hears.
    hooks.failed = [&](setup_step step, int errors) {
        if (!first.empty()) return;
        first = step == setup_step::hardware_test
                    ? "Number of errors for Timing board: " + std::to_string(errors)
                    : last_line();
    };
    const setup_outcome done = setup_run(dsp_, q, hooks);
    if (first.empty() && !done.not_done.empty() && !done.aborted)
        first = setup_closing_line(done.not_done, false);
    result.aborted = stopping();
    // The abort has done its work; the next command must go out. A command
    // whose wait it cut short may still be answered: the link counts that
    // reply as owed and drains it before the next command.
    dsp_->abort = 0;
    return result;
}

std::size_t camera_link::frame_limit(bool dual) {
    return dual ? EXPDATA_DUAL_FRAME_BYTES : EXPDATA_BYTES;
}

namespace {

// The driver as the engine's observer: the countdown's figures and an
// abort asked for from the event loop.
class driver_observer final : public expose_observer {
  public:
    driver_observer(camera_link& link, long coadd_ms, int coadds,
                    const std::function<void(camera_link::time_left)>& remaining,
                    camera_temperature& temperature)
        : link_(link), remaining_(remaining), temperature_(temperature), coadd_ms_(coadd_ms),
          after_ms_(coadd_ms * std::max(0, coadds - 1)) {}
    void log(std::string_view line) override {
        link_.print("%.*s\n", static_cast<int>(line.size()), line.data());
    }
    // The time left counts the coadds still to come after this one; a coadd
    // starts with the whole of its own time.
    void coadd_started(int number, int total) override {
        after_ms_ = coadd_ms_ * std::max(0, total - number);
        tell(coadd_ms_);
    }
    // A failed poll gives a status, not a time: not believed.
    void countdown(long elapsed_ms, long total_ms) override {
        if (elapsed_ms >= 0 && elapsed_ms <= total_ms) tell(total_ms - elapsed_ms);
    }
    void readout_started() override { tell(0); }
    expose_requests take_requests() override {
        expose_requests r;
        r.abort = link_.abort_pending();
        // A set point, ramp or limits given meanwhile reach the monitor
        // here, between polls, on the thread that uses it.
        temperature_.apply_pending();
        return r;
    }

  private:
    void tell(long this_ms) {
        if (remaining_) remaining_({after_ms_, this_ms});
    }
    camera_link& link_;
    const std::function<void(camera_link::time_left)>& remaining_;
    camera_temperature& temperature_;
    long coadd_ms_ = 0;
    long after_ms_ = 0;
};

} // namespace

camera_link::outcome camera_link::expose(const exposure& what,
                                         const std::function<void(time_left)>& remaining,
                                         std::string& why) {
    // The image stays in memory: the engine writes no file here.
    if (!dsp_) {
        why = "not connected";
        return outcome::failed;
    }
    figures_ = {};
    expose_request request;
    request.exposure_ms = what.exposure_ms;
    request.dual = what.dual;
    request.coadds = what.coadds;
    request.saturation = what.saturation;
    request.columns = columns_;
    request.rows = rows_;
    temperature_.apply_pending();
    request.temperature = temperature_.monitor();
    driver_observer observer(*this, what.exposure_ms, what.coadds, remaining, temperature_);
    exposure_cards_.clear();
    const expose_outcome result = expose_run(dsp_, *frame_, request, observer);
    exposure_cards_ = result.header.cards;
    if (result.statistics) {
        const expose_frame_stats& st = *result.statistics;
        figures_ = {true,
                    st.median,
                    st.sigma,
                    st.minimum,
                    st.maximum,
                    st.saturated,
                    st.saturated_percent,
                    st.full_scale_percent};
    }
    // The abort has done its work; the next command must go out.
    dsp_->abort = 0;
    switch (result.result) {
    case expose_outcome::kind::done:
        return outcome::done;
    case expose_outcome::kind::aborted:
        return outcome::aborted;
    case expose_outcome::kind::failed:
        break;
    }
    why = result.reason;
    if (dsp_errno > 0 && dsp_errno < dsp_nerr)
        why += std::string(" (") + dsp_errlist[dsp_errno] + ")";
    return outcome::failed;
}

bool camera_link::shutter(bool open, std::string& why) {
    why.clear();
    if (!dsp_) {
        why = "not connected";
        return false;
    }
    dsp_errno = DSP_NO_ERROR;
    forget_last_line();
    const int status = dsp_command(dsp_, UTILITY_BOARD, open ? dspcmd::OSH : dspcmd::CSH);
    if (status == DSP_DONE) return true;
    if (status == DSP_ABORTED) {
        dsp_->abort = 0;
        why = "aborted";
        return false;
    }
    // The link's own last word (an ERR reply, a time-out), else its error.
    why = last_line();
    if (why.empty())
        why = dsp_errno > 0 && dsp_errno < dsp_nerr ? dsp_errlist[dsp_errno] : "no reply";
    return false;
}

namespace {

// Cards the frame's own structure writes: another value of them would
// describe other data.
constexpr std::string_view STRUCTURE_KEYWORDS[] = {"SIMPLE", "BITPIX", "NAXIS", "NAXIS1", "NAXIS2",
                                                   "EXTEND", "BSCALE", "BZERO", "END"};

std::string_view trimmed(std::string_view s) {
    const auto b = s.find_first_not_of(' ');
    if (b == std::string_view::npos) return {};
    return s.substr(b, s.find_last_not_of(' ') - b + 1);
}

// The header field a keyword fills, or null for one it has none for.
const FIOS* header_field(std::string_view keyword) {
    for (const FIOS& e : fios)
        if (keyword == trimmed(std::string_view(e.string, FITS_KEYWORD_LEN))) return &e;
    return nullptr;
}

bool text_field(int tag) {
    switch (tag) {
    case FITS_AIRMASS:
    case FITS_EPOCH:
    case FITS_EXPTIME:
    case FITS_ISTART:
    case FITS_JSTART:
    case FITS_PRESCAN:
    case FITS_POSTSCAN:
        return false;
    default:
        return true;
    }
}

// The frame's region, binned, behind the header: 16-bit with BZERO 32768
// for a single frame (the sums clipped at full scale), else 32-bit.
std::string region_fits_bytes(const expose_frame& frame, const FITS_OBJ& header,
                              const frame_region& region) {
    std::vector<std::int32_t> all(frame.pixels());
    for (std::size_t i = 0; i < all.size(); ++i)
        all[i] = frame.value(i);
    const bool wide = frame.wide();
    const std::vector<std::int32_t> values =
        frame_region_take(all, frame.columns(), frame.rows(), region);
    if (values.empty()) return {};
    FITS_OBJ h = header;
    expose_structure(frame.kind(), region.binned_width(), region.binned_height(), h,
                     frame.coadds());
    std::string bytes = fits_header_block(&h);
    const std::size_t bytes_per = wide ? 4 : 2;
    const std::size_t n = values.size() * bytes_per;
    const std::size_t at = bytes.size();
    bytes.resize(at + (n + FITS_BLOCK - 1) / FITS_BLOCK * FITS_BLOCK, '\0');
    char* out = bytes.data() + at;
    for (std::size_t i = 0; i < values.size(); ++i) {
        // Big-endian; 16-bit values are stored less 32768 (BZERO).
        const auto v = static_cast<std::uint32_t>(wide ? values[i] : values[i] - 32768);
        for (std::size_t b = 0; b < bytes_per; ++b)
            out[i * bytes_per + b] = static_cast<char>(v >> (8 * (bytes_per - 1 - b)));
    }
    return bytes;
}

} // namespace

std::string camera_link::fits_file(std::span<const std::string> cards,
                                   const frame_region& region) const {
    if (frame_->empty()) return {};
    // Nothing but what the cards say: no placeholder texts.
    FITS_OBJ header;
    for (std::string card : cards) {
        card.resize(FITS_CARD_LEN, ' ');
        const std::string_view keyword =
            trimmed(std::string_view(card).substr(0, FITS_KEYWORD_LEN));
        if (std::find(std::begin(STRUCTURE_KEYWORDS), std::end(STRUCTURE_KEYWORDS), keyword) !=
            std::end(STRUCTURE_KEYWORDS))
            continue;
        const FIOS* field = header_field(keyword);
        // Commentary cards are kept as they are, however many.
        if (!field || field->tag == FITS_COMMENT || field->tag == FITS_HISTORY ||
            field->tag == FITS_BLANK) {
            header.cards.push_back(card);
            continue;
        }
        std::string value = card.substr(10);
        // A number for a text field (RA in degrees) is kept as its text.
        if (text_field(field->tag) && trimmed(value).substr(0, 1) != "'")
            value = "'" + std::string(trimmed(value.substr(0, value.find('/')))) + "'";
        extract_fits_value(&header, field->tag, value);
    }
    if (region.width == 0 || region.whole(frame_->columns(), frame_->rows()))
        return expose_fits_bytes(*frame_, header);
    // The saturation was counted over the whole array's reads: a region's
    // file says so rather than pass the count off as its own.
    for (std::string& card : header.cards)
        if (card.rfind("NSATPIX ", 0) == 0 || card.rfind("NSATPIX=", 0) == 0) {
            const std::string value(trimmed(std::string_view(card).substr(10, 20)));
            card = fits_card("NSATPIX", std::strtoll(value.c_str(), nullptr, 10),
                             "pixels of the whole array saturated");
        }
    return region_fits_bytes(*frame_, header, region);
}

void camera_link::poll_temperature() {
    temperature_.poll(dsp_);
}

void camera_link::request_abort(bool on) {
    abort_requested_ = on;
}

bool camera_link::abort_pending() const {
    return abort_requested_.load();
}

std::deque<std::string> camera_link::take_messages() {
    std::deque<std::string> lines;
    std::lock_guard lock(messages_.mutex);
    lines.swap(messages_.lines);
    return lines;
}
