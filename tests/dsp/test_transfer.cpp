// The image transfer: start, countdown, read-out into the image memory,
// and every way it can fail, against the simulated controller; the
// five-argument command form, which reads into the link's image memory and
// writes no file.
#include "link_fixture.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string_view>
#include <thread>

using namespace linktest;
namespace fs = std::filesystem;

namespace {

std::vector<unsigned char> file_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

bool contains(const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
}

std::size_t count_prefix(const std::vector<std::string>& v, const std::string& prefix) {
    return static_cast<std::size_t>(std::count_if(
        v.begin(), v.end(), [&](const std::string& s) { return s.starts_with(prefix); }));
}

// The hex byte count of a trace line "image N".
std::string image_line(long bytes) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "image %lx", bytes);
    return buf;
}

const std::string RDM_X2 = "send 800c0003 000203 52444d 200002";
const std::string AEX = "send 80080003 000202 414558";

} // namespace

// A link on a powered controller with a 64 x 48 image, a folder the
// command form is given (and must leave alone), and hooks that record what
// the front end is told.
class Transfer : public Link {
  protected:
    void SetUp() override {
        Link::SetUp();
        char name[] = "/tmp/velkor-transfer-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir = name;
        dsp_set_image_memory(dsp, &mem);
        ASSERT_EQ(dsp_command(dsp, 2, "CON"), DSP_DONE);
        image_size(64, 48);
        dsp_transfer_hooks h;
        h.footer = [this](const char* text) { events.push_back(std::string("footer ") + text); };
        h.readout_busy = [this](int busy) { events.push_back("busy " + std::to_string(busy)); };
        h.take_requests = [this] {
            const dsp_transfer_requests r{pause_flag != 0, abort_flag != 0, time_flag != 0};
            pause_flag = abort_flag = time_flag = 0;
            return r;
        };
        h.progress = [this](dsp_transfer_stage stage, long done, long total) {
            if (stage == dsp_transfer_stage::countdown && on_poll) on_poll(done);
        };
        hooks = h;
        dsp_set_transfer_hooks(dsp, hooks);
        trace();
    }
    void TearDown() override {
        dsp_set_transfer_hooks(dsp, {});
        fs::remove_all(dir);
        Link::TearDown();
    }

    void image_size(int cols, int rows) {
        sim->set_memory(2, 'Y', 1, cols);
        sim->set_memory(2, 'Y', 2, rows);
    }
    std::vector<unsigned char> memory(std::size_t from, std::size_t n) const {
        const auto bytes = mem.bytes().subspan(from, n);
        return {bytes.begin(), bytes.end()};
    }

    // The engine's last two steps: the time into X:1, then the transfer of
    // SEX, RRR or RDC into the memory with the hooks.
    int expose(std::string_view code, int ms, int numbytes) {
        dsp_command(dsp, 2, "WRM", {'X', 1, ms});
        trace();
        return transfer(code, ms, numbytes);
    }
    int transfer(std::string_view code, int ms, int numbytes) {
        const dsp_transfer_kind kind = code == "RRR"   ? dsp_transfer_kind::dual
                                       : code == "RDC" ? dsp_transfer_kind::readout
                                                       : dsp_transfer_kind::single;
        report = dsp_image_transfer(dsp, mem, {kind, 2, numbytes, ms}, hooks);
        return report.result;
    }
    // The names in the folder.
    std::vector<std::string> files() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    std::vector<std::string> footers() const {
        std::vector<std::string> f;
        for (const auto& e : events)
            if (e.starts_with("footer ")) f.push_back(e.substr(7));
        return f;
    }

    std::string dir;
    int pause_flag = 0, abort_flag = 0, time_flag = 0;
    std::vector<std::string> events;
    std::function<void(long elapsed)> on_poll; // after each countdown poll
    dsp_transfer_hooks hooks;
    dsp_transfer_report report;
    dsp_image_memory mem;
    static constexpr int FRAME = 64 * 48 * 2;
};

