// The FITS header object, its cards and image files.
#include "conversion.h"
#include "fits.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <span>
#include <unistd.h>

// Builds and writes the header of a FITS image file from the fields of a FITS_OBJ. fits_set and
// fits_get find a field by tag through text_field, int_field and real_field; fits_format turns one
// tag into a card, and fits_header_block joins the cards and pads them to whole blocks.
// fits_data_offset measures that same block, so the file size and the header agree while the
// object stays unchanged. The calls run fits_open, fits_write, fits_close, sharing the descriptor
// in the object. The table here is indexed by tag less FITS_TAG_FIRST_CARD, so its rows must stay
// in tag order without gaps.
const FIOS fios[30] = {
    {5, "AIRMASS ="},  {6, "BITPIX  ="},  {7, "         "},  {8, "COMMENT  "},  {9, "DATE-OBS="},
    {10, "DEC     ="}, {11, "DETECTOR="}, {12, "END      "}, {13, "EPOCH   ="}, {14, "EXPTIME ="},
    {15, "EXPTYPE ="}, {16, "FILTER  ="}, {17, "HISTORY  "}, {18, "INSTRUME="}, {19, "IRAFNAME="},
    {20, "ISTART  ="}, {21, "JSTART  ="}, {22, "NAXIS   ="}, {23, "NAXIS1  ="}, {24, "NAXIS2  ="},
    {25, "OBJECT  ="}, {26, "OBSERVAT="}, {27, "OBSERVER="}, {28, "POSTSCAN="}, {29, "PRESCAN ="},
    {30, "RA      ="}, {31, "ST      ="}, {32, "SIMPLE  ="}, {33, "TELESCOP="}, {34, "UTSTART ="},
};

// Index into fits_errlist, set to 1 by fits_open and to 2 by fits_close when they fail. Success
// does not reset it, so it means something only right after a failure.
int fits_errno = 0;
const char* const fits_errlist[] = {
    "no error",
    "error opening FITS file",
    "error closing FITS file",
};
// Bound that fits_perror checks before indexing; it must grow with fits_errlist.
const int fits_nerr = 3;

