// The FITS header object written in front of every image, its cards and
// image files, and header files (a header block alone). No Qt here.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <locale.h>
#include <string>
#include <string_view>
#include <vector>

// Field capacities in characters; each array holds one more for the NUL.
inline constexpr int FITS_DIRECTORY_LEN = 126;
inline constexpr int FITS_FILENAME_LEN = 30;
inline constexpr int FITS_TEXT_LEN = 70;
inline constexpr int FITS_NAME_LEN = 30; // iraf_name
inline constexpr int FITS_KEYWORD_LEN = 8;
inline constexpr int FITS_USER_KEYWORDS = 9;
inline constexpr int FITS_COMMENTS = 36;

inline constexpr int FITS_CARD_LEN = 80;
inline constexpr int FITS_CARDS = 36;
inline constexpr int FITS_BLOCK = 2880;

struct FITS_OBJ {
    int fd = -1;
    unsigned char* image_addr = nullptr;
    char directory[FITS_DIRECTORY_LEN + 1] = {};
    char filename[FITS_FILENAME_LEN + 1] = {};
    float airmass = 0;
    int bitpix = 0;
    char comments[FITS_COMMENTS][FITS_TEXT_LEN + 1] = {};
    char date_observation[FITS_TEXT_LEN + 1] = {};
    char dec[FITS_TEXT_LEN + 1] = {};
    char detector[FITS_TEXT_LEN + 1] = {};
    float epoch = 0;
    float exptime = 0;
    char exptype[FITS_TEXT_LEN + 1] = {};
    char filter[FITS_TEXT_LEN + 1] = {};
    char instrument[FITS_TEXT_LEN + 1] = {};
    char iraf_name[FITS_NAME_LEN + 1] = {};
    int istart = 0;
    int jstart = 0;
    int naxis = 0;
    int naxis1 = 0;
    int naxis2 = 0;
    char object[FITS_TEXT_LEN + 1] = {};
    char observatory[FITS_TEXT_LEN + 1] = {};
    char observer[FITS_TEXT_LEN + 1] = {};
    int postscan = 0;
    int prescan = 0;
    char ra[FITS_TEXT_LEN + 1] = {};
    char sidereal_time[FITS_TEXT_LEN + 1] = {};
    char simple = 'T';
    char telescope[FITS_TEXT_LEN + 1] = {};
    char ut_start[FITS_TEXT_LEN + 1] = {};
    char user_keywords[FITS_USER_KEYWORDS][FITS_KEYWORD_LEN + 1] = {};
    char user_keyword_values[FITS_USER_KEYWORDS][FITS_TEXT_LEN + 1] = {};
    // The offset a reader adds to the stored 16-bit pixels: 32768 for the
    // controller's unsigned counts (stored with the sign bit flipped, as the
    // standard keeps unsigned integers), 0 for signed data. Written as
    // BSCALE and BZERO cards after NAXIS2 when not 0.
    int bzero = 0;
    // Cards an image adds beyond the fields (whole 80-character cards made
    // by fits_card), written after the user keywords, before END.
    std::vector<std::string> cards;
    // Where fits_get copies the directory or the file name it returns; the
    // next such call on this header overwrites it.
    char path_buffer[256] = {};
};

// Tags. Each constant's type says what a fits_set list carries with it, so
// a value of the wrong type does not compile; every tag converts to its
// number (the FITS_TAGS value) for switches, tables and fits_get.
enum FITS_TAGS : int {
    FITS_TAG_FD = 1,
    FITS_TAG_IMAGE_ADDR = 2,
    FITS_TAG_DIRECTORY = 3,
    FITS_TAG_FILENAME = 4,
    FITS_TAG_FIRST_CARD = 5,
    FITS_TAG_LAST_CARD = 34,
    FITS_TAG_USER_KEYWORD_1 = 101,
    FITS_TAG_USER_VALUE_1 = 201,
};

template <int Kind> struct fits_tag_of {
    int tag;
    constexpr operator int() const { return tag; }
};
using fits_int_tag = fits_tag_of<0>;  // an int
using fits_real_tag = fits_tag_of<1>; // a double, stored as float
using fits_text_tag = fits_tag_of<2>; // a text
using fits_char_tag = fits_tag_of<3>; // an int holding a character
using fits_addr_tag = fits_tag_of<4>; // read only
using fits_card_tag = fits_tag_of<5>; // a card without a field: carries no value

