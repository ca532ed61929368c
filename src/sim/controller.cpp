// The simulated controller: interface board, timing and utility boards.
#include "sim.h"

#include "dsp_memory_map.h"
#include "sim_image.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

using namespace dspcmd;

namespace {

// Plays the controller's part in memory. Control words and board commands come in through ioctl;
// command acts on board memory and exposure state and queues replies, and read hands out the
// oldest reply or, while the control word is 1, the bytes of a frame. Exposures and reply delays
// run on controller time, the host clock since construction multiplied by the speed setting, and
// waits are converted back to clock time. Counted faults are used up one by one at the point where
// each takes effect.
constexpr int SPACE_MASK = 0x700000;
constexpr int ADDRESS_MASK = 0x0FFFFF;
constexpr int TIMEOUT_UNIT_MS = DSP_TICK_MS; // one driver time-out unit of controller time
constexpr int WAIT_STEP_MS = 10;             // how often a blocked read looks up
constexpr int APPLICATIONS = 4;              // applications 0..3 sit in each board's boot memory
constexpr int DEFAULT_SLOW_MS = 2000;
// How long after its read's time-out a "late" reply arrives.
constexpr std::int64_t LATE_MS = 100;

// Timing board memory, as the host reads and writes it.
using dsp_map::UTIL_Y_TEMP_READING;
using dsp_map::UTIL_Y_TEMP_SETPOINT;
using dsp_map::X_ELAPSED;
using dsp_map::X_EXPOSURE_TIME;
using dsp_map::Y_COLUMNS;
using dsp_map::Y_FIRST_COLUMN;
using dsp_map::Y_FIRST_ROW;
using dsp_map::Y_ROWS;
constexpr int Y_CHANGE_TIME = dsp_map::Y_NEW_TOTAL;
// A 2048 x 2048 frame takes about a second to read out.
constexpr std::int64_t READOUT_PIXELS_PER_S = 2048 * 2048;

// The whole text must be one decimal number of 0 or more; "", "3x" and "-1" are refused and leave
// out unchanged.
bool parse_count(std::string_view text, int& out) {
    if (text.empty()) return false;
    int v = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || p != text.data() + text.size() || v < 0) return false;
    out = v;
    return true;
}

} // namespace

// A memory space is allocated at its first write; until then it reads 0.
std::int32_t sim_controller::peek(const std::vector<std::int32_t>& s, int address) {
    // No range check here: callers must have tested the address against MEMORY_WORDS.
    return s.empty() ? 0 : s[static_cast<std::size_t>(address)];
}

// Words are cut to 24 bits, so -1 is stored as 16777215 and what peek returns is not negative.
void sim_controller::poke(std::vector<std::int32_t>& s, int address, std::int32_t value) {
    if (s.empty()) s.assign(MEMORY_WORDS, 0);
    s[static_cast<std::size_t>(address)] = value & 0xFFFFFF;
}

sim_controller::settings sim_controller::settings_from_env() {
    return settings_from(std::getenv("VELKOR_SIM_SEED"), std::getenv("VELKOR_SIM_SPEED"));
}

// A null or empty text keeps the default silently; a bad one keeps it too, with a message on
// standard error.
sim_controller::settings sim_controller::settings_from(const char* seed, const char* speed) {
    settings s;
    if (seed && *seed) {
        char* end = nullptr;
        // Base 0 also takes hexadecimal and octal: "0x10" is 16 and "010" is 8.
        const unsigned long long v = std::strtoull(seed, &end, 0);
        if (end && *end == '\0')
            s.seed = v;
        else
            std::fprintf(stderr, "VELKOR_SIM_SEED: not a number: \"%s\"\n", seed);
    }
    if (speed && *speed) {
        char* end = nullptr;
        const double v = std::strtod(speed, &end);
        // A NaN fails v > 0 and is turned down with the other bad values.
        if (end && *end == '\0' && v > 0 && v <= 1e6)
            s.speed = v;
        else
            std::fprintf(stderr, "VELKOR_SIM_SPEED: not a factor above 0: \"%s\"\n", speed);
    }
    return s;
}

