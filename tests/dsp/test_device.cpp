// The device node's reads behind a stand-in board: a pipe whose other end
// the test writes, late, and requests answered by the test itself (a pipe
// takes no ioctl). The read path is the backend's own.
#include "dsp.h"
#include "dsp_command.h"
#include "dsp_device.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

using namespace std::chrono;
using namespace std::chrono_literals;

namespace {

using reply = std::array<std::int32_t, 2>;

long ms_since(steady_clock::time_point t) {
    return static_cast<long>(duration_cast<milliseconds>(steady_clock::now() - t).count());
}

std::span<std::byte> bytes_of(reply& r) {
    return std::as_writable_bytes(std::span(r));
}

void put(int fd, reply r) {
    ASSERT_EQ(::write(fd, r.data(), sizeof r), static_cast<ssize_t>(sizeof r));
}

// A board whose replies come through a pipe: it answers each command with
// its reply (an echo for TDL, else DON) unless told to keep the next ones,
// which the test then sends when it likes.
class stand_in_board final : public dsp_device_node {
  public:
    stand_in_board(int read_end, int write_end) : dsp_device_node(read_end), to_host_(write_end) {}
    int ioctl(std::uint32_t request, std::span<std::int32_t, DSP_BUFFER_WORDS> words) override {
        if ((request & 0x8000FFFFu) == SBUS_SEND) {
            const int board = (words[0] >> 8) & 0xFF;
            const reply r{(board << 16) + 2, words[1] == dspcmd::TDL ? words[2] : dspcmd::DON};
            if (keep > 0) {
                --keep;
                kept.push_back(r);
            } else {
                put(to_host_, r);
            }
        } else if (!(request & 0x80000000u)) {
            words[0] = 0; // a register read
        }
        return 0;
    }
    int keep = 0;
    std::vector<reply> kept;

  private:
    int to_host_;
};

struct Pipe : ::testing::Test {
    void SetUp() override { ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0); }
    // A test that hands an end over sets it to -1.
    void TearDown() override {
        for (const int fd : fds)
            if (fd >= 0) ::close(fd);
    }
    int fds[2] = {-1, -1};
};

// Writes `r` into the pipe after `delay`, from a thread of its own.
struct late_writer {
    late_writer(int fd, reply r, milliseconds delay)
        : thread([this, fd, r, delay] {
              std::this_thread::sleep_for(delay);
              put(fd, r);
              written = true;
          }) {}
    ~late_writer() { thread.join(); }
    std::atomic<bool> written = false;
    std::thread thread;
};

TEST_F(Pipe, AReplyFiveSecondsLateKeepsWaitingCalled) {
    dsp_device_node node(std::exchange(fds[0], -1));
    late_writer writer(fds[1], {0x20002, dspcmd::DON}, 5000ms);
    int calls = 0;
    long longest_gap = 0;
    auto last = steady_clock::now();
    const auto start = last;
    reply got{};
    const ssize_t n = node.read(bytes_of(got), [&] {
        ++calls;
        longest_gap = std::max(longest_gap, ms_since(last));
        last = steady_clock::now();
        return true;
    });
    const long elapsed = ms_since(start);
    ASSERT_EQ(n, 8);
    EXPECT_EQ(got, (reply{0x20002, dspcmd::DON}));
    EXPECT_TRUE(writer.written);
    EXPECT_GE(elapsed, 4900);
    // Every 5 ms when idle; a loaded machine may stretch single gaps, not
    // the rate.
    EXPECT_GE(calls, elapsed / 20) << "longest gap " << longest_gap << " ms";
}

// A read given up ends at once; the reply it was waiting for, when it
// comes, is handed over once: by read_now or by the next read.
TEST_F(Pipe, AGivenUpReadEndsAtOnceAndItsReplyComesNextOnce) {
    for (const bool by_read_now : {true, false}) {
        SCOPED_TRACE(by_read_now ? "read_now" : "read");
        dsp_device_node node(::dup(fds[0]));
        const reply late{0x20002, 0x111111};
        late_writer writer(fds[1], late, 3000ms);
        const auto start = steady_clock::now();
        reply got{};
        errno = 0;
        const ssize_t n = node.read(bytes_of(got), [&] { return ms_since(start) < 50; });
        const int error = errno;
        const long returned_after = ms_since(start);
        EXPECT_EQ(n, -1);
        EXPECT_EQ(error, EINTR);
        EXPECT_FALSE(writer.written) << "the read waited for the reply";
        EXPECT_LT(returned_after, 1500);

        // Still in flight: read_now answers at once without it.
        const auto asked = steady_clock::now();
        EXPECT_EQ(node.read_now(bytes_of(got)), -1);
        EXPECT_EQ(errno, EAGAIN);
        EXPECT_LT(ms_since(asked), 500);

        got = {};
        if (by_read_now) {
            const auto until = steady_clock::now() + 20s;
            ssize_t m = -1;
            while ((m = node.read_now(bytes_of(got))) < 0 && steady_clock::now() < until) {
                EXPECT_EQ(errno, EAGAIN);
                std::this_thread::sleep_for(5ms);
            }
            EXPECT_EQ(m, 8);
        } else {
            int calls = 0;
            EXPECT_EQ(node.read(bytes_of(got),
                                [&] {
                                    ++calls;
                                    return true;
                                }),
                      8);
            EXPECT_GT(calls, 0) << "the wait for the read in flight lets events through";
        }
        EXPECT_EQ(got, late);
        EXPECT_TRUE(writer.written);

        // Handed over once: the next delivery is the next reply.
        const reply next{0x20002, 0x222222};
        put(fds[1], next);
        got = {};
        EXPECT_EQ(node.read(bytes_of(got), [] { return true; }), 8);
        EXPECT_EQ(got, next);
        EXPECT_EQ(node.read_now(bytes_of(got)), -1);
        EXPECT_EQ(errno, EAGAIN);
    }
}

