// IIS display link over named pipes.
#include "sao-iis.h"

#include "share_dir.h"
#include "zscale.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <new>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

si_link si_display_link;
int& si_datain = si_display_link.datain;
int& si_dataout = si_display_link.dataout;
std::int16_t& si_fb_conf = si_display_link.fb_conf;
int& si_fb_width = si_display_link.fb_width;
int& si_fb_height = si_display_link.fb_height;

namespace {

constexpr std::int16_t IIS_WRITE = 0x4000; // packed bytes, written
// A read of packed bytes: the packed bit keeps one byte per pixel in the
// reply (without it a server sends two).
constexpr std::int16_t IIS_READ = static_cast<std::int16_t>(0xC000);
constexpr std::int16_t IIS_MEMORY = 1;
constexpr std::int16_t IIS_FEEDBACK = 5;
constexpr std::int16_t IIS_WCS = 0x11;
constexpr std::size_t IIS_WCS_REPLY = 320; // a server's answer to a WCS read

bool is_set(const char* s) {
    return s != nullptr && *s != '\0';
}

bool is_fifo(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
}

// Opens a FIFO end without waiting, then lets reads wait as usual. The write
// end stays non-blocking: si_write waits for it with poll().
int open_pipe(const std::string& path, int mode, bool keep_nonblocking) {
    const int fd = open(path.c_str(), mode | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        std::fprintf(stderr, "(si_open_namedpipe) can't open %s\n", path.c_str());
        std::perror("");
        return -1;
    }
    if (!keep_nonblocking) fcntl(fd, F_SETFL, mode);
    return fd;
}

// SIGPIPE stays blocked while the link writes, so a server that went away
// gives EPIPE instead of ending the program; a SIGPIPE raised by a write is
// taken off the thread before the old mask comes back. Guards nest: a display
// sets one up for all its writes, and only the outermost touches the mask.
class sigpipe_guard {
  public:
    sigpipe_guard() {
        if (si_display_link.sigpipe_guards++ > 0) return;
        sigemptyset(&pipe_set_);
        sigaddset(&pipe_set_, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        was_pending_ = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &pipe_set_, &old_);
    }
    ~sigpipe_guard() {
        if (--si_display_link.sigpipe_guards > 0) return;
        if (!was_pending_) {
            const int saved = errno;
            const timespec zero{0, 0};
            while (sigtimedwait(&pipe_set_, nullptr, &zero) == SIGPIPE) {
            }
            errno = saved;
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    sigpipe_guard(const sigpipe_guard&) = delete;
    sigpipe_guard& operator=(const sigpipe_guard&) = delete;

  private:
    sigset_t pipe_set_{};
    sigset_t old_{};
    bool was_pending_ = false;
};

IISM70 make_header(std::int16_t tid, std::int16_t thingct, std::int16_t subunit, std::int16_t y,
                   std::int16_t t) {
    IISM70 h{};
    h.tid = tid;
    h.thingct = thingct;
    h.subunit = subunit;
    h.x = 0;
    h.y = y;
    h.z = 1;
    h.t = t;
    si_checksum(h);
    return h;
}

// Reads up to four integers as "%d%d%d%d" would; returns how many.
int scan_config(const char* s, int out[4]) {
    int n = 0;
    const char* p = s;
    while (n < 4) {
        char* end = nullptr;
        errno = 0;
        const long v = std::strtol(p, &end, 10);
        if (end == p || errno == ERANGE || v < INT_MIN || v > INT_MAX) break;
        out[n++] = static_cast<int>(v);
        p = end;
    }
    return n;
}

} // namespace

void si_set_write_timeout(int milliseconds) {
    si_display_link.write_timeout_ms = std::max(0, milliseconds);
}
int si_write_timeout() {
    return si_display_link.write_timeout_ms;
}
void si_set_read_timeout(int milliseconds) {
    si_display_link.read_timeout_ms = std::max(0, milliseconds);
}
int si_read_timeout() {
    return si_display_link.read_timeout_ms;
}
void si_set_wait_hook(si_wait_func hook) {
    si_display_link.wait_hook = hook;
}

void si_checksum(IISM70& hdr) {
    hdr.checksum = 0;
    int sum = hdr.tid + hdr.thingct + hdr.subunit + hdr.checksum + hdr.x + hdr.y + hdr.z + hdr.t;
    hdr.checksum = static_cast<std::int16_t>(static_cast<std::uint16_t>((0xFFFF - sum) & 0xFFFF));
}

namespace {

// The pipe pairs (server to program, program to server) in the order they
// are tried.
std::vector<std::pair<std::string, std::string>> pipe_candidates() {
    std::vector<std::pair<std::string, std::string>> pairs;
    const char* indev = std::getenv("INDEV");
    const char* outdev = std::getenv("OUTDEV");
    if (is_set(indev) && is_set(outdev)) pairs.emplace_back(indev, outdev);
    const char* home = std::getenv("HOME");
    if (is_set(home))
        pairs.emplace_back(std::string(home) + "/." + "imt1i", std::string(home) + "/." + "imt1o");
    pairs.emplace_back(std::string("/dev/") + "imt1i", std::string("/dev/") + "imt1o");
    return pairs;
}

} // namespace

std::string si_pipe_name() {
    const auto pairs = pipe_candidates();
    for (const auto& p : pairs)
        if (is_fifo(p.first) && is_fifo(p.second)) return p.second;
    return pairs.front().second;
}

int si_open_namedpipe() {
    si_close_namedpipe(); // a second open must not leak the first pair
    const char* home = std::getenv("HOME");
    if (!is_set(home)) {
        std::fputs("(si_open_namedpipe) can't find HOME\n", stderr);
        std::perror("");
        return -1;
    }
    const std::vector<std::pair<std::string, std::string>> pairs = pipe_candidates();

    const std::pair<std::string, std::string>* chosen = nullptr;
    for (const auto& p : pairs) {
        if (is_fifo(p.first) && is_fifo(p.second)) {
            chosen = &p;
            break;
        }
    }
    if (chosen == nullptr) {
        std::fputs("(si_open_namedpipe) can't open named pipes\n", stderr);
        std::perror("");
        return -1;
    }

    // With no server reading, the non-blocking open of the write end fails
    // at once (ENXIO) instead of waiting for one.
    si_dataout = open_pipe(chosen->second, O_WRONLY, true);
    if (si_dataout < 0) return -1;
    // A roomier pipe lets the server drain one chunk while the next is
    // converted, and holds a batch of read-back replies; where the system
    // refuses, the default size serves.
    fcntl(si_dataout, F_SETPIPE_SZ, 1 << 20);
    si_datain = open_pipe(chosen->first, O_RDONLY, false);
    if (si_datain < 0) {
        close(si_dataout);
        si_dataout = -1;
        return -1;
    }
    fcntl(si_datain, F_SETPIPE_SZ, 1 << 20);
    return 0;
}

void si_close_namedpipe() {
    si_display_link.owed_bytes = 0; // a new connection starts on a packet boundary
    if (si_datain != -1) close(si_datain);
    if (si_dataout != -1) close(si_dataout);
    si_datain = -1;
    si_dataout = -1;
}

int si_flush_namedpipe() {
    return 0;
}

int si_open() {
    return si_open_namedpipe();
}
void si_close() {
    si_close_namedpipe();
}
int si_flush() {
    return si_flush_namedpipe();
}

namespace {

using steady = std::chrono::steady_clock;

// Waits until `fd` is ready for `events` or the deadline passes, calling the
// wait hook at least every 10 ms; poll()'s result (0: the deadline passed).
int wait_ready(int fd, short events, steady::time_point deadline) {
    for (;;) {
        pollfd pfd{fd, events, 0};
        auto wait = std::chrono::ceil<std::chrono::milliseconds>(deadline - steady::now()).count();
        wait = std::max<long long>(0, wait);
        if (si_display_link.wait_hook != nullptr) wait = std::min<long long>(wait, 10);
        const int ready = poll(&pfd, 1, static_cast<int>(wait));
        if (ready < 0 && errno == EINTR) continue;
        if (ready != 0) return ready;
        if (steady::now() >= deadline) return 0;
        if (si_display_link.wait_hook != nullptr) si_display_link.wait_hook();
    }
}

// Writes all of `buf` unless the server takes nothing for the whole time-out
// or goes away; 0, or the error number. `written` counts what went out.
int write_all(const void* buf, std::size_t nbytes, std::size_t& written) {
    const auto* p = static_cast<const unsigned char*>(buf);
    written = 0;
    if (si_dataout < 0) return EBADF;
    sigpipe_guard guard;
    auto deadline = steady::now() + std::chrono::milliseconds(si_display_link.write_timeout_ms);
    while (written < nbytes) {
        // Write first: a pipe with room takes the data without a poll. A
        // short write means the pipe is full: wait for room straight away.
        const ssize_t n = write(si_dataout, p + written, nbytes - written);
        if (n > 0) {
            written += static_cast<std::size_t>(n);
            deadline = steady::now() + std::chrono::milliseconds(si_display_link.write_timeout_ms);
            if (written == nbytes) break;
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
            return n < 0 ? errno : EIO;
        }
        const int ready = wait_ready(si_dataout, POLLOUT, deadline);
        if (ready < 0) return errno;
        if (ready == 0) return ETIMEDOUT; // the server has taken nothing for the whole time-out
    }
    return 0;
}

// After a failed write of a packet with `left` bytes unsent: a stalled
// server is owed the rest; a server that went away gets a fresh
// connection next time.
int write_failed(int failure, std::size_t left) {
    std::fputs("(si_write) can't write\n", stderr);
    errno = failure;
    std::perror("");
    if (failure == ETIMEDOUT && si_dataout >= 0) {
        si_display_link.owed_bytes = left;
    } else {
        si_close_namedpipe();
    }
    return -1;
}

// Completes the packet a stalled server is still reading.
int pay_owed() {
    static const unsigned char zeros[4096] = {};
    while (si_display_link.owed_bytes > 0) {
        const std::size_t n = std::min(si_display_link.owed_bytes, sizeof zeros);
        std::size_t written = 0;
        const int failure = write_all(zeros, n, written);
        si_display_link.owed_bytes -= written;
        if (failure) return write_failed(failure, si_display_link.owed_bytes);
    }
    return 0;
}

// One packet: its header and its data, the server kept in step whatever
// happens to the write.
int write_packet(const IISM70& hdr, const void* data, std::size_t nbytes) {
    if (pay_owed() == -1) return -1;
    std::size_t written = 0;
    int failure = write_all(&hdr, sizeof hdr, written);
    if (failure) return write_failed(failure, sizeof hdr - written + nbytes);
    if (nbytes == 0) return 0;
    failure = write_all(data, nbytes, written);
    if (failure) return write_failed(failure, nbytes - written);
    return 0;
}

// Several whole packets laid out one after another in `bytes`, `ends` the
// offset just past each: written in as few writes as the pipe takes, and
// on a time-out the server is owed only the rest of the packet it was in.
int write_packets(std::span<const unsigned char> bytes, std::span<const std::size_t> ends) {
    if (pay_owed() == -1) return -1;
    std::size_t written = 0;
    const int failure = write_all(bytes.data(), bytes.size(), written);
    if (!failure) return 0;
    const auto end = std::upper_bound(ends.begin(), ends.end(), written);
    return write_failed(failure, end == ends.end() ? 0 : *end - written);
}

} // namespace

int si_write(const void* buf, std::size_t nbytes) {
    if (pay_owed() == -1) return -1;
    std::size_t written = 0;
    const int failure = write_all(buf, nbytes, written);
    return failure ? write_failed(failure, nbytes - written) : 0;
}

int si_send_erase() {
    if (si_datain == -1 || si_dataout == -1) {
        si_close();
        if (si_open() == -1) return -1;
    }
    const IISM70 hdr = make_header(0, 0, IIS_FEEDBACK, 0, 0);
    return write_packet(hdr, nullptr, 0);
}

std::vector<std::string> si_imtoolrc_candidates() {
    std::vector<std::string> names;
    const char* env = std::getenv("imtoolrc");
    if (!is_set(env)) env = std::getenv("IMTOOLRC");
    if (is_set(env)) names.emplace_back(env);
    const char* home = std::getenv("HOME");
    if (is_set(home)) names.push_back(std::string(home) + "/.imtoolrc");
    names.emplace_back("/usr/local/lib/imtoolrc");
    names.emplace_back("/usr/lib/iraf/dev/imtoolrc");
    // Last, the program's own table, wherever it is installed.
    std::string own = velkor_share_file("imtoolrc");
    if (!own.empty()) names.push_back(std::move(own));
    return names;
}

int si_read_fb_table(std::istream& table, const std::string& name, int width, int height,
                     int& fb_conf, int& fb_width, int& fb_height) {
    fb_conf = fb_width = fb_height = -1;
    std::string line;
    while (std::getline(table, line)) {
        const std::size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos) continue;
        const char* s = line.c_str() + start;
        if (*s == '#' || !(*s >= '0' && *s <= '9')) continue;
        int v[4] = {0, 0, 0, 0};
        const int n = scan_config(s, v);
        if (n < 3) {
            std::fprintf(stderr, "imtool: bad config `%s'\n", s);
            continue;
        }
        if (n == 3) v[3] = v[2]; // a square frame buffer, but never taken
        if (v[2] >= width && v[3] >= height) {
            if (n == 3) break; // the search stops here, without a configuration
            fb_conf = v[0] - 1;
            fb_width = v[2];
            fb_height = v[3];
            return 0;
        }
    }
    std::fprintf(stderr, "Error: configuration not found in %s table\n", name.c_str());
    return -1;
}

int si_set_fb_index(int width, int height, int* fb_conf, int* fb_width, int* fb_height) {
    if (fb_conf) *fb_conf = -1;
    if (fb_width) *fb_width = -1;
    if (fb_height) *fb_height = -1;

    std::ifstream table;
    std::string name;
    for (const std::string& candidate : si_imtoolrc_candidates()) {
        table.open(candidate);
        if (table.is_open()) {
            name = candidate;
            break;
        }
        table.clear();
    }
    if (!table.is_open()) {
        std::fputs("Error: cannot find imtool configuration table\n", stderr);
        return -1;
    }
    int conf = -1, fbw = -1, fbh = -1;
    if (si_read_fb_table(table, name, width, height, conf, fbw, fbh) == -1) return -1;
    si_fb_conf = static_cast<std::int16_t>(conf);
    si_fb_width = fbw;
    si_fb_height = fbh;
    if (fb_conf) *fb_conf = conf;
    if (fb_width) *fb_width = fbw;
    if (fb_height) *fb_height = fbh;
    return 0;
}

std::string si_title_text(std::string_view title) {
    std::string t(title.substr(0, SI_TITLE_MAX));
    std::replace_if(
        t.begin(), t.end(), [](char c) { return c == '\n' || c == '\r' || c == '\0'; }, ' ');
    return t;
}

std::string si_wcs_text(int width, int height, float z1, float z2, std::string_view title) {
    char buf[SI_WCS_BUFSIZE] = {};
    const float tx = static_cast<float>(width / 2 - si_fb_width / 2 + 1);
    const float ty = static_cast<float>(si_fb_height / 2 + height / 2);
    const std::string line = si_title_text(title);
    std::snprintf(buf, sizeof buf, "%s\n%f %f %f %f %f %f %f %f %d", line.c_str(), 1.0, 0.0, 0.0,
                  -1.0, static_cast<double>(tx), static_cast<double>(ty), static_cast<double>(z1),
                  static_cast<double>(z2), 1);
    return buf;
}

int si_send_wcs(int width, int height, float z1, float z2, std::string_view title) {
    const std::string text = si_wcs_text(width, height, z1, z2, title);
    const std::size_t nbytes = text.size() + 1; // with its terminating zero
    const IISM70 hdr = make_header(IIS_WRITE, static_cast<std::int16_t>(-static_cast<int>(nbytes)),
                                   IIS_WCS, 0, si_fb_conf);
    return write_packet(hdr, text.c_str(), nbytes);
}

namespace {

// Where a display puts an image in the frame buffer, and how it cuts the
// frame buffer into packets.
struct frame_layout {
    int F = 0, G = 0;       // frame buffer
    int xoff = 0, yoff = 0; // the image's place: first column, first picture line
    int R = 0;              // rows in a full packet
    int leftover = 0;       // G mod R lines, sent last in a shorter packet at line 0

