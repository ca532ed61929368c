// The link object, command framing, reply checking and the interface-board
// operations.
#include "conversion.h"
#include "dsp.h"
#include "dsp_memory_map.h"
#include "link_internal.h"
#include "trace.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <new>
#include <string>
#include <sys/file.h>
#include <unistd.h>

int dsp_errno = 0;
const char* const dsp_errlist[] = {
    "no error",
    "cannot open SBUS Interface Board",
    "error closing SBUS Interface Board",
    "bad DSP reply header",
    "bad DSP reply",
    "DSP reply timeout",
    "cannot allocate memory for DSP attributes",
    "cannot open download file",
    "board type mismatch in download file",
    "download file error",
    "bad attribute in dsp_set",
};
const int dsp_nerr = static_cast<int>(sizeof dsp_errlist / sizeof dsp_errlist[0]);
int dsp_bad_header_count = 0;

namespace {

// The command/reply buffer: a command's words go out from it, a reply
// lands in words 0 and 1.
std::array<std::int32_t, DSP_BUFFER_WORDS> dat{};

void copy_name(char (&field)[256], const char* name) {
    std::size_t n = name ? std::strlen(name) : 0;
    if (n > sizeof field - 1) n = sizeof field - 1;
    if (n) std::memcpy(field, name, n);
    field[n] = '\0';
}

} // namespace

