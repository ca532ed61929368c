// The script's parser and check: every line is read and judged before
// anything runs, so a script that cannot run whole is refused whole.
#include "script.h"

#include "conversion.h"
#include "expose_engine.h"
#include "fits.h"
#include "setup_steps.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The parameter is unsigned char because std::tolower is undefined for a negative char, which a
// byte above 127 can be. Commands, option words and setting names go through here, so they match
// in any case.
std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

std::string upper(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return out;
}

// A carriage return counts as blank, so a script saved with CRLF line ends gives the same words
// and columns as one with plain line feeds. The line feed itself is absent because callers have
// already split the text there.
bool blank(char c) {
    return c == ' ' || c == '\t' || c == '\r';
}

// The result is a view into the caller's text, not a copy, so it lives only as long as that text
// does. A text of nothing but blanks comes back empty.
std::string_view trim(std::string_view s) {
    while (!s.empty() && blank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && blank(s.back()))
        s.remove_suffix(1);
    return s;
}

// "/data/x" gives "/data", "x" gives "." and "/x" gives "/". Both "." and "/" map to themselves,
// and unwritable() relies on that to end its climb through the parents.
std::string folder_of(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string name_of(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A number with a decimal point, whatever the locale; nothing for a text
// that is not one whole (no "nan", no "1e", no "12abc").
std::optional<double> number(std::string_view s) {
    // std::from_chars takes no leading plus sign, so one is dropped here to let "+5" through. An
    // empty text drops nothing and then fails in from_chars as an invalid number.
    if (s.empty() || s.front() == '+') s.remove_prefix(s.empty() ? 0 : 1);
    double v = 0;
    const auto [end, ec] =
        std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
    // Three tests, each for a different input: ec catches a text with no number or one out of
    // range, end catches trailing characters ("12abc" stops at the "a"), and isfinite catches
    // "inf" and "nan", which from_chars accepts.
    if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
    return v;
}

// Stricter than number(): a leading plus is refused, "5.0" is refused because parsing stops at the
// point, and a value too large for long long is refused instead of wrapping. Callers do their
// range check on the long long before they narrow it.
std::optional<long long> whole(std::string_view s) {
    long long v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

// The text is a view into the script's line, so a word must not outlive the text handed to
// script_parse.
struct word {
    std::string_view text;
    int column = 0; // 1-based
};

// The words of a line (its comment cut off), each with its column.
std::vector<word> words_of(std::string_view line) {
    std::vector<word> out;
    std::size_t i = 0;
    while (i < line.size()) {
        // Blanks are skipped before each word, so a line that ends in blanks reaches its end here
        // and the break below keeps an empty word from being added.
        while (i < line.size() && blank(line[i]))
            ++i;
        if (i >= line.size()) break;
        const std::size_t start = i;
        while (i < line.size() && !blank(line[i]))
            ++i;
        // The column is the byte offset plus one: in "  dir /x" the word "dir" starts at offset 2
        // and gets column 3. A tab counts as one column, and a character of several bytes counts
        // as several.
        out.push_back({line.substr(start, i - start), static_cast<int>(start) + 1});
    }
    return out;
}

// A refusal on its way out of the line's check.
struct refused {
    // 1-based and counted from the start of the script's line; script_parse adds the line number
    // and the file name.
    int column;
    std::string reason;
};

// "~/x" in the home folder, "x" in the script's; "a/../b" as "b".
std::string expand(const std::string& path, const std::string& folder, const script_files& files) {
    std::string full;
    // Only "~" alone or "~/" means the home folder. A text such as "~x" falls through to the last
    // branch and is taken as a file in the script's folder.
    if (path == "~" || path.starts_with("~/"))
        full = files.home() + path.substr(1);
    else if (path.starts_with("/"))
        full = path;
    else
        full = folder + "/" + path;
    // Normalising works on the text alone: it touches no disk and follows no symbolic links, so
    // the path need not exist yet.
    std::string normal = std::filesystem::path(full).lexically_normal().string();
    // lexically_normal keeps a trailing slash, so "/data/" would stay as it is. Dropping it gives
    // one spelling per folder, which matters because planned files are compared as
    // "directory/name" texts. The root "/" is kept.
    while (normal.size() > 1 && normal.back() == '/')
        normal.pop_back();
    return normal;
}

// Keywords a line may not set: the exposure, the frame's layout or the
// script write them.
constexpr std::string_view OWNED_KEYWORDS[] = {
    "SIMPLE",   "BITPIX",  "NAXIS",    "NAXIS1",   "NAXIS2",  "END",     "EXTEND",
    "BSCALE",   "BZERO",   "EXPTIME",  "DATE-OBS", "UTSTART", "ISTART",  "JSTART",
    "IRAFNAME", "PRESCAN", "POSTSCAN", "NCOADDS",  "ITIME",   "DETTEMP", "DETTEME",
    "DETSETP",  "NSATPIX", "SATURATE", "VKSFILE",  "VKSLINE", "VKSFRAME"};
// The header editor's fields that hold a number.
constexpr std::string_view NUMBER_FIELDS[] = {"AIRMASS", "EPOCH"};

// Tells whether the keyword has its own entry in the fios table. Such a keyword skips the FITS
// keyword check and takes none of the room counted for user keywords.
bool field_keyword(std::string_view keyword) {
    for (const FIOS& e : fios) {
        // The view is built with an explicit length, so the entry is read as a field of fixed
        // width and its padding blanks are trimmed before the comparison.
        std::string_view k(e.string, FITS_KEYWORD_LEN);
        k = trim(k);
        if (k == keyword) return true;
    }
    return false;
}

template <std::size_t N> bool among(std::string_view k, const std::string_view (&list)[N]) {
    return std::find(std::begin(list), std::end(list), k) != std::end(list);
}

// The upper bound comes from the same function that the expose check compares against, so the
// message and the check cannot disagree.
std::string exposure_range_text() {
    return text_printf("exposure time must be between 0.001 and %.3f s",
                       expose_max_time_ms() / 1000.0);
}

// What the check keeps as it walks the lines: the state the runner will
// have, and the files the run will write.
struct walk {
    // Where the next frames go: the working directory until a dir line replaces it.
    std::string directory;
    // Unset until a name line is met. plan_files moves it on after each frame while autoincrement
    // is on, so a later expose line continues where the earlier one ended.
    std::optional<std::string> name;
    bool autoincrement = SCRIPT_DEFAULT_AUTOINCREMENT;
    // A set, so a script that gives the same keyword twice uses up one place, not two.
    std::set<std::string> user_keywords;
    std::set<std::string> planned; // "dir/name" the run writes
    bool dual = false;
    // Both stay 0 until a setup line with its dimensions ticked; while they are 0 the size check
    // for dual images is skipped.
    int columns = 0, rows = 0;
};

// The files frames `first`..`count` of an expose line write, each checked:
// a name taken with autoincrement off would need a question.
std::optional<refused> plan_files(walk& w, const script_line& line, int first, int column,
                                  const script_files& files) {
    // Order matters here: the loop below dereferences the name, so a missing one has to be refused
    // first.
    if (!w.name) return refused{column, "no file name yet: a name line must come first"};
    if (!w.autoincrement && line.count > 1)
        return refused{column, text_printf("count=%d needs autoincrement on: a script cannot ask "
                                           "whether to replace a file",
                                           line.count)};
    // Frames below `first` are already on disk from an earlier run, so they get no name and are
    // not checked.
    for (int frame = first; frame <= line.count; ++frame) {
        std::string t = *w.name;
        // Looks for a free name for one frame: a free t ends the loop, a taken one is replaced by
        // its successor and tried again. The count of tries bounds the search when a very long run
        // of names is taken.
        for (int tries = 0;; ++tries) {
            const std::string path = w.directory + "/" + t;
            // A name can be taken in two ways: by a frame this script will write earlier, which is
            // not on disk yet, or by something already in the folder.
            const bool taken = w.planned.count(path) || files.exists(w.directory, t);
            if (!taken) break;
            const bool planned = w.planned.count(path) != 0;
            if (!w.autoincrement)
                return refused{column,
                               path + (planned ? " is written by an earlier line" : " exists") +
                                   ": a script cannot ask whether to replace it "
                                   "(autoincrement on moves past it)"};
            // A name without a successor ends the search. Take "dark" with count=2: the first
            // frame plans "dark" and the name stays, then the second finds it planned and cannot
            // move on, which gives the message about the missing number. A file already on disk
            // gives the other message.
            const std::optional<std::string> next = expose_next_filename(t);
            if (!next || tries > 100000)
                return refused{column, planned
                                           ? "the name " + t +
                                                 " does not end in a number, so the frames would "
                                                 "share one file"
                                           : path + " exists, and the name cannot be advanced to "
                                                    "a free one"};
            t = *next;
        }
        // Recorded before the next frame is looked at, so neither that frame nor a later expose
        // line can be given the same file.
        w.planned.insert(w.directory + "/" + t);
        // With autoincrement off the name is left alone, so a second expose line under the same
        // name meets its own planned file and is refused.
        if (w.autoincrement) {
            const std::optional<std::string> next = expose_next_filename(t);
            w.name = next ? *next : t;
        }
    }
    return std::nullopt;
}

// The setup file's "name: value" lines, as the settings database reads
// them: names without regard to case, the first line of a name wins.
std::optional<std::string> setting(std::string_view text, std::string_view name) {
    // Only the wanted name is lowered once up front; each line's name is lowered as it is
    // compared. The value keeps its case.
    const std::string want = lower(name);
    while (!text.empty()) {
        const auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        // After the last line, which may lack a line feed, the rest becomes empty and ends the
        // loop.
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        // The first colon splits the line, so a value may contain colons of its own.
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        if (lower(trim(line.substr(0, colon))) != want) continue;
        std::string_view value = trim(line.substr(colon + 1));
        // A name with nothing after its colon does not count as found: the search goes on, and a
        // later line of the same name can still supply the value.
        if (value.empty()) continue;
        return std::string(value);
    }
    return std::nullopt;
}

} // namespace

// ---------------------------------------------------------------------------
// The real file system.

std::string script_files::home() const {
    // getenv returns null when HOME is not set, and a std::string must not be built from null,
    // hence the empty text instead.
    const char* h = std::getenv("HOME");
    return h ? h : "";
}

std::optional<std::string> script_files::read(const std::string& path, std::string& why) const {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        why = std::strerror(errno);
        return std::nullopt;
    }
    struct stat st {};
    // The open descriptor is examined, not the path, so the file judged is the very one that is
    // read. A folder can be opened for reading, and this is where it is turned away.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        why = "not a regular file";
        return std::nullopt;
    }
    std::string text;
    char buf[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        // A signal that interrupts the read is no failure; the same read is tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // The reason is taken before the close, which may itself change errno.
            why = std::strerror(errno);
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
        // Tested after each append, so the text held can pass the limit of 16 x 1048576 = 16777216
        // bytes by at most one buffer before it is refused.
        if (text.size() > (16u << 20)) {
            ::close(fd);
            why = "larger than 16 MB";
            return std::nullopt;
        }
    }
    ::close(fd);
    return text;
}

