// Test side of the display link: a private pair of FIFOs, a reader that
// collects what the link writes, and a decoder for the IIS packets.
#pragma once

#include "sao-iis.h"
#include "zscale.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace iis_test {

struct Packet {
    IISM70 hdr{};
    std::vector<std::uint8_t> data;
};

// Splits a byte stream into packets: writes (tid 0x4000) carry -thingct bytes.
inline std::vector<Packet> decode(const std::vector<std::uint8_t>& bytes) {
    std::vector<Packet> out;
    std::size_t pos = 0;
    while (pos + sizeof(IISM70) <= bytes.size()) {
        Packet p;
        std::memcpy(&p.hdr, bytes.data() + pos, sizeof(IISM70));
        pos += sizeof(IISM70);
        const std::size_t len = p.hdr.tid == 0x4000 ? static_cast<std::size_t>(-p.hdr.thingct) : 0;
        if (pos + len > bytes.size()) break;
        p.data.assign(bytes.begin() + pos, bytes.begin() + pos + len);
        pos += len;
        out.push_back(std::move(p));
    }
    return out;
}

inline int word_sum(const IISM70& h) {
    std::uint16_t w[8];
    std::memcpy(w, &h, sizeof w);
    int sum = 0;
    for (auto v : w)
        sum += v;
    return sum & 0xFFFF;
}

// Frame buffer (line 0 first, as the packets number them) built from the
// image packets of a stream.
inline std::vector<std::uint8_t> frame_buffer(const std::vector<Packet>& packets, int F, int G) {
    std::vector<std::uint8_t> fb(static_cast<std::size_t>(F) * G, 0xEE); // 0xEE: never written
    for (const auto& p : packets) {
        if (p.hdr.subunit != 1) continue;
        const int rows = static_cast<int>(p.data.size()) / F;
        for (int r = 0; r < rows; ++r) {
            const int line = p.hdr.y + r;
            if (line < 0 || line >= G) continue;
            std::memcpy(fb.data() + static_cast<std::size_t>(line) * F,
                        p.data.data() + static_cast<std::size_t>(r) * F, F);
        }
    }
    return fb;
}

// The frame buffer a display of `image` should leave: picture line L (from
// the top of the centred picture) on frame-buffer line G - 1 - L, zero around.
inline std::vector<std::uint8_t> expected_frame(const std::vector<std::uint16_t>& image, int w,
                                                int h, int F, int G) {
    float z1 = 0, z2 = 0;
    zscale(std::span<const std::uint16_t>(image), w, h, z1, z2);
    const display_scale s = display_scale_for(z1, z2);
    const int xoff = F / 2 - w / 2, yoff = G / 2 - h / 2;
    std::vector<std::uint8_t> fb(static_cast<std::size_t>(F) * G, 0);
    for (int L = 0; L < G; ++L) {
        const int i = L - yoff;
        if (i < 0 || i >= h) continue;
        for (int c = 0; c < F; ++c) {
            const int j = c - xoff;
            if (j < 0 || j >= w) continue;
            fb[static_cast<std::size_t>(G - 1 - L) * F + c] =
                display_value(s, image[static_cast<std::size_t>(i) * w + j]);
        }
    }
    return fb;
}

// A test image with a different value in each quadrant and a gentle texture.
inline std::vector<std::uint16_t> quadrant_image(int w, int h) {
    std::vector<std::uint16_t> im(static_cast<std::size_t>(w) * h);
    for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c)
            im[static_cast<std::size_t>(r) * w + c] = static_cast<std::uint16_t>(
                1000 + (r < h / 2 ? 3000 : 0) + (c < w / 2 ? 1500 : 0) + (r * 7 + c * 3) % 50);
    return im;
}

// A private directory with the FIFO pair as $HOME/.imt1i and $HOME/.imt1o,
// the environment pointed at it, and a frame-buffer table.
class FifoHome {
  public:
    FifoHome() {
        char tmpl[] = "/tmp/velkor-iis.XXXXXX";
        dir_ = mkdtemp(tmpl);
        home_ = dir_ + "/home";
        std::filesystem::create_directory(home_);
        mkfifo((home_ + "/.imt1i").c_str(), 0600);
        mkfifo((home_ + "/.imt1o").c_str(), 0600);
        setenv("HOME", home_.c_str(), 1);
        unsetenv("INDEV");
        unsetenv("OUTDEV");
        unsetenv("IMTOOLRC");
        set_table("1 2 512 512\n2 2 800 800\n3 2 1024 1024\n9 2 1144 880\n");
        si_close();
        si_fb_conf = 0;
        si_fb_width = si_fb_height = 512;
    }
    ~FifoHome() {
        si_close();
        std::filesystem::remove_all(dir_);
    }
    FifoHome(const FifoHome&) = delete;
    FifoHome& operator=(const FifoHome&) = delete;

    void set_table(const std::string& text) {
        const std::string path = dir_ + "/imtoolrc";
        std::ofstream(path) << text;
        setenv("imtoolrc", path.c_str(), 1);
    }
    const std::string& home() const { return home_; }
    const std::string& dir() const { return dir_; }
    std::string out_path() const { return home_ + "/.imt1o"; }

  private:
    std::string dir_, home_;
};

// Reads the program-to-server FIFO on a thread until the writer closes it.
// `chunk` and `pause_ms` make it a slow server; `stalled` makes it read nothing.
class Reader {
  public:
    // `keep` false: a server that reads and forgets, for long runs.
    explicit Reader(const std::string& path, std::size_t chunk = 65536, int pause_ms = 0,
                    bool keep = true)
        : chunk_(chunk), pause_ms_(pause_ms), keep_(keep) {
        fd_ = open(path.c_str(), O_RDONLY | O_NONBLOCK);
    }
    ~Reader() {
        stop();
        if (fd_ >= 0) close(fd_);
    }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    bool ok() const { return fd_ >= 0; }
    // Starts reading (call after si_open, so a first empty read is not EOF).
    void start() {
        fcntl(fd_, F_SETFL, O_RDONLY);
        thread_ = std::thread([this] {
            std::vector<std::uint8_t> buf(chunk_);
            for (;;) {
                const ssize_t n = read(fd_, buf.data(), buf.size());
                if (n <= 0) break;
                if (keep_) bytes_.insert(bytes_.end(), buf.begin(), buf.begin() + n);
                if (pause_ms_ > 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms_));
            }
        });
    }
    // Closes the link and waits for the end of the stream.
    std::vector<std::uint8_t> finish() {
        si_close();
        stop();
        return bytes_;
    }
    void close_now() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }

  private:
    void stop() {
        if (thread_.joinable()) thread_.join();
    }
    int fd_ = -1;
    std::size_t chunk_;
    int pause_ms_;
    bool keep_;
    std::thread thread_;
    std::vector<std::uint8_t> bytes_;
};

} // namespace iis_test