namespace {

// Copies at most the field's capacity; the field stays NUL-terminated.
void copy_text(std::span<char> field, std::string_view text) {
    // One byte is kept back for the NUL, so an 8-byte field takes 7 characters. The field must not
    // be empty: size() - 1 would wrap round to a huge count.
    const size_t n = std::min(text.size(), field.size() - 1);
    std::memcpy(field.data(), text.data(), n);
    field[n] = '\0';
}

// The character field behind a text tag, or an empty span.
std::span<char> text_field(FITS_OBJ* f, int tag) {
    // Each span carries the capacity of its array, which is what lets copy_text cut to fit. An
    // empty span tells fits_set and fits_get that the tag is not a text tag.
    switch (tag) {
    case FITS_DIRECTORY:
        return f->directory;
    case FITS_FILENAME:
        return f->filename;
    case FITS_DATE_OBS:
        return f->date_observation;
    case FITS_DEC:
        return f->dec;
    case FITS_DETECTOR:
        return f->detector;
    case FITS_EXPTYPE:
        return f->exptype;
    case FITS_FILTER:
        return f->filter;
    case FITS_INSTRUMENT:
        return f->instrument;
    case FITS_IRAF_NAME:
        return f->iraf_name;
    case FITS_OBJECT:
        return f->object;
    case FITS_OBSERVATORY:
        return f->observatory;
    case FITS_OBSERVER:
        return f->observer;
    case FITS_RA:
        return f->ra;
    case FITS_SIDEREAL_TIME:
        return f->sidereal_time;
    case FITS_TELESCOPE:
        return f->telescope;
    case FITS_UT_START:
        return f->ut_start;
    default:
        break;
    }
    // User keywords and their values are two parallel runs of tags; the distance from the first
    // tag of a run is the slot, so a keyword and its value share one slot number.
    if (tag >= FITS_TAG_USER_KEYWORD_1 && tag < FITS_TAG_USER_KEYWORD_1 + FITS_USER_KEYWORDS)
        return f->user_keywords[tag - FITS_TAG_USER_KEYWORD_1];
    if (tag >= FITS_TAG_USER_VALUE_1 && tag < FITS_TAG_USER_VALUE_1 + FITS_USER_KEYWORDS)
        return f->user_keyword_values[tag - FITS_TAG_USER_VALUE_1];
    return {};
}

// The null result doubles as a type test: fits_set reports the tag as invalid, while fits_get and
// fits_format go on to try other kinds of field.
int* int_field(FITS_OBJ* f, int tag) {
    switch (tag) {
    case FITS_FD:
        return &f->fd;
    case FITS_BITPIX:
        return &f->bitpix;
    case FITS_ISTART:
        return &f->istart;
    case FITS_JSTART:
        return &f->jstart;
    case FITS_NAXIS:
        return &f->naxis;
    case FITS_NAXIS1:
        return &f->naxis1;
    case FITS_NAXIS2:
        return &f->naxis2;
    case FITS_POSTSCAN:
        return &f->postscan;
    case FITS_PRESCAN:
        return &f->prescan;
    default:
        return nullptr;
    }
}

float* real_field(FITS_OBJ* f, int tag) {
    switch (tag) {
    case FITS_AIRMASS:
        return &f->airmass;
    case FITS_EPOCH:
        return &f->epoch;
    case FITS_EXPTIME:
        return &f->exptime;
    default:
        return nullptr;
    }
}

// Narrowing as the hardware does, without the undefined cast of a value
// beyond the float range.
float narrow(double d) {
    // For example 1e39 lies above FLT_MAX and becomes infinity. A NaN fails both comparisons and
    // passes through the cast as a NaN.
    if (d > FLT_MAX) return HUGE_VALF;
    if (d < -FLT_MAX) return -HUGE_VALF;
    return static_cast<float>(d);
}

bool is_user_keyword(int tag) {
    return tag >= FITS_TAG_USER_KEYWORD_1 && tag < FITS_TAG_USER_KEYWORD_1 + FITS_USER_KEYWORDS;
}

void invalid_set_tag(int tag) {
    std::fprintf(stderr, "\nlibfits (fits_set) invalid tag %d\n", tag);
}

// Whole-number part of a real field; negative and non-finite values give 0.
fits_opaque whole_part(float v) {
    // Written as a negated test so that a NaN, for which every comparison is false, also gives 0;
    // v <= 0 would let it through.
    if (!(v > 0)) return 0;
    // Stops infinity and values close to 2 to the power 64 before the cast, where a value out of
    // range is undefined.
    if (v >= 1.8e19f) return 0;
    return static_cast<fits_opaque>(v);
}

// snprintf into a std::string of exactly what it formats.

// A quoted text value, cut so that the closing quote still fits within the
// card. In a FITS string a quote inside is doubled; commentary text is not
// a string, and readers show it as it stands.
std::string quoted(std::string_view text, bool fits_string = true) {
    // Ten columns go to the keyword, its indicator and a blank, and two to the quotes, which
    // leaves 68 of the 80 for text.
    constexpr size_t room = FITS_CARD_LEN - 10 - 2; // columns 12..79
    std::string out = "'";
    for (char c : text) {
        const bool doubled = fits_string && c == '\'';
        const size_t need = doubled ? 2 : 1;
        // The opening quote is not counted. A doubled quote goes in whole or not at all: with 67
        // characters placed it would need 69, so the text ends there instead of leaving half a
        // pair that would read as the closing quote.
        if (out.size() - 1 + need > room) break;
        out += c;
        if (doubled) out += '\'';
    }
    out += '\'';
    return out;
}

// Cards are printable ASCII; anything else becomes '?'.
void make_printable(std::string& card) {
    // Works byte by byte, so a two-byte UTF-8 character becomes two question marks and the card
    // length does not change.
    for (char& c : card)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e) c = '?';
}

std::string to_card(std::string card) {
    // The resize both pads a short card and cuts a long one, so the result has the exact card
    // length whatever came in.
    card.resize(FITS_CARD_LEN, ' ');
    make_printable(card);
    return card;
}

const FIOS* fios_entry(int tag) {
    // Guards the table index; fits_format relies on the null result to report an undefined tag.
    if (tag < FITS_TAG_FIRST_CARD || tag > FITS_TAG_LAST_CARD) return nullptr;
    return &fios[tag - FITS_TAG_FIRST_CARD];
}

