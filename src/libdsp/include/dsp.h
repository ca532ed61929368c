// The controller link: one DSP_ATTR per process and the command/reply
// protocol with the camera controller, over a driver backend
// (dsp_driver.h) that the program chooses.
//
// No Qt here. The application reaches in through print_ptr (the message
// log) and reply_func_ptr (event dispatch while a wait runs).
#pragma once

#include "dsp_driver.h"

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string_view>
#include <variant>

// ---------------------------------------------------------------------------
// Status values of link operations (all negative, so never a 24-bit word).
inline constexpr int DSP_ERROR = -1;
inline constexpr int DSP_ABORTED = -2;
inline constexpr int DSP_DONE = -3;
inline constexpr int DSP_NO_REPLY = -4;

// The marker that used to end argument lists; kept for callers that store
// "no value" with the same number.
inline constexpr int DSP_ARGS_END = -123456;

// reply_action values.
inline constexpr int REPLY_WAIT = 100;
inline constexpr int REPLY_NONE = 101;
inline constexpr int REPLY_CALLBACK = 102;

// Tags of dsp_set / dsp_get.
enum dsp_tag : int {
    SBUS_DEV0 = 1,
    SBUS_DEV1 = 2,
    SBUS_REQUEST = 3,
    REPLY_ACTION = 10,
    REPLY_FUNC_PTR = 11,
    PRINT_PTR = 12,
    DSP_ABORT = 13,
    DEBUG_LEVEL = 14,
    LAST_HEADER = 15,
    LAST_REPLY = 16,
    FIRST_DONE = 17,
};

// Error codes (dsp_errno) indexing dsp_errlist.
enum dsp_error_code : int {
    DSP_NO_ERROR = 0,
    DSP_ERR_OPEN = 1,
    DSP_ERR_CLOSE = 2,
    DSP_ERR_HEADER = 3,
    DSP_ERR_REPLY = 4,
    DSP_ERR_TIMEOUT = 5,
    DSP_ERR_MEMORY = 6,
    DSP_ERR_DOWNLOAD_OPEN = 7,
    DSP_ERR_DOWNLOAD_TYPE = 8,
    DSP_ERR_DOWNLOAD_FILE = 9,
    DSP_ERR_BAD_ATTRIBUTE = 10,
};

// ---------------------------------------------------------------------------
class dsp_image_memory;
struct dsp_transfer_hooks;

// Why a transfer did not bring the image.
enum class dsp_transfer_failure {
    none,    // DSP_DONE: the frame(s) arrived whole
    refused, // numbytes or the time out of bounds, or a save asked: nothing sent
    start,   // the start command was refused (ERR or no acknowledgement)
    read,    // an image read failed or came up short
    aborted, // DSP_ABORTED: the link's abort flag ended it
};

// What an image transfer did.
struct dsp_transfer_report {
    int result = DSP_DONE; // DSP_DONE, DSP_ERROR or DSP_ABORTED
    dsp_transfer_failure failure = dsp_transfer_failure::none;
    long bytes_wanted = 0; // numbytes, the bytes of one frame
    long bytes_read = 0;   // bytes of the last frame read (0 for a failed read)
    int error_number = 0;  // errno of the failed read, else 0
    long total_ms = 0;     // the exposure time that ran, changes included
    // A start that failed: whether the controller sent any reply (ERR, a
    // wrong word) or none at all before the time-out.
    bool start_answered = true;
};

using dsp_print_func = int (*)(const char* fmt, ...);
using dsp_reply_func = int (*)();
// The same two hooks for a front end that keeps its state per link (the
// INDI driver): the text already formatted, and a call with its own context.
using dsp_print_sink = std::function<void(std::string_view text)>;
using dsp_reply_sink = std::function<void()>;

// The replies the controller owes the link. A wait that ends without its
// reply (a time-out, an abort) leaves that reply owed: it may still come,
// late, or never. While any is owed the next reply read may be an old one,
// so the link gets back in step before its next command.
class dsp_reply_ledger {
  public:
    // A controller command went out; `echo` is the data word a TDL should
    // echo, -1 for another command.
    void sent(int echo) {
        awaiting_ = true;
        pending_echo_ = echo;
    }
    // The command's wait is over, its reply read or not counted.
    void answered() { awaiting_ = false; }
    // The wait ended without the reply: it may still come.
    void owe() {
        ++owed_;
        if (awaiting_ && pending_echo_ >= 0) owed_echo_ = pending_echo_;
        awaiting_ = false;
    }
    // An owed reply came (or a reply the link did not count).
    void settle_one() {
        if (owed_ > 0) --owed_;
        if (owed_ == 0) owed_echo_ = -1;
    }
    // The command's own reply came: whatever was owed came or never will.
    void in_step() {
        owed_ = 0;
        owed_echo_ = -1;
    }
    // A board just opened or closed owes nothing.
    void forget() {
        in_step();
        awaiting_ = false;
        pending_echo_ = -1;
    }
    // A test word of the link's own, never the echo of an owed TDL.
    int next_probe_word(int base) {
        int word = 0;
        do
            word = base | (++probes_ & 0xFFFF);
        while (word == owed_echo_);
        return word;
    }

