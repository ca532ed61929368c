// A stand-in for an IIS display server on the program's FIFO pair, for the
// tests and the benchmark: it keeps a frame buffer in the configuration the
// WCS names, takes erases and image rows, and answers reads of the WCS and
// of frame-buffer lines, as ximtool and DS9 do. Its faults make it a server
// that takes the packets but does not show them.
#pragma once

#include "sao-iis.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace iis_test {

class FakeServer {
  public:
    enum class Fault {
        none,
        silent,      // reads every packet, never answers a read
        blank,       // answers pixel reads with zeros
        wrong,       // answers pixel reads with every byte one higher
        drop_packet, // loses the third image packet of each display
        other_wcs,   // answers WCS reads with another configuration's text
        closes,      // closes its reply pipe instead of answering
        late,        // holds its answer to the first read until release()
    };

    // `table`: frame-buffer configurations as in an imtoolrc file.
    // Opens the request pipe at once (so the link's open finds a reader);
    // call start() after si_open().
    FakeServer(const std::string& request_path, const std::string& reply_path,
               const std::string& table, Fault fault = Fault::none)
        : reply_path_(reply_path), fault_(fault) {
        std::istringstream lines(table);
        std::string line;
        while (std::getline(lines, line)) {
            std::istringstream in(line);
            int n = 0, frames = 0, w = 0, h = 0;
            if (in >> n >> frames >> w >> h) configs_[n - 1] = {w, h};
        }
        in_ = open(request_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    }
    ~FakeServer() {
        finish();
        if (in_ >= 0) close(in_);
        if (out_ >= 0) close(out_);
    }
    FakeServer(const FakeServer&) = delete;
    FakeServer& operator=(const FakeServer&) = delete;

    bool ok() const { return in_ >= 0; }
    // Serves until the link closes its end.
    void start() {
        fcntl(in_, F_SETFL, O_RDONLY);
        out_ = open(reply_path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (out_ >= 0) fcntl(out_, F_SETFL, O_WRONLY);
        thread_ = std::thread([this] { serve(); });
    }
    // Waits for the end of the stream (after si_close).
    void finish() {
        release();
        if (thread_.joinable()) thread_.join();
    }
    // Lets a `late` server send the answer it holds.
    void release() {
        {
            std::lock_guard lock(hold_mutex_);
            released_ = true;
        }
        hold_.notify_all();
    }
    int reads_answered() const { return answered_; }

  private:
    bool read_all(void* buf, std::size_t n) {
        auto* p = static_cast<unsigned char*>(buf);
        while (n > 0) {
            const ssize_t k = read(in_, p, n);
            if (k <= 0) return false;
            p += k;
            n -= static_cast<std::size_t>(k);
        }
        return true;
    }
    void reply(const std::vector<unsigned char>& bytes) {
        if (fault_ == Fault::silent) return;
        if (fault_ == Fault::closes) {
            if (out_ >= 0) close(out_);
            out_ = -1;
            return;
        }
        if (fault_ == Fault::late && answered_ == 0) {
            std::unique_lock lock(hold_mutex_);
            hold_.wait(lock, [this] { return released_; });
        }
        std::size_t done = 0;
        while (out_ >= 0 && done < bytes.size()) {
            const ssize_t k = write(out_, bytes.data() + done, bytes.size() - done);
            if (k <= 0) return;
            done += static_cast<std::size_t>(k);
        }
        ++answered_;
    }
    void serve() {
        int image_packets = 0;
        for (;;) {
            IISM70 h{};
            if (!read_all(&h, sizeof h)) return;
            const bool reading = (static_cast<std::uint16_t>(h.tid) & 0x8000) != 0;
            const std::size_t n = static_cast<std::uint16_t>(-h.thingct);
            if (reading) {
                std::vector<unsigned char> out;
                if (h.subunit == 0x11) {
                    std::string text = wcs_;
                    if (fault_ == Fault::other_wcs) text = "HALVERN  ASTRONOMY\n1 0 0 -1 1 1 0 1 1";
                    out.assign(320, 0);
                    std::memcpy(out.data(), text.data(), std::min<std::size_t>(text.size(), 319));
                } else {
                    out.assign(n, 0);
                    const std::size_t at = static_cast<std::size_t>(h.y) * width_ + h.x;
                    for (std::size_t k = 0; k < n && at + k < fb_.size(); ++k)
                        out[k] = fb_[at + k];
                    if (fault_ == Fault::blank) std::fill(out.begin(), out.end(), 0);
                    if (fault_ == Fault::wrong)
                        for (auto& v : out)
                            ++v;
                }
                reply(out);
                continue;
            }
            std::vector<unsigned char> data(h.tid == 0 ? 0 : n);
            if (!read_all(data.data(), data.size())) return;
            if (h.subunit == 5) {
                std::fill(fb_.begin(), fb_.end(), 0);
                image_packets = 0;
            } else if (h.subunit == 0x11) {
                wcs_.assign(reinterpret_cast<const char*>(data.data()),
                            strnlen(reinterpret_cast<const char*>(data.data()), data.size()));
                const auto c = configs_.find(h.t);
                if (c != configs_.end() && c->second != size_) {
                    size_ = c->second;
                    width_ = size_.first;
                    fb_.assign(static_cast<std::size_t>(size_.first) * size_.second, 0);
                }
            } else if (h.subunit == 1) {
                if (fault_ == Fault::drop_packet && ++image_packets == 3) continue;
                const std::size_t at = static_cast<std::size_t>(h.y) * width_ + h.x;
                for (std::size_t k = 0; k < data.size() && at + k < fb_.size(); ++k)
                    fb_[at + k] = data[k];
            }
        }
    }

    std::string reply_path_;
    Fault fault_;
    int in_ = -1, out_ = -1;
    std::map<int, std::pair<int, int>> configs_;
    std::pair<int, int> size_{0, 0};
    int width_ = 0;
    std::vector<unsigned char> fb_;
    std::string wcs_;
    std::atomic<int> answered_{0};
    std::mutex hold_mutex_;
    std::condition_variable hold_;
    bool released_ = false;
    std::thread thread_;
};

} // namespace iis_test
