// The command set: the dispatcher and the send functions, both read from
// the command table (dsp_command.h).
#include "dsp_command.h"
#include "dsp_image.h"
#include "link_internal.h"

#include <array>
#include <cstdio>

using dsp_internal::print;
using namespace dspcmd;

namespace {

// Packs the board number into bits 8 to 15 and the word count into the bits below. The count
// includes the header itself, so a three-word command for TIMING_BOARD (2) gives 0x0203. Only the
// board is masked: a count above 255 would spill into its bits.
int header(int board, int words) {
    return ((board & 0xFF) << 8) | words;
}

// Arguments after the code; a missing one or one of the wrong kind reads 0.
int int_arg(std::initializer_list<dsp_arg> args, std::size_t i) {
    if (i >= args.size()) return 0;
    const int* v = std::get_if<int>(args.begin() + i);
    return v ? *v : 0;
}

// Null also decides the path in dsp_command: without a string in first place, exposure and readout
// commands are sent plainly instead of through the image transfer.
const char* string_arg(std::initializer_list<dsp_arg> args, std::size_t i) {
    if (i >= args.size()) return nullptr;
    const auto* v = std::get_if<const char*>(args.begin() + i);
    return v ? *v : nullptr;
}

int register_read(DSP_ATTR* dsp, int code, std::uint32_t request) {
    if (dsp->debug_level >= 2)
        print(dsp, "\nCommand sent:%c%c%c\n", (code >> 16) & 0xFF, (code >> 8) & 0xFF, code & 0xFF);
    // The request travels in the DSP_ATTR because send_dma takes no request of its own, so it must
    // be set before that call. The command code serves the trace alone.
    dsp->sbus_request = static_cast<int>(request);
    return send_dma(dsp);
}

// The image transfer of the five arguments directory, file, save, numbytes
// and time; the directory and file name no file, as the link writes none.
int transfer(DSP_ATTR* dsp, int board, dsp_transfer_kind kind,
             std::initializer_list<dsp_arg> args) {
    return dsp_internal::image_transfer(dsp, kind, board, int_arg(args, 2), int_arg(args, 3),
                                        int_arg(args, 4));
}

} // namespace

int dsp_send(DSP_ATTR* dsp, int board, const dsp_command_spec& command, std::span<const int> args) {
    // In step before the time-out changes, so that getting there waits the
    // time-out of the commands before.
    if (command.words >= 2) {
        const int ready = dsp_internal::prepare_command(dsp, board, command.code);
        if (ready != DSP_DONE) return ready;
    }
    if (command.timeout_first) send_timeout(dsp, command.timeout_first);
    std::array<int, 4> words{};
    const auto n = static_cast<std::size_t>(command.words < 2 ? 2 : command.words);
    words[0] = header(board, static_cast<int>(n));
    words[1] = command.code;
    auto arg = [&](std::size_t i) { return i < args.size() ? args[i] : 0; };
    std::size_t next = 0;
    for (std::size_t w = 2; w < n && w < words.size(); ++w) {
        if (w == 2 && command.space_address) {
            words[w] = arg(1) | dsp_space_bits(arg(0));
            next = 2;
        } else {
            words[w] = arg(next++);
        }
    }
    const std::span<const int> out(words.data(), n);
    return command.words >= 2 ? dsp_internal::send_prepared(dsp, out) : send_command(dsp, out);
}

namespace {
// Resolves the table entry at compile time, so a send function for a code missing from the table
// does not build.
template <int Code, typename... Args> int send(DSP_ATTR* dsp, int board, Args... args) {
    static_assert(dsp_knows_command(Code), "the code is in the command table");
    static constexpr const dsp_command_spec* command = dsp_find_command(Code);
    // The leading 0 keeps the array from having zero length when a command takes no arguments;
    // subspan(1) drops it again.
    const int list[] = {0, args...};
    return dsp_send(dsp, board, *command, std::span<const int>(list).subspan(1));
}
} // namespace

