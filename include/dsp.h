// The controller link: one DSP_ATTR per process, the command/reply
// protocol with the camera controller, the command set and the driver
// interface (device node or simulated controller) underneath.
//
// No Qt here. The application reaches in through print_ptr (the message
// log) and reply_func_ptr (event dispatch while a wait runs).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string_view>
#include <thread>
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

// Board numbers.
inline constexpr int DSP_HOST = 0;
inline constexpr int SBUS_BOARD = 1;
inline constexpr int TIMING_BOARD = 2;
inline constexpr int UTILITY_BOARD = 3;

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
// Command codes: three letters packed first letter highest ("LDA" 0x4C4441).
constexpr int dsp_code(std::string_view letters) {
    int code = 0;
    for (std::size_t i = 0; i < 3; ++i)
        code = (code << 8) | (i < letters.size() ? static_cast<unsigned char>(letters[i]) : 0);
    return code;
}

namespace dspcmd {
inline constexpr int ABR = dsp_code("ABR");
inline constexpr int ADR = dsp_code("ADR");
inline constexpr int AEX = dsp_code("AEX");
inline constexpr int BCR = dsp_code("BCR");
inline constexpr int CLR = dsp_code("CLR");
inline constexpr int CON = dsp_code("CON");
inline constexpr int CSH = dsp_code("CSH");
inline constexpr int CSR = dsp_code("CSR");
inline constexpr int HGN = dsp_code("HGN");
inline constexpr int IDL = dsp_code("IDL");
inline constexpr int LDA = dsp_code("LDA");
inline constexpr int LGN = dsp_code("LGN");
inline constexpr int OSH = dsp_code("OSH");
inline constexpr int PEX = dsp_code("PEX");
inline constexpr int PON = dsp_code("PON");
inline constexpr int RAD = dsp_code("RAD");
inline constexpr int RDC = dsp_code("RDC");
inline constexpr int RDM = dsp_code("RDM");
inline constexpr int Res = dsp_code("Res");
inline constexpr int REX = dsp_code("REX");
inline constexpr int RRR = dsp_code("RRR");
inline constexpr int RST = dsp_code("RST");
inline constexpr int SBV = dsp_code("SBV");
inline constexpr int SEX = dsp_code("SEX");
inline constexpr int STP = dsp_code("STP");
inline constexpr int SYR = dsp_code("SYR");
inline constexpr int TAD = dsp_code("TAD");
inline constexpr int TCK = dsp_code("TCK");
inline constexpr int TDA = dsp_code("TDA");
inline constexpr int TDC = dsp_code("TDC");
inline constexpr int TDG = dsp_code("TDG");
inline constexpr int TDL = dsp_code("TDL");
inline constexpr int WRM = dsp_code("WRM");
// Reply values.
inline constexpr int DON = dsp_code("DON");
inline constexpr int ERR = dsp_code("ERR");
} // namespace dspcmd

// Memory space bits ORed into a RDM/WRM address.
inline constexpr int DSP_P_SPACE = 0x100000;
inline constexpr int DSP_X_SPACE = 0x200000;
inline constexpr int DSP_Y_SPACE = 0x400000;
// 0 for a letter other than P, X, Y.
constexpr int dsp_space_bits(int letter) {
    return letter == 'P'   ? DSP_P_SPACE
           : letter == 'X' ? DSP_X_SPACE
           : letter == 'Y' ? DSP_Y_SPACE
                           : 0;
}

// ---------------------------------------------------------------------------
// Driver requests (the ioctl numbers of the interface board).
inline constexpr std::uint32_t SBUS_SEND = 0x80000003;     // + ((4 * n) << 16)
inline constexpr std::uint32_t SBUS_CONTROL = 0x80040004;  // control word
inline constexpr std::uint32_t SBUS_RESET = 0x80000009;    // reset the board
inline constexpr std::uint32_t SBUS_TIMEOUT = 0x80040007;  // time-out for reads
inline constexpr std::uint32_t SBUS_READ_CSR = 0x40040000; // register reads
inline constexpr std::uint32_t SBUS_READ_ADR = 0x40040001;
inline constexpr std::uint32_t SBUS_READ_BCR = 0x40040002;