namespace dsp_internal {

std::span<std::int32_t, DSP_BUFFER_WORDS> buffer() {
    return dat;
}

void print(const DSP_ATTR* dsp, const char* fmt, ...) {
    // At "Show Commands" every word sent passes here: most fragments fit the
    // small buffer, and a text without conversions needs no formatting.
    char small[256];
    std::string large;
    const char* text = fmt;
    if (std::strchr(fmt, '%')) {
        va_list ap;
        va_start(ap, fmt);
        va_list again;
        va_copy(again, ap);
        const int n = std::vsnprintf(small, sizeof small, fmt, ap);
        va_end(ap);
        if (n < 0) {
            small[0] = '\0';
        } else if (static_cast<std::size_t>(n) >= sizeof small) {
            large = text_vprintf(fmt, again);
        }
        va_end(again);
        text = large.empty() ? small : large.c_str();
    }
    if (dsp && dsp->print_sink)
        dsp->print_sink(text);
    else if (dsp && dsp->print_ptr)
        dsp->print_ptr("%s", text);
    else
        std::fputs(text, stdout);
}

dsp_wait_func waiter(DSP_ATTR* dsp) {
    return [dsp]() {
        dispatch(dsp, true);
        return dsp->abort == 0;
    };
}

dsp_wait_func waiter(DSP_ATTR* dsp, std::int64_t deadline_ms) {
    return [dsp, deadline_ms]() {
        dispatch(dsp, true);
        return dsp->abort == 0 && dsp_get_clock().now_ms() < deadline_ms;
    };
}

void wait_slice(DSP_ATTR* dsp, std::int64_t ms, bool events) {
    if (ms <= 0) return;
    if (events && dsp->reply_action == REPLY_CALLBACK && dsp->event_wait && dsp_clock_is_real()) {
        // The program's wait handles its events itself.
        dsp->event_wait(ms);
        return;
    }
    dsp_get_clock().sleep_ms(ms);
    if (events) dispatch(dsp, true);
}

std::int64_t wall_us() {
    using namespace std::chrono;
    return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

// The front end's reply function: its sink when it set one.
static void call_reply(DSP_ATTR* dsp) {
    if (dsp->reply_sink)
        dsp->reply_sink();
    else
        dsp->reply_func_ptr();
}

void dispatch(DSP_ATTR* dsp, bool force) {
    if (dsp->reply_action != REPLY_CALLBACK || (!dsp->reply_sink && !dsp->reply_func_ptr)) return;
    if (force) {
        dsp->last_dispatch_us = wall_us();
        call_reply(dsp);
    } else {
        dispatch_if_due(dsp, wall_us());
    }
}

void dispatch_if_due(DSP_ATTR* dsp, std::int64_t now_us) {
    if (dsp->reply_action != REPLY_CALLBACK || (!dsp->reply_sink && !dsp->reply_func_ptr)) return;
    constexpr std::int64_t INTERVAL_US = 10'000;
    if (now_us - dsp->last_dispatch_us < INTERVAL_US) return;
    dsp->last_dispatch_us = now_us;
    call_reply(dsp);
}

} // namespace dsp_internal

using dsp_internal::dispatch;
using dsp_internal::print;
using dsp_internal::wait_slice;

DSP_ATTR* dsp_create() {
    auto* dsp = new (std::nothrow) DSP_ATTR;
    if (!dsp) dsp_errno = DSP_ERR_MEMORY;
    return dsp;
}

int dsp_set(DSP_ATTR* dsp, std::initializer_list<dsp_setting> settings) {
    auto bad = [] {
        dsp_errno = DSP_ERR_BAD_ATTRIBUTE;
        return DSP_ERROR;
    };
    if (!dsp) return bad();
    for (const dsp_setting& s : settings) {
        const int* i = std::get_if<int>(&s.value);
        switch (s.tag) {
        case SBUS_DEV0:
        case SBUS_DEV1: {
            const auto* name = std::get_if<const char*>(&s.value);
            if (!name) return bad();
            copy_name(s.tag == SBUS_DEV0 ? dsp->sbus_dev0 : dsp->sbus_dev1, *name);
            break;
        }
        case SBUS_REQUEST:
            if (!i) return bad();
            dsp->sbus_request = *i;
            break;
        case REPLY_ACTION:
            if (!i) return bad();
            dsp->reply_action = *i;
            break;
        case REPLY_FUNC_PTR: {
            const auto* f = std::get_if<dsp_reply_func>(&s.value);
            if (!f) return bad();
            dsp->reply_func_ptr = *f;
            break;
        }
        case PRINT_PTR: {
            const auto* f = std::get_if<dsp_print_func>(&s.value);
            if (!f) return bad();
            dsp->print_ptr = *f;
            break;
        }
        case DSP_ABORT:
            if (!i) return bad();
            dsp->abort = *i;
            break;
        case DEBUG_LEVEL:
            if (!i) return bad();
            dsp->debug_level = *i;
            break;
        default:
            return bad();
        }
    }
    return DSP_DONE;
}

long dsp_get(const DSP_ATTR* dsp, dsp_tag tag) {
    if (!dsp) return 0;
    switch (tag) {
    case SBUS_REQUEST:
        return dsp->sbus_request;
    case REPLY_ACTION:
        return dsp->reply_action;
    case DSP_ABORT:
        return dsp->abort;
    case DEBUG_LEVEL:
        return dsp->debug_level;
    case LAST_HEADER:
        return dsp->last_header;
    case LAST_REPLY:
        return dsp->last_reply;
    case FIRST_DONE:
        return dsp->first_done;
    default:
        return 0;
    }
}

std::variant<std::monostate, long, const char*, dsp_reply_func> dsp_get_value(const DSP_ATTR* dsp,
                                                                              dsp_tag tag) {
    if (!dsp) return std::monostate{};
    switch (tag) {
    case SBUS_DEV0:
        return static_cast<const char*>(dsp->sbus_dev0);
    case SBUS_DEV1:
        return static_cast<const char*>(dsp->sbus_dev1);
    case REPLY_FUNC_PTR:
        return dsp->reply_func_ptr;
    case SBUS_REQUEST:
    case REPLY_ACTION:
    case DSP_ABORT:
    case DEBUG_LEVEL:
    case LAST_HEADER:
    case LAST_REPLY:
    case FIRST_DONE:
        return dsp_get(dsp, tag);
    default:
        return std::monostate{};
    }
}

void dsp_set_backend(DSP_ATTR* dsp, dsp_backend_factory factory) {
    if (dsp) dsp->open_backend = std::move(factory);
}

void dsp_set_event_wait(DSP_ATTR* dsp, dsp_event_wait wait) {
    if (dsp) dsp->event_wait = std::move(wait);
}

void dsp_set_print_sink(DSP_ATTR* dsp, dsp_print_sink sink) {
    if (dsp) dsp->print_sink = std::move(sink);
}

void dsp_set_reply_sink(DSP_ATTR* dsp, dsp_reply_sink sink) {
    if (dsp) dsp->reply_sink = std::move(sink);
}

namespace {

std::unique_ptr<dsp_driver> open_backend(const DSP_ATTR* dsp, const char* name) {
    if (!*name) { // no device named
        errno = ENOENT;
        return nullptr;
    }
    auto driver = dsp->open_backend ? dsp->open_backend(name) : dsp_device_open(name);
    if (!driver) return nullptr;
    const char* trace = std::getenv("VELKOR_TRACE");
    if (trace && *trace) return dsp_trace_wrap(std::move(driver), trace);
    return driver;
}

} // namespace

namespace {

void release_lock(DSP_ATTR* dsp) {
    if (dsp->lock_fd < 0) return;
    ::close(dsp->lock_fd); // closing drops the lock
    dsp->lock_fd = -1;
}

// Takes the controller named `name` for this link: true, or false with
// errno EBUSY when another link holds it. A lock file that cannot be made
// (no such directory) does not keep the controller from the observer.
bool take_lock(DSP_ATTR* dsp, const char* name, bool device_node) {
    const char* dir = std::getenv("VELKOR_LOCK_DIR");
    const bool chosen = dir && *dir;
    if (!device_node && !chosen) return true;
    if (!chosen) dir = std::getenv("XDG_RUNTIME_DIR");
    if (!dir || !*dir) dir = "/tmp";
    std::string file = name;
    for (char& c : file)
        if (c == '/' || c == ':' || c == ' ') c = '_';
    const std::string path = std::string(dir) + "/velkor-" + file + ".lock";
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return true;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        char holder[32] = {};
        const ssize_t n = ::pread(fd, holder, sizeof holder - 1, 0);
        ::close(fd);
        print(dsp, "\nThe controller %s is in use by another program (process %s).\n", name,
              n > 0 ? holder : "unknown");
        errno = EBUSY;
        return false;
    }
    // The holder's process id, for the message the next opener reads.
    const std::string pid = std::to_string(::getpid());
    if (::ftruncate(fd, 0) == 0 && ::pwrite(fd, pid.data(), pid.size(), 0) < 0) {
        // Only the message loses its process id.
    }
    dsp->lock_fd = fd;
    return true;
}

// Opens `name` and takes its lock; null (errno set) when either fails.
std::unique_ptr<dsp_driver> open_locked(DSP_ATTR* dsp, const char* name) {
    auto driver = open_backend(dsp, name);
    if (!driver) return nullptr;
    if (!take_lock(dsp, name, driver->descriptor() >= 0)) {
        const int error = errno;
        driver->close();
        errno = error;
        return nullptr;
    }
    return driver;
}

} // namespace