    int owed() const { return owed_; }
    bool awaiting() const { return awaiting_; }

  private:
    int owed_ = 0;
    bool awaiting_ = false; // sent, and no reply read since
    int pending_echo_ = -1; // the data word of the last TDL sent
    int owed_echo_ = -1;    // the data word of a TDL whose echo is owed
    int probes_ = 0;        // test words sent to get back in step
};

struct DSP_ATTR {
    char sbus_dev0[256] = {};
    char sbus_dev1[256] = {};
    int sbus_request = static_cast<int>(SBUS_SEND);
    // The device node's descriptor; -1 while closed or for a backend
    // without one (the simulator).
    int sbus_fd = -1;
    int reply_action = REPLY_WAIT;
    dsp_reply_func reply_func_ptr = nullptr;
    dsp_print_func print_ptr = nullptr;
    // When set, these stand in for print_ptr and reply_func_ptr.
    dsp_print_sink print_sink;
    dsp_reply_sink reply_sink;
    int debug_level = 0;
    int abort = 0;
    int last_header = 0;
    int last_reply = 0;
    int first_done = 0;
    // Which replies the controller still owes the link.
    dsp_reply_ledger replies;
    // The last command was held back because the link could not get back
    // in step; the reply reads that follow fail without reading.
    bool withheld = false;
    // The interface control word last sent: 0 commands and replies, 1 an
    // image read, 7 the timing board held in reset.
    int control_word = 0;
    // The driver time-out in force, in its units of 50 ms (75 at start).
    int timeout = 75;
    // The program's own wait between polls (see dsp_set_event_wait).
    std::function<void(std::int64_t)> event_wait;
    // Wall time of the last event dispatch (steady clock, µs).
    std::int64_t last_dispatch_us = 0;
    // The open backend (null while closed) and what opens one by name
    // (the device node when none is set).
    std::unique_ptr<dsp_driver> driver;
    dsp_backend_factory open_backend;
    // The lock file that gives this link the controller to itself (-1
    // when none is held).
    int lock_fd = -1;
    // The image memory the five-argument SEX, RRR and RDC read into (the
    // caller's; null refuses them) and what the last of them did.
    dsp_image_memory* image_memory = nullptr;
    dsp_transfer_report last_transfer;
    // The hooks those three run with (none when null).
    std::shared_ptr<const dsp_transfer_hooks> transfer_hooks;
    ~DSP_ATTR(); // releases the lock of a link never closed
};

// Value of a dsp_set pair; the tag decides which alternative it must hold.
using dsp_value = std::variant<int, const char*, dsp_reply_func, dsp_print_func>;
struct dsp_setting {
    dsp_tag tag;
    dsp_value value;
};

DSP_ATTR* dsp_create();
// Applies the pairs in order; DSP_DONE, or DSP_ERROR with code 10 at the
// first tag it does not serve (or a value of the wrong kind for its tag).
int dsp_set(DSP_ATTR* dsp, std::initializer_list<dsp_setting> settings);
// Integer fields (SBUS_REQUEST, REPLY_ACTION, DSP_ABORT, DEBUG_LEVEL,
// LAST_HEADER, LAST_REPLY, FIRST_DONE); 0 for any other tag.
long dsp_get(const DSP_ATTR* dsp, dsp_tag tag);
// Every readable tag: the names as const char*, REPLY_FUNC_PTR as the
// function; monostate for tags dsp_get does not serve.
std::variant<std::monostate, long, const char*, dsp_reply_func> dsp_get_value(const DSP_ATTR* dsp,
                                                                              dsp_tag tag);