inline constexpr fits_int_tag FITS_FD{1};
inline constexpr fits_addr_tag FITS_IMAGE_ADDR{2};
inline constexpr fits_text_tag FITS_DIRECTORY{3};
inline constexpr fits_text_tag FITS_FILENAME{4};
inline constexpr fits_real_tag FITS_AIRMASS{5};
inline constexpr fits_int_tag FITS_BITPIX{6};
inline constexpr fits_card_tag FITS_BLANK{7};
inline constexpr fits_card_tag FITS_COMMENT{8};
inline constexpr fits_text_tag FITS_DATE_OBS{9};
inline constexpr fits_text_tag FITS_DEC{10};
inline constexpr fits_text_tag FITS_DETECTOR{11};
inline constexpr fits_card_tag FITS_END{12};
inline constexpr fits_real_tag FITS_EPOCH{13};
inline constexpr fits_real_tag FITS_EXPTIME{14};
inline constexpr fits_text_tag FITS_EXPTYPE{15};
inline constexpr fits_text_tag FITS_FILTER{16};
inline constexpr fits_card_tag FITS_HISTORY{17};
inline constexpr fits_text_tag FITS_INSTRUMENT{18};
inline constexpr fits_text_tag FITS_IRAF_NAME{19};
inline constexpr fits_int_tag FITS_ISTART{20};
inline constexpr fits_int_tag FITS_JSTART{21};
inline constexpr fits_int_tag FITS_NAXIS{22};
inline constexpr fits_int_tag FITS_NAXIS1{23};
inline constexpr fits_int_tag FITS_NAXIS2{24};
inline constexpr fits_text_tag FITS_OBJECT{25};
inline constexpr fits_text_tag FITS_OBSERVATORY{26};
inline constexpr fits_text_tag FITS_OBSERVER{27};
inline constexpr fits_int_tag FITS_POSTSCAN{28};
inline constexpr fits_int_tag FITS_PRESCAN{29};
inline constexpr fits_text_tag FITS_RA{30};
inline constexpr fits_text_tag FITS_SIDEREAL_TIME{31};
inline constexpr fits_char_tag FITS_SIMPLE{32};
inline constexpr fits_text_tag FITS_TELESCOPE{33};
inline constexpr fits_text_tag FITS_UT_START{34};
inline constexpr fits_text_tag FITS_USER_KEYWORD_1{101};
inline constexpr fits_text_tag FITS_USER_KEYWORD_2{102};
inline constexpr fits_text_tag FITS_USER_KEYWORD_3{103};
inline constexpr fits_text_tag FITS_USER_KEYWORD_4{104};
inline constexpr fits_text_tag FITS_USER_KEYWORD_5{105};
inline constexpr fits_text_tag FITS_USER_KEYWORD_6{106};
inline constexpr fits_text_tag FITS_USER_KEYWORD_7{107};
inline constexpr fits_text_tag FITS_USER_KEYWORD_8{108};
inline constexpr fits_text_tag FITS_USER_KEYWORD_9{109};
inline constexpr fits_text_tag FITS_USER_VALUE_1{201};
inline constexpr fits_text_tag FITS_USER_VALUE_2{202};
inline constexpr fits_text_tag FITS_USER_VALUE_3{203};
inline constexpr fits_text_tag FITS_USER_VALUE_4{204};
inline constexpr fits_text_tag FITS_USER_VALUE_5{205};
inline constexpr fits_text_tag FITS_USER_VALUE_6{206};
inline constexpr fits_text_tag FITS_USER_VALUE_7{207};
inline constexpr fits_text_tag FITS_USER_VALUE_8{208};
inline constexpr fits_text_tag FITS_USER_VALUE_9{209};

// Slot i (0..8) of the user keyword names and texts.
constexpr fits_text_tag fits_user_keyword_tag(int i) {
    return {FITS_TAG_USER_KEYWORD_1 + i};
}
constexpr fits_text_tag fits_user_value_tag(int i) {
    return {FITS_TAG_USER_VALUE_1 + i};
}

// One entry of a fits_set list.
struct fits_item {
    enum kind_t { INVALID, INTEGER, REAL, TEXT, CHARACTER };
    int tag;
    kind_t kind;
    int i = 0;
    double d = 0;
    std::string_view s;

    constexpr fits_item(fits_int_tag t, int v) : tag(t), kind(INTEGER), i(v) {}
    constexpr fits_item(fits_real_tag t, double v) : tag(t), kind(REAL), d(v) {}
    constexpr fits_item(fits_text_tag t, const char* v)
        : tag(t), kind(TEXT), s(v ? std::string_view(v) : std::string_view()) {}
    constexpr fits_item(fits_text_tag t, std::string_view v) : tag(t), kind(TEXT), s(v) {}
    constexpr fits_item(fits_char_tag t, int v) : tag(t), kind(CHARACTER), i(v) {}
    // A tag that names no settable field; fits_set reports it and reads on.
    constexpr explicit fits_item(fits_card_tag t) : tag(t), kind(INVALID) {}
    constexpr explicit fits_item(fits_addr_tag t) : tag(t), kind(INVALID) {}
    static constexpr fits_item invalid(int tag) { return fits_item(fits_card_tag{tag}); }
};

using fits_opaque = unsigned long;

struct FIOS {
    int tag;
    char string[10];
};
extern const FIOS fios[30];

extern int fits_errno;
extern const char* const fits_errlist[];
extern const int fits_nerr;

