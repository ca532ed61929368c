// Header files: one header block with no data, read back card by card.
#include "conversion.h"
#include "fits.h"

#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool is_text_tag(int tag) {
    switch (tag) {
    case FITS_DATE_OBS:
    case FITS_DEC:
    case FITS_DETECTOR:
    case FITS_EXPTYPE:
    case FITS_FILTER:
    case FITS_INSTRUMENT:
    case FITS_IRAF_NAME:
    case FITS_OBJECT:
    case FITS_OBSERVATORY:
    case FITS_OBSERVER:
    case FITS_RA:
    case FITS_SIDEREAL_TIME:
    case FITS_TELESCOPE:
    case FITS_UT_START:
        return true;
    default:
        return false;
    }
}

bool is_int_tag(int tag) {
    switch (tag) {
    case FITS_BITPIX:
    case FITS_ISTART:
    case FITS_JSTART:
    case FITS_NAXIS:
    case FITS_NAXIS1:
    case FITS_NAXIS2:
    case FITS_POSTSCAN:
    case FITS_PRESCAN:
        return true;
    default:
        return false;
    }
}

// As the forms read integers: empty is NO_VALUE, otherwise the leading
// number (0 when there is none), held within an int.
int text2int(std::string_view text) {
    if (text.empty()) return NO_VALUE;
    const std::string s(text);
    errno = 0;
    const long v = std::strtol(s.c_str(), nullptr, 10);
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

// The leading decimal number; 0 when there is none or it does not fit a
// float (no FITS reader takes "inf" or "nan" from a card).
double text2real(std::string_view text) {
    const std::string s(text);
    const fits_c_numbers c_numbers;
    const double v = std::strtod(s.c_str(), nullptr);
    return std::isfinite(v) && std::fabs(v) <= FLT_MAX ? static_cast<float>(v) : 0.0;
}

size_t read_full(int fd, char* buf, size_t n) {
    size_t got = 0;
    while (got < n) {
        const ssize_t r = ::read(fd, buf + got, n - got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += static_cast<size_t>(r);
    }
    return got;
}

// Reads cards from `next` (false at the end) until END; returns the
// keywords of the cards that could not become user keywords.
std::vector<std::string> read_cards(FITS_OBJ* fits, const std::function<bool(char* card)>& next) {
    std::vector<std::string> refused;
    int name_tag = FITS_TAG_USER_KEYWORD_1;
    int text_tag = FITS_TAG_USER_VALUE_1;
    char card[FITS_CARD_LEN];
    while (next(card)) {
        const std::string_view keyword(card, FITS_KEYWORD_LEN);
        const std::string_view value(card + 10, FITS_CARD_LEN - 10);
        if (keyword.starts_with("END")) break;
        bool known = false;
        for (const FIOS& e : fios) {
            if (keyword == std::string_view(e.string, FITS_KEYWORD_LEN)) {
                extract_fits_value(fits, e.tag, value);
                known = true;
                break;
            }
        }
        if (known || name_tag >= FITS_TAG_USER_KEYWORD_1 + FITS_USER_KEYWORDS) continue;
        // A keyword that the header writes itself, or one that is no FITS
        // keyword, would break the next file written: it takes no slot.
        if (fits_check_keyword(keyword) != fits_keyword_verdict::usable) {
            refused.emplace_back(keyword);
            continue;
        }
        extract_fits_value(fits, name_tag++, keyword);
        extract_fits_value(fits, text_tag++, value);
    }
    return refused;
}

} // namespace

std::string get_fits_string(std::string_view value) {
    std::string out;
    const size_t open = value.find('\'');
    if (open == std::string_view::npos) return out;
    for (size_t i = open + 1; i < value.size(); ++i) {
        if (value[i] == '\'') {
            // Within a text a quote is written twice.
            if (i + 1 < value.size() && value[i + 1] == '\'') {
                out += '\'';
                ++i;
                continue;
            }
            break;
        }
        out += value[i];
    }
    return out;
}

void extract_fits_value(FITS_OBJ* fits, int tag, std::string_view text) {
    if (tag == FITS_AIRMASS || tag == FITS_EPOCH || tag == FITS_EXPTIME) {
        fits_set(fits, {{fits_real_tag{tag}, text2real(text)}});
    } else if (is_int_tag(tag)) {
        fits_set(fits, {{fits_int_tag{tag}, text2int(text)}});
    } else if (tag == FITS_SIMPLE) {
        const size_t at = text.find_first_not_of(' ');
        if (at != std::string_view::npos) fits_set(fits, {{FITS_SIMPLE, text[at]}});
    } else if (is_text_tag(tag) ||
               (tag >= FITS_TAG_USER_VALUE_1 && tag < FITS_TAG_USER_VALUE_1 + FITS_USER_KEYWORDS)) {
        const std::string s = get_fits_string(text);
        fits_set(fits, {{fits_text_tag{tag}, std::string_view(s)}});
    } else if (tag >= FITS_TAG_USER_KEYWORD_1 &&
               tag < FITS_TAG_USER_KEYWORD_1 + FITS_USER_KEYWORDS) {
        fits_set(fits, {{fits_text_tag{tag}, text}});
    } else {
        std::fprintf(stderr, "\nInvalid FITS tag in extract_fits_value():  %d\n", tag);
    }
}

int fits_open_header_file(const char* path) {
    // Loading needs a file that exists and can be written. Only a regular
    // file: a pipe or a device such as /dev/zero would never reach END.
    const int fd = ::open(path, O_RDWR | O_CLOEXEC);
    struct stat st {};
    if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
        ::close(fd);
        errno = EINVAL;
        return -1;
    }
    return fd;
}

std::vector<std::string> extract_fits(FITS_OBJ* fits, int fd) {
    return read_cards(fits, [fd](char* card) {
        return read_full(fd, card, FITS_CARD_LEN) == static_cast<size_t>(FITS_CARD_LEN);
    });
}

std::vector<std::string> extract_fits(FITS_OBJ* fits, std::string_view cards) {
    size_t at = 0;
    return read_cards(fits, [&](char* card) {
        if (cards.size() - at < static_cast<size_t>(FITS_CARD_LEN)) return false;
        std::memcpy(card, cards.data() + at, FITS_CARD_LEN);
        at += FITS_CARD_LEN;
        return true;
    });
}

int fits_save_header(FITS_OBJ* fits) {
    if (fits_open(fits) < 0) return -1;
    int rc = 0;
    if (::lseek(fits->fd, 0, SEEK_SET) != 0 || put_fits_header(fits) != 0) rc = -1;
    if (fits_close(fits) != 0) rc = -1;
    return rc;
}