// A board just opened or closed owes the link nothing.
static void forget_replies(DSP_ATTR* dsp) {
    dsp->replies.forget();
    dsp->withheld = false;
    dsp->control_word = 0;
    dsp->timeout = 75;
}

DSP_ATTR::~DSP_ATTR() {
    release_lock(this);
}

// The first device name, else the second.
int dsp_open(DSP_ATTR* dsp) {
    if (!dsp) return DSP_ERROR;
    if (dsp->driver) {
        dsp->driver->close();
        dsp->driver.reset();
    }
    release_lock(dsp);
    dsp->driver = open_locked(dsp, dsp->sbus_dev0);
    if (!dsp->driver) {
        const int first_error = errno;
        dsp->driver = open_locked(dsp, dsp->sbus_dev1);
        // A busy first controller is the news, not a missing second one.
        if (!dsp->driver && first_error == EBUSY) errno = EBUSY;
    }
    if (!dsp->driver) {
        dsp->sbus_fd = -1;
        dsp_errno = DSP_ERR_OPEN;
        return DSP_ERROR;
    }
    dsp->sbus_fd = dsp->driver->descriptor();
    forget_replies(dsp);
    dsp_errno = DSP_NO_ERROR;
    return DSP_DONE;
}

int dsp_close(DSP_ATTR* dsp) {
    dsp_errno = DSP_NO_ERROR;
    if (!dsp || !dsp->driver || dsp->driver->close() == -1) dsp_errno = DSP_ERR_CLOSE;
    if (dsp) {
        dsp->driver.reset();
        dsp->sbus_fd = -1;
        release_lock(dsp);
        forget_replies(dsp);
    }
    return dsp_errno ? DSP_ERROR : DSP_DONE;
}