sim_controller::sim_controller() : sim_controller(settings{}) {}

sim_controller::sim_controller(settings s) : settings_(s) {
    // Written as a negation so that NaN, for which every ordering test is false, also falls back
    // to 1.
    if (!(settings_.speed > 0)) settings_.speed = 1.0;
    // Controller time counts from here, starting at 0.
    origin_ms_ = dsp_get_clock().now_ms();
    poke(boards_[0].y, Y_FIRST_COLUMN, 1);
    poke(boards_[0].y, Y_FIRST_ROW, 1);
}

bool sim_controller::add_faults(std::string_view list) {
    // Counts add up, and stop at the largest int rather than wrap.
    auto add = [](int& count, int n) { count = count > INT_MAX - n ? INT_MAX : count + n; };
    fault_counts f = faults_;
    while (!list.empty()) {
        const std::size_t comma = list.find(',');
        std::string_view item = list.substr(0, comma);
        list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
        while (!item.empty() && item.front() == ' ')
            item.remove_prefix(1);
        while (!item.empty() && item.back() == ' ')
            item.remove_suffix(1);
        if (item.empty()) continue;
        const std::size_t eq = item.find('=');
        const std::string_view name = item.substr(0, eq);
        const bool has_value = eq != std::string_view::npos;
        int n = 1;
        if (has_value && !parse_count(item.substr(eq + 1), n)) return false;
        if (name == "drop")
            add(f.drop, n);
        else if (name == "header")
            add(f.header, n);
        else if (name == "err")
            add(f.err, n);
        else if (name == "slow")
            f.slow_ms = has_value ? n : DEFAULT_SLOW_MS;
        else if (name == "short-image")
            add(f.short_image, n);
        else if (name == "fail-image")
            add(f.fail_image, n);
        else if (name == "endless")
            add(f.endless, n);
        else if (name == "err-start")
            add(f.err_start, n);
        else if (name == "late")
            add(f.late, n);
        else if (name == "temp-err")
            add(f.temp_err, n);
        else if (name == "warm" && !has_value)
            cryostat_.set_warm(true, controller_ms());
        else if (name == "sky" && has_value)
            f.sky_adu = n < 0 ? -1 : n;
        else if (name == "stars-saturated" && has_value)
            f.saturated_stars = n < 0 ? 0 : n;
        else
            return false;
    }
    faults_ = f;
    return true;
}

// At speed 10, 100 ms of the clock are 1000 ms of controller time.
std::int64_t sim_controller::controller_ms() const {
    return static_cast<std::int64_t>(static_cast<double>(dsp_get_clock().now_ms() - origin_ms_) *
                                     settings_.speed);
}

// Rounds up so that a wait does not end early: 25 ms of controller time at speed 10 is 2.5 ms,
// returned as 3.
std::int64_t sim_controller::to_clock_ms(std::int64_t controller_ms) const {
    const double ms = static_cast<double>(controller_ms) / settings_.speed;
    return ms <= 0 ? 0 : static_cast<std::int64_t>(ms + 0.999);
}

// Board numbers are two above their index, the timing board being boards_[0], which other methods
// use directly. Any number but these two gives nullptr, and callers must test for it.
sim_controller::board_state* sim_controller::board(int number) {
    return number == TIMING_BOARD || number == UTILITY_BOARD ? &boards_[number - 2] : nullptr;
}
const sim_controller::board_state* sim_controller::board(int number) const {
    return number == TIMING_BOARD || number == UTILITY_BOARD ? &boards_[number - 2] : nullptr;
}

std::vector<std::int32_t>* sim_controller::space(int number, int space_bits) {
    board_state* b = board(number);
    if (!b) return nullptr;
    switch (space_bits) {
    case DSP_P_SPACE:
        return &b->p;
    case DSP_X_SPACE:
        return &b->x;
    case DSP_Y_SPACE:
        return &b->y;
    default:
        return nullptr;
    }
}
const std::vector<std::int32_t>* sim_controller::space(int number, int space_bits) const {
    // The lookup itself changes nothing, so the const version borrows it and returns the result as
    // pointer to const.
    return const_cast<sim_controller*>(this)->space(number, space_bits);
}