// Needs both tests: access alone would also accept a folder. stat follows symbolic links, so a
// link to a readable file passes.
bool script_files::readable(const std::string& path) const {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::access(path.c_str(), R_OK) == 0;
}

std::string script_files::unwritable(const std::string& directory) const {
    struct stat st {};
    if (::stat(directory.c_str(), &st) != 0) {
        // Only a missing folder leads on to its parent. Other errors, such as a path component
        // that is not a folder, are reported as they are.
        if (errno != ENOENT) return std::strerror(errno);
        // Made when its line runs: its parent must take it.
        const std::string parent = folder_of(directory);
        // A folder that is its own parent ("/" or ".") cannot be climbed further, so the recursion
        // ends here.
        if (parent == directory) return std::strerror(ENOENT);
        // Climbs to the nearest folder that exists: for "/data/a/b" with only "/data" present it
        // asks about "/data/a", then "/data", and the answer for "/data" stands for the whole
        // path.
        const std::string why = unwritable(parent);
        return why.empty() ? std::string() : why;
    }
    if (!S_ISDIR(st.st_mode)) return "not a directory";
    // Creating a file in a folder takes both write permission, to add the entry, and search
    // permission, to reach it.
    if (::access(directory.c_str(), W_OK | X_OK) != 0) return std::strerror(errno);
    return {};
}

