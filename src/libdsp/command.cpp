// The command set: one send function per controller command and the
// dispatcher that sends, waits and checks the reply.
#include "dsp.h"
#include "link_internal.h"

#include <cstdio>

using dsp_internal::print;
using namespace dspcmd;

namespace {

constexpr int TIMEOUT_START = 75;   // SEX and RRR answer at once
constexpr int TIMEOUT_POWER = 1500; // power switching takes its time

int header(int board, int words) {
    return ((board & 0xFF) << 8) | words;
}

int send_plain(DSP_ATTR* dsp, int board, int code) {
    return send_command(dsp, {header(board, 2), code});
}

int send_one(DSP_ATTR* dsp, int board, int code, int arg) {
    return send_command(dsp, {header(board, 3), code, arg});
}

int address_word(int space, int address) {
    return address | dsp_space_bits(space);
}

// Arguments after the code; a missing one or one of the wrong kind reads 0.
int int_arg(std::initializer_list<dsp_arg> args, std::size_t i) {
    if (i >= args.size()) return 0;
    const int* v = std::get_if<int>(args.begin() + i);
    return v ? *v : 0;
}

const char* string_arg(std::initializer_list<dsp_arg> args, std::size_t i) {
    if (i >= args.size()) return nullptr;
    const auto* v = std::get_if<const char*>(args.begin() + i);
    return v ? *v : nullptr;
}

int register_read(DSP_ATTR* dsp, const char* name, std::uint32_t request) {
    if (dsp->debug_level >= 2) print(dsp, "\nCommand sent:%s\n", name);
    dsp->sbus_request = static_cast<int>(request);
    return send_dma(dsp);
}

// SEX and RRR: with no directory, start and await DON; with one, the image
// transfer runs the whole exposure.
int start_exposure(DSP_ATTR* dsp, int board, int code, std::initializer_list<dsp_arg> args) {
    clear_image_buf(static_cast<long>(EXPDATA_WORDS));
    dsp->first_done = 0;
    const char* directory = string_arg(args, 0);
    if (!directory) {
        if (code == SEX)
            send_sex(dsp, board);
        else
            send_rrr(dsp, board);
        return dsp_get_reply(dsp, board, DON, 1);
    }
    return image_transfer(dsp, board, directory, string_arg(args, 1), int_arg(args, 2),
                          int_arg(args, 3), int_arg(args, 4));
}

} // namespace

int send_abr(DSP_ATTR* dsp, int board) {
    return send_plain(dsp, board, ABR);
}
int send_aex(DSP_ATTR* dsp, int board) {
    return send_plain(dsp, board, AEX);
}
int send_clr(DSP_ATTR* dsp, int board) {
    return send_plain(dsp, board, CLR);
}
int send_con(DSP_ATTR* dsp, int board) {
    send_timeout(dsp, TIMEOUT_POWER);
    return send_plain(dsp, board, CON);
}
int send_csh(DSP_ATTR* dsp, int board) {
    return send_plain(dsp, board, CSH);
}
int send_hgn(DSP_ATTR* dsp, int board) {
    return send_plain(dsp, board, HGN);
}
int send_idl(DSP_ATTR* dsp, int board) {
    return send_plain(dsp, board, IDL);
}
int send_lda(DSP_ATTR* dsp, int board, int number) {
    return send_one(dsp, board, LDA, number);
}
int send_lgn(DSP_ATTR* dsp, int board) {
    return send_plain(dsp, board, LGN);
}
int send_osh(DSP_ATTR* dsp, int board) {
    return send_plain(dsp, board, OSH);
}
int send_pex(DSP_ATTR* dsp, int board) {
    return send_plain(dsp, board, PEX);
}
int send_pon(DSP_ATTR* dsp, int board) {
    send_timeout(dsp, TIMEOUT_POWER);
    return send_plain(dsp, board, PON);
}
int send_rad(DSP_ATTR* dsp, int board) {
    return send_plain(dsp, board, RAD);
}
int send_rdc(DSP_ATTR* dsp, int board) {
    return send_plain(dsp, board, RDC);
}
int send_rdm(DSP_ATTR* dsp, int board, int space, int address) {
    return send_one(dsp, board, RDM, address_word(space, address));
}
int send_rex(DSP_ATTR* dsp, int board) {
    return send_plain(dsp, board, REX);
}
int send_rrr(DSP_ATTR* dsp, int board) {
    send_timeout(dsp, TIMEOUT_START);
    return send_plain(dsp, board, RRR);
}
int send_rst(DSP_ATTR* dsp, int board) {
    return send_plain(dsp, board, RST);
}
int send_sbv(DSP_ATTR* dsp, int board) {
    return send_plain(dsp, board, SBV);
}
int send_sex(DSP_ATTR* dsp, int board) {
    send_timeout(dsp, TIMEOUT_START);
    return send_plain(dsp, board, SEX);
}
int send_stp(DSP_ATTR* dsp, int board) {
    return send_plain(dsp, board, STP);
}
int send_syr(DSP_ATTR* dsp, int board) {
    return send_plain(dsp, board, SYR);
}
int send_tad(DSP_ATTR* dsp, int board) {
    return send_plain(dsp, board, TAD);
}
int send_tck(DSP_ATTR* dsp, int board) {
    return send_plain(dsp, board, TCK);
}
int send_tda(DSP_ATTR* dsp, int board) {
    return send_plain(dsp, board, TDA);
}
int send_tdc(DSP_ATTR* dsp, int board) {
    return send_plain(dsp, board, TDC);
}
int send_tdg(DSP_ATTR* dsp, int board) {
    return send_plain(dsp, board, TDG);
}
int send_tdl(DSP_ATTR* dsp, int board, int word) {
    return send_one(dsp, board, TDL, word);
}
int send_wrm(DSP_ATTR* dsp, int board, int space, int address, int data) {
    return send_command(dsp, {header(board, 4), WRM, address_word(space, address), data});
}