// -1 means no such board, space or address; it cannot be mistaken for a stored word, since those
// are 0 or more.
int sim_controller::memory(int number, int letter, int address) const {
    const auto* s = space(number, dsp_space_bits(letter));
    if (!s || address < 0 || address >= MEMORY_WORDS) return -1;
    return peek(*s, address);
}

// Bypasses the command path: no reply, no fault and no effect on a running exposure. A bad board,
// space or address is ignored.
void sim_controller::set_memory(int number, int letter, int address, int value) {
    auto* s = space(number, dsp_space_bits(letter));
    if (s && address >= 0 && address < MEMORY_WORDS) poke(*s, address, value);
}

int sim_controller::application(int number) const {
    const board_state* b = board(number);
    return b ? b->application : -1;
}

// Pauses do not count: started at 1000, paused for 500 in all, now 4000 gives 2500. While a pause
// lasts, time stands still at paused_at. The result stays between 0 and target_ms, which is kept
// at 0 or more as the clamp requires.
std::int64_t sim_controller::elapsed_ms() const {
    if (!exposure_.running) return 0;
    const std::int64_t now = exposure_.paused ? exposure_.paused_at : controller_ms();
    const std::int64_t e = now - exposure_.start_ms - exposure_.paused_ms;
    return std::clamp<std::int64_t>(e, 0, exposure_.target_ms);
}

void sim_controller::answer(int number, std::int32_t value) {
    // Only the reply is lost; whatever the command changed before answering stays changed.
    if (faults_.drop > 0) {
        --faults_.drop;
        return;
    }
    // The upper half holds the board number and the lower half the length of the reply, 2 words.
    int header = (number << 16) | 2;
    if (faults_.header > 0) {
        --faults_.header;
        // The value stays right but claims to come from SBUS_BOARD instead of the board addressed.
        header = (SBUS_BOARD << 16) | 2;
    }
    reply r{header, value & 0xFFFFFF, controller_ms() + faults_.slow_ms};
    if (faults_.late > 0) {
        // Just after a read that starts now would give up on it: the
        // time-out in force and a little more, whoever reads or not.
        --faults_.late;
        r.ready_ms = std::max(r.ready_ms,
                              controller_ms() + std::int64_t{timeout_} * TIMEOUT_UNIT_MS + LATE_MS);
    }
    replies_.push_back(r);
}

// Bit 0 of X:0 is the running flag that the host reads with RDM; the other bits are kept. A change
// of state also lets the next download while running be noted again.
void sim_controller::set_running(board_state& b, bool on) {
    poke(b.x, 0, on ? peek(b.x, 0) | 1 : peek(b.x, 0) & ~1);
    noted_running_download_ = false;
}

// Turns the power off and drops any exposure, so CON is needed again before SEX, RRR or RDC. Board
// memory stays, apart from the running flag, and so do replies already queued.
void sim_controller::reset_timing_board() {
    board_state& t = boards_[0];
    t.application = 0;
    set_running(t, false);
    powered_ = false;
    exposure_ = {};
    last_read_ms_ = controller_ms();
    ++resets_;
}

// SEX and RRR: the array is reset and integrates for the time at X:1.
void sim_controller::start_exposure(int number, bool dual) {
    // Tested before any state changes, so an exposure already running goes on when this start is
    // refused.
    if (faults_.err_start > 0) {
        --faults_.err_start;
        return refuse(number);
    }
    // Clears pauses, frame counts and flags of the exposure before, which a new start replaces
    // even while it runs.
    exposure_ = {};
    exposure_.running = true;
    exposure_.dual = dual;
    exposure_.board = number;
    exposure_.start_ms = controller_ms();
    // Taken from the timing board's memory whichever board was addressed, and fixed now: a later
    // write to X:1 does not alter this exposure.
    exposure_.target_ms = peek(boards_[0].x, X_EXPOSURE_TIME);
    exposure_.number = ++exposures_;
    if (faults_.endless > 0) {
        --faults_.endless;
        exposure_.endless = true;
    }
    answer(number, DON);
}

