// The display link's packets, pipes and frame-buffer table, checked on a
// FIFO that the test reads.
#include "iis_fifo.h"

#include <chrono>
#include <csignal>

using namespace iis_test;

namespace {

// Capture begins with the object and ends with text(), so text() can be called once only. Google
// Test allows one stderr capture at a time: call text() before making another object, and keep the
// result if it is needed twice.
struct StderrCapture {
    StderrCapture() { testing::internal::CaptureStderr(); }
    std::string text() { return testing::internal::GetCapturedStderr(); }
};

// The order matters. The reader opens the FIFO first, because si_open() fails when nobody reads;
// it starts reading only once the link is open, or it would take the missing writer for the end of
// the stream. finish() closes the link, which ends the reader's thread. EXPECT is used because
// ASSERT cannot return from a function with a result.
std::vector<Packet> display(FifoHome& home, const std::vector<std::uint16_t>& image, int w, int h) {
    Reader reader(home.out_path());
    EXPECT_TRUE(reader.ok());
    EXPECT_EQ(si_open(), 0);
    reader.start();
    EXPECT_EQ(si_send_erase(), 0);
    EXPECT_EQ(si_send_image(w, h, image), 0);
    return decode(reader.finish());
}

} // namespace

TEST(IisPackets, EraseHeaderIsTheSameEveryTime) {
    FifoHome home;
    Reader reader(home.out_path());
    ASSERT_EQ(si_open(), 0);
    reader.start();
    ASSERT_EQ(si_send_erase(), 0);
    ASSERT_EQ(si_send_erase(), 0);
    const auto packets = decode(reader.finish());
    ASSERT_EQ(packets.size(), 2u);
    for (const auto& p : packets) {
        const IISM70& h = p.hdr;
        EXPECT_EQ(h.tid, 0);
        EXPECT_EQ(h.thingct, 0);
        EXPECT_EQ(h.subunit, 5);
        EXPECT_EQ(h.x, 0);
        EXPECT_EQ(h.y, 0);
        EXPECT_EQ(h.z, 1);
        EXPECT_EQ(h.t, 0);
        // The eight 16-bit words of a header must add up to 0xFFFF. Here the known fields add up
        // to 6 (subunit 5 and z 1), which leaves 0xFFF9 for the checksum.
        EXPECT_EQ(word_sum(h), 0xFFFF);
    }
    // Two erases in a row show that nothing carries over between calls, such as an old checksum
    // being summed into the new one.
    EXPECT_EQ(std::memcmp(&packets[0].hdr, &packets[1].hdr, sizeof(IISM70)), 0);
}

TEST(IisPackets, EraseReopensAClosedLink) {
    FifoHome home;
    Reader reader(home.out_path());
    // The FifoHome constructor closes the link, so the erase starts from a closed one. The reader
    // is never started: the pipe's own buffer holds a single header.
    ASSERT_EQ(si_datain, -1);
    ASSERT_EQ(si_send_erase(), 0); // opens the pipes itself
    EXPECT_NE(si_datain, -1);
    EXPECT_NE(si_dataout, -1);
}

TEST(IisPackets, WcsText) {
    FifoHome home;
    Reader reader(home.out_path());
    ASSERT_EQ(si_open(), 0);
    reader.start();
    int conf = 0, fw = 0, fh = 0;
    // 700 x 600 does not fit 512 x 512, so the second line of the default table, 800 x 800, is
    // chosen.
    ASSERT_EQ(si_set_fb_index(700, 600, &conf, &fw, &fh), 0);
    ASSERT_EQ(fw, 800);
    ASSERT_EQ(si_send_wcs(700, 600, 1000.f, 5506.25f), 0);
    const auto packets = decode(reader.finish());
    ASSERT_EQ(packets.size(), 1u);
    const IISM70& h = packets[0].hdr;
    // The offsets follow from centring the picture. The side borders are 400 - 350 = 50 columns,
    // and 1 - 50 = -49; the borders above and below are 400 - 300 = 100 lines, and 800 - 100 =
    // 700. The scale limits passed in come next.
    const std::string text = "HALVERN  ASTRONOMY\n1.000000 0.000000 0.000000 -1.000000 "
                             "-49.000000 700.000000 1000.000000 5506.250000 1";
    EXPECT_EQ(h.tid, 0x4000);
    // The count is negative and includes the terminating zero byte, which is sent with the text.
    EXPECT_EQ(h.thingct, -static_cast<int>(text.size() + 1));
    EXPECT_EQ(h.subunit, 0x11);
    EXPECT_EQ(h.t, 1); // configuration 2, 0-based
    EXPECT_EQ(word_sum(h), 0xFFFF);
    ASSERT_EQ(packets[0].data.size(), text.size() + 1);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(packets[0].data.data())), text);
    EXPECT_EQ(packets[0].data.back(), 0);
}

