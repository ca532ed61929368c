// The driver contract between the controller link and a board backend:
// the interface board's requests, the words that travel through it, the
// driver interface itself and the clock that link and backends share.
//
// Backends: the board's device node (libdsp) and the simulated controller
// (src/sim). Nothing here knows the link; the link knows only this.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <thread>

// ---------------------------------------------------------------------------
// Board numbers.
inline constexpr int DSP_HOST = 0;
inline constexpr int SBUS_BOARD = 1;
inline constexpr int TIMING_BOARD = 2;
inline constexpr int UTILITY_BOARD = 3;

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
// false return ends the read at once with EINTR. Both backends honour it
// (the device node by reading on a helper thread).
using dsp_wait_func = std::function<bool()>;

// What a backend reports that is not traffic (the simulator: "download
// while running"); the wire trace writes it as a line of its own.
using dsp_note_func = std::function<void(std::string_view note)>;

// What the link does with a board: POSIX-like calls, -1 and errno on
// failure. The board takes commands through requests; there is no write.
class dsp_driver {
  public:
    virtual ~dsp_driver() = default;
    // `words` is the link's 64-word buffer: data out for requests with the
    // 0x80000000 bit, a register value back into word 0 for 0x40000000.
    virtual int ioctl(std::uint32_t request, std::span<std::int32_t, DSP_BUFFER_WORDS> words) = 0;
    // A reply (8 bytes) or an image; returns the byte count or -1.
    virtual ssize_t read(std::span<std::byte> into, const dsp_wait_func& waiting) = 0;
    // A reply that is already waiting, without blocking: the byte count,
    // or -1 with EAGAIN when none is there yet.
    virtual ssize_t read_now(std::span<std::byte> into) = 0;
    virtual int close() = 0;
    // The device node's descriptor, shown in sbus_fd; -1 for a backend
    // that has none.
    virtual int descriptor() const { return -1; }
    // Where the backend reports what it noticed; the device node has nothing
    // to tell.
    virtual void set_note(dsp_note_func /*note*/) {}
};

// Opens the backend for a device name; null and errno on failure. The
// program hands one to the link (dsp_set_backend) to choose its backends.
using dsp_backend_factory = std::function<std::unique_ptr<dsp_driver>(const char* name)>;

// The board's device node, opened O_RDWR; null and errno on failure.
std::unique_ptr<dsp_driver> dsp_device_open(const char* name);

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
// False while a test's clock stands in for the real one: nothing may then
// wait in real time.
inline bool dsp_clock_is_real() {
    return dsp_detail::clock_override == nullptr;
}
// Null restores the real clock. The caller keeps `clock` alive.
inline void dsp_set_clock(dsp_clock* clock) {
    dsp_detail::clock_override = clock;
}