// RDC reads the array out at once, no reply: the exposure it holds began
// when it was last read or reset.
void sim_controller::start_readout() {
    exposure_ = {};
    exposure_.running = true;
    exposure_.readout_only = true;
    // The start is set back so that the exposure has just ended: last read at 2000 and now 5000
    // gives a target of 3000 and a start of 2000. Only the read-out time is left to wait for.
    exposure_.target_ms = std::max<std::int64_t>(controller_ms() - last_read_ms_, 0);
    exposure_.start_ms = controller_ms() - exposure_.target_ms;
    exposure_.number = ++exposures_;
}

// The clamp limits what a bad size written by the host can ask for; a size not yet written reads 0
// and makes an empty frame.
std::size_t sim_controller::frame_pixels() const {
    const int cols = std::clamp(peek(boards_[0].y, Y_COLUMNS), 0, MAX_SIDE);
    const int rows = std::clamp(peek(boards_[0].y, Y_ROWS), 0, MAX_SIDE);
    return static_cast<std::size_t>(cols) * static_cast<std::size_t>(rows);
}

std::int64_t sim_controller::readout_ms() const {
    // Multiplied before dividing, or small frames would take 0 ms: 1024 x 1024 pixels give 250 ms.
    return static_cast<std::int64_t>(frame_pixels()) * 1000 / READOUT_PIXELS_PER_S;
}

int sim_controller::ioctl(std::uint32_t request, std::span<std::int32_t, DSP_BUFFER_WORDS> words) {
    // Bits 16 to 23 of the request carry the size of its data in bytes.
    const std::size_t n = (request >> 16) & 0xFF;
    switch (request) {
    case SBUS_RESET:
        // Queued replies are lost and the timing board is let go without a SYR. Board memory,
        // power, the time-out and a running exposure stay as they are.
        replies_.clear();
        control_word_ = 0;
        timing_held_in_reset_ = false;
        csr_ = adr_ = bcr_ = 0;
        return 0;
    case SBUS_CONTROL: {
        const int word = words[0] & 0xFFFFFF;
        // Writing 7 and then another word resets the board, once; writing 7 again only keeps it
        // held.
        if (control_word_ == 7 && word != 7 && timing_held_in_reset_) {
            // The timing board leaves reset and announces itself.
            timing_held_in_reset_ = false;
            reset_timing_board();
            answer(TIMING_BOARD, SYR);
        }
        if (word == 7) timing_held_in_reset_ = true;
        control_word_ = word;
        return 0;
    }
    case SBUS_TIMEOUT:
        timeout_ = words[0] & 0xFFFFFF;
        return 0;
    case SBUS_READ_CSR:
        // Bit 0 says a reply is queued, even one still delayed; bit 1 says a frame is ready; the
        // control word starts at bit 8.
        words[0] = (replies_.empty() ? 0 : 1) | (image_ready() ? 2 : 0) | (control_word_ << 8);
        return 0;
    case SBUS_READ_ADR:
        words[0] = adr_;
        return 0;
    case SBUS_READ_BCR:
        words[0] = bcr_;
        return 0;
    default:
        break;
    }
    // The size bits are masked out so that one test serves every length. 12 bytes are 3 words; the
    // limit of 16 words is also the size of the array below.
    if ((request & 0xFF00FFFFu) == SBUS_SEND && n % 4 == 0 && n / 4 >= 1 && n / 4 <= 16) {
        std::int32_t masked[16];
        for (std::size_t i = 0; i < n / 4; ++i)
            masked[i] = words[i] & 0xFFFFFF;
        command({masked, n / 4});
        return 0;
    }
    errno = EINVAL;
    return -1;
}

