// IIS display link over named pipes.
#include "sao-iis.h"

#include "share_dir.h"
#include "zscale.h"

#include <algorithm>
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

int si_datain = -1;
int si_dataout = -1;
std::int16_t si_fb_conf = 0;
int si_fb_width = 512;
int si_fb_height = 512;

namespace {

constexpr std::int16_t IIS_WRITE = 0x4000;
constexpr std::int16_t IIS_MEMORY = 1;
constexpr std::int16_t IIS_FEEDBACK = 5;
constexpr std::int16_t IIS_WCS = 0x11;

int write_timeout_ms = 30000;

// Bytes of a packet the server is still owed. A write that times out
// while the server is stalled leaves the rest of its packet unsent; when
// the server resumes it reads on as if the packet were whole, so the link
// stays open and the next write first completes that packet with filler.
std::size_t owed_bytes = 0;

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

// SIGPIPE stays blocked for the life of one write, so a server that went
// away gives EPIPE instead of ending the program; a SIGPIPE raised by the
// write is taken off the thread before the old mask comes back.
class sigpipe_guard {
  public:
    sigpipe_guard() {
        sigemptyset(&pipe_set_);
        sigaddset(&pipe_set_, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        was_pending_ = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &pipe_set_, &old_);
    }
    ~sigpipe_guard() {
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
    write_timeout_ms = std::max(0, milliseconds);
}
int si_write_timeout() {
    return write_timeout_ms;
}

void si_checksum(IISM70& hdr) {
    hdr.checksum = 0;
    int sum = hdr.tid + hdr.thingct + hdr.subunit + hdr.checksum + hdr.x + hdr.y + hdr.z + hdr.t;
    hdr.checksum = static_cast<std::int16_t>(static_cast<std::uint16_t>((0xFFFF - sum) & 0xFFFF));
}

int si_open_namedpipe() {
    si_close_namedpipe(); // a second open must not leak the first pair
    const char* home = std::getenv("HOME");
    if (!is_set(home)) {
        std::fputs("(si_open_namedpipe) can't find HOME\n", stderr);
        std::perror("");
        return -1;
    }
    const std::string homedir = home;

    std::vector<std::pair<std::string, std::string>> pairs;
    const char* indev = std::getenv("INDEV");
    const char* outdev = std::getenv("OUTDEV");
    if (is_set(indev) && is_set(outdev)) pairs.emplace_back(indev, outdev);
    pairs.emplace_back(homedir + "/." + "imt1i", homedir + "/." + "imt1o");
    pairs.emplace_back(std::string("/dev/") + "imt1i", std::string("/dev/") + "imt1o");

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
    // converted; where the system refuses, the default size serves.
    fcntl(si_dataout, F_SETPIPE_SZ, 1 << 20);
    si_datain = open_pipe(chosen->first, O_RDONLY, false);
    if (si_datain < 0) {
        close(si_dataout);
        si_dataout = -1;
        return -1;
    }
    return 0;
}

void si_close_namedpipe() {
    owed_bytes = 0; // a new connection starts on a packet boundary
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

// Writes all of `buf` unless the server takes nothing for the whole time-out
// or goes away; 0, or the error number. `written` counts what went out.
int write_all(const void* buf, std::size_t nbytes, std::size_t& written) {
    using clock = std::chrono::steady_clock;
    const auto* p = static_cast<const unsigned char*>(buf);
    written = 0;
    if (si_dataout < 0) return EBADF;
    sigpipe_guard guard;
    auto deadline = clock::now() + std::chrono::milliseconds(write_timeout_ms);
    while (written < nbytes) {
        pollfd pfd{si_dataout, POLLOUT, 0};
        const auto wait =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now()).count();
        const int ready = poll(&pfd, 1, static_cast<int>(std::max<long long>(0, wait)));
        if (ready < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (ready == 0) {
            if (clock::now() < deadline) continue;
            return ETIMEDOUT; // the server has taken nothing for the whole time-out
        }
        const ssize_t n = write(si_dataout, p + written, nbytes - written);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
        if (n <= 0) return n < 0 ? errno : EIO;
        written += static_cast<std::size_t>(n);
        deadline = clock::now() + std::chrono::milliseconds(write_timeout_ms);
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
        owed_bytes = left;
    } else {
        si_close_namedpipe();
    }
    return -1;
}

// Completes the packet a stalled server is still reading.
int pay_owed() {
    static const unsigned char zeros[4096] = {};
    while (owed_bytes > 0) {
        const std::size_t n = std::min(owed_bytes, sizeof zeros);
        std::size_t written = 0;
        const int failure = write_all(zeros, n, written);
        owed_bytes -= written;
        if (failure) return write_failed(failure, owed_bytes);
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

// One row through the table. Byte stores may alias anything, so the loop
// works on restrict-qualified locals the compiler need not reload.
void convert_row(IISpix_t* __restrict out, const Rawpix_t* __restrict in, int n,
                 const IISpix_t* __restrict table) {
    for (int c = 0; c < n; ++c)
        out[c] = table[in[c]];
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

std::string si_wcs_text(int width, int height, float z1, float z2) {
    char buf[SI_WCS_BUFSIZE] = {};
    const float tx = static_cast<float>(width / 2 - si_fb_width / 2 + 1);
    const float ty = static_cast<float>(si_fb_height / 2 + height / 2);
    std::snprintf(buf, sizeof buf, "%s\n%f %f %f %f %f %f %f %f %d", SI_WCS_TITLE, 1.0, 0.0, 0.0,
                  -1.0, static_cast<double>(tx), static_cast<double>(ty), static_cast<double>(z1),
                  static_cast<double>(z2), 1);
    return buf;
}

int si_send_wcs(int width, int height, float z1, float z2) {
    const std::string text = si_wcs_text(width, height, z1, z2);
    const std::size_t nbytes = text.size() + 1; // with its terminating zero
    const IISM70 hdr = make_header(IIS_WRITE, static_cast<std::int16_t>(-static_cast<int>(nbytes)),
                                   IIS_WCS, 0, si_fb_conf);
    return write_packet(hdr, text.c_str(), nbytes);
}

int si_send_image(int width, int height, std::span<const Rawpix_t> image) {
    const int F = si_fb_width;
    const int G = si_fb_height;
    if (width <= 0 || height <= 0 ||
        image.size() / static_cast<std::size_t>(width) < static_cast<std::size_t>(height)) {
        std::fprintf(stderr, "si_send_image: no image of %dx%d pixels\n", width, height);
        return -1;
    }
    // A row must fit one packet and a packet's first line the y field: the
    // byte count and the line number travel in 16 bits.
    if (F <= 0 || G <= 0 || F > SI_PACKET_BYTES || G > SI_PACKET_BYTES) {
        std::fprintf(stderr, "si_send_image: can't send a %dx%d frame buffer\n", F, G);
        return -1;
    }
    const int xoff = F / 2 - width / 2;
    const int yoff = G / 2 - height / 2;
    const int R = std::min(SI_PACKET_BYTES / F, height);

    // Packets are laid out in chunks of about 1 MiB and each chunk goes
    // out in one write: few wake-ups for the server, bounded memory.
    constexpr std::size_t CHUNK_BYTES = 1 << 20;
    const std::size_t packet_bytes = sizeof(IISM70) + static_cast<std::size_t>(R) * F;
    const std::size_t per_chunk = std::max<std::size_t>(1, CHUNK_BYTES / packet_bytes);
    // Every byte of a packet is written before it goes out: no need to
    // clear the buffer first.
    std::unique_ptr<unsigned char[]> chunk;
    std::size_t used = 0;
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

    if (si_send_wcs(width, height, z1, z2) == -1) {
        std::fputs("couldn't send wcs\n", stderr);
        if (si_dataout == -1) return -1; // the failed write closed the link
    }

    const display_scale scale = display_scale_for(z1, z2);
    // Past 64 Ki pixels a table of every 16-bit value costs less than
    // converting pixel by pixel (it is built from about 200 runs).
    std::vector<IISpix_t> table;
    if (static_cast<std::size_t>(width) * height >= 65536) {
        table.resize(65536);
        display_table(scale, std::span<std::uint8_t, 65536>(table.data(), 65536));
    }
    const int c0 = std::max(0, xoff);
    const int c1 = std::min(F, xoff + width);

    // Picture line L (counted from the top of the centred picture) goes to
    // frame-buffer line G - 1 - L: rows are filled bottom-up in each packet.
    int L = 0;
    auto add_packet = [&](int nrows, int y) {
        const IISM70 hdr = make_header(IIS_WRITE, static_cast<std::int16_t>(-(nrows * F)),
                                       IIS_MEMORY, static_cast<std::int16_t>(y), 0);
        std::memcpy(chunk.get() + used, &hdr, sizeof hdr);
        IISpix_t* data = chunk.get() + used + sizeof hdr;
        used += sizeof hdr + static_cast<std::size_t>(nrows) * F;
        for (int r = nrows - 1; r >= 0; --r, ++L) {
            IISpix_t* row = data + static_cast<std::size_t>(r) * F;
            const int i = L - yoff;
            if (i < 0 || i >= height) {
                std::memset(row, 0, static_cast<std::size_t>(F));
                continue;
            }
            std::memset(row, 0, static_cast<std::size_t>(c0));
            std::memset(row + c1, 0, static_cast<std::size_t>(F - c1));
            const Rawpix_t* src = image.data() + static_cast<std::size_t>(i) * width + (c0 - xoff);
            if (!table.empty())
                convert_row(row + c0, src, c1 - c0, table.data());
            else
                for (int c = 0; c < c1 - c0; ++c)
                    row[c0 + c] = display_value(scale, src[c]);
        }
        ends.push_back(used);
    };
    auto flush_chunk = [&](bool last) {
        if (ends.empty() || (!last && ends.size() < per_chunk)) return true;
        const int rc = write_packets({chunk.get(), used}, ends);
        used = 0;
        ends.clear();
        return rc != -1;
    };

    // When G is not a multiple of R, the full packets sit above the G mod R
    // lines left over, and those go last in one shorter packet at line 0:
    // every picture line keeps its centred place.
    const int leftover = G % R;
    for (int b = G / R - 1; b >= 0; --b) {
        add_packet(R, leftover + b * R);
        if (!flush_chunk(false)) return -1;
    }
    if (leftover > 0) add_packet(leftover, 0);
    if (!flush_chunk(true)) return -1;
    si_flush();
    return 0;
}