bool script_files::exists(const std::string& directory, const std::string& name) const {
    return expose_file_exists(directory, name);
}

// ---------------------------------------------------------------------------

bool script_line::sets() const {
    // A new verb falls into the default and counts as setting nothing until it is listed here.
    // setup is not in the list either, although it changes the controller.
    switch (verb) {
    case script_verb::dir:
    case script_verb::name:
    case script_verb::autoincrement:
    case script_verb::header:
    case script_verb::mode:
    case script_verb::coadds:
    case script_verb::temperature:
        return true;
    default:
        return false;
    }
}

std::string script_refusal::text() const {
    if (line <= 0) return file + ": " + reason;
    return text_printf("%s:%d:%d: %s", file.c_str(), line, column, reason.c_str());
}

std::optional<script_setup> script_read_setup(const std::string& path, const script_files& files,
                                              std::string& why) {
    // On failure read() leaves its reason in `why`, and the next step wraps that same text with
    // the path. Every later failure writes a full message of its own.
    const std::optional<std::string> text = files.read(path, why);
    if (!text) {
        why = "cannot read " + path + ": " + why;
        return std::nullopt;
    }
    // A step is ticked only when its entry is present and reads as true; an entry that is missing
    // or cannot be understood counts as not ticked.
    auto flag = [&](const char* key) {
        const auto v = setting(*text, std::string("velkor.setup.") + key);
        return v && char2boolean(*v) == 1;
    };
    script_setup s;
    s.reset = flag("doResetTiming");
    s.test = flag("doHardwareTest");
    s.long_test = flag("hardwareTestSetting");
    s.timing = flag("doTimingBoard");
    s.camera_on = flag("doCameraOn");
    s.size = flag("doDimensions");
    // The number of words matters only to the long test, so a bad number is ignored unless both
    // boxes are ticked. A missing one becomes 10000, while one that is present but not whole
    // refuses the setup.
    if (s.test && s.long_test) {
        const auto n = setting(*text, "velkor.longtest.timingLongNum");
        s.test_words = n ? char2int_strict(*n) : 10000;
        if (s.test_words == BAD_VALUE) {
            why = path + ": the long test's number of words is not a whole number";
            return std::nullopt;
        }
    }
    if (s.timing) {
        const auto how = setting(*text, "velkor.setup.timingSetting");
        // Only the setting that reads as 1 selects a .lod file. A missing or different setting
        // goes to the application number below.
        if (how && board_setting2int(*how) == 1) {
            const auto f = setting(*text, "velkor.setup.timingFilename");
            if (!f) {
                why = path + ": Timing Board is ticked without a .lod file";
                return std::nullopt;
            }
            // A relative .lod file is looked up beside the setup file, not beside the script:
            // "/cfg/a.setup" naming "tim.lod" gives "/cfg/tim.lod".
            s.file = f->starts_with("/") ? *f : folder_of(path) + "/" + *f;
            if (!files.readable(s.file)) {
                why = path + ": the .lod file " + s.file + " cannot be read";
                return std::nullopt;
            }
        } else {
            const auto n = setting(*text, "velkor.setup.timingLDA");
            // A missing entry gets BAD_VALUE, the same value the test looks for after a failed
            // conversion, so one comparison covers both cases. Negative numbers are refused too.
            s.application = n ? char2int_strict(*n) : BAD_VALUE;
            if (s.application == BAD_VALUE || s.application < 0) {
                why = path + ": Timing Board is ticked without an application number";
                return std::nullopt;
            }
        }
    }
    if (s.size) {
        const auto c = setting(*text, "velkor.setup.ncols");
        const auto r = setting(*text, "velkor.setup.nrows");
        s.columns = c ? char2int_strict(*c) : BAD_VALUE;
        s.rows = r ? char2int_strict(*r) : BAD_VALUE;
        if (s.columns == BAD_VALUE || s.rows == BAD_VALUE) {
            why = path + ": Dimensions is ticked without its columns and rows";
            return std::nullopt;
        }
        // Having both numbers is not enough: the sides and the memory they need are checked here,
        // so a size that cannot be used is refused while the script is still being read.
        switch (setup_check_dimensions(s.columns, s.rows)) {
        case setup_size_problem::none:
            break;
        case setup_size_problem::columns:
        case setup_size_problem::rows:
            why = text_printf("%s: an image of %d x %d: each side must be 1 to %d", path.c_str(),
                              s.columns, s.rows, 4096);
            return std::nullopt;
        case setup_size_problem::memory:
            why = text_printf("%s: an image of %d x %d does not fit the image memory", path.c_str(),
                              s.columns, s.rows);
            return std::nullopt;
        }
    }
    return s;
}