// Who hears a command: a board on the bus, out of reset, with a whole
// command to act on.
void sim_controller::command(std::span<const std::int32_t> words) {
    const int header = words[0];
    const int number = (header >> 8) & 0xFF;
    board_state* b = board(number);
    if (!b) return; // nobody on the bus answers
    if (static_cast<std::size_t>(header & 0xFF) != words.size() || words.size() < 2) {
        refuse(number);
        return;
    }

    // While the timing board is held in reset it hears nothing.
    if (number == TIMING_BOARD && timing_held_in_reset_) return;

    if (faults_.err > 0) {
        --faults_.err;
        refuse(number);
        return;
    }
    execute(number, *b, words[1], words.subspan(2));
}

// What a board does with a command it heard, and its reply.
void sim_controller::execute(int number, board_state& b, int code,
                             std::span<const std::int32_t> args) {
    switch (code) {
    case TDL:
        if (args.size() != 1) return refuse(number);
        return answer(number, args[0]);
    case RDM:
        if (args.size() != 1) return refuse(number);
        return read_memory(number, args[0]);
    case WRM:
        if (args.size() != 2) return refuse(number);
        return write_memory(number, b, args[0], args[1]);
    case LDA:
        if (args.size() != 1 || args[0] < 0 || args[0] >= APPLICATIONS) return refuse(number);
        b.application = args[0];
        set_running(b, true);
        return answer(number, DON);
    case RST:
        return answer(number, RST);
    case CON:
        powered_ = true;
        return answer(number, DON);
    case SEX:
    case RRR:
        if (!powered_) return refuse(number); // the camera is off
        return start_exposure(number, code == RRR);
    case RDC:
        if (!powered_) return refuse(number);
        return start_readout();
    case PEX:
        pause_exposure();
        return answer(number, DON);
    case REX:
        resume_exposure();
        return answer(number, DON);
    case AEX:
        exposure_ = {};
        answer(number, ABR);
        return answer(number, DON);
    case ABR:
        exposure_ = {};
        return answer(number, DON);
    case STP:
    case IDL:
        if (!args.empty()) return refuse(number);
        set_running(b, code == IDL);
        return answer(number, DON);
    case OSH:
    case CSH:
        // The shutter hangs on the utility board and moves with the camera on.
        if (number != UTILITY_BOARD || !args.empty() || !powered_) return refuse(number);
        shutter_open_ = code == OSH;
        return answer(number, DON);
    case PON: // the utility board's supplies; the camera itself needs CON
    case CLR:
    case HGN:
    case LGN:
    case RAD:
    case SBV:
    case SYR:
    case TAD:
    case TCK:
    case TDA:
    case TDC:
    case TDG:
        if (!args.empty()) return refuse(number);
        return answer(number, DON);
    default:
        return refuse(number);
    }
}

// RDM: the word at a space and address; the running exposure's elapsed
// time is counted, not stored.
void sim_controller::read_memory(int number, std::int32_t word) {
    const int address = word & ADDRESS_MASK;
    const auto* s = space(number, word & SPACE_MASK);
    if (!s || address >= MEMORY_WORDS) return refuse(number);
    if (number == UTILITY_BOARD && (word & SPACE_MASK) == DSP_Y_SPACE &&
        address == UTIL_Y_TEMP_READING) {
        if (faults_.temp_err > 0) {
            --faults_.temp_err;
            return refuse(number);
        }
        return answer(number, cryostat_.reading(controller_ms()));
    }
    if (number == TIMING_BOARD && (word & SPACE_MASK) == DSP_X_SPACE && address == X_ELAPSED &&
        exposure_.running)
        return answer(number, static_cast<std::int32_t>(elapsed_ms()));
    answer(number, peek(*s, address));
}