inline constexpr std::size_t DSP_BUFFER_WORDS = 64;

// Called by a driver while a read blocks (every few ms of waiting); a
// false return ends the read at once with EINTR. The device node cannot
// honour it; the simulator does.
using dsp_wait_func = std::function<bool()>;

// The driver contract: what the link does with the board's device node.
// Calls follow POSIX: -1 and errno on failure.
class dsp_driver {
  public:
    virtual ~dsp_driver() = default;
    // `words` is the link's 64-word buffer: data out for requests with the
    // 0x80000000 bit, a register value back into word 0 for 0x40000000.
    virtual int ioctl(std::uint32_t request, std::span<std::int32_t, DSP_BUFFER_WORDS> words) = 0;
    // A reply (8 bytes) or an image; returns the byte count or -1.
    virtual ssize_t read(std::span<std::byte> into, const dsp_wait_func& waiting) = 0;
    virtual int close() = 0;
    // The descriptor shown in sbus_fd (-1 when there is none).
    virtual int descriptor() const { return -1; }
    // The backend under any wrapper (the wire trace wraps one).
    virtual dsp_driver* backend() { return this; }
};

// Opens a driver by device name: "sim:..." gives the simulated controller,
// anything else the device node (O_RDWR). With VELKOR_TRACE set, the driver
// is wrapped by the wire trace. Null and errno on failure.
std::unique_ptr<dsp_driver> dsp_driver_open(const char* name);

// ---------------------------------------------------------------------------
// The clock the link and the simulator share. Real by default; tests
// install a manual one so an exposure runs in no time.
class dsp_clock {
  public:
    virtual ~dsp_clock() = default;
    virtual std::int64_t now_ms() = 0;
    virtual void sleep_ms(std::int64_t ms) = 0;
};

class dsp_real_clock final : public dsp_clock {
  public:
    std::int64_t now_ms() override {
        using namespace std::chrono;
        return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
    }
    void sleep_ms(std::int64_t ms) override {
        if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
};

// Time moves only when someone sleeps or advances it.
class dsp_manual_clock final : public dsp_clock {
  public:
    std::int64_t now_ms() override { return t_; }
    void sleep_ms(std::int64_t ms) override {
        if (ms > 0) t_ += ms;
    }
    void advance(std::int64_t ms) { sleep_ms(ms); }