TEST(IisPackets, RowsPerPacketAndLineOrder) {
    struct Case {
        int image, fb, rows;
    };
    // A packet carries at most 32768 bytes in whole rows: 32768 / 512 = 64, 32768 / 800 = 40 with
    // a remainder dropped, 32768 / 1024 = 32. The pictures are taller than that, so their height
    // does not limit the rows.
    for (const Case c : {Case{300, 512, 64}, Case{600, 800, 40}, Case{1000, 1024, 32}}) {
        SCOPED_TRACE(c.fb);
        // A fresh home for each case resets the link, the environment and the chosen
        // configuration.
        FifoHome home;
        // si_send_image() uses the configuration chosen last, so it must be set before display().
        // The output pointers may be null.
        ASSERT_EQ(si_set_fb_index(c.image, c.image, nullptr, nullptr, nullptr), 0);
        ASSERT_EQ(si_fb_width, c.fb);
        const auto packets = display(home, quadrant_image(c.image, c.image), c.image, c.image);
        // The erase of the caller; then the WCS that chooses the configuration,
        // an erase of the frame in it and the same WCS again (a fresh DS9 draws
        // into no frame after a change of configuration until it erases one);
        // then the image packets from the top of the frame buffer down.
        ASSERT_EQ(packets.size(), 4u + c.fb / c.rows);
        EXPECT_EQ(packets[0].hdr.subunit, 5);
        EXPECT_EQ(packets[1].hdr.subunit, 0x11);
        EXPECT_EQ(packets[1].hdr.t, si_fb_conf);
        EXPECT_EQ(std::memcmp(&packets[2].hdr, &packets[0].hdr, sizeof(IISM70)), 0);
        EXPECT_EQ(std::memcmp(&packets[3].hdr, &packets[1].hdr, sizeof(IISM70)), 0);
        EXPECT_EQ(packets[3].data, packets[1].data);
        for (std::size_t k = 4; k < packets.size(); ++k) {
            const IISM70& h = packets[k].hdr;
            EXPECT_EQ(h.tid, 0x4000);
            EXPECT_EQ(h.subunit, 1);
            EXPECT_EQ(static_cast<std::uint16_t>(h.thingct),
                      static_cast<std::uint16_t>(-(c.rows * c.fb)));
            EXPECT_EQ(h.x, 0);
            // Image packets start at index 4 and y is the lowest line of each. With 512 lines,
            // packet 4 has y = 512 - 64 = 448 and packet 11, the last, has y = 0.
            EXPECT_EQ(h.y, c.fb - c.rows * static_cast<int>(k - 3));
            EXPECT_EQ(h.z, 1);
            EXPECT_EQ(h.t, 0);
            EXPECT_EQ(word_sum(h), 0xFFFF);
        }
        EXPECT_EQ(packets.back().hdr.y, 0);
    }
}

TEST(IisPackets, FullPacketCountIs0x8000) {
    FifoHome home;
    const auto packets = display(home, quadrant_image(256, 256), 256, 256);
    // Four leading packets and 512 / 64 = 8 image packets. Each of those holds 64 x 512 = 32768
    // bytes, and in 16 bits -32768 has the same pattern as 32768, namely 0x8000. A reader has to
    // take the negated count as unsigned.
    ASSERT_EQ(packets.size(), 12u);
    EXPECT_EQ(static_cast<std::uint16_t>(packets[4].hdr.thingct), 0x8000);
    EXPECT_EQ(packets[4].hdr.y, 448);
}