// Destroyed while a given-up read is in flight, the backend waits for that
// read to end (the board's time-out; here the writer closing its end).
TEST_F(Pipe, DestructionWaitsForTheReadInFlight) {
    auto node = std::make_unique<dsp_device_node>(std::exchange(fds[0], -1));
    reply got{};
    EXPECT_EQ(node->read(bytes_of(got), [] { return false; }), -1);
    std::atomic<bool> closed = false;
    std::thread closer([&] {
        std::this_thread::sleep_for(300ms);
        closed = true;
        ::close(fds[1]);
    });
    const auto start = steady_clock::now();
    node.reset();
    EXPECT_TRUE(closed);
    EXPECT_LT(ms_since(start), 20000);
    closer.join();
    fds[1] = -1; // closed by the closer
}

// Through the link: the dispatch hook runs while the board is silent and an
// abort set from it returns the command before the reply comes; the reply
// that comes later is discarded before the next command, which gets its
// own.
DSP_ATTR* hooked = nullptr;
int hook_calls = 0;
steady_clock::time_point hook_start;
std::string printed;

int on_dispatch() {
    ++hook_calls;
    if (hooked && ms_since(hook_start) > 100) hooked->abort = 1;
    return 0;
}

int capture(const char* fmt, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    const int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    printed += buf;
    return n;
}

TEST_F(Pipe, AbortFromTheHookEndsACommandTheBoardHasNotAnswered) {
    char lock_dir[] = "/tmp/velkor-device-lock-XXXXXX";
    ASSERT_NE(mkdtemp(lock_dir), nullptr);
    setenv("VELKOR_LOCK_DIR", lock_dir, 1);
    unsetenv("VELKOR_TRACE");
    stand_in_board* board = nullptr;
    DSP_ATTR* dsp = dsp_create();
    ASSERT_NE(dsp, nullptr);
    printed.clear();
    dsp_set(dsp, {{SBUS_DEV0, "stand-in"},
                  {REPLY_ACTION, REPLY_CALLBACK},
                  {REPLY_FUNC_PTR, on_dispatch},
                  {PRINT_PTR, capture},
                  {DEBUG_LEVEL, 1}});
    dsp_set_backend(dsp, [&](const char*) {
        auto b = std::make_unique<stand_in_board>(fds[0], fds[1]);
        board = b.get();
        return b;
    });
    ASSERT_EQ(dsp_open(dsp), DSP_DONE);
    ASSERT_NE(board, nullptr);

    EXPECT_EQ(dsp_command(dsp, TIMING_BOARD, "TDL", {0x42}), 0x42) << "the board answers";

    board->keep = 1;
    hook_calls = 0;
    hook_start = steady_clock::now();
    hooked = dsp; // armed: it aborts 100 ms from now
    EXPECT_EQ(dsp_command(dsp, TIMING_BOARD, "TDL", {0x43}), DSP_ABORTED);
    const long took = ms_since(hook_start);
    EXPECT_LT(took, 5000);
    EXPECT_GE(hook_calls, 5) << "the hook ran while the board was silent";
    ASSERT_EQ(board->kept.size(), 1u);

    // The kept reply comes late; the next command discards it and gets its
    // own.
    dsp->abort = 0;
    hooked = nullptr;
    put(fds[1], board->kept.front());
    EXPECT_EQ(dsp_command(dsp, TIMING_BOARD, "TDL", {0x44}), 0x44);
    EXPECT_NE(printed.find("Discarded 1 late reply from the controller"), std::string::npos)
        << printed;

    dsp_close(dsp); // closes the read end
    fds[0] = -1;
    delete dsp;
    unsetenv("VELKOR_LOCK_DIR");
    std::filesystem::remove_all(lock_dir);
}

} // namespace