// ---------------------------------------------------------------------------
// Keeping the link in step.
//
// The controller answers the commands in the order they were sent, one
// reply each (AEX two). A wait that ends without its reply (a time-out, an
// abort) leaves that reply owed: it may still come, late, or never (lost).
// While one is owed, the next reply to arrive may be the old one, and its
// value cannot always tell: a read (RDM) may answer any value, "DON"
// included, and a write awaits DON after a write. So the link counts owed
// replies and sends no command while any is owed:
//  1. Grace: before the next command it waits up to GRACE_MS for the owed
//     replies and discards them ("Discarded 1 late reply ...").
//  2. Probe: when some have not come (lost, or later still), it sends TDL
//     with a test word that no owed echo carries and discards every reply
//     before that word's echo. Replies come in order, so what was owed has
//     come before the echo or never will: the link is in step again.
//  3. When the echo does not come either, the command is not sent: it
//     fails ("LDA not sent ...") rather than read another command's reply.
// Besides, each wait knows what its reply may be (dsp_awaited): a reply
// that cannot be its own (an echo of another word, SYR while a write
// awaits DON) is discarded as stale and the wait goes on, so a reply the
// link did not count (the second reply of a command sent by hand) does
// not answer the next command either. A wrong header is reported as the
// command's own reply, as its place in the order says it is.
//
// A probe's test word could be taken for an owed read's value only when
// the two are equal: a chance of 2^-24 per owed read.
namespace {

constexpr std::int64_t GRACE_MS = 1000;
constexpr std::int64_t WAIT_STEP_MS = 10;
// The longest wait for a probe's echo: the usual command time-out.
constexpr std::int64_t PROBE_WAIT_MS = 75 * DSP_TICK_MS;
// A board that never stops talking must not hold a wait forever.
constexpr int MOST = 64;
constexpr int PROBE_WORDS = 0xA50000; // not a status word's first letter

bool controller_command(const DSP_ATTR* dsp, std::span<const int> words) {
    return static_cast<std::uint32_t>(dsp->sbus_request) == SBUS_SEND && words.size() >= 2;
}

// The name of a reply value when it is three capital letters ("DON").
std::string letters(int value) {
    std::string text;
    for (int shift : {16, 8, 0}) {
        const char c = static_cast<char>((value >> shift) & 0xFF);
        if (c < 'A' || c > 'Z') return {};
        text += c;
    }
    return " (" + text + ")";
}

constexpr std::int64_t NO_DEADLINE = std::numeric_limits<std::int64_t>::max();

// One reply into the buffer's first two words. The error number of a read
// that failed (ETIME also when the link's own deadline passed), else 0;
// `got` tells whether a whole reply came.
int read_reply(DSP_ATTR* dsp, std::int64_t deadline_ms, bool& got) {
    got = false;
    if (!dsp->driver) return EBADF;
    auto bytes = std::as_writable_bytes(std::span<std::int32_t>(dat).first(2));
    ssize_t n = dsp->driver->read_now(bytes);
    if (n < 0 && errno == EAGAIN) {
        // Windows answer while the controller takes its time.
        dispatch(dsp, true);
        n = dsp->driver->read(bytes, dsp_internal::waiter(dsp, deadline_ms));
    }
    if (n < 0) {
        const int error = errno;
        return error == EINTR && !dsp->abort ? ETIME : error;
    }
    got = n >= static_cast<ssize_t>(bytes.size());
    return 0;
}

// Waits up to GRACE_MS for the owed replies and discards them, with any
// other reply already waiting; how many it discarded.
int discard_late(DSP_ATTR* dsp) {
    dsp_clock& clock = dsp_get_clock();
    const std::int64_t end = clock.now_ms() + GRACE_MS;
    std::array<std::int32_t, 2> reply{};
    const auto bytes = std::as_writable_bytes(std::span(reply));
    int discarded = 0;
    while (discarded < MOST && !dsp->abort) {
        if (dsp->driver->read_now(bytes) >= 0) {
            ++discarded;
            dsp->replies.settle_one();
            continue;
        }
        if (errno != EAGAIN || dsp->replies.owed() == 0) break;
        const std::int64_t now = clock.now_ms();
        if (now >= end) break;
        wait_slice(dsp, std::min(WAIT_STEP_MS, end - now), true);
    }
    return discarded;
}

int transmit(DSP_ATTR* dsp, std::span<const int> words);

// Sends TDL with a fresh test word to `board` and discards every reply
// before its echo; true once the echo came.
bool probe(DSP_ATTR* dsp, int board, int& discarded) {
    const int word = dsp->replies.next_probe_word(PROBE_WORDS);
    const int words[] = {((board & 0xFF) << 8) | 3, dspcmd::TDL, word};
    if (transmit(dsp, words) != DSP_DONE) return false;
    // The wait ends with the time-out in force, counted from here, or
    // sooner: a long one (CON's 75 s) does not hold the probe.
    const std::int64_t wait_ms = std::min(std::int64_t{dsp->timeout} * DSP_TICK_MS, PROBE_WAIT_MS);
    const std::int64_t deadline = dsp_get_clock().now_ms() + wait_ms;
    const bool capped = wait_ms < std::int64_t{dsp->timeout} * DSP_TICK_MS;
    const int header = (board << 16) + 2;
    for (int n = 0; n < MOST; ++n) {
        dat.fill(0);
        bool got = false;
        read_reply(dsp, n || capped ? deadline : NO_DEADLINE, got);
        if (!got || dsp->abort) {
            dsp->replies.owe(); // the test word's echo may come later still
            return false;
        }
        if ((dat[0] & 0xFFFFFF) == header && (dat[1] & 0xFFFFFF) == word) {
            if (dsp->debug_level >= 2) print(dsp, "\n\treturned value: %08x\n", word);
            dsp->replies.in_step();
            dsp->replies.answered();
            return true;
        }
        ++discarded;
        dsp->replies.settle_one();
    }
    return false;
}

// Before a command to `board`: true when no reply is owed, or once the
// owed ones are discarded (grace, then probe).
bool get_in_step(DSP_ATTR* dsp, int board) {
    // While the board is held in reset or an image is read nothing answers;
    // the reset's SYR brings the link in step by itself.
    if (dsp->replies.owed() == 0 || !dsp->driver || dsp->control_word != 0 ||
        dsp->reply_action == REPLY_NONE)
        return true;
    int discarded = discard_late(dsp);
    bool ok = dsp->replies.owed() == 0;
    if (!ok && !dsp->abort) ok = probe(dsp, board, discarded);
    if (discarded && dsp->debug_level >= 1)
        print(dsp, "\nDiscarded %d late %s from the controller\n", discarded,
              discarded == 1 ? "reply" : "replies");
    return ok;
}

// Frames the words into one driver request (shown at level 2).
int transmit(DSP_ATTR* dsp, std::span<const int> words) {
    const bool command = controller_command(dsp, words);
    if (words.size() > DSP_BUFFER_WORDS) words = words.first(DSP_BUFFER_WORDS);
    // The words go out from the buffer, the rest of it cleared.
    const std::size_t kept = dsp->debug_level != 10 ? words.size() : 0;
    std::copy_n(words.begin(), kept, dat.begin());
    std::fill(dat.begin() + static_cast<std::ptrdiff_t>(kept), dat.end(), 0);
    const bool show = dsp->debug_level >= 2;
    // The command as shown at "Show Commands", printed in one piece.
    std::string shown;
    if (!words.empty() && show) shown = "\nCommand sent:";
    for (std::size_t i = 0; i < words.size(); ++i) {
        const int w = words[i];
        if (show) {
            if (i == 1) {
                // The command's three letters; a zero byte shows as nothing.
                for (int shift : {16, 8, 0})
                    if (const char c = static_cast<char>((w >> shift) & 0xFF)) shown += c;
                shown += ' ';
            } else if (i == 0 && w == 0) {
                shown += "RST\nReturned value: DON\n";
            } else {
                char hex[16];
                const auto end = std::to_chars(hex, hex + sizeof hex, static_cast<unsigned>(w), 16);
                shown.append(hex, end.ptr).append("  ");
            }
        }
    }
    if (!shown.empty()) print(dsp, "%s", shown.c_str());
    int result = DSP_DONE;
    if (dsp->debug_level != 10) {
        const auto request = static_cast<std::uint32_t>(dsp->sbus_request) |
                             static_cast<std::uint32_t>((4 * words.size()) << 16);
        int rc = -1;
        if (dsp->driver) rc = dsp->driver->ioctl(request, dat);
        if (rc == -1) {
            print(dsp, "IOCTL() returned error");
            result = DSP_ERROR;
        } else if (command) {
            dsp->replies.sent(words[1] == dspcmd::TDL && words.size() >= 3 ? words[2] & 0xFFFFFF
                                                                           : -1);
        }
    }
    dsp->sbus_request = static_cast<int>(SBUS_SEND);
    if (show) print(dsp, "\n");
    return result;
}

} // namespace