int write_all(int fd, const char* data, size_t n) {
    while (n > 0) {
        // write may take fewer bytes than asked for, so the loop moves on by what was taken until
        // nothing is left.
        const ssize_t w = ::write(fd, data, n);
        if (w < 0) {
            // A signal arrived before anything was written; the same bytes are tried again.
            if (errno == EINTR) continue;
            return -1;
        }
        data += w;
        n -= static_cast<size_t>(w);
    }
    return 0;
}

// The 26 fixed cards, in header order.
constexpr int header_order[] = {
    FITS_SIMPLE,        FITS_BITPIX,    FITS_NAXIS,  FITS_NAXIS1,   FITS_NAXIS2,   FITS_PRESCAN,
    FITS_POSTSCAN,      FITS_ISTART,    FITS_JSTART, FITS_EXPTIME,  FITS_EXPTYPE,  FITS_IRAF_NAME,
    FITS_OBSERVATORY,   FITS_TELESCOPE, FITS_OBJECT, FITS_OBSERVER, FITS_DATE_OBS, FITS_UT_START,
    FITS_SIDEREAL_TIME, FITS_RA,        FITS_DEC,    FITS_EPOCH,    FITS_AIRMASS,  FITS_INSTRUMENT,
    FITS_DETECTOR,      FITS_FILTER,
};

// Keywords a user keyword must not take besides those of the fixed cards:
// the structure of the file and those whose value the standard makes a
// number or a logical, which a quoted text would break for readers.
constexpr std::string_view reserved_keywords[] = {
    "END",   "XTENSION", "EXTEND",  "GROUPS",  "PCOUNT",  "GCOUNT",  "BSCALE",
    "BZERO", "BLANK",    "DATAMAX", "DATAMIN", "EQUINOX", "BLOCKED", "CONTINUE",
};

locale_t c_locale() {
    // Made once on first use and kept for the life of the process, since threads may have it in
    // use at any time. It is null if newlocale fails, and fits_c_numbers then switches nothing.
    static const locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return loc;
}

} // namespace

// uselocale changes the locale of the calling thread only and returns the one before. While the
// object lives, printf writes a decimal point even where the user's locale has a comma, which a
// FITS reader would not accept in a number.
fits_c_numbers::fits_c_numbers()
    : previous_(c_locale() ? uselocale(c_locale()) : static_cast<locale_t>(nullptr)) {}

fits_c_numbers::~fits_c_numbers() {
    // Null means that no switch took place, so there is nothing to restore.
    if (previous_) uselocale(previous_);
}

FITS_OBJ* fits_create() {
    char date[71] = {};
    char time_text[71] = {};
    // A single clock reading, taken as UTC, serves both the date and the start time, so the two
    // cannot fall on different sides of midnight.
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    // ISO dates: two-digit years read as 19yy in every FITS reader.
    std::strftime(date, sizeof date, "%Y-%m-%d", &tm);
    std::strftime(time_text, sizeof time_text, "%T", &tm);

    auto* f = new (std::nothrow) FITS_OBJ;
    if (!f) return nullptr;
    // Fails when the current path does not fit the field or cannot be found; the half-filled
    // object is then released and the caller gets null, as when memory runs out.
    if (!::getcwd(f->directory, sizeof f->directory)) {
        delete f;
        return nullptr;
    }
    copy_text(f->filename, "TEST");
    f->airmass = 99.9f;
    f->bitpix = 16;
    copy_text(f->date_observation, date);
    copy_text(f->dec, "dec");
    copy_text(f->detector, "detector");
    f->epoch = 1996.5f;
    f->exptime = 1.0f;
    copy_text(f->exptype, "exposure type");
    copy_text(f->filter, "filter");
    copy_text(f->instrument, "instrument");
    copy_text(f->iraf_name, "TEST");
    f->istart = 10;
    f->jstart = 10;
    f->naxis = 2;
    f->naxis1 = 200;
    f->naxis2 = 1000;
    copy_text(f->object, "object");
    copy_text(f->observatory, "Mount Vellan Observatory");
    copy_text(f->observer, "observer");
    f->postscan = 0;
    f->prescan = 0;
    copy_text(f->ra, "right ascension");
    copy_text(f->sidereal_time, "sidereal time");
    f->simple = 'T';
    copy_text(f->telescope, "VRS 40-inch Telescope");
    copy_text(f->ut_start, time_text);
    return f;
}