namespace {

// One line's words into a command; the walk's state follows it.
std::optional<refused> parse_line(const std::vector<word>& w, std::string_view rest_of_line,
                                  const script& s, walk& state, const script_files& files,
                                  const script_start& start, script_line& out) {
    // Relies on the caller: w holds at least one word, out.number is already set, and rest_of_line
    // is the whole line without its comment, from its first column. Each command checks its words,
    // fills `out` and, where later lines depend on it, updates `state`.
    const std::string verb = lower(w[0].text);
    // The words after the command, and what follows the command as a text.
    auto rest_from = [&](std::size_t k) -> std::pair<std::string, int> {
        if (k >= w.size()) return {{}, 0};
        // A word's column less one is its offset in the line, so the rest is cut from the original
        // text with its inner blanks intact. That is how "dir /data/my run" keeps its path whole.
        const std::size_t at = static_cast<std::size_t>(w[k].column - 1);
        return {std::string(trim(rest_of_line.substr(at))), w[k].column};
    };
    // Refuses the first word from index k on, for commands that take a fixed number of words.
    auto extra = [&](std::size_t k) -> std::optional<refused> {
        if (k < w.size())
            return refused{w[k].column, "unexpected \"" + std::string(w[k].text) + "\""};
        return std::nullopt;
    };
    // Points to where the absent word would begin, one blank after the end: for "name" alone that
    // is 4 + 2 = column 6. This holds because the caller has already cut trailing blanks.
    auto missing = [&](const std::string& what) {
        return refused{static_cast<int>(rest_of_line.size()) + 2, verb + " needs " + what};
    };
    // Lines above the start are still parsed and still change the state, since later lines build
    // on them; only the expose command uses this flag, to leave out the files.
    const bool runs = out.number >= start.from;

    if (verb == "setup") {
        out.verb = script_verb::setup;
        const auto [text, column] = rest_from(1);
        if (text.empty()) return missing("a setup file");
        out.path = expand(text, s.folder, files);
        std::string why;
        const auto setup = script_read_setup(out.path, files, why);
        if (!setup) return refused{column, why};
        out.setup = *setup;
        // A setup without its dimensions ticked leaves the size of an earlier setup line in force.
        if (setup->size) {
            state.columns = setup->columns;
            state.rows = setup->rows;
        }
        return std::nullopt;
    }
    if (verb == "dir") {
        out.verb = script_verb::dir;
        const auto [text, column] = rest_from(1);
        if (text.empty()) return missing("a directory");
        out.path = expand(text, s.folder, files);
        while (out.path.size() > 1 && out.path.back() == '/')
            out.path.pop_back();
        const std::string why = files.unwritable(out.path);
        if (!why.empty()) return refused{column, out.path + " cannot take files: " + why};
        // From here on, expose lines look for taken names in this folder.
        state.directory = out.path;
        return std::nullopt;
    }
    if (verb == "name") {
        out.verb = script_verb::name;
        if (w.size() < 2) return missing("a file name");
        if (auto e = extra(2)) return e;
        const std::string n(w[1].text);
        // A slash would put the file outside the folder that was checked, and "." and ".." name
        // folders.
        if (n == "." || n == ".." || n.find('/') != std::string::npos)
            return refused{w[1].column, "a file name may not be \".\", \"..\" or hold a \"/\""};
        if (n.size() > EXPOSE_MAX_FILENAME_BYTES)
            return refused{w[1].column, text_printf("a file name may be at most %zu bytes",
                                                    EXPOSE_MAX_FILENAME_BYTES)};
        out.name = n;
        // Replaces whatever name autoincrement had reached, so numbering starts again from this
        // one.
        state.name = n;
        return std::nullopt;
    }
    if (verb == "autoincrement") {
        out.verb = script_verb::autoincrement;
        if (w.size() < 2) return missing("on or off");
        if (auto e = extra(2)) return e;
        const std::string v = lower(w[1].text);
        if (v != "on" && v != "off")
            return refused{w[1].column,
                           "autoincrement is on or off, not \"" + std::string(w[1].text) + "\""};
        out.on = v == "on";
        state.autoincrement = out.on;
        return std::nullopt;
    }
    if (verb == "header") {
        out.verb = script_verb::header;
        if (w.size() < 2) return missing("KEYWORD = value");
        // The body is cut from the line and not put together from words, so "OBJECT=M42" and
        // "OBJECT = M42" read alike and a value may hold blanks.
        std::string_view body =
            trim(rest_of_line.substr(static_cast<std::size_t>(w[1].column - 1)));
        // The first equals sign splits keyword from value; further ones belong to the value.
        const auto eq = body.find('=');
        if (eq == std::string_view::npos)
            return refused{w[1].column, "header needs KEYWORD = value"};
        const std::string keyword = upper(trim(body.substr(0, eq)));
        const std::string value(trim(body.substr(eq + 1)));
        // Adds the leading blanks of the value to the position after the sign. In "header OBJECT =
        // M42" the body starts at column 8 and the sign is at offset 7, with one blank after it: 8
        // + 7 + 1 + 1 = 17, the column of "M". With an empty value it is the column just after the
        // sign.
        const int value_column =
            w[1].column + static_cast<int>(eq) + 1 +
            static_cast<int>(body.substr(eq + 1).size() - trim(body.substr(eq + 1)).size());
        if (keyword.empty()) return refused{w[1].column, "header needs KEYWORD = value"};
        // Comes before the table lookup below, so a keyword on this list is refused even if the
        // header table has an entry for it.
        if (among(keyword, OWNED_KEYWORDS))
            return refused{w[1].column, keyword + " is written by the exposure itself"};
        if (keyword == "COMMENT" || keyword == "HISTORY")
            return refused{w[1].column, keyword + " holds no value: header sets a keyword"};
        if (value.empty()) return refused{value_column, "header " + keyword + " needs a value"};
        if (value.size() > static_cast<std::size_t>(FITS_TEXT_LEN))
            return refused{value_column, text_printf("a header value may be at most %d characters",
                                                     FITS_TEXT_LEN)};
        if (among(keyword, NUMBER_FIELDS) && !number(value))
            return refused{value_column, keyword + " must be a number"};
        // Keywords outside the table have to pass the FITS rules and find room among the user
        // keywords.
        if (!field_keyword(keyword)) {
            switch (fits_check_keyword(keyword)) {
            case fits_keyword_verdict::usable:
                break;
            case fits_keyword_verdict::reserved:
                return refused{w[1].column, keyword + " is written by the header itself"};
            default:
                return refused{w[1].column,
                               keyword + " is not a FITS keyword (up to 8 of A-Z, 0-9, - and _)"};
            }
            // A keyword already counted may be set again even when the header is full, because it
            // takes no new place.
            if (!state.user_keywords.count(keyword) &&
                state.user_keywords.size() >= static_cast<std::size_t>(FITS_USER_KEYWORDS))
                return refused{w[1].column,
                               text_printf("no room for %s: the header holds %d user keywords",
                                           keyword.c_str(), FITS_USER_KEYWORDS)};
            state.user_keywords.insert(keyword);
        }
        out.keyword = keyword;
        out.value = value;
        return std::nullopt;
    }
    if (verb == "mode") {
        out.verb = script_verb::mode;
        if (w.size() < 2) return missing("single or dual");
        if (auto e = extra(2)) return e;
        const std::string v = lower(w[1].text);
        if (v != "single" && v != "dual")
            return refused{w[1].column,
                           "mode is single or dual, not \"" + std::string(w[1].text) + "\""};
        out.dual = v == "dual";
        // Remembered for later expose lines, whose memory check applies only to dual images.
        state.dual = out.dual;
        return std::nullopt;
    }
    if (verb == "coadds") {
        out.verb = script_verb::coadds;
        if (w.size() < 2) return missing("a number");
        if (auto e = extra(2)) return e;
        const auto n = whole(w[1].text);
        // Compared while still a long long, so a huge number is refused here and the cast to int
        // below cannot cut it down to a valid one.
        if (!n || *n < 1 || *n > EXPOSE_MAX_COADDS)
            return refused{w[1].column, text_printf("coadds must be a whole number from 1 to %d",
                                                    EXPOSE_MAX_COADDS)};
        out.coadds = static_cast<int>(*n);
        return std::nullopt;
    }
    if (verb == "temperature") {
        out.verb = script_verb::temperature;
        if (w.size() < 2) return missing("a set point in K");
        if (auto e = extra(2)) return e;
        const auto k = number(w[1].text);
        // Both bounds are exclusive: 0 and 1000 are refused.
        if (!k || *k <= 0 || *k >= 1000)
            return refused{w[1].column, "the set point must be a temperature in K, above 0"};
        out.kelvin = *k;
        return std::nullopt;
    }
    if (verb == "wait") {
        if (w.size() < 2) return missing("seconds or \"temperature < K\"");
        // The second word decides between the two forms of wait: "temperature" waits for a bound,
        // and otherwise the word must be a number of seconds.
        if (lower(w[1].text) == "temperature") {
            out.verb = script_verb::wait_temperature;
            // "< 80", "<80" alike.
            std::vector<word> rest(w.begin() + 2, w.end());
            if (rest.empty()) return missing("< or > and a temperature");
            word op = rest[0];
            std::vector<word> tail;
            // Splits an operator written against its number. In "wait temperature <80" the word
            // "<80" is at column 18; it becomes "<" and a new word "80" at column 19, so a bad
            // number is still reported at its own place. An operator standing alone is left as it
            // is, and the number is then the next word.
            if (op.text.size() > 1 && (op.text[0] == '<' || op.text[0] == '>')) {
                tail.push_back({op.text.substr(1), op.column + 1});
                op.text = op.text.substr(0, 1);
            }
            tail.insert(tail.end(), rest.begin() + 1, rest.end());
            if (op.text != "<" && op.text != ">")
                return refused{op.column, "wait temperature needs < or >, not \"" +
                                              std::string(op.text) + "\""};
            out.below = op.text == "<";
            if (tail.empty()) return missing("a temperature in K");
            const auto k = number(tail[0].text);
            if (!k || *k <= 0 || *k >= 1000)
                return refused{tail[0].column, "the temperature must be in K, above 0"};
            out.kelvin = *k;
            out.timeout_s = SCRIPT_DEFAULT_TIMEOUT_S;
            // What follows the temperature may only be timeout=; if it is given more than once,
            // the last one counts.
            for (std::size_t k2 = 1; k2 < tail.size(); ++k2) {
                const std::string t = lower(tail[k2].text);
                if (!t.starts_with("timeout="))
                    return refused{tail[k2].column,
                                   "unexpected \"" + std::string(tail[k2].text) + "\""};
                // 8 is the length of "timeout=", here and in the column of the refusal, which
                // therefore points at the number and not at the word.
                const auto n = whole(std::string_view(t).substr(8));
                if (!n || *n < 1 || *n > SCRIPT_MAX_WAIT_S)
                    return refused{
                        tail[k2].column + 8,
                        text_printf("the time-out must be 1 to %ld s", SCRIPT_MAX_WAIT_S)};
                out.timeout_s = static_cast<int>(*n);
            }
            return std::nullopt;
        }
        out.verb = script_verb::wait;
        if (auto e = extra(2)) return e;
        const auto sec = number(w[1].text);
        if (!sec || *sec < 0 || *sec > SCRIPT_MAX_WAIT_S)
            return refused{w[1].column,
                           text_printf("a wait must be 0 to %ld s", SCRIPT_MAX_WAIT_S)};
        // Rounded to the nearest millisecond, so "1.5" gives 1500 and "0.0004" gives no wait at
        // all.
        out.wait_ms = std::lround(*sec * 1000);
        return std::nullopt;
    }
    if (verb == "expose") {
        out.verb = script_verb::expose;
        if (w.size() < 2) return missing("an exposure time in s");
        const auto sec = number(w[1].text);
        // The range is checked after rounding to milliseconds: "0.0006" becomes 1 ms and is
        // accepted, "0.0004" becomes 0 and is refused. A word that is not a number also gives 0
        // and is caught by the same test.
        const long long ms = sec ? std::llround(*sec * 1000) : 0;
        if (!sec || ms < 1 || ms > expose_max_time_ms())
            return refused{w[1].column, exposure_range_text()};
        out.exposure_ms = static_cast<int>(ms);
        out.count = 1;
        // Without a count= word, a refusal about the count has only the command itself to point
        // at.
        int count_column = w[0].column;
        for (std::size_t k = 2; k < w.size(); ++k) {
            const std::string t = lower(w[k].text);
            if (!t.starts_with("count="))
                return refused{w[k].column, "unexpected \"" + std::string(w[k].text) + "\""};
            const auto n = whole(std::string_view(t).substr(6));
            if (!n || *n < 1 || *n > 100000)
                return refused{w[k].column + 6, "count must be a whole number from 1 to 100000"};
            out.count = static_cast<int>(*n);
            count_column = w[k].column;
        }
        // Possible only once a setup line has given a size. The cast comes first so that the
        // product is formed in size_t and not in int. Because this stands before the test of
        // `runs`, it also covers expose lines above the start.
        if (state.dual && state.columns > 0 &&
            static_cast<std::size_t>(state.columns) * state.rows * 2 > EXPDATA_DUAL_FRAME_BYTES)
            return refused{w[0].column,
                           text_printf("a dual-image frame of %d x %d does not fit the image "
                                       "memory (both reads must)",
                                       state.columns, state.rows)};
        // An expose line above the start writes nothing in this run, so its files need not be free
        // and the name is not moved on.
        if (!runs) return std::nullopt;
        int first = 1;
        // Only the line the run resumes at can be partly done. The first frame number not saved is
        // where it goes on: with frames 1, 2 and 4 on disk, `first` ends at 3. Without a name this
        // is skipped, and plan_files then refuses the line.
        if (out.number == start.from && state.name) {
            const std::vector<int> saved = files.frames_saved(state.directory, s.name, out.number);
            while (std::find(saved.begin(), saved.end(), first) != saved.end())
                ++first;
        }
        // Each frame of this line is already saved, so there is nothing to name or check.
        if (first > out.count) return std::nullopt;
        // The refusal points at the count= word when the count is what autoincrement off forbids,
        // otherwise at the command.
        if (auto r = plan_files(state, out, first,
                                out.count > 1 && !state.autoincrement ? count_column : w[0].column,
                                files))
            return r;
        return std::nullopt;
    }
    if (verb == "echo") {
        out.verb = script_verb::echo;
        // An echo without text is accepted and gives an empty message.
        out.message = rest_from(1).first;
        return std::nullopt;
    }
    return refused{w[0].column, "unknown command \"" + std::string(w[0].text) + "\""};
}

} // namespace