int send_command(DSP_ATTR* dsp, std::span<const int> words) {
    if (!dsp) return DSP_ERROR;
    if (dsp->abort) {
        // Nothing goes out, but a request set up for this send must not
        // leak into the next one.
        dsp->sbus_request = static_cast<int>(SBUS_SEND);
        return DSP_ABORTED;
    }
    if (controller_command(dsp, words)) {
        const int ready = dsp_internal::prepare_command(dsp, (words[0] >> 8) & 0xFF, words[1]);
        if (ready != DSP_DONE) {
            dsp->sbus_request = static_cast<int>(SBUS_SEND);
            return ready;
        }
    }
    return transmit(dsp, words);
}

int dsp_internal::send_prepared(DSP_ATTR* dsp, std::span<const int> words) {
    if (dsp->abort) {
        dsp->sbus_request = static_cast<int>(SBUS_SEND);
        return DSP_ABORTED;
    }
    return transmit(dsp, words);
}

int dsp_internal::prepare_command(DSP_ATTR* dsp, int board, int code) {
    if (dsp->abort) return DSP_ABORTED;
    if (dsp->debug_level == 10) return DSP_DONE;
    dsp->withheld = false;
    const bool ready = get_in_step(dsp, board);
    if (dsp->abort) return DSP_ABORTED;
    if (ready) return DSP_DONE;
    dsp->withheld = true;
    dsp_errno = DSP_ERR_HEADER;
    if (dsp->debug_level >= 1)
        print(dsp,
              "\n%c%c%c not sent: the controller did not echo a test word, its replies are "
              "out of step\n",
              (code >> 16) & 0xFF, (code >> 8) & 0xFF, code & 0xFF);
    return DSP_ERROR;
}

