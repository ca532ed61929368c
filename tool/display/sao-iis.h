// Link to an IIS image display server (ximtool, DS9) over a pair of named
// pipes. A display writes: erase, frame-buffer configuration, WCS and image
// rows scaled to display values 1..200 and centred in the frame buffer; a
// read-back then confirms that the server holds the image.
// Diagnostics go to standard error.
//
// Pipes, first pair of which both paths exist and are FIFOs: $INDEV and
// $OUTDEV; $HOME/.imt1i and $HOME/.imt1o; /dev/imt1i and /dev/imt1o. The
// write end is opened without waiting, so with no server reading it the open
// fails at once (ENXIO) and the next display tries again.
//
// Writes never raise SIGPIPE: a server that died makes the write fail. A
// server that stops reading makes it fail after the write time-out, counted
// from the last byte the server took, so a slow server is never cut off in
// the middle of a packet. Any failed write closes the link; the next display
// reopens it.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>
#include <vector>

using Rawpix_t = std::uint16_t; // a camera pixel
using IISpix_t = std::uint8_t;  // a display value on the wire

// Packet header, written as it lies in memory (host byte order).
struct IISM70 {
    std::int16_t tid;
    std::int16_t thingct;
    std::int16_t subunit;
    std::int16_t checksum;
    std::int16_t x, y, z, t;
};
static_assert(sizeof(IISM70) == 16);

inline constexpr int SI_PACKET_BYTES = 32768; // most data bytes in one packet
inline constexpr int SI_WCS_BUFSIZE = 512;
inline constexpr const char* SI_WCS_TITLE = "HALVERN  ASTRONOMY";
// The longest title the WCS carries (bytes): with the numbers it stays
// well inside a server's answer to a WCS read.
inline constexpr std::size_t SI_TITLE_MAX = 64;
// A title as the WCS carries it: one line (line breaks become blanks), at
// most SI_TITLE_MAX bytes.
std::string si_title_text(std::string_view title);

using si_wait_func = void (*)();

// The display link: one per program, like the pipes it holds. The module's
// names below are the program's way in to its descriptors and frame buffer;
// the rest only the link itself reads, through the si_set_* functions.
struct si_link {
    int datain = -1;          // server to program; -1 while the link is closed
    int dataout = -1;         // program to server
    std::int16_t fb_conf = 0; // chosen configuration, 0-based
    int fb_width = 512;
    int fb_height = 512;
    int write_timeout_ms = 30000;
    int read_timeout_ms = 10000;
    si_wait_func wait_hook = nullptr;
    // Bytes of a packet the server is still owed. A write that times out
    // while the server is stalled leaves the rest of its packet unsent; when
    // the server resumes it reads on as if the packet were whole, so the link
    // stays open and the next write first completes that packet with filler.
    std::size_t owed_bytes = 0;
    // Writes under way that keep SIGPIPE blocked; only the outermost touches
    // the signal mask.
    int sigpipe_guards = 0;
};
extern si_link si_display_link;

// Names for the link's fields, as the exposure sequence and the tests use them.
extern int& si_datain;
extern int& si_dataout;
extern std::int16_t& si_fb_conf;
extern int& si_fb_width;
extern int& si_fb_height;

int si_open(); // 0, or -1 when the pipes cannot be found or opened
// The pipe the program writes to: of the first pair that exists, else of
// the first pair tried ("$HOME/.imt1o"); names the server in messages.
std::string si_pipe_name();
void si_close();
int si_send_erase();
// First configuration of the table that holds the image; 0 and the outputs
// set, or -1 with the outputs -1 and the chosen configuration unchanged.
int si_set_fb_index(int width, int height, int* fb_conf, int* fb_width, int* fb_height);
// Image of width x height camera pixels (host byte order), centred; its
// first line goes to the highest frame-buffer line of the picture, which
// ximtool and DS9 show at the bottom, as viewers show the saved FITS file.
// The image memory is left as it is. The WCS goes out before the rows, and
// twice, with an erase between: the first chooses the server's frame-buffer
// configuration, the second is for the frame erased in it (a server that
// has just changed its configuration may draw into no frame until an erase).
// -1 also when the span is shorter than the image or the frame buffer cannot
// be sent (wider than a packet or taller than the 16-bit line field).
// `title` is the image's name on the server ("M42_0017 02:14:09").
int si_send_image(int width, int height, std::span<const Rawpix_t> image,
                  std::string_view title = SI_WCS_TITLE);
// The same for signed 32-bit pixels (a dual image's differences).
int si_send_image(int width, int height, std::span<const std::int32_t> image,
                  std::string_view title = SI_WCS_TITLE);
int si_send_wcs(int width, int height, float z1, float z2, std::string_view title = SI_WCS_TITLE);
int si_flush();

// How much of the frame si_verify_image reads back.
enum class si_readback {
    sample, // the WCS, one line of every packet sent and the image's first and last lines
    full,   // the WCS and every line of the frame buffer
};
// Reads back from the server the frame a display of this image leaves there
// (after si_send_image, in the frame buffer chosen since) and compares it
// byte for byte with what was sent. 0 when the server holds the image; else
// -1 and `why` says what is wrong in one sentence for the log ("the display
// server did not answer the read-back within 10 s"). Each wait for a reply
// lasts at most the read time-out; a late reply is dropped before the next
// read-back.
// `title` is the one the image was sent with: the WCS read back carries it.
int si_verify_image(int width, int height, std::span<const Rawpix_t> image, std::string& why,
                    si_readback how = si_readback::sample, std::string_view title = SI_WCS_TITLE);
int si_verify_image(int width, int height, std::span<const std::int32_t> image, std::string& why,
                    si_readback how = si_readback::sample, std::string_view title = SI_WCS_TITLE);

int si_open_namedpipe();
void si_close_namedpipe();
int si_flush_namedpipe();

// Internal steps, open for tests.
void si_checksum(IISM70& hdr);
int si_write(const void* buf, std::size_t nbytes);
// Reads a frame-buffer table as si_set_fb_index does (its messages name the
// table `name`), without touching the chosen configuration.
int si_read_fb_table(std::istream& table, const std::string& name, int width, int height,
                     int& fb_conf, int& fb_width, int& fb_height);
// The WCS text as sent (without its terminating zero).
std::string si_wcs_text(int width, int height, float z1, float z2,
                        std::string_view title = SI_WCS_TITLE);
// Tables tried by si_set_fb_index, in order.
std::vector<std::string> si_imtoolrc_candidates();

// How long a write waits for a server that takes nothing (30 s by default).
void si_set_write_timeout(int milliseconds);
int si_write_timeout();
// How long a read-back waits for each piece of the server's answer (10 s by default).
void si_set_read_timeout(int milliseconds);
int si_read_timeout();

// Called at least every 10 ms while the link waits for the server (a write
// it does not take yet, a reply still to come), so a front end can keep its
// windows live; nullptr (the default) for none. The hook must not use the
// link itself.
void si_set_wait_hook(si_wait_func hook);
