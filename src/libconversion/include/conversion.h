// Conversions between the texts of settings files, header files and form
// fields and the values held in the settings objects. NO_VALUE marks a
// missing value everywhere.
#pragma once

#include <cstdarg>
#include <string>
#include <string_view>

inline constexpr int NO_VALUE = -123456;
// A value text that is there but is no value of its field (not a whole
// number, or beyond what an int holds). Kept apart from NO_VALUE, and
// outside every range a count or a time may take, so that the check before
// use refuses it by name instead of using some other number.
inline constexpr int BAD_VALUE = -654321;
// How a form shows BAD_VALUE; the strict conversions read it back as such.
inline constexpr const char* BAD_VALUE_TEXT = "invalid";

// printf into a string as long as the text needs: never cut, never
// overrun. Every library formats its messages through these two.
std::string text_printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string text_vprintf(const char* fmt, va_list ap);

// 1 when `pattern` is a case-blind prefix of `text` (the empty pattern
// matches every text), else 0.
int match(std::string_view text, std::string_view pattern);

// Word conversions: text to int compares with match(); int to text gives a
// constant string, or nullptr for a value outside the set.
int board_setting2int(std::string_view s); // "LDA" 0, "filename" 1
const char* int2board_setting(int n);
int yes_no2int(std::string_view s); // "yes" 0, "no" 1
const char* int2yes_no(int n);
int high_low2int(std::string_view s); // "high" 0, "low" 1
const char* int2high_low(int n);
int char2boolean(std::string_view s); // "true" 1, "false" 0
const char* boolean2char(int n);

// Number conversions. The returned texts live in one static buffer per
// function and stay valid until that function is called again.
int char2int(std::string_view s);      // "" -> NO_VALUE, else atoi
const char* int2char(int n);           // NO_VALUE -> nullptr, else "%d"
int char2hex(std::string_view s);      // "" -> NO_VALUE, else "%x"
const char* hex2char(int n);           // NO_VALUE -> nullptr, else "%08x"
double char2float(std::string_view s); // "" -> 0.0, else "%lf"
const char* float2char(double d);      // 0.0 -> nullptr, else "%lf"

// Strict conversions for values that are checked before use (dimensions,
// exposure times). Blank text -> NO_VALUE. Otherwise the whole text, blanks
// around it allowed, must be the number, else BAD_VALUE.
// One decimal integer that fits an int.
int char2int_strict(std::string_view s);
// A decimal number of seconds, in whole milliseconds (truncated toward
// zero) that fit an int; NaN, infinities, hex and exponents beyond the
// range give BAD_VALUE, so does a negative time that truncates to 0.
int seconds2ms_strict(std::string_view s);