TEST_F(Transfer, CountdownShowsTheSecondsLeftThenReadsOut) {
    EXPECT_EQ(expose("SEX", 10000, FRAME), DSP_DONE);
    EXPECT_EQ(events, (lines{"footer Exposure time remaining (secs): 9",
                             "footer Exposure time remaining (secs): 8",
                             "footer Exposure time remaining (secs): 7",
                             "footer Exposure time remaining (secs): 6",
                             "footer Exposure time remaining (secs): 5",
                             "footer Exposure time remaining (secs): 4", "busy 1",
                             "footer Reading out CCD..."}));
    EXPECT_EQ(printed, "Reading out CCD...\n");
    const lines wire = trace();
    EXPECT_EQ(count_prefix(wire, RDM_X2), 6u);
    // The read waits from 4 s before the end; the time-out by size, 200
    // units, covers that and the read-out.
    EXPECT_EQ(lines(wire.end() - 4, wire.end()),
              (lines{"send 80040007 0000c8", "send 80040004 000001", image_line(FRAME),
                     "send 80040004 000000"}));
    EXPECT_GE(clock.now_ms(), 10000);
    EXPECT_EQ(dsp->first_done, 1);
    EXPECT_EQ(report.failure, dsp_transfer_failure::none);
    EXPECT_EQ(report.bytes_read, FRAME);
    EXPECT_EQ(report.total_ms, 10000);
    EXPECT_EQ(mem.image_bytes(), static_cast<std::size_t>(FRAME));
    EXPECT_FALSE(mem.image_dual());
}

// A windowed program's own wait takes the slices between polls on the real
// clock, in place of a sleep and the reply function; on a test's manual
// clock nothing waits in it.
TEST_F(Transfer, EventWaitTakesTheSlicesOnTheRealClockOnly) {
    static int replies;
    replies = 0;
    int waits = 0;
    ASSERT_EQ(dsp_set(dsp, {{REPLY_ACTION, REPLY_CALLBACK},
                            {REPLY_FUNC_PTR,
                             +[] {
                                 ++replies;
                                 return 0;
                             }}}),
              DSP_DONE);
    dsp_set_event_wait(dsp, [&](std::int64_t ms) {
        EXPECT_EQ(ms, 10);
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        // The observer presses ABORT during the twentieth slice.
        if (++waits == 20) dsp->abort = 1;
    });
    EXPECT_EQ(expose("SEX", 6000, FRAME), DSP_DONE);
    EXPECT_EQ(waits, 0);
    EXPECT_GT(replies, 100); // every 10 ms of the countdown

    dsp_set_clock(nullptr);
    replies = 0;
    EXPECT_EQ(expose("SEX", 100000, FRAME), DSP_ABORTED);
    dsp_set_clock(&clock);
    EXPECT_EQ(waits, 20);
    EXPECT_LT(replies, 20); // only around the commands, not after each slice
    EXPECT_FALSE(sim->exposing());
}

// At most 4 s: no countdown; the control word and the long time-out go
// out at once, and the time-out by size follows.
TEST_F(Transfer, ShortExposureHasNoCountdown) {
    for (int ms : {4000, 1000, 0}) {
        events.clear();
        EXPECT_EQ(expose("SEX", ms, FRAME), DSP_DONE) << ms;
        EXPECT_EQ(trace(),
                  (lines{"send 80040007 00004b", "send 80080003 000202 534558",
                         "reply 020002 444f4e", "send 80040004 000001", "send 80040007 0005dc",
                         "send 80040007 0000c8", image_line(FRAME), "send 80040004 000000"}))
            << ms;
        EXPECT_EQ(events, (lines{"busy 1", "footer Reading out CCD..."})) << ms;
    }
}

struct timeout_case {
    const char* name;
    int numbytes;
    int cols, rows; // an image at least that large
    const char* timeout;
};
void PrintTo(const timeout_case& c, std::ostream* os) {
    *os << c.name;
}
class ReadTimeOut : public Transfer, public ::testing::WithParamInterface<timeout_case> {};