int send_dma(DSP_ATTR* dsp) {
    send_command(dsp, std::span<const int>{});
    const int value = dsp_internal::buffer()[0];
    if (dsp->debug_level >= 2) print(dsp, "Returned value: %x\n", value);
    return value;
}

int dsp_command(DSP_ATTR* dsp, int board, int code, std::initializer_list<dsp_arg> args) {
    if (!dsp) return DSP_ERROR;
    if (dsp->debug_level != 10) clear_reply_mem(static_cast<int>(DSP_BUFFER_WORDS));

    // Commands answered by DON after a send with no arguments.
    int (*plain)(DSP_ATTR*, int) = nullptr;
    switch (code) {
    case ABR:
        plain = send_abr;
        break;
    case CLR:
        plain = send_clr;
        break;
    case CON:
        plain = send_con;
        break;
    case CSH:
        plain = send_csh;
        break;
    case HGN:
        plain = send_hgn;
        break;
    case IDL:
        plain = send_idl;
        break;
    case LGN:
        plain = send_lgn;
        break;
    case OSH:
        plain = send_osh;
        break;
    case PEX:
        plain = send_pex;
        break;
    // The manual window offers PON for the utility board.
    case PON:
        plain = send_pon;
        break;
    case RAD:
        plain = send_rad;
        break;
    case REX:
        plain = send_rex;
        break;
    case SBV:
        plain = send_sbv;
        break;
    case STP:
        plain = send_stp;
        break;
    case SYR:
        plain = send_syr;
        break;
    case TAD:
        plain = send_tad;
        break;
    case TCK:
        plain = send_tck;
        break;
    case TDA:
        plain = send_tda;
        break;
    case TDC:
        plain = send_tdc;
        break;
    case TDG:
        plain = send_tdg;
        break;
    default:
        break;
    }
    if (plain) {
        plain(dsp, board);
        return dsp_get_reply(dsp, board, DON, 1);
    }

    switch (code) {
    case ADR:
        return register_read(dsp, "ADR", SBUS_READ_ADR);
    case BCR:
        return register_read(dsp, "BCR", SBUS_READ_BCR);
    case CSR:
        return register_read(dsp, "CSR", SBUS_READ_CSR);
    case AEX:
        send_aex(dsp, board);
        // The controller acknowledges the abort with ABR under the board's
        // own header; only the closing DON decides the result.
        dsp_get_reply(dsp, board, ABR, 1);
        return dsp_get_reply(dsp, board, DON, 1);
    case LDA:
        send_lda(dsp, board, int_arg(args, 0));
        return dsp_get_reply(dsp, board, DON, 1);
    case RDM:
        send_rdm(dsp, board, int_arg(args, 0), int_arg(args, 1));
        return dsp_get_reply(dsp, board, -1, 1);
    case TDL:
        send_tdl(dsp, board, int_arg(args, 0));
        return dsp_get_reply(dsp, board, -1, 1);
    case WRM:
        send_wrm(dsp, board, int_arg(args, 0), int_arg(args, 1), int_arg(args, 2));
        return dsp_get_reply(dsp, board, DON, 1);
    case RST:
        send_rst(dsp, board);
        return dsp_get_reply(dsp, board, RST, 1);
    case Res:
        send_reset(dsp);
        return DSP_DONE;
    case SEX:
    case RRR:
        return start_exposure(dsp, board, code, args);
    case RDC:
        send_rdc(dsp, board);
        image_transfer(dsp, board, string_arg(args, 0), string_arg(args, 1), int_arg(args, 2),
                       int_arg(args, 3), int_arg(args, 4));
        return 1;
    default:
        std::fprintf(stderr, "libdsp:  Unknown DSP command %d\n", code);
        return DSP_ERROR;
    }
}
