// The controller's command set: one table of what each command sends,
// awaits and returns, the dispatcher dsp_command that reads it, and the
// named send functions as thin wrappers over it.
#pragma once

#include "dsp.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <span>
#include <string_view>
#include <variant>

// What dsp_command returns for a command after its send.
enum class dsp_result : unsigned char {
    reply,           // the status of the reply check (or the value read)
    acknowledged,    // ABR, then DON: the status of the DON read (AEX)
    register_value,  // an interface-board register; no controller words
    interface_reset, // resets the interface board; DSP_DONE
    exposure,        // SEX, RRR: DON, or with a directory the image transfer
    readout,         // RDC: no reply read; with a directory the image transfer; 1
};

// Awaited reply that accepts any value (dsp_get_reply's -1).
inline constexpr int DSP_ANY_VALUE = -1;

struct dsp_command_spec {
    int code;
    int words;             // header, code and arguments; 0 when nothing goes out
    bool space_address;    // first argument a space letter ORed into the address
    int timeout_first;     // driver time-out sent before the command; 0 for none
    dsp_awaited reply;     // what its reply may be (an echo: of its data word)
    dsp_result result;     // what dsp_command returns
    std::uint32_t request; // the register read of a register_value command
};

namespace dsp_table {
using namespace dspcmd;
using enum dsp_result;
inline constexpr int START = 75;   // SEX and RRR answer at once
inline constexpr int POWER = 1500; // power switching takes its time
// Replies: DON or ERR (a write, a start, a switch), RST or ERR, the echo
// of the data word or ERR, any value (a read), none.
inline constexpr dsp_awaited DONE{dsp_reply_kind::status, DON};
inline constexpr dsp_awaited RESET{dsp_reply_kind::status, RST};
inline constexpr dsp_awaited ECHO{dsp_reply_kind::echo, 0};
inline constexpr dsp_awaited ANY{dsp_reply_kind::any, 0};
inline constexpr dsp_awaited NONE{dsp_reply_kind::none, 0};

// clang-format off
inline constexpr dsp_command_spec commands[] = {
    // code words space  time-out reply  result           register
    {ABR,  2,    false, 0,       DONE,  reply,           0},
    {ADR,  0,    false, 0,       NONE,  register_value,  SBUS_READ_ADR},
    {AEX,  2,    false, 0,       DONE,  acknowledged,    0},
    {BCR,  0,    false, 0,       NONE,  register_value,  SBUS_READ_BCR},
    {CLR,  2,    false, 0,       DONE,  reply,           0},
    {CON,  2,    false, POWER,   DONE,  reply,           0},
    {CSH,  2,    false, 0,       DONE,  reply,           0},
    {CSR,  0,    false, 0,       NONE,  register_value,  SBUS_READ_CSR},
    {HGN,  2,    false, 0,       DONE,  reply,           0},
    {IDL,  2,    false, 0,       DONE,  reply,           0},
    {LDA,  3,    false, 0,       DONE,  reply,           0},
    {LGN,  2,    false, 0,       DONE,  reply,           0},
    {OSH,  2,    false, 0,       DONE,  reply,           0},
    {PEX,  2,    false, 0,       DONE,  reply,           0},
    {PON,  2,    false, POWER,   DONE,  reply,           0}, // the manual window offers it
    {RAD,  2,    false, 0,       DONE,  reply,           0},
    {RDC,  2,    false, 0,       NONE,  readout,         0},
    {RDM,  3,    true,  0,       ANY,   reply,           0},
    {Res,  0,    false, 0,       NONE,  interface_reset, 0},
    {REX,  2,    false, 0,       DONE,  reply,           0},
    {RRR,  2,    false, START,   DONE,  exposure,        0},
    {RST,  2,    false, 0,       RESET, reply,           0},
    {SBV,  2,    false, 0,       DONE,  reply,           0},
    {SEX,  2,    false, START,   DONE,  exposure,        0},
    {STP,  2,    false, 0,       DONE,  reply,           0},
    {SYR,  2,    false, 0,       DONE,  reply,           0},
    {TAD,  2,    false, 0,       DONE,  reply,           0},
    {TCK,  2,    false, 0,       DONE,  reply,           0},
    {TDA,  2,    false, 0,       DONE,  reply,           0},
    {TDC,  2,    false, 0,       DONE,  reply,           0},
    {TDG,  2,    false, 0,       DONE,  reply,           0},
    {TDL,  3,    false, 0,       ECHO,  reply,           0},
    {WRM,  4,    true,  0,       DONE,  reply,           0},
};
// clang-format on
} // namespace dsp_table

// Every code dsp_command serves.
inline constexpr std::span<const dsp_command_spec> dsp_command_table{dsp_table::commands};

constexpr bool dsp_knows_command(int code) {
    for (const dsp_command_spec& c : dsp_command_table)
        if (c.code == code) return true;
    return false;
}

namespace dsp_table {
// The entries in the order of their codes: every command through
// dsp_command looks its code up, so the search is a binary one.
inline constexpr auto by_code = [] {
    std::array<const dsp_command_spec*, std::size(commands)> sorted{};
    for (std::size_t i = 0; i < sorted.size(); ++i)
        sorted[i] = &commands[i];
    std::sort(
        sorted.begin(), sorted.end(),
        [](const dsp_command_spec* a, const dsp_command_spec* b) { return a->code < b->code; });
    return sorted;
}();
} // namespace dsp_table

// The table's entry for a code, or null for a code it does not hold.
constexpr const dsp_command_spec* dsp_find_command(int code) {
    const auto& sorted = dsp_table::by_code;
    const auto at = std::lower_bound(sorted.begin(), sorted.end(), code,
                                     [](const dsp_command_spec* c, int k) { return c->code < k; });
    return at != sorted.end() && (*at)->code == code ? *at : nullptr;
}

static_assert(
    [] {
        for (const dsp_command_spec& c : dsp_command_table)
            if (dsp_find_command(c.code) != &c) return false;
        return dsp_find_command(0) == nullptr && dsp_find_command(dspcmd::DON) == nullptr;
    }(),
    "the search finds every command of the table, and nothing else");

static_assert(
    [] {
        for (std::size_t i = 0; i < dsp_command_table.size(); ++i)
            for (std::size_t j = i + 1; j < dsp_command_table.size(); ++j)
                if (dsp_command_table[i].code == dsp_command_table[j].code) return false;
        return true;
    }(),
    "each command appears once in the table");

static_assert(
    [] {
        for (const dsp_command_spec& c : dsp_command_table) {
            const bool answers = c.result == dsp_result::reply ||
                                 c.result == dsp_result::acknowledged ||
                                 c.result == dsp_result::exposure;
            if (answers == (c.reply.kind == dsp_reply_kind::none)) return false;
        }
        return true;
    }(),
    "every command that is answered declares what its reply may be");

// Sends one command of the table: its time-out first when it has one,
// then header, code and arguments (ints; a space letter first where the
// command takes an address). Reads no reply.
int dsp_send(DSP_ATTR* dsp, int board, const dsp_command_spec& command,
             std::span<const int> args = {});

// ---------------------------------------------------------------------------
// The dispatcher. Arguments after the code: ints (numbers, words, the
// space letter as 'P'/'X'/'Y') and, for SEX/RRR/RDC, the directory (null or
// 0 for none) and the file name, then save flag, byte count and exposure ms.
// With a directory the image comes into the link's image memory and no file
// is touched; a save flag above 0 is refused (see dsp_set_image_memory).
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