    // Packets in the order they are sent, from the top of the frame buffer
    // down: f(first frame-buffer line, rows).
    template <typename F_> void for_each_packet(F_ f) const {
        for (int b = G / R - 1; b >= 0; --b)
            f(leftover + b * R, R);
        if (leftover > 0) f(0, leftover);
    }
};

template <typename Pixel> bool image_fits(int width, int height, std::span<const Pixel> image) {
    return width > 0 && height > 0 &&
           image.size() / static_cast<std::size_t>(width) >= static_cast<std::size_t>(height);
}

// The layout in the chosen frame buffer; false when it cannot be sent: a row
// must fit one packet and a packet's first line the y field (the byte count
// and the line number travel in 16 bits).
bool layout_for(int width, int height, frame_layout& lay) {
    lay.F = si_fb_width;
    lay.G = si_fb_height;
    if (lay.F <= 0 || lay.G <= 0 || lay.F > SI_PACKET_BYTES || lay.G > SI_PACKET_BYTES)
        return false;
    lay.xoff = lay.F / 2 - width / 2;
    lay.yoff = lay.G / 2 - height / 2;
    lay.R = std::min(SI_PACKET_BYTES / lay.F, height);
    // When G is not a multiple of R, the full packets sit above the G mod R
    // lines left over, so every picture line keeps its centred place.
    lay.leftover = lay.G % lay.R;
    return true;
}

// Frame-buffer line y as a display leaves it. Line y holds picture line
// G - 1 - y (the picture counted from its top), so the image row stored
// first goes to the highest line; zero around the image.
template <typename Pixel>
void fill_line(const frame_layout& lay, int width, int height, const Pixel* image,
               const display_converter& conv, int y, IISpix_t* row) {
    const std::size_t F = static_cast<std::size_t>(lay.F);
    const int i = lay.G - 1 - y - lay.yoff; // image row
    if (i < 0 || i >= height) {
        std::memset(row, 0, F);
        return;
    }
    const int c0 = std::max(0, lay.xoff);
    const int c1 = std::min(lay.F, lay.xoff + width);
    std::memset(row, 0, static_cast<std::size_t>(c0));
    std::memset(row + c1, 0, F - static_cast<std::size_t>(c1));
    const Pixel* src = image + static_cast<std::size_t>(i) * width + (c0 - lay.xoff);
    const auto n = static_cast<std::size_t>(c1 - c0);
    conv.convert({src, n}, {row + c0, n});
}

// The erase packet alone, on an open link.
int write_erase() {
    return write_packet(make_header(0, 0, IIS_FEEDBACK, 0, 0), nullptr, 0);
}

template <typename Pixel>
int send_image(int width, int height, std::span<const Pixel> image, std::string_view title) {
    if (!image_fits(width, height, image)) {
        std::fprintf(stderr, "si_send_image: no image of %dx%d pixels\n", width, height);
        return -1;
    }
    frame_layout lay;
    if (!layout_for(width, height, lay)) {
        std::fprintf(stderr, "si_send_image: can't send a %dx%d frame buffer\n", si_fb_width,
                     si_fb_height);
        return -1;
    }

    // Packets are laid out in chunks and each chunk goes out in one write:
    // few wake-ups for the server, bounded memory. A quarter of the pipe
    // lets the server start early and drain one chunk while the next is
    // converted.
    constexpr std::size_t CHUNK_BYTES = 256 << 10;
    const std::size_t packet_bytes = sizeof(IISM70) + static_cast<std::size_t>(lay.R) * lay.F;
    const std::size_t per_chunk = std::max<std::size_t>(1, CHUNK_BYTES / packet_bytes);
    // Every byte of a packet is written before it goes out: no need to
    // clear the buffer first.
    std::unique_ptr<unsigned char[]> chunk;
    std::vector<std::size_t> ends;
    try {
        chunk.reset(new unsigned char[per_chunk * packet_bytes]);
        ends.reserve(per_chunk);
    } catch (const std::bad_alloc&) {
        std::fputs("Error allocating image buffer\n", stderr);
        return -1;
    }

    float z1 = 0.f, z2 = 0.f;
    zscale(image.first(static_cast<std::size_t>(width) * height), width, height, z1, z2,
           ZS_CONTRAST, ZS_SAMPLE_SIZE, ZS_LINE_LENGTH);
    std::fprintf(stderr, "z1= %f, z2=%f\n", static_cast<double>(z1), static_cast<double>(z2));
    sigpipe_guard guard; // once for all the writes of the display

    // A server that takes a new frame-buffer configuration from a WCS packet
    // (DS9) writes to no frame at all until its next erase. So the WCS goes
    // first to choose the configuration, then the erase, then the WCS again
    // for the erased frame.
    if (si_send_wcs(width, height, z1, z2, title) == -1 || write_erase() == -1 ||
        si_send_wcs(width, height, z1, z2, title) == -1) {
        std::fputs("couldn't send wcs\n", stderr);
        if (si_dataout == -1) return -1; // the failed write closed the link
    }

    const display_converter conv(display_scale_for(z1, z2));
    std::size_t used = 0;
    bool failed = false;
    // A server that drains as fast as we write never makes a write wait, so
    // the windows are let through here too, every 10 ms of converting.
    auto let_through = steady::now();
    lay.for_each_packet([&](int y, int nrows) {
        if (failed) return;
        if (si_display_link.wait_hook != nullptr &&
            steady::now() - let_through >= std::chrono::milliseconds(10)) {
            si_display_link.wait_hook();
            let_through = steady::now();
        }
        const IISM70 hdr = make_header(IIS_WRITE, static_cast<std::int16_t>(-(nrows * lay.F)),
                                       IIS_MEMORY, static_cast<std::int16_t>(y), 0);
        std::memcpy(chunk.get() + used, &hdr, sizeof hdr);
        IISpix_t* data = chunk.get() + used + sizeof hdr;
        // Top line first: the image is read in memory order.
        for (int r = nrows - 1; r >= 0; --r)
            fill_line(lay, width, height, image.data(), conv, y + r,
                      data + static_cast<std::size_t>(r) * lay.F);
        used += sizeof hdr + static_cast<std::size_t>(nrows) * lay.F;
        ends.push_back(used);
        if (ends.size() < per_chunk) return;
        failed = write_packets({chunk.get(), used}, ends) == -1;
        used = 0;
        ends.clear();
    });
    if (failed || (!ends.empty() && write_packets({chunk.get(), used}, ends) == -1)) return -1;
    si_flush();
    return 0;
}

} // namespace

int si_send_image(int width, int height, std::span<const Rawpix_t> image, std::string_view title) {
    return send_image(width, height, image, title);
}

int si_send_image(int width, int height, std::span<const std::int32_t> image,
                  std::string_view title) {
    return send_image(width, height, image, title);
}

// --- read-back ------------------------------------------------------------

namespace {

// Takes whatever the server sent that nobody read (the late answer to a
// read-back that timed out), so the next reply read is the next one asked.
void drain_replies() {
    unsigned char buf[4096];
    for (;;) {
        pollfd pfd{si_datain, POLLIN, 0};
        if (poll(&pfd, 1, 0) <= 0 || !(pfd.revents & POLLIN)) return;
        if (read(si_datain, buf, sizeof buf) <= 0) return;
    }
}

std::string seconds_text(int ms) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g s", ms / 1000.0);
    return buf;
}

enum class reply { ok, failed, closed };

// Reads exactly buf.size() bytes of the server's replies, waiting at most the
// read time-out for each piece; anything but ok comes with the reason.
// `total_read` counts the bytes of this read-back so far, `total_asked` all
// it asked for.
reply read_reply(std::span<unsigned char> buf, std::size_t& total_read, std::size_t total_asked,
                 std::string& why) {
    std::size_t got = 0;
    auto deadline = steady::now() + std::chrono::milliseconds(si_display_link.read_timeout_ms);
    while (got < buf.size()) {
        const int ready = wait_ready(si_datain, POLLIN, deadline);
        if (ready < 0) {
            why = std::string("the read-back failed: ") + std::strerror(errno);
            return reply::failed;
        }
        if (ready == 0) {
            if (total_read + got == 0)
                why = "the display server did not answer the read-back within " +
                      seconds_text(si_display_link.read_timeout_ms);
            else
                why = "the display server sent " + std::to_string(total_read + got) + " of " +
                      std::to_string(total_asked) + " bytes of the read-back, then nothing for " +
                      seconds_text(si_display_link.read_timeout_ms);
            return reply::failed;
        }
        const ssize_t n = read(si_datain, buf.data() + got, buf.size() - got);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n == 0) {
            why = "the display server closed its pipe during the read-back";
            return reply::closed;
        }
        if (n < 0) {
            why = std::string("the read-back failed: ") + std::strerror(errno);
            return reply::failed;
        }
        got += static_cast<std::size_t>(n);
        deadline = steady::now() + std::chrono::milliseconds(si_display_link.read_timeout_ms);
    }
    total_read += got;
    return reply::ok;
}