fits_keyword_verdict fits_check_keyword(std::string_view name) {
    while (!name.empty() && name.back() == ' ')
        name.remove_suffix(1);
    // A name of blanks alone counts as empty too, because the trimming comes first.
    if (name.empty()) return fits_keyword_verdict::free_slot;
    // Measured after trimming, so a name padded with blanks beyond the keyword length still
    // passes.
    if (name.size() > static_cast<size_t>(FITS_KEYWORD_LEN))
        return fits_keyword_verdict::not_a_keyword;
    std::string key;
    for (char c : name) {
        // The cast to unsigned char is needed because toupper is undefined for negative values
        // other than EOF, which a plain char can hold.
        const char u = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        const bool ok = (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '-' || u == '_';
        if (!ok) return fits_keyword_verdict::not_a_keyword;
        key += u;
    }
    for (const FIOS& e : fios) {
        // The table pads its keywords to eight characters; trimmed, "RA      =" is compared as
        // "RA".
        std::string_view fixed(e.string, FITS_KEYWORD_LEN);
        while (!fixed.empty() && fixed.back() == ' ')
            fixed.remove_suffix(1);
        // The cards without a field (blank, COMMENT, HISTORY) are no
        // keywords of their own; END is in the list below.
        if (e.string[FITS_KEYWORD_LEN] == '=' && key == fixed)
            return fits_keyword_verdict::reserved;
    }
    for (std::string_view r : reserved_keywords)
        if (key == r) return fits_keyword_verdict::reserved;
    // NAXISn: a reader takes any of them for an axis.
    if (key.size() > 5 && key.compare(0, 5, "NAXIS") == 0 &&
        key.find_first_not_of("0123456789", 5) == std::string::npos)
        return fits_keyword_verdict::reserved;
    // COMMENT and HISTORY also end up here as usable, and fits_format then writes them as
    // commentary cards.
    return fits_keyword_verdict::usable;
}

bool fits_commentary_keyword(std::string_view name) {
    // Seven characters are enough to match, so the blank-padded key that fits_format passes in is
    // recognised as well.
    std::string key(name.substr(0, 7));
    for (char& c : key)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return key == "COMMENT" || key == "HISTORY";
}

int fits_set(FITS_OBJ* fits, std::initializer_list<fits_item> items) {
    // Items are applied in order, so the last one for a tag wins. An invalid tag is reported on
    // stderr and the remaining items are still applied; the return value is 0 in that case too.
    for (const fits_item& it : items) {
        switch (it.kind) {
        case fits_item::INTEGER:
            if (int* p = int_field(fits, it.tag))
                *p = it.i;
            else
                invalid_set_tag(it.tag);
            break;
        case fits_item::REAL:
            if (float* p = real_field(fits, it.tag))
                *p = narrow(it.d);
            else
                invalid_set_tag(it.tag);
            break;
        case fits_item::TEXT: {
            std::span<char> field = text_field(fits, it.tag);
            if (field.empty()) {
                invalid_set_tag(it.tag);
                break;
            }
            copy_text(field, it.s);
            // Keywords are stored in upper case, as FITS requires; their values keep the case they
            // were given.
            if (is_user_keyword(it.tag))
                for (char* c = field.data(); *c; ++c)
                    *c = static_cast<char>(std::toupper(static_cast<unsigned char>(*c)));
            break;
        }
        case fits_item::CHARACTER:
            if (it.tag == FITS_SIMPLE)
                fits->simple = static_cast<char>(it.i & 0xff);
            else
                invalid_set_tag(it.tag);
            break;
        case fits_item::INVALID:
            // The image address cannot be set; it is skipped without a word.
            if (it.tag != FITS_IMAGE_ADDR) invalid_set_tag(it.tag);
            break;
        }
    }
    return 0;
}

fits_opaque fits_get(FITS_OBJ* fits, int tag) {
    // A negative value such as a bitpix of -32 survives the trip through the wider type, because
    // the fits_int_tag overload casts it back to int.
    if (const int* p = int_field(fits, tag)) return static_cast<fits_opaque>(*p);
    // Only the whole part comes back: the initial airmass of 99.9 reads as 99.
    if (const float* p = real_field(fits, tag)) return whole_part(*p);
    if (tag == FITS_SIMPLE) return static_cast<fits_opaque>(static_cast<long>(fits->simple));
    if (tag == FITS_IMAGE_ADDR) return reinterpret_cast<fits_opaque>(fits->image_addr);
    std::span<char> field = text_field(fits, tag);
    if (field.empty()) {
        std::fprintf(stderr, "\nlibfits:  fits_get() -- invalid tag %d", tag);
        return 0;
    }
    if (tag == FITS_DIRECTORY || tag == FITS_FILENAME) {
        // Directory and file name share this one buffer, so asking for one overwrites the other. A
        // caller that needs both must copy the first before the second call.
        copy_text(fits->path_buffer, field.data());
        return reinterpret_cast<fits_opaque>(fits->path_buffer);
    }
    // Points at the field itself, so a later fits_set of the same tag changes the text the caller
    // sees.
    return reinterpret_cast<fits_opaque>(field.data());
}

int fits_get(FITS_OBJ* fits, fits_int_tag tag) {
    return static_cast<int>(fits_get(fits, static_cast<int>(tag)));
}
fits_opaque fits_get(FITS_OBJ* fits, fits_real_tag tag) {
    return fits_get(fits, static_cast<int>(tag));
}
const char* fits_get(FITS_OBJ* fits, fits_text_tag tag) {
    return reinterpret_cast<const char*>(fits_get(fits, static_cast<int>(tag)));
}
int fits_get(FITS_OBJ* fits, fits_char_tag tag) {
    return static_cast<int>(fits_get(fits, static_cast<int>(tag)));
}
unsigned char* fits_get(FITS_OBJ* fits, fits_addr_tag tag) {
    return fits->image_addr;
}

void clear_image_mem(FITS_OBJ* fits, long n) {
    // n counts bytes and is not checked against the size of the image, so the caller must keep it
    // within the memory behind image_addr.
    if (fits->image_addr && n > 0) std::memset(fits->image_addr, 0, static_cast<size_t>(n));
}

void fits_perror(const char* s) {
    // A number outside the list is shown as "no error" rather than read past the end of the array.
    const int e = fits_errno >= 0 && fits_errno < fits_nerr ? fits_errno : 0;
    std::fprintf(stderr, "%s:  %s\n", s ? s : "", fits_errlist[e]);
}

int fits_open(FITS_OBJ* fits) {
    const std::string path = std::string(fits->directory) + "/" + fits->filename;
    // O_TRUNC empties an existing file of that name at once, before anything new is written.
    // O_CLOEXEC keeps the descriptor out of programs started by exec.
    fits->fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fits->fd < 0) {
        // A negative descriptor marks the object as having no open file; fits_write and fits_close
        // test for it.
        fits->fd = -1;
        fits_errno = 1;
        return -1;
    }
    // Success is 1 here, whereas fits_write and fits_close return 0, so callers should test for a
    // negative result.
    return 1;
}

