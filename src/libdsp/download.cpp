// Application download: a linker load file (.lod) written into a board's
// memory, one WRM per word.
//
// The file is read twice: once to count the words and check that every
// block reads cleanly (so a damaged file sends nothing and the progress
// knows its total), then to write.
#include "dsp_command.h"
#include "dsp_download.h"
#include "link_internal.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using dsp_internal::print;

namespace {

// Blocks at or above this address are not loaded (the boot ROM's range).
constexpr std::uint32_t SKIP_ADDRESS = 0x4000;
// An address must stay below the space bits of the address word.
constexpr std::uint32_t ADDRESS_LIMIT = 0x100000;
// Progress lines in the log, one per this many words.
constexpr long PROGRESS_STEP = 1024;

bool is_blank(int c) {
    return c == ' ' || c == '\t' || c == '\v' || c == '\f';
}

int hex_digit(int c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A printable copy of up to 16 characters, for the log.
std::string shown(const std::string& s) {
    std::string out;
    for (char c : s.substr(0, 16))
        out += std::isprint(static_cast<unsigned char>(c)) ? c : '?';
    return out;
}

// A stream that knows the number of the line it reads, for the log.
struct lod_stream {
    std::FILE* fp;
    long line = 1;
    int get() {
        const int c = std::getc(fp);
        if (c == '\n') ++line;
        return c;
    }
    void unget(int c) {
        if (c == EOF) return;
        if (c == '\n') --line;
        std::ungetc(c, fp);
    }
    // A whole line (or a piece of 79 characters), as dsp_read_line.
    int read_line(std::span<char, DSP_LINE_SIZE> text) {
        const int n = dsp_read_line(fp, text);
        if (n > 0 && text[static_cast<std::size_t>(n) - 1] == '\n') ++line;
        return n;
    }
};

std::string line_prefix(long line) {
    return "line " + std::to_string(line) + ": ";
}

// What ended a block.
enum class block_end { keyword, end_of_file, bad_word, bad_address, aborted };

struct block_result {
    block_end how = block_end::keyword;
    int failed = 0;   // a WRM reported DSP_ERROR
    long words = 0;   // words handed to the sink
    std::string what; // the text that did not read, for the log
    long line = 0;    // where the block ended, for the log
};

// Reads the words of one data block and hands each with its address to
// `sink` (which returns false for a failed write). Ends at the next keyword
// line (its underscore put back), at end of file, at a word that does not
// read, or when the link's abort flag is set.
template <class Sink>
block_result read_block(const DSP_ATTR* dsp, lod_stream& in, std::uint32_t address, Sink&& sink) {
    block_result r;
    for (;;) {
        if (dsp && dsp->abort) {
            r.how = block_end::aborted;
            return r;
        }
        int c = in.get();
        while (is_blank(c) || c == '\n' || c == '\r')
            c = in.get();
        // The line of the word (or of the last line, at end of file).
        r.line = c == EOF ? in.line - 1 : in.line;
        if (c == EOF) {
            r.how = block_end::end_of_file;
            return r;
        }
        if (c == '_') {
            in.unget(c);
            r.how = block_end::keyword;
            return r;
        }
        // One hexadecimal word: an optional "0x", then digits up to the
        // first other character.
        std::uint32_t value = 0;
        int digits = 0;
        std::string text;
        if (c == '0') {
            const int x = in.get();
            if (x == 'x' || x == 'X') {
                // "0x" must be followed by a digit.
                c = in.get();
                if (hex_digit(c) < 0) {
                    r.how = block_end::bad_word;
                    r.what = "0x";
                    return r;
                }
            } else {
                in.unget(x);
            }
        }
        while (c != EOF && hex_digit(c) >= 0) {
            value = (value << 4) | static_cast<std::uint32_t>(hex_digit(c));
            ++digits;
            if (text.size() < 16) text += static_cast<char>(c);
            c = in.get();
        }
        // A word ends at a blank or a line end: "00000G" is not a word.
        const bool ends = c == EOF || is_blank(c) || c == '\n' || c == '\r';
        if (digits == 0 || !ends) {
            // Not a number: keep what stands there for the log.
            while (c != EOF && !is_blank(c) && c != '\n' && c != '\r' && text.size() < 16) {
                text += static_cast<char>(c);
                c = in.get();
            }
            r.how = block_end::bad_word;
            r.what = text;
            return r;
        }
        in.unget(c);
        if (address >= ADDRESS_LIMIT) {
            r.how = block_end::bad_address;
            return r;
        }
        ++r.words;
        if (!sink(address, static_cast<int>(value))) r.failed = 1;
        ++address;
    }
}

struct walk_result {
    int status = 0; // 0, or the error code that ended the walk (9)
    int failed = 0;
    bool aborted = false;
    std::string reason; // for the log, when status is 9
};

// Reads keyword lines up to "_END" and each "_DATA" block that is loaded;
// `sink` as for read_block. The reason of a fault names its line.
template <class Sink> walk_result walk(const DSP_ATTR* dsp, lod_stream& in, Sink&& sink) {
    walk_result w;
    std::array<char, DSP_LINE_SIZE> line{};
    auto fault = [&](long at, std::string_view what) {
        w.status = DSP_ERR_DOWNLOAD_FILE;
        w.reason = line_prefix(at);
        w.reason += what;
    };
    constexpr std::string_view NO_END = "end of file before the \"_END\" line";
    for (;;) {
        if (dsp && dsp->abort) {
            w.aborted = true;
            return w;
        }
        const long at = in.line;
        if (in.read_line(line) < 0) {
            fault(at - 1, NO_END);
            return w;
        }
        const char* s = line.data();
        if (std::strncmp(s, "_END", 4) == 0) return w;
        char letter = 0;
        std::uint32_t start = 0;
        if (!dsp_parse_data_line(s, letter, start) || start >= SKIP_ADDRESS) continue;
        if (dsp_space_bits(letter) == 0) {
            fault(at, std::string("memory space '") + shown(std::string(1, letter)) +
                          "' is not P, X or Y");
            return w;
        }
        block_result b = read_block(dsp, in, start, [&](std::uint32_t address, int word) {
            return sink(letter, address, word);
        });
        w.failed |= b.failed;
        switch (b.how) {
        case block_end::keyword:
            break;
        case block_end::aborted:
            w.aborted = true;
            return w;
        case block_end::end_of_file:
            fault(b.line, NO_END);
            return w;
        case block_end::bad_word:
            fault(b.line, "\"" + shown(b.what) + "\" is not a hexadecimal word");
            return w;
        case block_end::bad_address:
            fault(b.line, "the block runs past the end of memory");
            return w;
        }
    }
}

const char* board_name(int board) {
    switch (board) {
    case SBUS_BOARD:
        return "interface board";
    case TIMING_BOARD:
        return "timing board";
    case UTILITY_BOARD:
        return "utility board";
    default:
        return "unknown board";
    }
}

// The board a first line names: "_START" at column 0, the letter at column 7.
int board_of_first_line(std::string_view line) {
    if (line.size() < 8 || line.substr(0, 6) != "_START") return -1;
    switch (line[7]) {
    case 'T':
        return TIMING_BOARD;
    case 'U':
        return UTILITY_BOARD;
    default:
        return -1;
    }
}

// The failure with its code, and the log line that says why: the code's
// own text, the file, and what was wrong with it.
int refuse(DSP_ATTR* dsp, int code, const char* name, const std::string& why) {
    dsp_errno = code;
    if (*name)
        print(dsp, "%s: %s: %s\n", dsp_errlist[code], name, why.c_str());
    else
        print(dsp, "%s: %s\n", dsp_errlist[code], why.c_str());
    return DSP_ERROR;
}

} // namespace

int dsp_read_line(std::FILE* fp, std::span<char, DSP_LINE_SIZE> line) {
    std::size_t n = 0;
    int c = EOF;
    while (n < DSP_LINE_SIZE - 1 && (c = std::getc(fp)) != EOF) {
        line[n++] = static_cast<char>(c);
        if (c == '\n') break;
    }
    line[n] = '\0';
    if (n == 0 && c == EOF) return -1;
    return static_cast<int>(n);
}

int dsp_get_download_type(std::FILE* fp) {
    std::array<char, DSP_LINE_SIZE> line{};
    if (dsp_read_line(fp, line) < 0) return -1;
    return board_of_first_line(line.data());
}

bool dsp_parse_data_line(const char* line, char& letter, std::uint32_t& address) {
    if (!line || std::strncmp(line, "_DATA", 5) != 0) return false;
    const char* p = line + 5;
    while (std::isspace(static_cast<unsigned char>(*p)))
        ++p;
    if (!*p) return false;
    letter = *p++;
    while (std::isspace(static_cast<unsigned char>(*p)))
        ++p;
    // "%x" also takes a sign; a negative address lies above the loaded range.
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && hex_digit(p[2]) >= 0) p += 2;
    if (hex_digit(*p) < 0) return false;
    std::uint64_t v = 0;
    for (; hex_digit(*p) >= 0; ++p)
        v = std::min<std::uint64_t>((v << 4) | static_cast<std::uint64_t>(hex_digit(*p)),
                                    0xFFFFFFFFu);
    address = negative && v ? 0xFFFFFFFFu : static_cast<std::uint32_t>(v);
    return true;
}

