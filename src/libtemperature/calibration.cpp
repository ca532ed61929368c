// Calibration files and the temperature settings, in the settings format.
#include "temperature_calibration.h"

#include "conversion.h"
#include "temperature.h"

#include <charconv>
#include <cmath>
#include <memory>

namespace {

using db_handle = std::unique_ptr<MYDB_OBJ, void (*)(mydb_opaque)>;

// Returns a view into the caller's characters, not a copy, so the text behind it must outlive the
// result. A carriage return is dropped only at the end, where a CRLF line leaves one; blank input
// gives an empty view.
std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

// A whole finite decimal number, with a decimal point in every locale.
std::optional<double> number(std::string_view s) {
    s = trimmed(s);
    // std::from_chars takes a minus sign but no plus, so one leading plus is removed here.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    double v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // Comparing end with the end of the text refuses trailing characters, so "1.5K" is no number
    // although 1.5 was parsed. std::from_chars also reads "inf" and "nan", which isfinite turns
    // away.
    if (s.empty() || ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v))
        return std::nullopt;
    return v;
}

// A whole int, decimal or 0x hexadecimal.
std::optional<int> integer(std::string_view s) {
    s = trimmed(s);
    int base = 10;
    // The prefix needs a digit after it: a bare "0x" stays decimal, stops at the x and is refused,
    // while "0x1F" gives 31.
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        s.remove_prefix(2);
        base = 16;
    }
    int v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
    if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

} // namespace

// The curve is evaluated in float and yields Celsius; the shift to kelvin is made in double.
double temperature_calibration::kelvin(double reading) const {
    const float c =
        ccd_temperature(coefficients, n, zu, zl, gain, offset, static_cast<float>(reading));
    return static_cast<double>(c) + KELVIN_AT_ZERO_C;
}

int temperature_calibration::reading_for(double k) const {
    return calc_temp_adu(coefficients, n, zu, zl, gain, offset,
                         static_cast<float>(k - KELVIN_AT_ZERO_C));
}

// Scales the reading as (reading - offset) / gain and tests it against the limits, both ends
// included and in either order. With offset 2000, gain 100 and limits 1 and 3, reading 2200 scales
// to 2 and is covered, 2400 scales to 4 and is not.
bool temperature_calibration::covers(int reading) const {
    if (gain == 0) return false;
    const double z = (static_cast<double>(reading) - offset) / gain;
    return z >= std::min(zl, zu) && z <= std::max(zl, zu);
}

// Gives a calibration only when every value passes its check; otherwise the result is empty and
// why names the file, or the first key refused. On success why is left as it was.
std::optional<temperature_calibration> temperature_read_calibration(const std::string& path,
                                                                    std::string& why) {
    db_handle db(mydb_create(), mydb_destroy);
    if (!db || mydb_open(db.get(), path) == -1) {
        why = "the calibration file " + path + " cannot be read";
        return std::nullopt;
    }
    mydb_set(db.get(), MYDB_RESOURCE_TYPE, CALIBRATION_RESOURCE_TYPE);
    auto value = [&](const char* name) -> std::string_view {
        // An absent key becomes an empty view, which number and integer both refuse, so absent and
        // malformed values end in the same message.
        const char* v = mydb_get(db.get(), MYDB_RESOURCE, name);
        return v ? std::string_view(v) : std::string_view();
    };
    auto missing = [&](const char* name) {
        why = path + ": " + CALIBRATION_RESOURCE_TYPE + "." + name + " is missing or no number";
        return std::nullopt;
    };
    temperature_calibration cal;
    // Takes one coefficient per pass: "1.5  -2" yields 1.5, the trim skips the extra blank, then
    // -2 has no blank after it and the loop ends. A single bad entry refuses the file.
    for (std::string_view rest = trimmed(value("coefficients")); !rest.empty();) {
        const std::size_t end = rest.find_first_of(" \t");
        const auto c = number(rest.substr(0, end));
        if (!c) return missing("coefficients");
        cal.coefficients.push_back(static_cast<float>(*c));
        rest = end == std::string_view::npos ? std::string_view() : trimmed(rest.substr(end));
    }
    const auto n = integer(value("n"));
    const auto zl = number(value("zl"));
    const auto zu = number(value("zu"));
    const auto gain = number(value("gain"));
    const auto offset = integer(value("offset"));
    if (cal.coefficients.empty()) return missing("coefficients");
    // n may be smaller than the coefficient list but not larger.
    if (!n || *n < 1 || *n > static_cast<int>(cal.coefficients.size())) return missing("n");
    if (!zl) return missing("zl");
    if (!zu) return missing("zu");
    if (!gain || *gain == 0) return missing("gain");
    if (!offset) return missing("offset");
    cal.n = *n;
    cal.zl = static_cast<float>(*zl);
    cal.zu = static_cast<float>(*zu);
    cal.gain = static_cast<float>(*gain);
    cal.offset = *offset;
    // Compared after narrowing to float, so limits that differ only as doubles, such as 1 and
    // 1.00000001, count as equal.
    if (cal.n > 2 && cal.zl == cal.zu) return missing("zu");
    return cal;
}