// Cuts the text into lines and hands each one with words to parse_line, in file order, with one
// walk carried through them all. The first refusal ends the parse, and `parsed` is set only at the
// very end, so a caller never gets part of a script.
script_parse_result script_parse(std::string_view text, const std::string& path,
                                 const script_files& files, const script_start& start,
                                 const std::string& working_directory) {
    script_parse_result result;
    script s;
    s.path = path;
    s.name = name_of(path);
    s.folder = folder_of(path);
    // Makes a relative folder start at the working directory: "scripts/night.vks" in "/home/obs"
    // gives "/home/obs/scripts", and plain "night.vks", whose folder is ".", gives "/home/obs"
    // itself.
    if (!s.folder.starts_with("/") && !working_directory.empty())
        s.folder = s.folder == "." ? working_directory : working_directory + "/" + s.folder;
    // Set before anything can fail, so each refusal below carries the script's name.
    result.refusal.file = s.name;

    walk state;
    state.directory = working_directory.empty() ? "." : working_directory;
    int number = 0;
    while (!text.empty() || number == 0) {
        if (text.empty()) break;
        const auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        // Counted before blank and comment lines are skipped, so the numbers are those an editor
        // shows and those that `start.from` refers to.
        ++number;
        // A "#" starts the comment wherever it stands, inside a path, a header value or an echo
        // text as well.
        const auto hash = line.find('#');
        if (hash != std::string_view::npos) line = line.substr(0, hash);
        // Only the end is trimmed: leading blanks have to stay for the columns to be right, and
        // missing() counts on there being no blanks at the end.
        while (!line.empty() && blank(line.back()))
            line.remove_suffix(1);
        const std::vector<word> w = words_of(line);
        if (w.empty()) continue;
        script_line out;
        out.number = number;
        out.text = std::string(trim(line));
        if (auto r = parse_line(w, line, s, state, files, start, out)) {
            result.refusal.line = number;
            result.refusal.column = r->column;
            result.refusal.reason = r->reason;
            return result;
        }
        s.lines.push_back(std::move(out));
    }
    s.file_lines = number;
    // This can be judged only after the last line has been counted. An empty text has 0 lines and
    // is refused here even with the default start of 1, while a script of comments alone is
    // accepted with no commands. The refusal's line stays 0, so it is shown without a position.
    if (start.from < 1 || start.from > number) {
        result.refusal.reason =
            text_printf("--from %d is not a line of the script (1 to %d)", start.from, number);
        return result;
    }
    result.parsed = std::move(s);
    return result;
}

