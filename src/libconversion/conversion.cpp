// Conversions between stored texts and the values of the settings objects.
// Texts are read and written in the "C" locale, whatever locale the toolkit
// installed, so settings files mean the same on every desk.
#include "conversion.h"

#include <cctype>
#include <charconv>
#include <climits>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <locale.h>
#include <string>

namespace {

// One buffer per function: a returned text stays valid until the same
// function is called again.
std::string int_text;
std::string hex_text;
std::string float_text;
double float_value = 0.0;

locale_t c_locale() {
    static const locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return loc;
}

std::string_view trimmed(std::string_view s) {
    auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!s.empty() && blank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && blank(s.back()))
        s.remove_suffix(1);
    return s;
}

int word2int(std::string_view s, std::string_view first, std::string_view second) {
    if (match(s, first)) return 0;
    if (match(s, second)) return 1;
    return NO_VALUE;
}

} // namespace

int match(std::string_view text, std::string_view pattern) {
    if (pattern.size() > text.size()) return 0;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        auto a = static_cast<unsigned char>(text[i]);
        auto b = static_cast<unsigned char>(pattern[i]);
        if (std::tolower(a) != std::tolower(b)) return 0;
    }
    return 1;
}

int board_setting2int(std::string_view s) {
    return word2int(s, "LDA", "filename");
}

const char* int2board_setting(int n) {
    return n == 0 ? "LDA" : n == 1 ? "filename" : nullptr;
}

int yes_no2int(std::string_view s) {
    return word2int(s, "yes", "no");
}

const char* int2yes_no(int n) {
    return n == 0 ? "yes" : n == 1 ? "no" : nullptr;
}

int high_low2int(std::string_view s) {
    return word2int(s, "high", "low");
}

const char* int2high_low(int n) {
    return n == 0 ? "high" : n == 1 ? "low" : nullptr;
}

int char2boolean(std::string_view s) {
    if (match(s, "true")) return 1;
    if (match(s, "false")) return 0;
    return NO_VALUE;
}

const char* boolean2char(int n) {
    return n == 1 ? "true" : n == 0 ? "false" : nullptr;
}

// atoi: leading white space, an optional sign, decimal digits; 0 when there
// are none. A number beyond the range of int saturates instead of being
// undefined.
int char2int(std::string_view s) {
    if (s.empty()) return NO_VALUE;
    std::string text(s);
    long v = std::strtol(text.c_str(), nullptr, 10);
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

const char* int2char(int n) {
    if (n == NO_VALUE) return nullptr;
    int_text = std::to_string(n);
    return int_text.c_str();
}

// "%x": leading white space, an optional sign, an optional "0x", hex digits,
// stored into an unsigned int. A text that holds no hex number gives
// NO_VALUE.
int char2hex(std::string_view s) {
    if (s.empty()) return NO_VALUE;
    std::string text(s);
    char* end = nullptr;
    unsigned long v = std::strtoul(text.c_str(), &end, 16);
    if (end == text.c_str()) return NO_VALUE;
    return static_cast<int>(static_cast<unsigned int>(v));
}

const char* hex2char(int n) {
    if (n == NO_VALUE) return nullptr;
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08x", static_cast<unsigned int>(n));
    hex_text = buf;
    return hex_text.c_str();
}

// "%lf" into the one static double: a text that holds no number leaves it
// as it was, and its value is returned.
double char2float(std::string_view s) {
    if (s.empty()) return 0.0;
    std::string text(s);
    char* end = nullptr;
    double v = strtod_l(text.c_str(), &end, c_locale());
    if (end != text.c_str()) float_value = v;
    return float_value;
}

const char* float2char(double d) {
    if (d == 0.0) return nullptr;
    // "%lf" of a large value runs to more than 300 characters; the string
    // grows to hold it.
    char buf[400];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed, 6);
    if (ec != std::errc()) return nullptr;
    float_text.assign(buf, end);
    return float_text.c_str();
}

int char2int_strict(std::string_view s) {
    s = trimmed(s);
    if (s.empty()) return NO_VALUE;
    if (s.front() == '+') s.remove_prefix(1);
    int v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
    if (ec != std::errc() || end != s.data() + s.size()) return BAD_VALUE;
    return v;
}

int seconds2ms_strict(std::string_view s) {
    s = trimmed(s);
    if (s.empty()) return NO_VALUE;
    // Decimal only: strtod would also take "inf", "nan" and hex.
    for (char c : s)
        if (!std::isdigit(static_cast<unsigned char>(c)) && c != '.' && c != '+' && c != '-' &&
            c != 'e' && c != 'E')
            return BAD_VALUE;
    const std::string text(s);
    char* end = nullptr;
    const double seconds = strtod_l(text.c_str(), &end, c_locale());
    if (end != text.c_str() + text.size() || !std::isfinite(seconds)) return BAD_VALUE;
    const double ms = std::trunc(seconds * 1000.0);
    if (!(ms > INT_MIN && ms < INT_MAX)) return BAD_VALUE;
    if (seconds < 0 && ms == 0) return BAD_VALUE;
    return static_cast<int>(ms);
}

std::string text_vprintf(const char* fmt, va_list ap) {
    va_list copy;
    va_copy(copy, ap);
    const int n = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    if (n <= 0) return {};
    std::string s(static_cast<std::size_t>(n), '\0');
    std::vsnprintf(s.data(), s.size() + 1, fmt, ap);
    return s;
}

std::string text_printf(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string s = text_vprintf(fmt, ap);
    va_end(ap);
    return s;
}