TEST(IisPackets, PictureIsCentredWithZeroBorderAndMemoryKept) {
    FifoHome home;
    auto image = quadrant_image(256, 256);
    const auto before = image;
    // Captured around the display because the scaling limits are reported on stderr.
    testing::internal::CaptureStderr();
    const auto packets = display(home, image, 256, 256);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(image, before); // the camera's pixels, not display values
    const auto fb = frame_buffer(packets, 512, 512);
    // frame_buffer() fills lines that no packet reached with 0xEE, a value the expected frame does
    // not contain, so a missing line fails here as well as a misplaced one.
    EXPECT_EQ(fb, expected_frame(image, 256, 256, 512, 512));
    // Picture lines 0-127 and 384-511 (frame-buffer lines 511-384, 127-0) are zero,
    // and so are columns 0-127 and 384-511 of the others.
    for (int line = 0; line < 512; ++line) {
        // The borders are 256 - 128 = 128 lines. The inner range is the same whether lines count
        // from the top or the bottom, since 511 - 128 = 383.
        const bool inside_lines = line >= 128 && line < 384;
        for (int c = 0; c < 512; ++c) {
            const bool inside = inside_lines && c >= 128 && c < 384;
            const std::uint8_t v = fb[static_cast<std::size_t>(line) * 512 + c];
            if (inside)
                ASSERT_TRUE(v >= 1 && v <= 200) << line << "," << c;
            else
                ASSERT_EQ(v, 0) << line << "," << c;
        }
    }
    float z1 = 0, z2 = 0;
    // The limits are computed again from the same pixels, so the expected message follows zscale()
    // and holds no fixed numbers.
    zscale(std::span<const std::uint16_t>(image), 256, 256, z1, z2);
    char line[80];
    std::snprintf(line, sizeof line, "z1= %f, z2=%f\n", z1, z2);
    EXPECT_NE(err.find(line), std::string::npos) << err;
}

TEST(IisPackets, LeftoverLinesLandInPlace) {
    // Frame buffers whose height is no multiple of the rows per packet: a short
    // image (R = h) and the 1144 x 880 configuration (R = 28).
    struct Case {
        // `rows` is the smaller of the picture height and 32768 / fb_w; `leftover` is what remains
        // of fb_h. 512 = 10 x 50 + 12, 880 = 31 x 28 + 12 and 512 = 170 x 3 + 2.
        int w, h, fb_w, fb_h, rows, leftover;
        const char* table;
    };
    for (const Case c : {Case{256, 50, 512, 512, 50, 12, "1 2 512 512\n"},
                         Case{1000, 870, 1144, 880, 28, 12, "9 2 1144 880\n"},
                         Case{100, 3, 512, 512, 3, 2, "1 2 512 512\n"}}) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
        FifoHome home;
        home.set_table(c.table);
        ASSERT_EQ(si_set_fb_index(c.w, c.h, nullptr, nullptr, nullptr), 0);
        ASSERT_EQ(si_fb_width, c.fb_w);
        ASSERT_EQ(si_fb_height, c.fb_h);
        const auto image = quadrant_image(c.w, c.h);
        const auto packets = display(home, image, c.w, c.h);
        // Four leading packets, the full ones and one short one: 4 + 10 + 1 = 15 for the first
        // case.
        ASSERT_EQ(packets.size(), 4u + c.fb_h / c.rows + 1);
        const IISM70& last = packets.back().hdr;
        EXPECT_EQ(last.y, 0);
        EXPECT_EQ(-last.thingct, c.leftover * c.fb_w);
        EXPECT_EQ(word_sum(last), 0xFFFF);
        EXPECT_EQ(packets[4].hdr.y, c.fb_h - c.rows);
        EXPECT_EQ(frame_buffer(packets, c.fb_w, c.fb_h),
                  expected_frame(image, c.w, c.h, c.fb_w, c.fb_h));
    }
}