int dsp_process_data(DSP_ATTR* dsp, std::FILE* fp, int board, int space, int address) {
    if (dsp_space_bits(space) == 0 || address < 0) {
        dsp_errno = DSP_ERR_DOWNLOAD_FILE;
        return -1;
    }
    lod_stream in{fp};
    block_result b =
        read_block(dsp, in, static_cast<std::uint32_t>(address), [&](std::uint32_t at, int word) {
            return dsp_command(dsp, board, dspcmd::WRM, {space, static_cast<int>(at), word}) !=
                   DSP_ERROR;
        });
    if (b.how == block_end::bad_word || b.how == block_end::end_of_file ||
        b.how == block_end::bad_address) {
        dsp_errno = DSP_ERR_DOWNLOAD_FILE;
        return -1;
    }
    return b.failed;
}

int dsp_download_stream(DSP_ATTR* dsp, int board, std::FILE* fp, const char* name,
                        const dsp_download_progress& progress) {
    if (!dsp || !fp) return DSP_ERROR;
    if (!name) name = "";
    lod_stream in{fp};
    std::array<char, DSP_LINE_SIZE> first{};
    errno = 0;
    const int length = in.read_line(first);
    if (std::ferror(fp)) // a file the system cannot read
        return refuse(dsp, DSP_ERR_DOWNLOAD_OPEN, name, std::strerror(errno ? errno : EIO));
    if (length < 0) return refuse(dsp, DSP_ERR_DOWNLOAD_FILE, name, "the file is empty");
    const int type = board_of_first_line(first.data());
    if (type == -1) {
        std::string text = first.data();
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
            text.pop_back();
        return refuse(dsp, DSP_ERR_DOWNLOAD_FILE, name,
                      line_prefix(1) + "\"" + shown(text) +
                          "\" does not name a board: \"_START\", one character, then T or U");
    }
    if (type != board)
        return refuse(dsp, DSP_ERR_DOWNLOAD_TYPE, name,
                      std::string("the file is for the ") + board_name(type) +
                          ", the download for the " + board_name(board));

    // First pass: count and check, sending nothing.
    const long body = std::ftell(fp);
    const long body_line = in.line;
    long total = 0;
    walk_result check = walk(nullptr, in, [&](char, std::uint32_t, int) {
        ++total;
        return true;
    });
    if (check.status == 0 && (body < 0 || std::fseek(fp, body, SEEK_SET) != 0)) {
        check.status = DSP_ERR_DOWNLOAD_FILE;
        check.reason = "the file cannot be read a second time";
    }
    if (check.status) return refuse(dsp, check.status, name, check.reason);

    long written = 0;
    in.line = body_line;
    walk_result done = walk(dsp, in, [&](char letter, std::uint32_t address, int word) {
        const int rc =
            dsp_command(dsp, board, dspcmd::WRM, {letter, static_cast<int>(address), word});
        ++written;
        if (progress)
            progress(written, total);
        else if (written % PROGRESS_STEP == 0 && written < total)
            print(dsp, "     %ld of %ld words written\n", written, total);
        return rc != DSP_ERROR;
    });
    if (done.aborted) {
        print(dsp, "Download of %s aborted after %ld of %ld words\n", name, written, total);
    } else if (!progress) {
        print(dsp, "     %ld of %ld words written\n", written, total);
    }
    // The file changed between the passes.
    if (done.status) return refuse(dsp, done.status, name, done.reason);
    return done.failed ? DSP_ERROR : DSP_DONE;
}

int dsp_download(DSP_ATTR* dsp, int board, const char* filename,
                 const dsp_download_progress& progress) {
    // Regular files only: opening a FIFO would block until a writer came,
    // with no way for Abort to answer. O_NONBLOCK makes the open return.
    if (!filename || !*filename)
        return refuse(dsp, DSP_ERR_DOWNLOAD_OPEN, "", "no file name was given");
    const int fd = ::open(filename, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return refuse(dsp, DSP_ERR_DOWNLOAD_OPEN, filename, std::strerror(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return refuse(dsp, DSP_ERR_DOWNLOAD_OPEN, filename, "not a regular file");
    }
    std::FILE* fp = ::fdopen(fd, "r");
    if (!fp) {
        const int e = errno;
        ::close(fd);
        return refuse(dsp, DSP_ERR_DOWNLOAD_OPEN, filename, std::strerror(e));
    }
    const int rc = dsp_download_stream(dsp, board, fp, filename, progress);
    std::fclose(fp);
    return rc;
}

int dsp_download(DSP_ATTR* dsp, int board, const char* filename) {
    return dsp_download(dsp, board, filename, {});
}