// Each frame size gets its time-out class, and with it the image of an
// exposure of 10.5 s arrives: the read waits 4 s and the read-out.
TEST_P(ReadTimeOut, BySizeAndTheImageArrives) {
    const timeout_case& c = GetParam();
    image_size(c.cols, c.rows);
    EXPECT_EQ(expose("SEX", 10500, c.numbytes), DSP_DONE);
    const lines wire = trace();
    const auto image = std::find(wire.begin(), wire.end(), image_line(c.numbytes));
    ASSERT_NE(image, wire.end());
    const auto timeout =
        std::find_if(std::make_reverse_iterator(image), wire.rend(),
                     [](const std::string& l) { return l.starts_with("send 80040007"); });
    ASSERT_NE(timeout, wire.rend());
    EXPECT_EQ(*timeout, std::string("send 80040007 ") + c.timeout);
    EXPECT_EQ(report.bytes_read, c.numbytes);
}
INSTANTIATE_TEST_SUITE_P(
    Link, ReadTimeOut,
    ::testing::Values(timeout_case{"below2MB", 1'999'999, 1000, 1000, "0000c8"},
                      timeout_case{"at2MB", 2'000'000, 1000, 1000, "000258"},
                      timeout_case{"below8MB", 7'999'998, 2000, 2000, "000258"},
                      timeout_case{"at8MB", 8'000'000, 2000, 2000, "0005dc"}),
    [](const auto& info) { return std::string(info.param.name); });

// Records every image frame the driver delivers, as the board sends it.
class frame_recorder final : public dsp_driver {
  public:
    frame_recorder(std::unique_ptr<dsp_driver> inner,
                   std::vector<std::vector<unsigned char>>& frames)
        : inner_(std::move(inner)), frames_(frames) {}
    int ioctl(std::uint32_t request, std::span<std::int32_t, DSP_BUFFER_WORDS> words) override {
        if (request == SBUS_CONTROL) control_ = words[0];
        return inner_->ioctl(request, words);
    }
    ssize_t read(std::span<std::byte> into, const dsp_wait_func& waiting) override {
        const ssize_t n = inner_->read(into, waiting);
        if (control_ == 1 && n > 0) {
            const auto* p = reinterpret_cast<const unsigned char*>(into.data());
            frames_.emplace_back(p, p + n);
        }
        return n;
    }
    ssize_t read_now(std::span<std::byte> into) override { return inner_->read_now(into); }
    int close() override { return inner_->close(); }

  private:
    std::unique_ptr<dsp_driver> inner_;
    std::vector<std::vector<unsigned char>>& frames_;
    int control_ = 0;
};

// The memory holds the reads as the board sent them: SEX its one frame;
// RRR the reset frame, read as the exposure starts, and the signal frame
// at the end behind it (their difference is the engine's to take).
TEST_F(Transfer, MemoryHoldsTheReadsAsTheBoardSentThem) {
    std::vector<std::vector<unsigned char>> frames;
    dsp_set_backend(dsp, [&](const char* name) -> std::unique_ptr<dsp_driver> {
        return std::make_unique<frame_recorder>(sim_opener(sim)(name), frames);
    });
    ASSERT_EQ(dsp_open(dsp), DSP_DONE);
    dsp_command(dsp, 2, "CON");
    image_size(64, 48);
    EXPECT_EQ(expose("SEX", 1000, FRAME), DSP_DONE);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(memory(0, FRAME), frames[0]);
    EXPECT_EQ(mem.image_bytes(), static_cast<std::size_t>(FRAME));
    EXPECT_FALSE(mem.image_dual());
    // 6 s: a countdown between the frames; 0 s: none.
    for (int ms : {6000, 0}) {
        frames.clear();
        EXPECT_EQ(expose("RRR", ms, FRAME), DSP_DONE);
        const lines wire = trace();
        EXPECT_EQ(lines(wire.begin(), wire.begin() + 7),
                  (lines{"send 80040007 00004b", "send 80080003 000202 525252",
                         "reply 020002 444f4e", "send 80040007 0000c8", "send 80040004 000001",
                         image_line(FRAME), "send 80040004 000000"}));
        EXPECT_EQ(count_prefix(wire, RDM_X2), ms > 4000 ? 2u : 0u);
        ASSERT_EQ(frames.size(), 2u);
        EXPECT_NE(frames[0], frames[1]);
        EXPECT_EQ(memory(0, FRAME), frames[0]) << ms; // the reset read first
        EXPECT_EQ(memory(FRAME, FRAME), frames[1]);   // the signal read behind it
        EXPECT_EQ(mem.image_bytes(), static_cast<std::size_t>(FRAME));
        EXPECT_TRUE(mem.image_dual());
    }
}

