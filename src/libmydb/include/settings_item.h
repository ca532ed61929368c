// One entry of a settings object's tag list (set_setup_value, set_expctl_value,
// set_long_test_value and their panels): a tag whose type says what value it
// takes, so a list with a value of the wrong kind does not compile.
#pragma once

#include "mydb.h"

#include <string>
#include <string_view>

// A tag of a settings object: Kind 0 takes an int, 1 a text (copied),
// 2 a settings-database handle. Each object has its own Object type, so
// one object's tags do not fit another's list.
template <typename Object, int Kind> struct settings_tag {
    int tag;
    constexpr operator int() const { return tag; }
};

// Objects with no text setting name this as their text tag.
struct settings_no_text_tag {};

template <typename IntTag, typename TextTag, typename DbTag> struct settings_item {
    enum kind_t { INVALID, INTEGER, TEXT, HANDLE };
    int tag;
    kind_t kind;
    int i = 0;
    std::string_view s;
    mydb_opaque db = nullptr;

    constexpr settings_item(IntTag t, int v) : tag(t), kind(INTEGER), i(v) {}
    constexpr settings_item(TextTag t, std::string_view v) : tag(t), kind(TEXT), s(v) {}
    constexpr settings_item(TextTag t, const char* v)
        : tag(t), kind(TEXT), s(v ? std::string_view(v) : std::string_view()) {}
    settings_item(TextTag t, const std::string& v) : tag(t), kind(TEXT), s(v) {}
    constexpr settings_item(DbTag t, mydb_opaque v) : tag(t), kind(HANDLE), db(v) {}
    // A tag number outside the table; the list's reader reports it.
    static constexpr settings_item invalid(int tag) { return settings_item(tag); }

  private:
    constexpr explicit settings_item(int t) : tag(t), kind(INVALID) {}
};