// A new object with the initial values, or null when the working directory
// cannot be had within 126 characters.
FITS_OBJ* fits_create();

// Sets each listed field in list order; always 0. Texts longer than their
// field are cut to it.
int fits_set(FITS_OBJ* fits, std::initializer_list<fits_item> items);

// One tag; any tag number (unknown ones print a message and give 0).
fits_opaque fits_get(FITS_OBJ* fits, int tag);
// The same, typed by the tag's kind.
int fits_get(FITS_OBJ* fits, fits_int_tag tag);
fits_opaque fits_get(FITS_OBJ* fits, fits_real_tag tag); // whole-number part
const char* fits_get(FITS_OBJ* fits, fits_text_tag tag);
int fits_get(FITS_OBJ* fits, fits_char_tag tag);
unsigned char* fits_get(FITS_OBJ* fits, fits_addr_tag tag);

// Numbers on cards and in the editor are written and read with a '.',
// whatever locale the toolkit installed: while a guard lives, the calling
// thread uses the "C" conventions.
class fits_c_numbers {
  public:
    fits_c_numbers();
    ~fits_c_numbers();
    fits_c_numbers(const fits_c_numbers&) = delete;
    fits_c_numbers& operator=(const fits_c_numbers&) = delete;

  private:
    locale_t previous_;
};

void clear_image_mem(FITS_OBJ* fits, long n);
void fits_perror(const char* s);

// File operations on the object's "%s/%s" of directory and filename.
int fits_open(FITS_OBJ* fits);  // 1, or -1
int fits_write(FITS_OBJ* fits); // 0, or -1
int fits_close(FITS_OBJ* fits); // 0, or -1
// The 36 cards from the descriptor's current position; 0, or -1 when a
// write fails.
int put_fits_header(FITS_OBJ* fits);
// Writes 80 characters (a shorter card is filled with blanks); 0 or -1.
int write_card(int fd, std::string_view card);
// The card of one tag, 80 characters.
std::string fits_format(FITS_OBJ* fits, int tag);
// A card of its own: the keyword (up to 8 characters of A-Z, 0-9, '-', '_')
// with a value and a comment, 80 characters. Integers, logicals and reals
// (written with up to 10 significant digits, so any float is kept) stand
// right-aligned in columns 11-30, texts are quoted.
std::string fits_card(std::string_view keyword, long long value, std::string_view comment = {});
std::string fits_card(std::string_view keyword, double value, std::string_view comment = {});
std::string fits_card(std::string_view keyword, bool value, std::string_view comment = {});
std::string fits_card(std::string_view keyword, std::string_view text,
                      std::string_view comment = {});
// The same card in `fits->cards`, replacing one of that keyword.
void fits_set_card(FITS_OBJ* fits, const std::string& card);
// The whole header, whole 2880-byte blocks: one, unless the BSCALE and
// BZERO cards of unsigned data meet eight or nine user keywords. A user
// keyword slot gives a card when its name is usable (fits_check_keyword);
// no other name reaches a file.
std::string fits_header_block(FITS_OBJ* fits);
// Where the data begin: the size of the header fits_header_block gives.
long long fits_data_offset(FITS_OBJ* fits);
// Bytes of image data for the object's size; 0 when a size is not positive.
long long fits_data_bytes(const FITS_OBJ* fits);

// What a user keyword name is worth. A name may end in blanks (a header
// file gives all eight columns); case does not matter (names are stored in
// upper case).
enum class fits_keyword_verdict {
    free_slot, // empty or blank: the slot writes no card
    usable,
    not_a_keyword, // not up to 8 of A-Z, 0-9, '-', '_'
    reserved,      // written by the header itself, or one whose value must be a
                   // number or logical (END, NAXISn, BZERO, ...): a text
                   // value there breaks the file for readers
};
fits_keyword_verdict fits_check_keyword(std::string_view name);
// COMMENT and HISTORY user keywords (by their first seven letters) carry
// commentary: a blank in column 9, and their text is not a FITS string.
bool fits_commentary_keyword(std::string_view name);

// Header files (fits_io). The editor side (choosers, log, notices, form)
// lives in the application and calls these.
// Opens an existing header file for reading and writing: the descriptor or -1.
int fits_open_header_file(const char* path);
// Reads the cards of an open header file into `fits`. A card outside the
// keyword table whose keyword cannot be a user keyword (fits_check_keyword)
// takes no slot; the keywords of such cards are returned, in file order.
std::vector<std::string> extract_fits(FITS_OBJ* fits, int fd);
// The same over a block held in memory.
std::vector<std::string> extract_fits(FITS_OBJ* fits, std::string_view cards);
void extract_fits_value(FITS_OBJ* fits, int tag, std::string_view text);
// The quoted text of a value field; '' inside it reads as one quote.
std::string get_fits_string(std::string_view value);
// Writes the header block alone to the object's directory/filename: 0, or
// -1 when the file cannot be created or written.
int fits_save_header(FITS_OBJ* fits);