// WRM: a new time written during an exposure ends it no earlier than now.
void sim_controller::write_memory(int number, board_state& b, std::int32_t word,
                                  std::int32_t value) {
    const int address = word & ADDRESS_MASK;
    auto* s = space(number, word & SPACE_MASK);
    if (!s || address >= MEMORY_WORDS) return refuse(number);
    if ((word & SPACE_MASK) == DSP_P_SPACE && running(b) && !noted_running_download_) {
        // Accepted, as the board would; the missing STP shows in the trace.
        noted_running_download_ = true;
        if (note_) note_("download while running");
    }
    poke(*s, address, value);
    if (number == UTILITY_BOARD && (word & SPACE_MASK) == DSP_Y_SPACE &&
        address == UTIL_Y_TEMP_SETPOINT)
        cryostat_.write_setpoint(value, controller_ms());
    if (number == TIMING_BOARD && (word & SPACE_MASK) == DSP_Y_SPACE && address == Y_CHANGE_TIME &&
        exposure_.running)
        exposure_.target_ms = std::max<std::int64_t>(value, elapsed_ms());
    answer(number, DON);
}

// PEX and REX: the paused time does not count towards the exposure.
void sim_controller::pause_exposure() {
    if (!exposure_.running || exposure_.paused) return;
    exposure_.paused = true;
    exposure_.paused_at = controller_ms();
}

void sim_controller::resume_exposure() {
    if (!exposure_.running || !exposure_.paused) return;
    exposure_.paused = false;
    exposure_.paused_ms += controller_ms() - exposure_.paused_at;
}

// A frame is ready a read-out time after the array was reset (the reset
// frame of a dual-image exposure) or after the exposure ended.
bool sim_controller::image_ready() const {
    if (!exposure_.running) return false;
    const std::int64_t now = controller_ms();
    // The reset frame depends on the start alone, so neither a pause nor the endless fault holds
    // it back.
    if (exposure_.dual && exposure_.frames_read == 0)
        return now >= exposure_.start_ms + readout_ms();
    if (exposure_.paused || exposure_.endless) return false;
    // Start 1000, pauses 500 and target 3000 put the end at 4500; with a read-out of 250 ms the
    // frame is ready at 4750.
    const std::int64_t end = exposure_.start_ms + exposure_.paused_ms + exposure_.target_ms;
    return now >= end + readout_ms();
}

ssize_t sim_controller::wait_until(const std::function<bool()>& ready,
                                   const dsp_wait_func& waiting) {
    dsp_clock& clock = dsp_get_clock();
    // Fixed once, from the time-out in force at the start. It is in clock time, so a higher speed
    // shortens the wait.
    const std::int64_t deadline =
        clock.now_ms() + to_clock_ms(std::int64_t{timeout_} * TIMEOUT_UNIT_MS);
    // Readiness is tested before the deadline, so something already there is taken even with a
    // time-out of 0.
    while (!ready()) {
        const std::int64_t now = clock.now_ms();
        if (now >= deadline) {
            errno = ETIME;
            return -1;
        }
        // The last sleep is cut short so as not to pass the deadline.
        clock.sleep_ms(std::min<std::int64_t>(WAIT_STEP_MS, deadline - now));
        // The callback may be empty. When it returns false the wait ends with EINTR, even if the
        // data has just become ready.
        if (waiting && !waiting()) {
            errno = EINTR;
            return -1;
        }
    }
    return 0;
}

bool sim_controller::reply_ready() const {
    // Replies arrive in the order of their commands: one that is not there
    // yet holds back those behind it.
    return !replies_.empty() && replies_.front().ready_ms <= controller_ms();
}

// The caller must have seen reply_ready and checked for 8 bytes of room; the header and value go
// out in the host's byte order.
ssize_t sim_controller::take_reply(std::span<std::byte> into) {
    const reply r = replies_.front();
    replies_.pop_front();
    const std::int32_t w[2] = {r.header, r.value};
    std::memcpy(into.data(), w, sizeof w);
    return sizeof w;
}

ssize_t sim_controller::read(std::span<std::byte> into, const dsp_wait_func& waiting) {
    // The control word decides what a read means: at 1 queued replies stay where they are and
    // image bytes are delivered.
    if (control_word_ == 1) return read_image(into, waiting);
    if (into.size() < 8) {
        errno = EINVAL;
        return -1;
    }
    // A handler run by `waiting` may reset the board: look again each time.
    if (wait_until([this] { return reply_ready(); }, waiting) < 0) return -1;
    return take_reply(into);
}