long long fits_data_bytes(const FITS_OBJ* fits) {
    if (fits->naxis1 <= 0 || fits->naxis2 <= 0) return 0;
    // Real-valued pixels (negative BITPIX) take |BITPIX| bits, as the
    // standard says.
    const long long bytes = std::llabs(static_cast<long long>(fits->bitpix)) / 8;
    // The first factor is widened so that the whole product is computed in long long. The initial
    // 200 by 1000 image at 16 bits gives 200 * 1000 * 2 = 400000 bytes.
    return static_cast<long long>(fits->naxis1) * fits->naxis2 * bytes;
}

int fits_write(FITS_OBJ* fits) {
    // The data area is zero-filled to whole 2880-byte blocks; readers
    // refuse a file that ends inside a block.
    const long long n = fits_data_bytes(fits);
    // Rounds up: 400000 bytes need 139 blocks, or 400320 bytes. Zero bytes need no block at all.
    const long long blocks = (n + FITS_BLOCK - 1) / FITS_BLOCK;
    const long long size = fits_data_offset(fits) + blocks * FITS_BLOCK;
    if (fits->fd < 0) return -1;
    // Growing the file this way supplies the zeros without writing them; data already inside the
    // new size is kept, and anything beyond it is cut off.
    if (::ftruncate(fits->fd, static_cast<off_t>(size)) != 0) return -1;
    // ftruncate does not move the file offset, so without this a second fits_write would put its
    // header after the first one. Once the header is written, the offset stands at the start of
    // the data.
    if (::lseek(fits->fd, 0, SEEK_SET) != 0) return -1;
    return put_fits_header(fits);
}