std::string script_check(std::string_view text, const std::string& path, const script_files& files,
                         const script_start& start, const std::string& working_directory) {
    const script_parse_result r = script_parse(text, path, files, start, working_directory);
    return r.ok() ? std::string() : r.refusal.text();
}

script_parse_result script_load(const std::string& path, const script_files& files,
                                const script_start& start) {
    std::string why;
    const std::optional<std::string> text = files.read(path, why);
    if (!text) {
        // The line is left at 0, so the message reads "night.vks: cannot be read: ..." with no
        // position.
        script_parse_result r;
        r.refusal.file = name_of(path);
        r.refusal.reason = "cannot be read: " + why;
        return r;
    }
    char cwd[4096];
    // getcwd returns null when it fails, and "." then stands in, which leaves relative paths
    // relative.
    const std::string here = ::getcwd(cwd, sizeof cwd) ? cwd : ".";
    return script_parse(*text, path, files, start, here);
}

// ---------------------------------------------------------------------------
// The plan.

double script_readout_s(int columns, int rows) {
    // If either side is unknown, both are replaced. The result is then 1024 x 1024 / (2048 x 2048)
    // + 1 = 1.25 s.
    if (columns <= 0 || rows <= 0) columns = rows = 1024;
    // About a second for 2048 x 2048, and a second to write the file.
    return static_cast<double>(columns) * rows / (2048.0 * 2048.0) + 1.0;
}