// The backends dsp_open uses from now on; an empty factory means the
// device node. With VELKOR_TRACE set, dsp_open wraps what it opens in the
// wire trace.
void dsp_set_backend(DSP_ATTR* dsp, dsp_backend_factory factory);
// How a windowed program waits between polls: up to `ms` with its events
// handled as they arrive, so a click or a screen reader's query is answered
// at once rather than at the end of the slice. It stands in for the reply
// function after the slice. Used only with REPLY_CALLBACK on the real
// clock; without one (or on a test's manual clock) the link sleeps the
// slice and then runs the reply function.
using dsp_event_wait = std::function<void(std::int64_t ms)>;
void dsp_set_event_wait(DSP_ATTR* dsp, dsp_event_wait wait);
// What the link prints goes to `sink` instead of PRINT_PTR, and its waits
// call `sink` instead of REPLY_FUNC_PTR (still only with REPLY_CALLBACK);
// an empty sink gives the plain function back.
void dsp_set_print_sink(DSP_ATTR* dsp, dsp_print_sink sink);
void dsp_set_reply_sink(DSP_ATTR* dsp, dsp_reply_sink sink);
// Opens the first device name, else the second, and takes the controller
// for this link alone: an advisory lock on "velkor-NAME.lock" in
// $VELKOR_LOCK_DIR (else $XDG_RUNTIME_DIR, else /tmp), for device nodes
// always and for backends without a descriptor (the simulator, private to
// each process) only when VELKOR_LOCK_DIR is set. A
// controller another link holds (in any process) is not opened: DSP_ERROR
// with code 1, errno EBUSY, and the holder's process id in the log.
int dsp_open(DSP_ATTR* dsp);
int dsp_close(DSP_ATTR* dsp);

// Frames one command (header, code, arguments) into one driver request.
int send_command(DSP_ATTR* dsp, std::span<const int> words);
inline int send_command(DSP_ATTR* dsp, std::initializer_list<int> words) {
    return send_command(dsp, std::span<const int>(words.begin(), words.size()));
}

// What a command's reply may be. The controller answers every command in
// the order sent, with one reply (AEX two); a reply that cannot be the
// awaited one is a stale answer to an earlier command: it is discarded
// (and logged) and the wait goes on.
enum class dsp_reply_kind : unsigned char {
    none,   // no reply (RDC, register reads, the interface reset)
    status, // the awaited value, or ERR when the board refuses (DON, RST, ABR)
    only,   // the awaited value alone: SYR from a board that was just reset
    echo,   // the data word sent, or ERR (TDL)
    any,    // any 24-bit value, DON and ERR included (RDM)
};
struct dsp_awaited {
    dsp_reply_kind kind = dsp_reply_kind::any;
    int value = 0; // status, only: the value awaited; echo: the word sent
};
// Whether a reply's value can be the awaited one.
constexpr bool dsp_reply_fits(dsp_awaited awaited, int value) {
    constexpr int err = 0x455252; // "ERR"
    switch (awaited.kind) {
    case dsp_reply_kind::none:
        return false;
    case dsp_reply_kind::status:
        return value == awaited.value || value == err;
    case dsp_reply_kind::only:
        return value == awaited.value;
    case dsp_reply_kind::echo:
        return value == (awaited.value & 0xFFFFFF) || value == err;
    case dsp_reply_kind::any:
        return true;
    }
    return false;
}
// The timing board's answer to its reset.
inline constexpr dsp_awaited DSP_RESET_REPLY{dsp_reply_kind::only, 0x535952}; // "SYR"

// Reads and checks the reply to the command just sent: the value for
// `any` and `echo` (ERR's value for a refused echo), else DSP_DONE or
// DSP_ERROR; DSP_ABORTED when the abort flag ends the wait. Stale replies
// are discarded on the way, within the driver's time-out.
int dsp_await_reply(DSP_ATTR* dsp, int board, dsp_awaited awaited);
// The same with an expected value: -1 accepts any value, another value
// awaits it (or ERR; SYR alone).
int dsp_get_reply(DSP_ATTR* dsp, int board, int expected, int count = 1);
int dsp_poll(DSP_ATTR* dsp, int board, int expected);
int send_reset(DSP_ATTR* dsp);
int send_ww(DSP_ATTR* dsp, int word);
// The driver's time-out for the following reads (75, 200, 600, 1500).
int send_timeout(DSP_ATTR* dsp, int value);

void clear_reply_mem(int n);
// One line " %d %x \n" per buffer word through the link's print function.
void disp_reply_mem(const DSP_ATTR* dsp);
// The command/reply buffer (read-only view for tests and diagnostics).
std::span<const std::int32_t, DSP_BUFFER_WORDS> dsp_reply_mem();

void report_errno(const DSP_ATTR* dsp, int error_number);
void dsp_perror(const char* prefix);
// Formats a message into the link's print function (standard output when
// none is installed): how code that works the link reports progress.
void dsp_print(const DSP_ATTR* dsp, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

extern int dsp_errno;
extern const char* const dsp_errlist[];
extern const int dsp_nerr;
extern int dsp_bad_header_count;
