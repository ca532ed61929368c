// The read-back that confirms a display, against a stand-in server that
// keeps a frame buffer, and against servers that take the packets but do
// not show them.
#include "iis_fake_server.h"
#include "iis_fifo.h"

#include <atomic>
#include <chrono>
#include <poll.h>
#include <thread>

using namespace iis_test;
using namespace std::chrono_literals;

namespace {

const char* const TABLE = "1 2 512 512\n2 2 800 800\n3 2 1024 1024\n9 2 1144 880\n";

// A private home with the FIFO pair and a stand-in server on it, the link open.
struct Served {
    explicit Served(FakeServer::Fault fault = FakeServer::Fault::none)
        : server(home.out_path(), home.home() + "/.imt1i", TABLE, fault) {
        EXPECT_TRUE(server.ok());
        EXPECT_EQ(si_open(), 0);
        server.start();
    }
    ~Served() {
        si_close();
        server.finish();
        si_set_read_timeout(10000);
    }
    FifoHome home;
    FakeServer server;
};

// Erase, frame buffer and image, as an exposure displays it.
void show(const std::vector<std::uint16_t>& image, int w, int h) {
    ASSERT_EQ(si_send_erase(), 0);
    ASSERT_EQ(si_set_fb_index(w, h, nullptr, nullptr, nullptr), 0);
    ASSERT_EQ(si_send_image(w, h, image), 0);
}

int verify(const std::vector<std::uint16_t>& image, int w, int h, std::string& why,
           si_readback how = si_readback::sample) {
    testing::internal::CaptureStderr();
    const int rc = si_verify_image(w, h, image, why, how);
    const std::string err = testing::internal::GetCapturedStderr();
    if (rc != 0) {
        EXPECT_NE(err.find("(si_verify_image) " + why), std::string::npos) << err;
    }
    return rc;
}

} // namespace

// The server holds the image in every layout: centred with a border, with a
// leftover packet, cut to a smaller frame buffer; and after a change of frame
// buffer on the same server.
TEST(IisReadBack, ServerThatHoldsTheImageConfirmsIt) {
    Served s;
    struct Case {
        int w, h;
    };
    for (const Case c : {Case{256, 256}, Case{1000, 870}, Case{1024, 1024}, Case{600, 560},
                         Case{100, 3}, Case{256, 256}}) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
        const auto image = quadrant_image(c.w, c.h);
        testing::internal::CaptureStderr();
        show(image, c.w, c.h);
        testing::internal::GetCapturedStderr();
        for (const auto how : {si_readback::sample, si_readback::full}) {
            std::string why = "stale";
            EXPECT_EQ(verify(image, c.w, c.h, why, how), 0) << why;
            EXPECT_EQ(why, "");
        }
        // Another image of the same size is not the one shown.
        auto other = image;
        other[static_cast<std::size_t>(c.h / 2) * c.w + c.w / 2] ^= 0x7fff;
        std::string why;
        EXPECT_EQ(verify(other, c.w, c.h, why, si_readback::full), -1);
    }
}

