// The simulated camera controller: the interface board, the timing board
// (2) and the utility board (3) behind the driver contract, answering as
// the hardware does. Device names beginning with "sim:" open it.
//
// Settings from the environment (read at each open):
//   VELKOR_SIM_SEED    seed of the image model (default 1)
//   VELKOR_SIM_SPEED   the controller clock runs this many times faster
//   VELKOR_SIM_FAULTS  comma-separated faults, see sim_controller::add_faults
#pragma once

#include "dsp_driver.h"
#include "dsp_memory_map.h"
#include "sim_cryostat.h"

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class sim_controller {
  public:
    struct settings {
        std::uint64_t seed = 1;
        double speed = 1.0; // > 0
    };
    static settings settings_from_env();
    // The same from the texts of VELKOR_SIM_SEED and VELKOR_SIM_SPEED (null
    // or empty: the default); a text that does not read is reported.
    static settings settings_from(const char* seed, const char* speed);

    static constexpr int MEMORY_WORDS = 0x10000; // per space and board

    sim_controller();
    explicit sim_controller(settings s);

    // Faults, one entry each, comma separated: "drop[=N]" (the next N
    // replies are lost), "header[=N]" (the next N replies come with the
    // interface board's header), "err[=N]" (the next N commands are
    // refused with ERR), "slow[=MS]" (every reply comes MS controller
    // milliseconds late; default 2000, 0 ends it), "short-image[=N]" and
    // "fail-image[=N]" (image reads deliver half the bytes / fail with
    // EIO), "endless[=N]" (the next N exposures never end: the elapsed
    // time reaches the total but no image comes), "err-start[=N]" (the
    // next N SEX or RRR are refused with ERR), "late[=N]" (the next N
    // replies arrive 100 ms after the read time-out in force when their
    // command came: just after a read waiting for them has given up).
    // The cryostat's: "warm" (the cryogen runs out: the array warms about
    // 0.3 K a minute) and "temp-err[=N]" (the next N reads of the
    // temperature sensor are refused with ERR).
    // Beside the faults, a scene on request: "sky=ADU" (the sky in every
    // signal frame is ADU counts above the bias, whatever the time: a
    // bright infrared sky or a flat) and "stars-saturated=N" (N stars in
    // every signal frame whose cores read 65535; 0 ends them).
    // Returns false, changing nothing, on an entry it does not know.
    bool add_faults(std::string_view list);
    void drop_replies(int n = 1) { faults_.drop += n; }
    void wrong_headers(int n = 1) { faults_.header += n; }
    void refuse_commands(int n = 1) { faults_.err += n; }
    void set_slow(int controller_ms) { faults_.slow_ms = controller_ms < 0 ? 0 : controller_ms; }
    void short_images(int n = 1) { faults_.short_image += n; }
    void fail_images(int n = 1) { faults_.fail_image += n; }
    void endless_exposures(int n = 1) { faults_.endless += n; }
    void refuse_starts(int n = 1) { faults_.err_start += n; }
    void late_replies(int n = 1) { faults_.late += n; }
    // Ends every fault (the counts left and the slowness).
    void clear_faults() { faults_ = {}; }
    // The cryostat behind the utility board's sensor and set point.
    sim_cryostat& cryostat() { return cryostat_; }
    void sensor_errors(int n = 1) { faults_.temp_err += n; }
    // The sky of every signal frame in ADU (see "sky=ADU"); -1 the model's.
    void set_sky(int adu) { faults_.sky_adu = adu < 0 ? -1 : adu; }
    // Stars whose cores saturate the signal read (see "stars-saturated=N").
    void set_saturated_stars(int n) { faults_.saturated_stars = n < 0 ? 0 : n; }

    // A frame is Y:1 columns by Y:2 rows of 16-bit pixels, each side at
    // most this; it is ready this long after the exposure ends (about 1 s
    // for 2048 x 2048).
    static constexpr int MAX_SIDE = dsp_map::MAX_SIDE;
    std::int64_t readout_ms() const;

    // Driver side (what the link's ioctl and read reach).
    int ioctl(std::uint32_t request, std::span<std::int32_t, DSP_BUFFER_WORDS> words);
    ssize_t read(std::span<std::byte> into, const dsp_wait_func& waiting);
    ssize_t read_now(std::span<std::byte> into);

    // Where the controller tells what it noticed (the wire trace writes
    // it as a line of its own): "download while running".
    void set_note(dsp_note_func note) { note_ = std::move(note); }

    // Inspection for tests.
    int memory(int board, int space_letter, int address) const;
    void set_memory(int board, int space_letter, int address, int value);
    int control_word() const { return control_word_; }
    int timeout() const { return timeout_; }
    int application(int board) const;
    bool powered() const { return powered_; }
    // The utility board's shutter: open until CSH closes it.
    bool shutter_open() const { return shutter_open_; }
    std::size_t pending_replies() const { return replies_.size(); }
    int resets() const { return resets_; }
    // Exposure state: elapsed ms of the running exposure (0 when idle).
    bool exposing() const { return exposure_.running; }
    std::int64_t elapsed_ms() const;

  private:
    struct reply {
        std::int32_t header;
        std::int32_t value;
        std::int64_t ready_ms; // controller time from which it can be read
    };
    struct board_state {
        std::vector<std::int32_t> p, x, y;
        int application = 0;
    };
    struct fault_counts {
        int drop = 0, header = 0, err = 0, slow_ms = 0, short_image = 0, fail_image = 0,
            endless = 0, err_start = 0, late = 0, temp_err = 0;
        int sky_adu = -1;        // the scene's sky, not a fault: -1 the model's
        int saturated_stars = 0; // the scene's, not a fault
    };
    struct exposure_state {
        bool running = false;
        bool paused = false;
        bool dual = false;
        bool readout_only = false; // RDC: the array as it is, no exposure
        bool endless = false;      // the "endless" fault: the image never comes
        int board = TIMING_BOARD;
        std::int64_t start_ms = 0;  // controller time when it started
        std::int64_t paused_at = 0; // controller time of the pause
        std::int64_t paused_ms = 0; // total time spent paused
        std::int64_t target_ms = 0; // exposure time
        int frames_read = 0;
        std::uint64_t number = 0; // which exposure, for the reset level
    };

    void command(std::span<const std::int32_t> words);
    void execute(int board, board_state& b, int code, std::span<const std::int32_t> args);
    void read_memory(int board, std::int32_t word);
    void write_memory(int board, board_state& b, std::int32_t word, std::int32_t value);
    void pause_exposure();
    void resume_exposure();
    void answer(int board, std::int32_t value);
    void refuse(int board) { answer(board, dspcmd::ERR); }
    std::vector<std::int32_t>* space(int board, int space_bits);
    const std::vector<std::int32_t>* space(int board, int space_bits) const;
    static std::int32_t peek(const std::vector<std::int32_t>& s, int address);
    static void poke(std::vector<std::int32_t>& s, int address, std::int32_t value);
    board_state* board(int number);
    const board_state* board(int number) const;
    void reset_timing_board();
    // X:0 bit 0 of a board: its application runs.
    bool running(const board_state& b) const { return peek(b.x, 0) & 1; }
    void set_running(board_state& b, bool on);
    void start_exposure(int board, bool dual);
    void start_readout();
    std::size_t frame_pixels() const;
    std::int64_t controller_ms() const; // clock time scaled by the speed
    std::int64_t to_clock_ms(std::int64_t controller_ms) const;
    ssize_t read_image(std::span<std::byte> into, const dsp_wait_func& waiting);
    bool image_ready() const;
    bool reply_ready() const;
    ssize_t take_reply(std::span<std::byte> into);
    // Blocks on the clock until ready() or the time-out (ETIME) or until
    // waiting() says stop (EINTR); 0 when ready.
    ssize_t wait_until(const std::function<bool()>& ready, const dsp_wait_func& waiting);
    // The sky through the array for the frame being read, 16-bit
    // big-endian, the first into.size() bytes of the frame.
    // False when `waiting`, asked every few ms of the synthesis, ended it.
    bool fill_image(std::span<std::byte> into, bool reset_frame, const dsp_wait_func& waiting);

    settings settings_;
    std::array<board_state, 2> boards_; // 2 timing, 3 utility
    std::deque<reply> replies_;
    fault_counts faults_;
    sim_cryostat cryostat_;
    exposure_state exposure_;
    int control_word_ = 0;
    int timeout_ = 75;
    bool timing_held_in_reset_ = false;   // control word 7: the board hears nothing
    bool powered_ = false;                // the camera is on (CON)
    bool shutter_open_ = true;            // OSH opens it, CSH closes it
    bool noted_running_download_ = false; // noted once per run of an application
    dsp_note_func note_;
    int resets_ = 0;
    std::int32_t csr_ = 0, adr_ = 0, bcr_ = 0;
    std::int64_t origin_ms_ = 0;
    std::uint64_t images_ = 0;      // frames delivered, for the read noise
    std::uint64_t exposures_ = 0;   // exposures started
    std::int64_t last_read_ms_ = 0; // when the array was last read or reset
};

// The simulated controller as a driver backend. A test that creates one
// keeps a pointer to its controller to inject faults and look inside.
class sim_backend final : public dsp_driver {
  public:
    explicit sim_backend(sim_controller::settings s) : controller_(s) {}
    int ioctl(std::uint32_t request, std::span<std::int32_t, DSP_BUFFER_WORDS> words) override {
        return controller_.ioctl(request, words);
    }
    ssize_t read(std::span<std::byte> into, const dsp_wait_func& waiting) override {
        return controller_.read(into, waiting);
    }
    ssize_t read_now(std::span<std::byte> into) override { return controller_.read_now(into); }
    void set_note(dsp_note_func note) override { controller_.set_note(std::move(note)); }
    int close() override { return 0; }
    sim_controller& controller() { return controller_; }

  private:
    sim_controller controller_;
};

// A backend with the settings and faults of the environment; `name` is the
// device name after "sim:" (one simulated controller serves every name).
std::unique_ptr<sim_backend> sim_backend_open(const char* name);