int fits_close(FITS_OBJ* fits) {
    if (fits->fd < 0 || ::close(fits->fd) != 0) {
        fits_errno = 2;
        return -1;
    }
    // Makes a second fits_close fail cleanly instead of closing a descriptor number that may since
    // have gone to another file.
    fits->fd = -1;
    return 0;
}

int write_card(int fd, std::string_view card) {
    // Pads or cuts to the exact card length, since a reader finds cards by position and one odd
    // length would shift those that follow.
    std::string c(card.substr(0, FITS_CARD_LEN));
    c.resize(FITS_CARD_LEN, ' ');
    return write_all(fd, c.data(), c.size());
}

std::string fits_format(FITS_OBJ* fits, int tag) {
    // User keywords are handled first because their tags have no row in the fios table.
    if (FITS_TAG_USER_KEYWORD_1 <= tag && tag < FITS_TAG_USER_KEYWORD_1 + FITS_USER_KEYWORDS) {
        const int slot = tag - FITS_TAG_USER_KEYWORD_1;
        std::string key = fits->user_keywords[slot];
        key.resize(FITS_KEYWORD_LEN, ' ');
        const bool commentary = fits_commentary_keyword(key);
        // A commentary card has a blank where others have the equals sign, and its text keeps
        // single quotes undoubled.
        key += commentary ? ' ' : '=';
        return to_card(key + " " + quoted(fits->user_keyword_values[slot], !commentary));
    }
    const FIOS* e = fios_entry(tag);
    if (!e) {
        std::fprintf(stderr, "\n***** ERROR ***** fits_format()\n");
        std::fprintf(stderr, "Undefined fits_tag:  %d\n", tag);
        return "\n***** ERROR ***** fits_format()\n";
    }
    const char* key = e->string;
    // Stays in force until the function returns, covering the real-number formats below.
    const fits_c_numbers c_numbers;
    switch (tag) {
    case FITS_AIRMASS:
        // The widths 9 + 1 + 20 + 50 add up to the 80 columns of a card, and the number ends in
        // column 30, where fixed-format FITS puts it. A number wider than its field pushes the
        // card past 80, and to_card cuts the trailing blanks.
        return to_card(text_printf("%9s %20.2f%50s", key, static_cast<double>(fits->airmass), " "));
    case FITS_EPOCH:
        return to_card(text_printf("%9s %20.1f%50s", key, static_cast<double>(fits->epoch), " "));
    case FITS_EXPTIME:
        return to_card(text_printf("%9s %20.3f%50s", key, static_cast<double>(fits->exptime), " "));
    case FITS_SIMPLE:
        return to_card(text_printf("%9s %20c%50s", key, fits->simple, " "));
    case FITS_BLANK:
    case FITS_COMMENT:
    case FITS_END:
    case FITS_HISTORY:
        return to_card(text_printf("%9s %-70s", key, " "));
    default:
        break;
    }
    if (const int* p = int_field(fits, tag))
        return to_card(text_printf("%9s %20d%50s", key, *p, " "));
    // Any tag left at this point must be a text tag. A new table row therefore needs a case above,
    // an entry in int_field or one in text_field; otherwise a null pointer would be read here.
    return to_card(text_printf("%9s %-70s", key, quoted(text_field(fits, tag).data()).c_str()));
}

namespace {

std::string keyword_field(std::string_view keyword) {
    // A longer keyword is cut to eight characters without a report, so two long names with the
    // same start give the same keyword.
    std::string key(keyword.substr(0, FITS_KEYWORD_LEN));
    for (char& c : key)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    key.resize(FITS_KEYWORD_LEN, ' ');
    return key + "= ";
}

std::string with_comment(std::string card, std::string_view comment) {
    // What does not fit is cut by to_card. After a 20-column value, 10 + 20 + 3 columns are taken
    // and 47 remain for the comment.
    if (!comment.empty()) card += " / " + std::string(comment);
    return to_card(card);
}

} // namespace

