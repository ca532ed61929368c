// The quick look and the coadds, against the work they stand beside:
//
//   P10 the statistics of a 2048 x 2048 frame (exact median, robust sigma,
//       extremes) against one pass that sums the same pixels (goal 2x);
//   P11 a frame of 8 coadds of 1024 x 1024 through the exposure engine
//       (each read added into the sum, saturation marked, the quick look
//       of the sum) against the 8 transfers alone (goal 1.1x in host CPU),
//       twice: on the simulated controller, whose reads make the sky as
//       `velkor -s` does, and on a board that fills the image memory in
//       place as the board's DMA does (the program's own cost, beside a
//       transfer that costs almost nothing).
//
// The clock is manual, so no exposure waits.
#include "dma_board.h"
#include "dsp.h"
#include "dsp_command.h"
#include "dsp_driver.h"
#include "dsp_image.h"
#include "dsp_memory_map.h"
#include "expose_engine.h"
#include "expose_frame.h"
#include "expose_stats.h"
#include "figures.h"
#include "sim.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

namespace {

constexpr int ROUNDS = 15;

int quiet(const char*, ...) {
    return 0;
}

// Sky-like counts most significant byte first, with a few saturated.
void fill_sky(std::span<unsigned char> bytes, std::size_t n, unsigned seed) {
    unsigned state = seed;
    for (std::size_t i = 0; i < n; ++i) {
        state = state * 1103515245u + 12345u;
        unsigned v = 1100 + ((state >> 16) & 127);
        if ((state >> 8) % 5000 == 0) v = 65535;
        bytes[2 * i] = static_cast<unsigned char>(v >> 8);
        bytes[2 * i + 1] = static_cast<unsigned char>(v);
    }
}

void statistics_figure() {
    constexpr int SIDE = 2048;
    constexpr std::size_t N = static_cast<std::size_t>(SIDE) * SIDE;
    dsp_image_memory memory;
    fill_sky(memory.bytes(), N, 7);
    memory.set_image(2 * N, false);
    expose_frame frame(memory);
    if (!frame.take_single(SIDE, SIDE)) {
        bench::print_skipped("P10 quick look 2048x2048", "the frame does not fit");
        return;
    }
    bench::series stats, sum;
    volatile double sink = 0;
    const unsigned char* b = memory.bytes().data();
    for (int r = 0; r < ROUNDS; ++r) {
        auto look = [&] {
            // The saturation is counted with the statistics (-1).
            sink = sink + expose_statistics(frame, EXPOSE_FULL_SCALE, -1).median;
        };
        auto pass = [&] {
            std::uint64_t total = 0;
            for (std::size_t i = 0; i < N; ++i)
                total += static_cast<unsigned>((b[2 * i] << 8) | b[2 * i + 1]);
            sink = sink + static_cast<double>(total);
        };
        if (r % 2) {
            bench::timed(stats, look);
            bench::timed(sum, pass);
        } else {
            bench::timed(sum, pass);
            bench::timed(stats, look);
        }
    }
    bench::print_figure("P10 quick look of 2048x2048 (saturation, median, sigma, extremes) vs "
                        "one summing pass",
                        stats, sum, 2.0, bench::goal_on::wall_and_cpu);
}

void coadd_figure(bool in_place) {
    constexpr int COLS = 1024, ROWS = 1024, COADDS = 8, MS = 100;
    dsp_manual_clock clock;
    dsp_set_clock(&clock);
    DSP_ATTR* dsp = dsp_create();
    dsp_set(dsp, {{SBUS_DEV0, "sim:0"}, {PRINT_PTR, quiet}, {DEBUG_LEVEL, 1}});
    dsp_set_backend(dsp, [in_place](const char* name) -> std::unique_ptr<dsp_driver> {
        if (!in_place) return sim_backend_open(name);
        // Each read a sky of its own.
        return std::make_unique<bench::dma_board>(
            sim_backend_open(name), [reads = 0u](std::span<std::byte> into) mutable {
                fill_sky({reinterpret_cast<unsigned char*>(into.data()), into.size()},
                         into.size() / 2, ++reads);
            });
    });
    dsp_open(dsp);
    dsp_command(dsp, TIMING_BOARD, dspcmd::CON);
    dsp_command(dsp, TIMING_BOARD, dspcmd::WRM, {'Y', dsp_map::Y_COLUMNS, COLS});
    dsp_command(dsp, TIMING_BOARD, dspcmd::WRM, {'Y', dsp_map::Y_ROWS, ROWS});
    dsp_image_memory memory;
    expose_frame frame(memory);
    expose_observer observer;
    expose_request request;
    request.exposure_ms = MS;
    request.columns = COLS;
    request.rows = ROWS;
    request.coadds = COADDS;
    bench::series coadded, transfers;
    bool ok = true;
    for (int r = 0; r < ROUNDS && ok; ++r) {
        auto engine = [&] { ok = expose_run(dsp, frame, request, observer).done() && ok; };
        auto alone = [&] {
            for (int k = 0; k < COADDS; ++k) {
                dsp_command(dsp, TIMING_BOARD, dspcmd::WRM, {'X', dsp_map::X_EXPOSURE_TIME, MS});
                const dsp_transfer_report t = dsp_image_transfer(
                    dsp, memory, {dsp_transfer_kind::single, TIMING_BOARD, COLS * ROWS * 2, MS},
                    {});
                ok = t.result == DSP_DONE && ok;
            }
        };
        if (r % 2) {
            bench::timed(coadded, engine);
            bench::timed(transfers, alone);
        } else {
            bench::timed(transfers, alone);
            bench::timed(coadded, engine);
        }
    }
    const std::string what = std::string("P11 8 coadds of 1024x1024 through the engine vs the 8 "
                                         "transfers alone, ") +
                             (in_place ? "reads filled in place" : "simulated controller");
    if (!ok)
        bench::print_skipped(what, "an exposure failed");
    else
        bench::print_figure(what, coadded, transfers, 1.1, bench::goal_on::wall_and_cpu);
    dsp_close(dsp);
    delete dsp;
    dsp_set_clock(nullptr);
}

} // namespace

int main() {
    statistics_figure();
    coadd_figure(false);
    coadd_figure(true);
    return 0;
}