ssize_t sim_controller::read_now(std::span<std::byte> into) {
    // Never waits, and in image mode always reports EAGAIN.
    if (control_word_ == 1 || !reply_ready()) {
        errno = EAGAIN;
        return -1;
    }
    if (into.size() < 8) {
        errno = EINVAL;
        return -1;
    }
    return take_reply(into);
}

ssize_t sim_controller::read_image(std::span<std::byte> into, const dsp_wait_func& waiting) {
    if (wait_until([this] { return image_ready(); }, waiting) < 0) return -1;
    // Must be worked out before frames_read goes up, or the first frame of a pair would be made as
    // a signal frame.
    const bool reset_frame = exposure_.dual && exposure_.frames_read == 0;
    // The frame is sent once, whether the read takes it whole or not.
    ++exposure_.frames_read;
    // A single exposure ends with its frame, a dual one with its second. The time noted here is
    // where the next RDC starts counting its exposure.
    if (!exposure_.dual || exposure_.frames_read >= 2) {
        exposure_.running = false;
        last_read_ms_ = controller_ms();
    }
    // The frame has already been counted as sent, so a failed single exposure has nothing left to
    // read again.
    if (faults_.fail_image > 0) {
        --faults_.fail_image;
        errno = EIO;
        return -1;
    }
    // Exactly the frame's bytes: a read for more comes up short.
    std::size_t n = std::min(into.size(), 2 * frame_pixels());
    // Half the bytes are delivered as a successful read; only the returned count shows it.
    if (faults_.short_image > 0) {
        --faults_.short_image;
        n /= 2;
    }
    if (!fill_image(into.first(n), reset_frame, waiting)) {
        errno = EINTR;
        return -1;
    }
    // Lets the host read the number of bytes delivered through SBUS_READ_ADR; a failed read leaves
    // the old value.
    adr_ = static_cast<std::int32_t>(n);
    bcr_ = 0;
    return static_cast<ssize_t>(n);
}

bool sim_controller::fill_image(std::span<std::byte> into, bool reset_frame,
                                const dsp_wait_func& waiting) {
    if (into.empty()) return true;
    const int cols = std::clamp(peek(boards_[0].y, Y_COLUMNS), 1, MAX_SIDE);
    const int rows = std::clamp(peek(boards_[0].y, Y_ROWS), 1, MAX_SIDE);
    // Made a row at a time straight into the read, as the board delivers
    // it: no frame on the side.
    const sim_frame kind = reset_frame     ? sim_frame::reset
                           : shutter_open_ ? sim_frame::signal
                                           : sim_frame::dark;
    sim_sky sky(cols, rows, exposure_.target_ms, kind,
                {settings_.seed, exposure_.number, ++images_}, faults_.sky_adu,
                faults_.saturated_stars);
    std::vector<std::uint16_t> row(static_cast<std::size_t>(cols));
    const std::size_t row_bytes = 2 * row.size();
    // Making a large frame takes a while: the read lets the host's events
    // through as a blocked read does.
    dsp_clock& clock = dsp_get_clock();
    std::int64_t looked = clock.now_ms();
    for (std::size_t at = 0, y = 0; at < into.size(); at += row_bytes, ++y) {
        if (waiting && clock.now_ms() - looked >= WAIT_STEP_MS) {
            looked = clock.now_ms();
            if (!waiting()) return false;
        }
        sky.row(static_cast<int>(y), row);
        // Most significant byte first; an odd count ends with a high byte.
        const std::span<std::byte> part = into.subspan(at, std::min(row_bytes, into.size() - at));
        for (std::size_t i = 0; i < part.size(); ++i)
            part[i] = static_cast<std::byte>(i % 2 ? row[i / 2] & 0xFF : row[i / 2] >> 8);
    }
    return true;
}