std::string script_duration_text(double seconds) {
    if (seconds < 0) seconds = 0;
    // Tenths below ten seconds, where they matter ("2.4 s").
    const double tenths = std::round(seconds * 10) / 10;
    // Rounding comes before the comparison: 2.44 becomes 2.4 and prints as "2.4 s", while 9.97
    // becomes 10, falls through and prints as "10 s". Whole values such as 3 also fall through, to
    // be printed without a decimal.
    if (tenths < 10 && tenths != std::round(tenths)) return text_printf("%.1f s", tenths);
    long s = std::lround(seconds);
    // Worked through for 3723 s: 3723 / 3600 = 1 h, the remaining 123 / 60 = 2 min, and 3723 % 60
    // = 3 s. The minutes need `s` before it is reduced below.
    const long h = s / 3600;
    const long m = s % 3600 / 60;
    s %= 60;
    if (h > 0) return text_printf("%ld h %ld min %ld s", h, m, s);
    if (m > 0) return text_printf("%ld min %ld s", m, s);
    return text_printf("%ld s", s);
}

std::string script_plan::summary() const {
    return text_printf("%d frame%s, %s of exposure, about %s with read-outs and waits", frames,
                       frames == 1 ? "" : "s", script_duration_text(exposure_s).c_str(),
                       script_duration_text(total_s).c_str());
}