namespace {

// A reply under another header is the command's own by its place; while
// replies are owed it may be one of them, and the own one is owed in its
// stead.
int bad_header(DSP_ATTR* dsp, int expected_header, int error_number) {
    dsp->replies.answered();
    dsp_errno = DSP_ERR_HEADER;
    if (dsp->debug_level >= 1) {
        print(dsp, "\n\t*********** BAD REPLY HEADER\n");
        print(dsp, "\texpected header: %08x\n", expected_header);
        print(dsp, "\tactual header:   %08x\n", dsp->last_header);
        print(dsp, "\tactual reply:    %08x\n", dsp->last_reply);
    }
    report_errno(dsp, error_number);
    return DSP_ERROR;
}

// Reads until the command's own reply (or nothing) is in the last header
// and reply, discarding stale replies on the way: DSP_DONE, DSP_ABORTED,
// or DSP_ERROR for a bad header.
int read_own_reply(DSP_ATTR* dsp, int expected_header, dsp_awaited awaited, int& error_number) {
    // Stale replies do not lengthen the wait: after one, it ends with the
    // driver's time-out counted from the start. On the real clock one
    // reading serves the deadline and the first dispatch check.
    const std::int64_t start_us = dsp_internal::wall_us();
    const std::int64_t start_ms = dsp_clock_is_real() ? start_us / 1000 : dsp_get_clock().now_ms();
    const std::int64_t deadline = start_ms + std::int64_t{dsp->timeout} * DSP_TICK_MS;
    for (int stale = 0;; ++stale) {
        bool got = false;
        if (!dsp->abort) {
            error_number = read_reply(dsp, stale ? deadline : NO_DEADLINE, got);
            if (!got && error_number && error_number != EBADF) dsp->replies.owe();
            // A read that had to wait dispatched as it began, later than
            // start_us.
            dsp_internal::dispatch_if_due(dsp, stale ? dsp_internal::wall_us() : start_us);
        } else if (dsp->replies.awaiting()) {
            dsp->replies.owe();
        }
        if (dsp->abort) return DSP_ABORTED;

        dsp->last_header = dat[0] & 0xFFFFFF;
        dsp->last_reply = dat[1] & 0xFFFFFF;

        if (dsp->last_header != expected_header && dsp_bad_header_count <= 10)
            return bad_header(dsp, expected_header, error_number);
        if (got && !dsp_reply_fits(awaited, dsp->last_reply) && stale < MOST) {
            dsp->replies.settle_one();
            if (dsp->debug_level >= 1)
                print(dsp, "\nDiscarded 1 stale reply from the controller: %06x%s\n",
                      dsp->last_reply, letters(dsp->last_reply).c_str());
            dat.fill(0);
            continue;
        }
        // Its own reply: whatever was owed before it has come or never will.
        if (got) dsp->replies.in_step();
        dsp->replies.answered();
        return DSP_DONE;
    }
}

// What the command's own reply says against what was awaited: the value
// itself for a value, else DSP_DONE or DSP_ERROR.
int judge_reply(DSP_ATTR* dsp, dsp_awaited awaited, int error_number) {
    if (awaited.kind == dsp_reply_kind::any || awaited.kind == dsp_reply_kind::echo) {
        if (dsp->debug_level >= 2) print(dsp, "\n\treturned value: %08x\n", dsp->last_reply);
        return dsp->last_reply;
    }
    if (dsp->last_reply == dspcmd::ERR) {
        if (dsp->debug_level == 1) print(dsp, "\n***ERR\n");
        dsp_errno = DSP_ERR_REPLY;
        report_errno(dsp, error_number);
        return DSP_ERROR;
    }
    if (dsp->last_reply == awaited.value) {
        if (dsp->debug_level >= 2) print(dsp, "\n     returned value: %08x\n", dsp->last_reply);
        return DSP_DONE;
    }
    if (dsp->debug_level == 1) {
        print(dsp, "\n\t*********** UNKNOWN reply\n");
        print(dsp, "\texpected reply:  %08x\n", awaited.value);
        print(dsp, "\tactual reply:    %08x\n", dsp->last_reply);
    }
    report_errno(dsp, error_number);
    return DSP_ERROR;
}

} // namespace