// A server that takes the packets but does not show them: each failure is
// reported with its reason, the silent one within the read time-out, the
// others on what they answer, well before it; and the link stays usable for
// the next display.
TEST(IisReadBack, ServerThatDoesNotShowTheImageFails) {
    struct Case {
        FakeServer::Fault fault;
        const char* reason;
    };
    const Case cases[] = {
        {FakeServer::Fault::silent, "the display server did not answer the read-back within 0.3 s"},
        {FakeServer::Fault::blank, "the display server shows nothing where the image should be ("},
        {FakeServer::Fault::wrong, "the display server holds other pixels than those sent ("},
        {FakeServer::Fault::drop_packet, "lines read back are blank"},
        {FakeServer::Fault::other_wcs, "the display server's frame has other coordinates"},
        {FakeServer::Fault::closes, "the display server closed its pipe during the read-back"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        Served s(c.fault);
        // A server that answers is given all the time a loaded machine needs.
        const bool silent = c.fault == FakeServer::Fault::silent;
        const auto timeout = silent ? 300ms : 60s;
        si_set_read_timeout(static_cast<int>(std::chrono::milliseconds(timeout).count()));
        const auto image = quadrant_image(1024, 1024);
        testing::internal::CaptureStderr();
        show(image, 1024, 1024);
        testing::internal::GetCapturedStderr();
        for (const auto how : {si_readback::sample, si_readback::full}) {
            std::string why;
            const auto t0 = std::chrono::steady_clock::now();
            EXPECT_EQ(verify(image, 1024, 1024, why, how), -1);
            const auto took = std::chrono::steady_clock::now() - t0;
            if (silent) {
                EXPECT_GE(took, timeout);
                EXPECT_LT(took, timeout + 9s); // not the default 10 s
            } else {
                EXPECT_LT(took, timeout);
            }
            EXPECT_NE(why.find(c.reason), std::string::npos) << why;
            if (c.fault == FakeServer::Fault::closes) {
                EXPECT_EQ(si_datain, -1); // the next display reconnects
                break;
            }
        }
    }
}

// The plain reader of the other tests drains the packets and has no reply
// pipe at all: the read-back fails after the time-out, and asks the hook to
// dispatch events all the while. A loaded machine wakes a 10 ms sleeper
// late, so the hook calls are counted against those of a plain 10 ms poll
// loop running beside the wait: a wait of more than a few tens of ms
// between calls, or none at all, falls far behind it.
TEST(IisReadBack, ReaderWithoutRepliesFailsWithinTheTimeOut) {
    FifoHome home;
    Reader reader(home.out_path(), 65536, 0, false);
    ASSERT_EQ(si_open(), 0);
    reader.start();
    const auto image = quadrant_image(512, 512);
    testing::internal::CaptureStderr();
    show(image, 512, 512);
    testing::internal::GetCapturedStderr();
    static int hook_calls;
    hook_calls = 0;
    si_set_wait_hook([] { ++hook_calls; });
    si_set_read_timeout(1000);
    std::atomic<bool> waiting{true};
    int reference_wakes = 0;
    std::thread reference([&] {
        while (waiting) {
            poll(nullptr, 0, 10);
            ++reference_wakes;
        }
    });
    std::string why;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(verify(image, 512, 512, why), -1);
    const auto took = std::chrono::steady_clock::now() - t0;
    waiting = false;
    reference.join();
    si_set_wait_hook(nullptr);
    si_set_read_timeout(10000);
    EXPECT_EQ(why, "the display server did not answer the read-back within 1 s");
    EXPECT_GE(took, 1s);
    EXPECT_LT(took, 9s); // not the default 10 s
    EXPECT_GE(hook_calls * 3, reference_wakes)
        << hook_calls << " hook calls while a 10 ms poll loop woke " << reference_wakes
        << " times: events waited more than 10 ms at a time";
    reader.finish();
}

// An answer that comes after the time-out is dropped before the next
// read-back, which then reads its own answers.
TEST(IisReadBack, LateAnswerIsNotTakenForTheNextOne) {
    Served s(FakeServer::Fault::late);
    si_set_read_timeout(200);
    const auto image = quadrant_image(256, 256);
    testing::internal::CaptureStderr();
    show(image, 256, 256);
    testing::internal::GetCapturedStderr();
    std::string why;
    EXPECT_EQ(verify(image, 256, 256, why), -1);
    EXPECT_NE(why.find("did not answer"), std::string::npos) << why;
    // The late WCS answer is in the pipe once the server counts it sent;
    // the next ones come at once.
    s.server.release();
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (s.server.reads_answered() < 1 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(s.server.reads_answered(), 1);
    si_set_read_timeout(60000);
    EXPECT_EQ(verify(image, 256, 256, why), 0) << why;
}

TEST(IisReadBack, NothingToCompareOrNoLink) {
    FifoHome home;
    const auto image = quadrant_image(64, 64);
    std::string why;
    EXPECT_EQ(verify(image, 64, 64, why), -1);
    EXPECT_EQ(why, "the display link is not open");
    EXPECT_EQ(verify(image, 64, 65, why), -1);
    EXPECT_EQ(why, "no image of 64x65 pixels to compare");
}