// The front end's Abort Exposure on "Yes": ABR, then the link's abort.
TEST_F(Transfer, AbortDuringTheCountdownSendsAexAndReadsNothing) {
    hooks.abort_expose = [this] {
        dsp_command(dsp, 2, "ABR");
        dsp->abort = 1;
    };
    on_poll = [this](long elapsed) {
        if (elapsed == 3000) abort_flag = 1;
    };
    EXPECT_EQ(expose("SEX", 10000, FRAME), DSP_ABORTED);
    const lines wire = trace();
    EXPECT_EQ(count_prefix(wire, "image"), 0u);
    EXPECT_EQ(lines(wire.end() - 6, wire.end()),
              (lines{"send 80000009", "send 80040004 000000", "send 80040007 00004b", AEX,
                     "reply 020002 414252", "reply 020002 444f4e"}));
    EXPECT_TRUE(contains(wire, "send 80080003 000202 414252")); // ABR from the front end
    EXPECT_EQ(abort_flag, 0);
    EXPECT_EQ(dsp->abort, 1); // the sequence sees it
    EXPECT_FALSE(contains(events, "busy 1"));
    EXPECT_FALSE(sim->exposing());
    EXPECT_EQ(mem.image_bytes(), 0u);
    EXPECT_EQ(report.failure, dsp_transfer_failure::aborted);
}

// Pause holds the exposure while the notice is up; a new time of 12 s
// takes over the countdown and the controller's end.
TEST_F(Transfer, PauseAndChangeTimeAreActedOnAndCleared) {
    int pauses = 0, changes = 0, elapsed_given = -1;
    hooks.pause_expose = [&] {
        ++pauses;
        dsp_command(dsp, 2, "PEX");
        clock.advance(5000); // the observer reads the notice
        dsp_command(dsp, 2, "REX");
    };
    hooks.change_time = [&](DSP_ATTR* d, long elapsed, long) {
        ++changes;
        elapsed_given = static_cast<int>(elapsed);
        dsp_command(d, 2, "WRM", {'Y', 0x18, 12000});
        return 12000L;
    };
    on_poll = [this](long elapsed) {
        if (elapsed == 1000) pause_flag = 1;
        if (elapsed == 2000) time_flag = 1;
    };
    EXPECT_EQ(expose("SEX", 10000, FRAME), DSP_DONE);
    EXPECT_EQ(pauses, 1);
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(elapsed_given, 3000); // the pause did not count
    EXPECT_EQ(pause_flag + time_flag, 0);
    lines seconds;
    for (const auto& f : footers())
        seconds.push_back(f.substr(f.size() - 1));
    EXPECT_EQ(seconds, (lines{"9", "8", "9", "8", "7", "6", "5", "4", "."}));
    EXPECT_GE(clock.now_ms(), 12000 + 5000);
    EXPECT_EQ(report.total_ms, 12000); // the time the header states
    EXPECT_EQ(report.bytes_read, FRAME);
}

// Without hardware every poll returns DSP_DONE (-3), not a time: the
// countdown stands still and only an abort ends it; nothing is sent.
TEST_F(Transfer, DebugModeCountsDownOnlyToAnAbort) {
    hooks.abort_expose = [this] { dsp->abort = 1; };
    int polls = 0;
    on_poll = [&](long) {
        if (++polls == 5) abort_flag = 1;
    };
    dsp_set(dsp, {{DEBUG_LEVEL, 10}});
    EXPECT_EQ(transfer("SEX", 10000, FRAME), DSP_ABORTED);
    EXPECT_EQ(footers(), lines(6, "Exposure time remaining (secs): 10"));
    EXPECT_TRUE(trace().empty());
}

// A read-out reads the array as it is: no exposure is started, nothing
// counted down, whatever the time given.
TEST_F(Transfer, ReadOutReadsAtOnce) {
    trace();
    EXPECT_EQ(transfer("RDC", 60000, FRAME), DSP_DONE);
    EXPECT_EQ(trace(), (lines{"send 80080003 000202 524443", "send 80040007 0000c8",
                              "send 80040004 000001", image_line(FRAME), "send 80040004 000000"}));
    EXPECT_EQ(clock.now_ms(), 0);
    EXPECT_EQ(mem.image_bytes(), static_cast<std::size_t>(FRAME));
    // Without a directory only the command goes out.
    EXPECT_EQ(dsp_command(dsp, 2, "RDC", {0}), 1);
    EXPECT_EQ(trace(), (lines{"send 80080003 000202 524443"}));
}