  private:
    std::int64_t t_ = 0;
};

namespace dsp_detail {
inline dsp_real_clock real_clock;
inline dsp_clock* clock_override = nullptr;
} // namespace dsp_detail

inline dsp_clock& dsp_get_clock() {
    return dsp_detail::clock_override ? *dsp_detail::clock_override : dsp_detail::real_clock;
}
// Null restores the real clock. The caller keeps `clock` alive.
inline void dsp_set_clock(dsp_clock* clock) {
    dsp_detail::clock_override = clock;
}

// ---------------------------------------------------------------------------
using dsp_print_func = int (*)(const char* fmt, ...);
using dsp_reply_func = int (*)();

struct DSP_ATTR {
    char sbus_dev0[256] = {};
    char sbus_dev1[256] = {};
    int sbus_request = static_cast<int>(SBUS_SEND);
    int sbus_fd = -1;
    int reply_action = REPLY_WAIT;
    dsp_reply_func reply_func_ptr = nullptr;
    dsp_print_func print_ptr = nullptr;
    int debug_level = 0;
    int abort = 0;
    int last_header = 0;
    int last_reply = 0;
    int first_done = 0;
    // The open driver behind sbus_fd (null while closed).
    std::unique_ptr<dsp_driver> driver;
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
int dsp_open(DSP_ATTR* dsp);
int dsp_close(DSP_ATTR* dsp);

// Frames one command (header, code, arguments) into one driver request.
int send_command(DSP_ATTR* dsp, std::span<const int> words);
inline int send_command(DSP_ATTR* dsp, std::initializer_list<int> words) {
    return send_command(dsp, std::span<const int>(words.begin(), words.size()));
}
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

extern int dsp_errno;
extern const char* const dsp_errlist[];
extern const int dsp_nerr;
extern int dsp_bad_header_count;

// ---------------------------------------------------------------------------
// The command set. Arguments after the code: ints (numbers, words, the
// space letter as 'P'/'X'/'Y') and, for SEX/RRR/RDC, the directory (null or
// 0 for none) and the file name.
using dsp_arg = std::variant<int, const char*>;
int dsp_command(DSP_ATTR* dsp, int board, int code, std::initializer_list<dsp_arg> args = {});
// The same with the code given as its letters: dsp_command(d, 2, "LDA", {1}).
inline int dsp_command(DSP_ATTR* dsp, int board, std::string_view code,
                       std::initializer_list<dsp_arg> args = {}) {
    return dsp_command(dsp, board, dsp_code(code), args);
}

// Send functions: build the words and send; none reads a reply.
int send_abr(DSP_ATTR* dsp, int board);
int send_aex(DSP_ATTR* dsp, int board);
int send_clr(DSP_ATTR* dsp, int board);
int send_con(DSP_ATTR* dsp, int board);
int send_csh(DSP_ATTR* dsp, int board);
int send_hgn(DSP_ATTR* dsp, int board);
int send_idl(DSP_ATTR* dsp, int board);
int send_lda(DSP_ATTR* dsp, int board, int number);
int send_lgn(DSP_ATTR* dsp, int board);
int send_osh(DSP_ATTR* dsp, int board);
int send_pex(DSP_ATTR* dsp, int board);
int send_pon(DSP_ATTR* dsp, int board);
int send_rad(DSP_ATTR* dsp, int board);
int send_rdc(DSP_ATTR* dsp, int board);
int send_rdm(DSP_ATTR* dsp, int board, int space, int address);
int send_rex(DSP_ATTR* dsp, int board);
int send_rrr(DSP_ATTR* dsp, int board);
int send_rst(DSP_ATTR* dsp, int board);
int send_sbv(DSP_ATTR* dsp, int board);
int send_sex(DSP_ATTR* dsp, int board);
int send_stp(DSP_ATTR* dsp, int board);
int send_syr(DSP_ATTR* dsp, int board);
int send_tad(DSP_ATTR* dsp, int board);
int send_tck(DSP_ATTR* dsp, int board);
int send_tda(DSP_ATTR* dsp, int board);
int send_tdc(DSP_ATTR* dsp, int board);
int send_tdg(DSP_ATTR* dsp, int board);
int send_tdl(DSP_ATTR* dsp, int board, int word);
int send_wrm(DSP_ATTR* dsp, int board, int space, int address, int data);
// A register read: sends no words with the request already in
// sbus_request; returns buffer word 0.
int send_dma(DSP_ATTR* dsp);

// ---------------------------------------------------------------------------
// Image memory and transfer. The transfer (SEX/RRR with a directory, RDC)
// is built with the exposure sequence; until then image_transfer refuses.
inline constexpr std::size_t EXPDATA_BYTES = 10'240'000;
inline constexpr std::size_t EXPDATA_WORDS = EXPDATA_BYTES / 4;
extern unsigned char expdata[EXPDATA_BYTES];
// Sets the first `words` 32-bit words of expdata to 0 (clamped to its size).
void clear_image_buf(long words);
int image_transfer(DSP_ATTR* dsp, int board, const char* directory, const char* file, int save,
                   int numbytes, int exposure_ms);

// Reads `into` from the link's driver as an image (control word handling is
// the caller's); returns the byte count or -1 with the error number in
// *error_number.
ssize_t dsp_read_image(DSP_ATTR* dsp, std::span<std::byte> into, int* error_number);

// ---------------------------------------------------------------------------
// Application download from a .lod file (built with the manual-command
// window).
int dsp_download(DSP_ATTR* dsp, int board, const char* filename);

// The simulated controller behind the link, or null (include/sim.h).
class sim_controller;
sim_controller* dsp_simulator(DSP_ATTR* dsp);