int dsp_await_reply(DSP_ATTR* dsp, int board, dsp_awaited awaited) {
    if (!dsp) return DSP_ERROR;
    dat.fill(0);
    dsp->last_reply = 0;
    dsp->last_header = 0;
    if (dsp->reply_action == REPLY_NONE) return DSP_NO_REPLY;
    const int expected_header = (board << 16) + 2;
    if (dsp->debug_level == 10) return DSP_DONE;
    if (dsp->withheld) {
        // The command did not go out (see send_command): no reply of its own.
        dsp_errno = DSP_ERR_HEADER;
        return DSP_ERROR;
    }
    int error_number = 0;
    const int read = read_own_reply(dsp, expected_header, awaited, error_number);
    if (read != DSP_DONE) return read;
    return judge_reply(dsp, awaited, error_number);
}

int dsp_get_reply(DSP_ATTR* dsp, int board, int expected, int /*count*/) {
    if (expected == -1) return dsp_await_reply(dsp, board, {dsp_reply_kind::any, 0});
    if (expected == DSP_RESET_REPLY.value) return dsp_await_reply(dsp, board, DSP_RESET_REPLY);
    return dsp_await_reply(dsp, board, {dsp_reply_kind::status, expected});
}

int dsp_poll(DSP_ATTR* dsp, int board, int expected) {
    const int header = dat[0] & 0xFFFFFF;
    const int value = dat[1] & 0xFFFFFF;
    if (value == expected) {
        if (header == (board << 16) + 2) return DSP_DONE;
        dsp_errno = DSP_ERR_HEADER;
        return DSP_ERROR;
    }
    if (value == dspcmd::ERR) {
        dsp_errno = DSP_ERR_REPLY;
        return DSP_ERROR;
    }
    return DSP_NO_REPLY;
}