temperature_settings temperature_settings_from(mydb_opaque db, const temperature_settings& defaults,
                                               const std::string& base_directory,
                                               std::vector<std::string>& problems) {
    // Starting from the defaults means a key that is absent or refused keeps its default.
    temperature_settings s = defaults;
    if (!db) return s;
    mydb_set(db, MYDB_RESOURCE_TYPE, TEMPERATURE_RESOURCE_TYPE);
    auto text = [&](const char* name) -> const char* { return mydb_get(db, MYDB_RESOURCE, name); };
    // Records the problem and lets reading go on, so one call can report several bad keys.
    auto bad = [&](const char* name, const char* v) {
        problems.push_back(std::string(TEMPERATURE_RESOURCE_TYPE) + "." + name + ": \"" + v +
                           "\" does not read");
    };
    auto take_int = [&](const char* name, int& field, int low, int high) {
        const char* v = text(name);
        if (!v) return;
        const auto i = integer(v);
        if (i && *i >= low && *i <= high)
            field = *i;
        else
            bad(name, v);
    };
    auto take_space = [&](const char* name, char& field) {
        const char* v = text(name);
        if (!v) return;
        const std::string_view t = trimmed(v);
        // Clearing bit 0x20 makes an ASCII letter upper case: 'x' (0x78) is stored as 'X' (0x58).
        if (t.size() == 1 && (t[0] == 'X' || t[0] == 'Y' || t[0] == 'P' || t[0] == 'x' ||
                              t[0] == 'y' || t[0] == 'p'))
            field = static_cast<char>(t[0] & ~0x20);
        else
            bad(name, v);
    };
    auto take_number = [&](const char* name, double& field, double low, double high) {
        const char* v = text(name);
        if (!v) return;
        const auto d = number(v);
        if (d && *d >= low && *d <= high)
            field = *d;
        else
            bad(name, v);
    };
    take_int("readBoard", s.read_board, 1, 3);
    take_space("readSpace", s.read_space);
    take_int("readAddress", s.read_address, 0, 0xFFFF);
    take_int("setBoard", s.set_board, 1, 3);
    take_space("setSpace", s.set_space);
    take_int("setAddress", s.set_address, 0, 0xFFFF);
    take_number("pollSeconds", s.poll_seconds, 1, 3600);
    take_number("lowK", s.low_k, 0, 1000);
    take_number("highK", s.high_k, 0, 1000);
    take_number("rampKPerMin", s.ramp_k_per_min, 0.01, 100);
    if (const char* v = text("calibration")) {
        std::string file = std::string(trimmed(v));
        // A relative name is taken from the base directory: "cal.txt" with base "/data" becomes
        // "/data/cal.txt". A key present but blank replaces the default with an empty path.
        if (!file.empty() && file.front() != '/' && !base_directory.empty())
            file = base_directory + "/" + file;
        s.calibration = file;
    }
    return s;
}

std::string temperature_text(double kelvin) {
    return text_printf("%.2f K (%.2f C)", kelvin, kelvin - KELVIN_AT_ZERO_C);
}