// ---------------------------------------------------------------------------
// Failures are never reported as success.

struct read_fault_case {
    const char* name;
    const char* code;
    const char* fault; // VELKOR_SIM_FAULTS entry, or "" for none
    int cols, rows;    // the image the controller sends
    long bytes_read;
    const char* log;
};
void PrintTo(const read_fault_case& c, std::ostream* os) {
    *os << c.name;
}
class ReadFault : public Transfer, public ::testing::WithParamInterface<read_fault_case> {};

// A failed or short read says how much came, stops the controller, and
// leaves the memory holding no image.
TEST_P(ReadFault, IsAFailureAndNoImageIsHeld) {
    const read_fault_case& c = GetParam();
    ASSERT_TRUE(sim->add_faults(c.fault));
    image_size(c.cols, c.rows);
    printed.clear();
    EXPECT_EQ(expose(c.code, 6000, FRAME), DSP_ERROR);
    EXPECT_EQ(report.result, DSP_ERROR);
    EXPECT_EQ(report.failure, dsp_transfer_failure::read);
    EXPECT_EQ(report.bytes_wanted, FRAME);
    EXPECT_EQ(report.bytes_read, c.bytes_read);
    EXPECT_NE(printed.find(c.log), std::string::npos) << printed;
    EXPECT_EQ(mem.image_bytes(), 0u);
    EXPECT_FALSE(sim->exposing());
}
INSTANTIATE_TEST_SUITE_P(
    Link, ReadFault,
    ::testing::Values(
        read_fault_case{
            "failed", "SEX", "fail-image", 64, 48, 0,
            "\nBad value returned from image transfer\n\nImage read failed: 0 of 6144 bytes\n"},
        read_fault_case{"short", "SEX", "short-image", 64, 48, 3072,
                        "\nImage read failed: 3072 of 6144 bytes\n"},
        read_fault_case{"smallerImage", "SEX", "", 32, 48, 3072,
                        "\nImage read failed: 3072 of 6144 bytes\n"},
        read_fault_case{"neverEnds", "SEX", "endless", 64, 48, 0,
                        "\nData transfer time out\n\nImage read failed: 0 of 6144 bytes\n"},
        read_fault_case{"resetFrame", "RRR", "fail-image", 64, 48, 0,
                        "\nImage read failed: 0 of 6144 bytes of the reset frame\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Transfer, RefusedStartSendsNothingMore) {
    sim->refuse_starts(1);
    EXPECT_EQ(expose("SEX", 10000, FRAME), DSP_ERROR);
    EXPECT_EQ(trace(), (lines{"send 80040007 00004b", "send 80080003 000202 534558",
                              "reply 020002 455252"}));
    EXPECT_EQ(report.failure, dsp_transfer_failure::start);
    EXPECT_TRUE(events.empty());
}

struct refusal_case {
    const char* name;
    const char* code;
    int numbytes;
};
void PrintTo(const refusal_case& c, std::ostream* os) {
    *os << c.name;
}
class Refusal : public Transfer, public ::testing::WithParamInterface<refusal_case> {};

// Beyond the image memory: a log line and nothing sent.
TEST_P(Refusal, BeforeAnythingIsSent) {
    const refusal_case& c = GetParam();
    printed.clear();
    EXPECT_EQ(transfer(c.code, 1000, c.numbytes), DSP_ERROR);
    EXPECT_TRUE(trace().empty());
    EXPECT_EQ(report.failure, dsp_transfer_failure::refused);
    EXPECT_TRUE(printed.starts_with("\nImage transfer refused: ")) << printed;
}
INSTANTIATE_TEST_SUITE_P(Link, Refusal,
                         ::testing::Values(refusal_case{"frameBeyondMemory", "SEX", 10'240'001},
                                           refusal_case{"dualFrameBeyondHalf", "RRR", 5'120'001},
                                           refusal_case{"readOutBeyondMemory", "RDC", 10'240'001},
                                           refusal_case{"noBytes", "SEX", 0},
                                           refusal_case{"negativeBytes", "SEX", -2}),
                         [](const auto& info) { return std::string(info.param.name); });

// The limits themselves are taken: a whole image memory, half of it for
// each of two frames.
TEST_F(Transfer, LimitsThemselvesAreTaken) {
    image_size(2560, 2000);
    EXPECT_EQ(expose("SEX", 0, 10'240'000), DSP_DONE);
    EXPECT_EQ(report.bytes_read, 10'240'000);
    image_size(1600, 1600);
    EXPECT_EQ(expose("RRR", 0, 5'120'000), DSP_DONE);
    EXPECT_EQ(report.bytes_read, 5'120'000);
}

// ---------------------------------------------------------------------------
// The five-argument form: SEX, RRR and RDC with directory, file, save flag,
// bytes and time.

// With a directory and a save flag of 0 or -1 it is the transfer into the
// link's image memory with the link's hooks; the folder it names stays
// untouched.
TEST_F(Transfer, DirectoryFormReadsIntoMemoryAndTouchesNoFile) {
    for (const char* code : {"SEX", "RRR", "RDC"}) {
        for (int save : {0, -1}) {
            SCOPED_TRACE(std::string(code) + " save " + std::to_string(save));
            events.clear();
            dsp_command(dsp, 2, "WRM", {'X', 1, 1000});
            const int result =
                dsp_command(dsp, 2, code, {dir.c_str(), "img.fits", save, FRAME, 1000});
            EXPECT_EQ(result, std::string_view(code) == "RDC" ? 1 : DSP_DONE);
            EXPECT_EQ(dsp_last_transfer(dsp).result, DSP_DONE);
            EXPECT_EQ(dsp_last_transfer(dsp).bytes_read, FRAME);
            EXPECT_EQ(mem.image_bytes(), static_cast<std::size_t>(FRAME));
            EXPECT_EQ(mem.image_dual(), std::string_view(code) == "RRR");
            EXPECT_TRUE(contains(events, "footer Reading out CCD...")); // the link's hooks
            EXPECT_EQ(files(), lines{});
        }
    }
}

// A save asked of the link is refused before anything is sent: no file is
// created or written, an existing one stays byte for byte, and the image
// in memory stays. Without an image memory the form is refused too.
TEST_F(Transfer, SaveAskedOfTheLinkIsRefusedUnsent) {
    ASSERT_EQ(expose("SEX", 1000, FRAME), DSP_DONE);
    const std::vector<unsigned char> image = memory(0, FRAME);
    const std::string header(2880, 'H');
    std::ofstream(dir + "/img.fits") << header;
    for (const char* code : {"SEX", "RRR", "RDC"}) {
        SCOPED_TRACE(code);
        printed.clear();
        trace();
        for (const char* file : {"img.fits", "new.fits"}) {
            const int result = dsp_command(dsp, 2, code, {dir.c_str(), file, 1, FRAME, 1000});
            EXPECT_EQ(result, std::string_view(code) == "RDC" ? 1 : DSP_ERROR);
            EXPECT_EQ(dsp_last_transfer(dsp).result, DSP_ERROR);
            EXPECT_EQ(dsp_last_transfer(dsp).failure, dsp_transfer_failure::refused);
        }
        EXPECT_EQ(printed, "\nImage transfer refused: the link writes no files; the exposure "
                           "engine saves images\n"
                           "\nImage transfer refused: the link writes no files; the exposure "
                           "engine saves images\n");
        EXPECT_TRUE(trace().empty());
        EXPECT_EQ(files(), lines{"img.fits"});
        const auto kept = file_bytes(dir + "/img.fits");
        EXPECT_EQ(std::string(kept.begin(), kept.end()), header);
        EXPECT_EQ(mem.image_bytes(), static_cast<std::size_t>(FRAME));
        EXPECT_EQ(memory(0, FRAME), image);
    }

    dsp_set_image_memory(dsp, nullptr);
    printed.clear();
    EXPECT_EQ(dsp_command(dsp, 2, "SEX", {dir.c_str(), "img.fits", 0, FRAME, 1000}), DSP_ERROR);
    EXPECT_EQ(printed, "\nImage transfer refused: no image memory\n");
    EXPECT_EQ(dsp_last_transfer(dsp).failure, dsp_transfer_failure::refused);
    EXPECT_TRUE(trace().empty());
}