script_plan script_make_plan(const script& s, const script_start& start, int frames_done) {
    script_plan plan;
    int coadds = 1;
    int columns = 0, rows = 0;
    for (const script_line& l : s.lines) {
        // Coadds and frame size are picked up before lines above the start are skipped, because
        // they still decide how long the later expose lines take.
        if (l.verb == script_verb::coadds) coadds = l.coadds;
        if (l.verb == script_verb::setup && l.setup.size) {
            columns = l.setup.columns;
            rows = l.setup.rows;
        }
        if (l.number < start.from) continue;
        script_plan_line p;
        p.number = l.number;
        p.text = l.text;
        switch (l.verb) {
        case script_verb::expose: {
            // Frames already done are taken off the starting line only; the clamp below keeps a
            // larger number of them from giving a negative count.
            const int frames = l.count - (l.number == start.from ? frames_done : 0);
            p.frames = std::max(0, frames);
            // Each coadd is exposed and read out on its own. With count=5, coadds 2 and 1500 ms
            // there are 10 exposures: 15 s exposing and, with no size known, 10 x 1.25 = 12.5 s of
            // overhead.
            p.exposure_s = p.frames * coadds * (l.exposure_ms / 1000.0);
            p.overhead_s = p.frames * coadds * script_readout_s(columns, rows);
            break;
        }
        case script_verb::wait:
            p.overhead_s = l.wait_ms / 1000.0;
            break;
        case script_verb::setup:
            // A flat estimate for any setup line, whichever steps are ticked.
            p.overhead_s = 5;
            break;
        case script_verb::wait_temperature:
            // Adds nothing to the total, since its length cannot be known beforehand; the flag
            // lets whoever shows the plan say so.
            p.open_ended = true;
            break;
        default:
            break;
        }
        // The sums are taken before the line is moved into the list.
        plan.frames += p.frames;
        plan.exposure_s += p.exposure_s;
        plan.total_s += p.exposure_s + p.overhead_s;
        plan.lines.push_back(std::move(p));
    }
    return plan;
}