// Like the send functions below, this does not await a reply as dsp_command does; the result is
// that of dsp_send.
int send_abr(DSP_ATTR* dsp, int board) {
    return send<ABR>(dsp, board);
}
int send_aex(DSP_ATTR* dsp, int board) {
    return send<AEX>(dsp, board);
}
int send_clr(DSP_ATTR* dsp, int board) {
    return send<CLR>(dsp, board);
}
int send_con(DSP_ATTR* dsp, int board) {
    return send<CON>(dsp, board);
}
int send_csh(DSP_ATTR* dsp, int board) {
    return send<CSH>(dsp, board);
}
int send_hgn(DSP_ATTR* dsp, int board) {
    return send<HGN>(dsp, board);
}
int send_idl(DSP_ATTR* dsp, int board) {
    return send<IDL>(dsp, board);
}
int send_lda(DSP_ATTR* dsp, int board, int number) {
    return send<LDA>(dsp, board, number);
}
int send_lgn(DSP_ATTR* dsp, int board) {
    return send<LGN>(dsp, board);
}
int send_osh(DSP_ATTR* dsp, int board) {
    return send<OSH>(dsp, board);
}
int send_pex(DSP_ATTR* dsp, int board) {
    return send<PEX>(dsp, board);
}
int send_pon(DSP_ATTR* dsp, int board) {
    return send<PON>(dsp, board);
}
int send_rad(DSP_ATTR* dsp, int board) {
    return send<RAD>(dsp, board);
}
int send_rdc(DSP_ATTR* dsp, int board) {
    return send<RDC>(dsp, board);
}
// `space` is the letter 'P', 'X' or 'Y', not the address bits; dsp_space_bits gives 0 for any
// other letter, leaving the address unmarked.
int send_rdm(DSP_ATTR* dsp, int board, int space, int address) {
    return send<RDM>(dsp, board, space, address);
}
int send_rex(DSP_ATTR* dsp, int board) {
    return send<REX>(dsp, board);
}
int send_rrr(DSP_ATTR* dsp, int board) {
    return send<RRR>(dsp, board);
}
int send_rst(DSP_ATTR* dsp, int board) {
    return send<RST>(dsp, board);
}
int send_sbv(DSP_ATTR* dsp, int board) {
    return send<SBV>(dsp, board);
}
int send_sex(DSP_ATTR* dsp, int board) {
    return send<SEX>(dsp, board);
}
int send_stp(DSP_ATTR* dsp, int board) {
    return send<STP>(dsp, board);
}
int send_syr(DSP_ATTR* dsp, int board) {
    return send<SYR>(dsp, board);
}
int send_tad(DSP_ATTR* dsp, int board) {
    return send<TAD>(dsp, board);
}
int send_tck(DSP_ATTR* dsp, int board) {
    return send<TCK>(dsp, board);
}
int send_tda(DSP_ATTR* dsp, int board) {
    return send<TDA>(dsp, board);
}
int send_tdc(DSP_ATTR* dsp, int board) {
    return send<TDC>(dsp, board);
}
int send_tdg(DSP_ATTR* dsp, int board) {
    return send<TDG>(dsp, board);
}
int send_tdl(DSP_ATTR* dsp, int board, int word) {
    return send<TDL>(dsp, board, word);
}
int send_wrm(DSP_ATTR* dsp, int board, int space, int address, int data) {
    return send<WRM>(dsp, board, space, address, data);
}

// Sends no command words: the request already stored in sbus_request does the work, and the
// register value comes back in word 0 of the shared buffer. Read it before another request reuses
// that buffer.
int send_dma(DSP_ATTR* dsp) {
    send_command(dsp, std::span<const int>{});
    const int value = dsp_internal::buffer()[0];
    if (dsp->debug_level >= 2) print(dsp, "Returned value: %x\n", value);
    return value;
}

int dsp_command(DSP_ATTR* dsp, int board, int code, std::initializer_list<dsp_arg> args) {
    if (!dsp) return DSP_ERROR;
    const dsp_command_spec* command = dsp_find_command(code);
    // A command with a reply clears the buffer on its way (its words go out
    // from it, the reply lands in it); it needs clearing first only where
    // something may run before that: getting back in step, an abort.
    const bool cleared_on_the_way = command && command->result == dsp_result::reply &&
                                    command->words >= 2 && dsp->replies.owed() == 0 && !dsp->abort;
    if (dsp->debug_level != 10 && !cleared_on_the_way)
        clear_reply_mem(static_cast<int>(DSP_BUFFER_WORDS));

    if (!command) {
        std::fprintf(stderr, "libdsp:  Unknown DSP command %d\n", code);
        return DSP_ERROR;
    }
    // The integer arguments a send takes (at most three: space, address, data).
    std::array<int, 3> ints{};
    for (std::size_t i = 0; i < ints.size(); ++i)
        ints[i] = int_arg(args, i);

    switch (command->result) {
    case dsp_result::reply: {
        dsp_send(dsp, board, *command, ints);
        dsp_awaited reply = command->reply;
        if (reply.kind == dsp_reply_kind::echo) reply.value = ints[0];
        return dsp_await_reply(dsp, board, reply);
    }
    case dsp_result::acknowledged:
        dsp_send(dsp, board, *command);
        // The controller acknowledges the abort with ABR under the board's
        // own header; only the closing DON decides the result.
        dsp_await_reply(dsp, board, {dsp_reply_kind::status, ABR});
        return dsp_await_reply(dsp, board, command->reply);
    case dsp_result::register_value:
        return register_read(dsp, code, command->request);
    case dsp_result::interface_reset:
        send_reset(dsp);
        return DSP_DONE;
    case dsp_result::exposure:
        // No directory: start and await DON; with one, the image transfer
        // runs the whole exposure into the image memory, sends the command
        // itself and clears the memory once it has taken the arguments.
        if (!string_arg(args, 0)) {
            if (dsp->image_memory) dsp->image_memory->clear(static_cast<long>(EXPDATA_WORDS));
            dsp->first_done = 0;
            dsp_send(dsp, board, *command);
            return dsp_await_reply(dsp, board, command->reply);
        }
        return transfer(dsp, board,
                        code == RRR ? dsp_transfer_kind::dual : dsp_transfer_kind::single, args);
    case dsp_result::readout:
        // The transfer sends RDC itself once it has taken the arguments.
        if (!string_arg(args, 0))
            dsp_send(dsp, board, *command);
        else
            transfer(dsp, board, dsp_transfer_kind::readout, args);
        return 1;
    }
    return DSP_ERROR;
}