std::string fits_card(std::string_view keyword, long long value, std::string_view comment) {
    // Twenty columns hold every 64-bit value, the longest being the most negative one with its
    // sign.
    return with_comment(keyword_field(keyword) + text_printf("%20lld", value), comment);
}

std::string fits_card(std::string_view keyword, double value, std::string_view comment) {
    const fits_c_numbers c_numbers;
    // A value that is no number has no place in a header: an undefined one.
    if (!std::isfinite(value))
        return with_comment(keyword_field(keyword) + std::string(20, ' '), comment);
    std::string v = text_printf("%.10G", value);
    // The G format drops trailing zeros, so 2.0 comes out as "2" and becomes "2." here to remain a
    // real number for readers. A form such as 1E+20 already shows that and is left alone.
    if (v.find_first_of(".E") == std::string::npos) v += ".";
    return with_comment(keyword_field(keyword) + text_printf("%20s", v.c_str()), comment);
}

std::string fits_card(std::string_view keyword, bool value, std::string_view comment) {
    return with_comment(keyword_field(keyword) + text_printf("%20c", value ? 'T' : 'F'), comment);
}

std::string fits_card(std::string_view keyword, std::string_view text, std::string_view comment) {
    // The text is not padded, so the comment follows its closing quote directly; a text that fills
    // all 68 columns leaves no room for a comment.
    return with_comment(keyword_field(keyword) + quoted(text), comment);
}

void fits_set_card(FITS_OBJ* fits, const std::string& card) {
    if (!fits) return;
    // Cards match on the keyword alone. The old card is replaced where it stands, which keeps the
    // header order, and this holds for COMMENT as well: a second one takes the place of the first.
    for (std::string& c : fits->cards)
        if (c.compare(0, FITS_KEYWORD_LEN, card, 0, FITS_KEYWORD_LEN) == 0) {
            c = card;
            return;
        }
    fits->cards.push_back(card);
}

std::string fits_header_block(FITS_OBJ* fits) {
    std::string block;
    block.reserve(FITS_BLOCK);
    for (int tag : header_order) {
        block += fits_format(fits, tag);
        // FITS wants SIMPLE, BITPIX, NAXIS and the axis lengths first and in that order, so the
        // scaling pair can go in no earlier than this. A bzero of 0 means no scaling and adds no
        // cards.
        if (tag == FITS_NAXIS2 && fits->bzero != 0) {
            const fits_c_numbers c_numbers;
            block += to_card(text_printf("%9s %20.1f%50s", "BSCALE  =", 1.0, " "));
            block += to_card(text_printf("%9s %20d%50s", "BZERO   =", fits->bzero, " "));
        }
    }
    // fits_set stores any keyword text, so the check is made here: free slots, malformed names and
    // reserved ones are left out of the header without a message.
    for (int i = 0; i < FITS_USER_KEYWORDS; ++i)
        if (fits_check_keyword(fits->user_keywords[i]) == fits_keyword_verdict::usable)
            block += fits_format(fits, fits_user_keyword_tag(i));
    // These cards are not checked against the reserved keywords. Passing them through to_card
    // again keeps every card at full length, which the card-by-card writing depends on.
    for (const std::string& card : fits->cards)
        block += to_card(card);
    block += fits_format(fits, FITS_END);
    // Blanks fill the rest of the last block, 36 cards to a block. The 26 fixed cards and END take
    // 27 * 80 = 2160 bytes and are padded to 2880; a 37th card would bring the header to 5760.
    block.resize((block.size() + FITS_BLOCK - 1) / FITS_BLOCK * FITS_BLOCK, ' ');
    return block;
}

long long fits_data_offset(FITS_OBJ* fits) {
    // Builds the full header just to measure it. One more card can move the data by a whole block,
    // so cards and user keywords must be settled before fits_write and before pixels are placed by
    // this offset.
    return static_cast<long long>(fits_header_block(fits).size());
}

int put_fits_header(FITS_OBJ* fits) {
    // Writes at the current offset of the descriptor, which fits_write sets to the start of the
    // file first. A failure part way leaves the cards already written in place.
    const std::string block = fits_header_block(fits);
    for (size_t at = 0; at < block.size(); at += FITS_CARD_LEN)
        if (write_card(fits->fd, std::string_view(block).substr(at, FITS_CARD_LEN)) != 0) return -1;
    return 0;
}