int send_reset(DSP_ATTR* dsp) {
    if (!dsp) return DSP_ERROR;
    dsp->sbus_request = static_cast<int>(SBUS_RESET);
    send_command(dsp, std::span<const int>{});
    return send_ww(dsp, 0);
}

int send_ww(DSP_ATTR* dsp, int word) {
    if (!dsp) return DSP_ERROR;
    dsp->sbus_request = static_cast<int>(SBUS_CONTROL);
    const int rc = send_command(dsp, {word});
    if (rc == DSP_DONE) dsp->control_word = word & 0xFFFFFF;
    return rc;
}

int send_timeout(DSP_ATTR* dsp, int value) {
    if (!dsp) return DSP_ERROR;
    dsp->sbus_request = static_cast<int>(SBUS_TIMEOUT);
    const int rc = send_command(dsp, {value});
    if (rc == DSP_DONE) dsp->timeout = value & 0xFFFFFF;
    return rc;
}

void clear_reply_mem(int n) {
    if (n < 0) n = 0;
    if (n > static_cast<int>(DSP_BUFFER_WORDS)) n = static_cast<int>(DSP_BUFFER_WORDS);
    std::fill_n(dat.begin(), n, 0);
}

void disp_reply_mem(const DSP_ATTR* dsp) {
    for (const std::int32_t w : dat)
        print(dsp, " %d %x \n", w, static_cast<unsigned>(w));
}

std::span<const std::int32_t, DSP_BUFFER_WORDS> dsp_reply_mem() {
    return dat;
}

void report_errno(const DSP_ATTR* dsp, int error_number) {
    const char* text = nullptr;
    switch (error_number) {
    case EPERM:
        text = "Image buffer not done\n";
        break;
    case EIO:
        text = "\nBad value returned from image transfer\n";
        break;
    case ENXIO:
        text = "\nThere is no DMA device\n";
        break;
    case ECHILD:
        text = "\nAll the image buffers are busy\n";
        break;
    case ENOMEM:
        text = "\nAllocation of buffers failed\n";
        break;
    case ENOTBLK:
        text = "\nDMA not busy\n";
        break;
    case EPIPE:
        text = "\nCopy error to user space\n";
        break;
    case EDEADLK:
        text = "\nImage buffer not busy\n";
        break;
    case ENOLCK:
        text = "\nData transfer error\n";
        break;
    case ETIME:
        text = "\nData transfer time out\n";
        break;
    case ENOTEMPTY:
        text = "\nBad interrupt encountered\n";
        break;
    default:
        return;
    }
    if (dsp && dsp->print_sink)
        dsp->print_sink(text);
    else if (dsp && dsp->print_ptr)
        dsp->print_ptr("%s", text);
    else
        std::fputs(text, stderr);
}

void dsp_print(const DSP_ATTR* dsp, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const std::string text = text_vprintf(fmt, ap);
    va_end(ap);
    print(dsp, "%s", text.c_str());
}

void dsp_perror(const char* prefix) {
    const int code = (dsp_errno >= 0 && dsp_errno < dsp_nerr) ? dsp_errno : 0;
    std::fprintf(stderr, "%s:  %s\n", prefix ? prefix : "", dsp_errlist[code]);
}