std::string one_line(std::string text) {
    std::replace(text.begin(), text.end(), '\n', ' ');
    return text;
}

// One read request: frame-buffer lines [y, y + nrows).
struct line_request {
    int y, nrows;
};

} // namespace

namespace {

template <typename Pixel>
int verify_image(int width, int height, std::span<const Pixel> image, std::string& why,
                 si_readback how, std::string_view title) {
    why.clear();
    auto fail = [&why](std::string reason) {
        why = std::move(reason);
        std::fprintf(stderr, "(si_verify_image) %s\n", why.c_str());
        return -1;
    };
    if (!image_fits(width, height, image))
        return fail("no image of " + std::to_string(width) + "x" + std::to_string(height) +
                    " pixels to compare");
    frame_layout lay;
    if (!layout_for(width, height, lay))
        return fail("a " + std::to_string(si_fb_width) + "x" + std::to_string(si_fb_height) +
                    " frame buffer cannot be read back");
    if (si_datain < 0 || si_dataout < 0) return fail("the display link is not open");

    float z1 = 0.f, z2 = 0.f;
    zscale(image.first(static_cast<std::size_t>(width) * height), width, height, z1, z2,
           ZS_CONTRAST, ZS_SAMPLE_SIZE, ZS_LINE_LENGTH);
    sigpipe_guard guard;
    drain_replies();

    // The frame's WCS first: the configuration, the image's place and its range.
    {
        const IISM70 ask = make_header(IIS_READ, 0, IIS_WCS, 0, 0);
        if (write_packet(ask, nullptr, 0) == -1)
            return fail("the read-back could not be asked for (the display server went away)");
        std::array<unsigned char, IIS_WCS_REPLY> text{};
        std::size_t total = 0;
        std::string reason;
        if (const reply r = read_reply(text, total, text.size(), reason); r != reply::ok) {
            if (r == reply::closed) si_close(); // the next display reconnects
            return fail(reason);
        }
        const std::string held(reinterpret_cast<const char*>(text.data()),
                               strnlen(reinterpret_cast<const char*>(text.data()), text.size()));
        const std::string sent = si_wcs_text(width, height, z1, z2, title);
        if (held != sent)
            return fail("the display server's frame has other coordinates (\"" + one_line(held) +
                        "\", not \"" + one_line(sent) + "\")");
    }

    // Then the pixels: every line, or one line of every packet sent (each
    // packet at another row) and the image's first and last lines.
    std::vector<line_request> asks;
    int packet = 0;
    lay.for_each_packet([&](int y, int nrows) {
        if (how == si_readback::full)
            asks.push_back({y, nrows});
        else
            asks.push_back({y + packet % nrows, 1});
        ++packet;
    });
    if (how == si_readback::sample) {
        for (const int row : {0, height - 1}) {
            const int y = lay.G - 1 - lay.yoff - row;
            if (y >= 0 && y < lay.G) asks.push_back({y, 1});
        }
    }

    const display_converter conv(display_scale_for(z1, z2));
    const std::size_t F = static_cast<std::size_t>(lay.F);
    std::size_t asked_bytes = 0;
    int lines_read = 0;
    for (const auto& a : asks) {
        asked_bytes += static_cast<std::size_t>(a.nrows) * F;
        lines_read += a.nrows;
    }
    std::vector<unsigned char> answer;
    std::vector<IISpix_t> expected(F);
    int differ = 0, blank = 0, first_y = -1, first_c = 0, first_got = 0, first_want = 0;
    std::size_t total = 0;

    // Requests go in batches whose replies the pipe holds, so the server
    // never waits on a full pipe for long and the round trips overlap.
    constexpr std::size_t BATCH_BYTES = 512 << 10;
    constexpr std::size_t BATCH_ASKS = 256;
    std::size_t next = 0;
    auto let_through = steady::now(); // as while sending: every 10 ms
    while (next < asks.size()) {
        if (si_display_link.wait_hook != nullptr &&
            steady::now() - let_through >= std::chrono::milliseconds(10)) {
            si_display_link.wait_hook();
            let_through = steady::now();
        }
        std::size_t end = next, bytes = 0;
        while (end < asks.size() && end - next < BATCH_ASKS &&
               (end == next || bytes + asks[end].nrows * F <= BATCH_BYTES))
            bytes += static_cast<std::size_t>(asks[end++].nrows) * F;
        std::vector<unsigned char> headers;
        std::vector<std::size_t> ends;
        for (std::size_t k = next; k < end; ++k) {
            const IISM70 h =
                make_header(IIS_READ, static_cast<std::int16_t>(-(asks[k].nrows * lay.F)),
                            IIS_MEMORY, static_cast<std::int16_t>(asks[k].y), 0);
            const auto* b = reinterpret_cast<const unsigned char*>(&h);
            headers.insert(headers.end(), b, b + sizeof h);
            ends.push_back(headers.size());
        }
        if (write_packets(headers, ends) == -1)
            return fail("the read-back could not be asked for (the display server went away)");
        for (std::size_t k = next; k < end; ++k) {
            answer.resize(static_cast<std::size_t>(asks[k].nrows) * F);
            std::string reason;
            if (const reply r = read_reply(answer, total, asked_bytes, reason); r != reply::ok) {
                if (r == reply::closed) si_close();
                return fail(reason);
            }
            for (int r = 0; r < asks[k].nrows; ++r) {
                const int y = asks[k].y + r;
                fill_line(lay, width, height, image.data(), conv, y, expected.data());
                const unsigned char* got = answer.data() + static_cast<std::size_t>(r) * F;
                const auto mismatch = std::mismatch(expected.begin(), expected.end(), got);
                if (mismatch.first == expected.end()) continue;
                ++differ;
                const int i = lay.G - 1 - y - lay.yoff;
                if (i >= 0 && i < height &&
                    std::all_of(got, got + F, [](auto v) { return v == 0; }))
                    ++blank;
                if (first_y < 0) {
                    first_y = y;
                    first_c = static_cast<int>(mismatch.first - expected.begin());
                    first_got = *mismatch.second;
                    first_want = *mismatch.first;
                }
            }
        }
        next = end;
    }
    const std::string of = std::to_string(differ) + " of " + std::to_string(lines_read);
    if (differ > 0 && blank == differ)
        return fail("the display server shows nothing where the image should be (" + of +
                    " lines read back are blank)");
    if (differ > 0)
        return fail("the display server holds other pixels than those sent (" + of +
                    " lines read back differ; frame-buffer line " + std::to_string(first_y) +
                    ", column " + std::to_string(first_c) + " holds " + std::to_string(first_got) +
                    ", not " + std::to_string(first_want) + ")");
    return 0;
}

} // namespace

int si_verify_image(int width, int height, std::span<const Rawpix_t> image, std::string& why,
                    si_readback how, std::string_view title) {
    return verify_image(width, height, image, why, how, title);
}

int si_verify_image(int width, int height, std::span<const std::int32_t> image, std::string& why,
                    si_readback how, std::string_view title) {
    return verify_image(width, height, image, why, how, title);
}