TEST(IisPackets, ImageLargerThanTheFrameBufferShowsItsCentre) {
    FifoHome home; // 512 x 512 chosen before; a 600 x 560 image is cut evenly
    // The offsets turn negative: 256 - 300 = -44 and 256 - 280 = -24. So 44 columns are lost on
    // either side, and 24 lines at the top and at the bottom.
    const auto image = quadrant_image(600, 560);
    const auto packets = display(home, image, 600, 560);
    EXPECT_EQ(frame_buffer(packets, 512, 512), expected_frame(image, 600, 560, 512, 512));
}

TEST(IisPackets, ShortImageBufferIsRefused) {
    FifoHome home;
    // 20 x 20 needs 400 pixels and there are 100. No reader has the FIFO open here, so the
    // function name in the message is what tells this refusal from a failed open.
    std::vector<std::uint16_t> image(100);
    StderrCapture err;
    EXPECT_EQ(si_send_image(20, 20, image), -1);
    EXPECT_EQ(si_send_image(0, 20, image), -1);
    EXPECT_NE(err.text().find("si_send_image"), std::string::npos);
}

TEST(IisPackets, FrameBufferTallerThanTheLineFieldIsRefused) {
    // Line numbers past 32767 would wrap in the 16-bit y field and overwrite
    // the top of the frame with the wrong rows.
    FifoHome home;
    // The table search accepts this height; it is si_send_image() that has to turn it down, before
    // an erase or a WCS goes out.
    home.set_table("1 1 512 40000\n");
    ASSERT_EQ(si_set_fb_index(10, 10, nullptr, nullptr, nullptr), 0);
    Reader reader(home.out_path());
    ASSERT_EQ(si_open(), 0);
    reader.start();
    StderrCapture err;
    EXPECT_EQ(si_send_image(10, 10, std::vector<std::uint16_t>(100, 7)), -1);
    EXPECT_NE(err.text().find("can't send a 512x40000 frame buffer"), std::string::npos);
    EXPECT_TRUE(decode(reader.finish()).empty());
}

TEST(IisTable, ConfigurationSearch) {
    struct Case {
        const char* name;
        const char* table;
        int w, h;
        int result, conf, fb_w, fb_h;
        const char* message; // expected on stderr, "" for none
    };
    // Configuration numbers count from 1 in the table and from 0 in the result, so line "4 1 300
    // 200" gives 3. A line with a width but no height ends the search if the width fits, even with
    // a good line after it. Of the skipped lines only "1 2" is reported; comment, blank and
    // non-numeric lines pass silently, and text after the fourth number is ignored.
    const Case cases[] = {
        {"first fitting line wins", "1 2 1024 1024\n2 2 512 512\n", 300, 300, 0, 0, 1024, 1024, ""},
        {"width and height both", "1 2 512 256\n2 2 256 512\n3 2 512 512\n", 300, 300, 0, 2, 512,
         512, ""},
        {"exact size fits", "4 1 300 200\n", 300, 200, 0, 3, 300, 200, ""},
        {"three numbers fitting stop the search", "1 2 512\n2 2 1024 1024\n", 300, 300, -1, -1, -1,
         -1, "Error: configuration not found in"},
        {"three numbers too small are passed", "1 2 128\n2 2 512 512\n", 300, 300, 0, 1, 512, 512,
         ""},
        {"bad lines skipped", "1 2\n# 1 2 512 512\n\n  \t\nimt 1 2 512 512\n \t5 1 512 512 x\n",
         300, 300, 0, 4, 512, 512, "imtool: bad config `1 2'\n"},
        {"no fitting line", "1 2 128 128\n2 2 256 256\n", 300, 300, -1, -1, -1, -1,
         "Error: configuration not found in"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FifoHome home;
        home.set_table(c.table);
        // Values that no table here gives, so that an unwanted write to the globals shows after a
        // failed search.
        si_fb_conf = 7;
        si_fb_width = si_fb_height = 99;
        int conf = 0, fw = 0, fh = 0;
        StderrCapture err;
        // On failure the three outputs become -1, while the globals keep their values.
        EXPECT_EQ(si_set_fb_index(c.w, c.h, &conf, &fw, &fh), c.result);
        const std::string text = err.text();
        EXPECT_EQ(conf, c.conf);
        EXPECT_EQ(fw, c.fb_w);
        EXPECT_EQ(fh, c.fb_h);
        if (c.result == 0) {
            EXPECT_EQ(si_fb_conf, c.conf);
            EXPECT_EQ(si_fb_width, c.fb_w);
            EXPECT_EQ(si_fb_height, c.fb_h);
        } else { // a failed search leaves the chosen configuration alone
            EXPECT_EQ(si_fb_conf, 7);
            EXPECT_EQ(si_fb_width, 99);
        }
        if (*c.message)
            EXPECT_NE(text.find(c.message), std::string::npos) << text;
        else
            EXPECT_EQ(text, "");
    }
}

TEST(IisTable, SearchOrderEndsWithTheProjectCopy) {
    FifoHome home;
    // FifoHome sets the lower-case variable, which would hide the upper-case one.
    unsetenv("imtoolrc");
    setenv("IMTOOLRC", "/x/upper", 1);
    auto names = si_imtoolrc_candidates();
    const std::vector<std::string> expected = {
        "/x/upper", home.home() + "/.imtoolrc", "/usr/local/lib/imtoolrc",
        "/usr/lib/iraf/dev/imtoolrc", VELKOR_SOURCE_DIR "/share/imtoolrc"};
    EXPECT_EQ(names, expected);
    setenv("imtoolrc", "/x/lower", 1); // the lower-case name comes first
    names = si_imtoolrc_candidates();
    EXPECT_EQ(names.front(), "/x/lower");
    // The second place is still the home directory, so the lower-case name replaces the upper-case
    // one in the list and does not just precede it.
    EXPECT_EQ(names[1], home.home() + "/.imtoolrc");

    // A table in the home directory is read before the system places.
    setenv("imtoolrc", (home.dir() + "/missing").c_str(), 1);
    std::ofstream(home.home() + "/.imtoolrc") << "6 1 640 480\n";
    int conf = 0, fw = 0, fh = 0;
    EXPECT_EQ(si_set_fb_index(600, 400, &conf, &fw, &fh), 0);
    EXPECT_EQ(conf, 5);
}

TEST(IisTable, ProjectCopyGivesTheStandardConfigurations) {
    FifoHome home;
    setenv("imtoolrc", VELKOR_SOURCE_DIR "/share/imtoolrc", 1);
    struct Case {
        int w, h, conf, fb_w, fb_h;
    };
    // Sizes at the limits: 512 still fits the first configuration, and one column more moves the
    // picture to 800 x 800 although its height is only 100.
    for (const Case c :
         {Case{256, 256, 0, 512, 512}, Case{512, 512, 0, 512, 512}, Case{513, 100, 1, 800, 800},
          Case{1024, 1024, 2, 1024, 1024}, Case{2048, 2048, 4, 2048, 2048}}) {
        int conf = 0, fw = 0, fh = 0;
        EXPECT_EQ(si_set_fb_index(c.w, c.h, &conf, &fw, &fh), 0);
        EXPECT_EQ(conf, c.conf);
        EXPECT_EQ(fw, c.fb_w);
        EXPECT_EQ(fh, c.fb_h);
    }
}

TEST(IisPipes, SearchOrder) {
    FifoHome home;
    const std::string alt = home.dir() + "/alt";
    mkfifo((alt + "i").c_str(), 0600);
    mkfifo((alt + "o").c_str(), 0600);
    std::ofstream(home.dir() + "/plain") << "x";

    struct Case {
        const char* name;
        std::string indev, outdev; // empty: unset
        std::string expected_out;
    };
    // The two variables count only as a pair of FIFOs. If OUTDEV is unset or INDEV names a regular
    // file, both pipes are taken from the home directory, even where the other variable is good.
    const Case cases[] = {
        {"INDEV and OUTDEV", alt + "i", alt + "o", alt + "o"},
        {"INDEV without OUTDEV", alt + "i", "", home.out_path()},
        {"regular file does not count", home.dir() + "/plain", alt + "o", home.out_path()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.indev.empty() ? unsetenv("INDEV") : setenv("INDEV", c.indev.c_str(), 1);
        c.outdev.empty() ? unsetenv("OUTDEV") : setenv("OUTDEV", c.outdev.c_str(), 1);
        // Only the expected pipe has a reader, so only its open can succeed.
        Reader reader(c.expected_out);
        ASSERT_EQ(si_open(), 0);
        EXPECT_NE(si_dataout, -1);
        si_close();
        EXPECT_EQ(si_datain, -1);
        EXPECT_EQ(si_dataout, -1);
    }
}

TEST(IisPipes, Failures) {
    FifoHome home;
    {
        StderrCapture err;
        unsetenv("HOME");
        EXPECT_EQ(si_open(), -1);
        // rfind() with position 0 can match only at the start, so this asks whether the output
        // begins with the message and lets more text follow.
        EXPECT_EQ(err.text().rfind("(si_open_namedpipe) can't find HOME\n", 0), 0u);
    }
    {
        // An empty HOME has to be treated like a missing one.
        setenv("HOME", "", 1);
        StderrCapture err;
        EXPECT_EQ(si_open(), -1);
        EXPECT_EQ(err.text().rfind("(si_open_namedpipe) can't find HOME\n", 0), 0u);
    }
    // On a machine that has the system-wide pipe the message would be different, so the check is
    // left out there.
    if (access("/dev/imt1i", F_OK) != 0) {
        setenv("HOME", home.dir().c_str(), 1); // no pipes there
        StderrCapture err;
        EXPECT_EQ(si_open(), -1);
        EXPECT_EQ(err.text().rfind("(si_open_namedpipe) can't open named pipes\n", 0), 0u);
    }
    {
        // The pipes exist but nothing reads them: the open fails at once.
        setenv("HOME", home.home().c_str(), 1);
        StderrCapture err;
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(si_open(), -1);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
        // Opening a FIFO for writing without blocking fails with ENXIO when no process reads it,
        // and this is the system's text for it.
        EXPECT_EQ(err.text(), "(si_open_namedpipe) can't open " + home.out_path() +
                                  "\nNo such device or address\n");
        // A half-open link must not remain: both descriptors are given up when the second pipe
        // fails.
        EXPECT_EQ(si_datain, -1);
        EXPECT_EQ(si_dataout, -1);
        // The first capture has ended with its text(), so a second may begin. The erase tries to
        // open the closed link itself and so meets the same failure.
        StderrCapture err2;
        EXPECT_EQ(si_send_erase(), -1);
        EXPECT_NE(err2.text().find("can't open"), std::string::npos);
    }
}

TEST(IisWrite, ReaderGoneFailsTheWriteNotTheProgram) {
    FifoHome home;
    const auto image = quadrant_image(512, 512);
    Reader reader(home.out_path());
    ASSERT_EQ(si_open(), 0);
    // With the only reader gone, the next write gets EPIPE and raises SIGPIPE, whose default
    // action would end the program.
    reader.close_now(); // the server dies before the image
    StderrCapture err;
    EXPECT_EQ(si_send_image(512, 512, image), -1);
    const std::string text = err.text();
    EXPECT_NE(text.find("(si_write) can't write\nBroken pipe\n"), std::string::npos) << text;
    EXPECT_EQ(si_datain, -1); // closed, so the next display reconnects
    EXPECT_EQ(si_dataout, -1);
    // A SIGPIPE that was blocked during the write but left pending would strike as soon as it was
    // unblocked, so it must have been consumed.
    sigset_t pending;
    sigpending(&pending);
    EXPECT_FALSE(sigismember(&pending, SIGPIPE));

    // A new server on the same FIFO: the erase has to reopen the link without a call of si_open().
    Reader again(home.out_path());
    ASSERT_EQ(si_send_erase(), 0);
}

// A server that stalls mid-packet and then resumes must not read the next
// display out of step: the link stays open and completes the packet first.
TEST(IisWrite, StalledServerTimesOutAndIsKeptInStep) {
    FifoHome home;
    home.set_table("1 2 512 512\n5 1 2048 2048\n");
    // The time-out is shared by the whole process and FifoHome does not reset it, so it is set
    // back to 30000 below.
    si_set_write_timeout(300);
    Reader reader(home.out_path()); // opened, not read yet
    ASSERT_EQ(si_open(), 0);
    {
        // 4 MiB: more than even an enlarged pipe holds.
        ASSERT_EQ(si_set_fb_index(2048, 2048, nullptr, nullptr, nullptr), 0);
        StderrCapture err;
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(si_send_image(2048, 2048, quadrant_image(2048, 2048)), -1);
        const auto took = std::chrono::steady_clock::now() - t0;
        // The lower bound shows that the link did wait for the server, the upper one that it gave
        // up.
        EXPECT_GE(took, std::chrono::milliseconds(300));
        EXPECT_LT(took, std::chrono::seconds(10));
        EXPECT_NE(err.text().find("(si_write) can't write\nConnection timed out\n"),
                  std::string::npos);
    }
    EXPECT_NE(si_dataout, -1); // kept: the server is owed the rest of a packet

    reader.start(); // the server resumes
    si_set_write_timeout(30000);
    const auto image = quadrant_image(256, 256);
    // The link is still open here, so this erase has to be preceded by the rest of the interrupted
    // packet.
    ASSERT_EQ(si_send_erase(), 0);
    ASSERT_EQ(si_set_fb_index(256, 256, nullptr, nullptr, nullptr), 0);
    ASSERT_EQ(si_send_image(256, 256, image), 0);
    const auto bytes = reader.finish();

    // Every packet whole, with a good checksum; the last display exactly.
    const auto packets = decode(bytes);
    std::size_t total = 0, last_erase = 0;
    for (std::size_t i = 0; i < packets.size(); ++i) {
        EXPECT_EQ(word_sum(packets[i].hdr), 0xFFFF) << "packet " << i;
        total += sizeof(IISM70) + packets[i].data.size();
        if (packets[i].hdr.subunit == 5) last_erase = i;
    }
    // decode() stops at a packet that is cut short, so equal totals mean that the stream ends on a
    // packet boundary with no stray bytes.
    EXPECT_EQ(total, bytes.size());
    // Starts at the last erase, the one si_send_image() sends itself. The packets of the stalled
    // frame have rows of 2048 bytes and would be misread as rows of 512.
    const std::vector<Packet> shown(packets.begin() + static_cast<long>(last_erase), packets.end());
    EXPECT_EQ(frame_buffer(shown, 512, 512), expected_frame(image, 256, 256, 512, 512));
}

TEST(IisWrite, SlowServerIsNotCutOff) {
    // 32 KiB every 30 ms of a 4 MiB frame: at least 2.8 s in all even with
    // 1 MiB in the pipe, more than the 2 s time-out, while the server is
    // never silent for more than a small part of it, even on a loaded machine.
    FifoHome home;
    home.set_table("5 1 2048 2048\n");
    constexpr int timeout_ms = 2000;
    si_set_write_timeout(timeout_ms);
    const auto image = quadrant_image(256, 256);
    Reader reader(home.out_path(), 32768, 30);
    ASSERT_EQ(si_open(), 0);
    reader.start();
    ASSERT_EQ(si_set_fb_index(2048, 2048, nullptr, nullptr, nullptr), 0);
    const auto t0 = std::chrono::steady_clock::now();
    const int rc = si_send_image(256, 256, image);
    const auto took = std::chrono::steady_clock::now() - t0;
    si_set_write_timeout(30000);
    EXPECT_EQ(rc, 0);
    // Longer than one time-out in all: a time-out for the whole write fails.
    EXPECT_GT(took, std::chrono::milliseconds(timeout_ms));
    const auto packets = decode(reader.finish());
    EXPECT_EQ(frame_buffer(packets, 2048, 2048), expected_frame(image, 256, 256, 2048, 2048));
}
