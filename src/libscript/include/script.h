// Observing scripts (".vks"): plain text, one command a line, "#" starts a
// comment. The parser turns the text into checked lines, or refuses the
// whole script with "night.vks:7:9: reason" (file:line:column of the bad
// word) before anything is sent to the controller. It is a function of the
// text and of what a file-system probe answers, so tests give it a fake.
//
// No Qt here.
#pragma once

#include "setup_steps.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What the check asks of the file system. Every member answers for the
// real one; a test overrides what it fakes.
class script_files {
  public:
    virtual ~script_files() = default;
    // The home folder "~" stands for.
    virtual std::string home() const;
    // The text of a file, or nothing with the reason ("No such file or
    // directory") in `why`.
    virtual std::optional<std::string> read(const std::string& path, std::string& why) const;
    // True when `path` is a file that can be read.
    virtual bool readable(const std::string& path) const;
    // Why no image file can be created in `directory` (empty: one can). A
    // folder that does not exist yet is made when its line runs, so it
    // needs a parent that takes files.
    virtual std::string unwritable(const std::string& directory) const;
    // True when "directory/name" exists (as anything).
    virtual bool exists(const std::string& directory, const std::string& name) const;
    // The frames of script `script_name`'s line `line` already saved in
    // `directory` (their VKSFRAME cards).
    virtual std::vector<int> frames_saved(const std::string& directory,
                                          const std::string& script_name, int line) const;
};

// The setup file's ticked steps and values, as the setup form's Apply
// takes them.
using script_setup = setup_request;

enum class script_verb {
    setup,
    dir,
    name,
    autoincrement,
    header,
    mode,
    coadds,
    temperature,
    wait_temperature,
    expose,
    wait,
    echo,
};

// One command, checked.
struct script_line {
    int number = 0;   // 1-based line of the file
    std::string text; // the command as written, without its comment
    script_verb verb = script_verb::echo;
    std::string path;           // setup: the setup file; dir: the folder (absolute)
    script_setup setup;         // setup
    std::string name;           // name
    bool on = false;            // autoincrement
    std::string keyword, value; // header (keyword in upper case)
    bool dual = false;          // mode
    int coadds = 1;             // coadds
    double kelvin = 0;          // temperature; wait temperature: the bound
    bool below = true;          // wait temperature: "<" (else ">")
    int timeout_s = 600;        // wait temperature
    int exposure_ms = 0;        // expose: one exposure (of one coadd)
    int count = 1;              // expose
    long wait_ms = 0;           // wait
    std::string message;        // echo

    // True for the commands that set something (applied again above a
    // --from line).
    bool sets() const;
};

struct script {
    std::string path;   // as given
    std::string name;   // the file's own name: the VKSFILE card
    std::string folder; // relative paths are taken from here
    std::vector<script_line> lines;
    int file_lines = 0; // lines in the file, blank ones counted
};

struct script_refusal {
    std::string file; // the script's own name
    int line = 0, column = 0;
    std::string reason;
    // "night.vks:7:9: exposure time must be between 0.001 and 16777.215 s"
    std::string text() const;
};

// Where a run starts: line `from` (1 = the whole script). The check then
// looks at the files of the lines that will run, counting the frames an
// earlier run saved of the expose line at `from`.
struct script_start {
    int from = 1;
    // The raw counts from which a read is saturated: the program's setting
    // (velkor.expctl.saturation), which no script line changes.
    int saturation = 65535;
};

// The defaults before any line sets them.
inline constexpr bool SCRIPT_DEFAULT_AUTOINCREMENT = true;
inline constexpr int SCRIPT_DEFAULT_TIMEOUT_S = 600;
// The longest wait a line may ask for (s).
inline constexpr long SCRIPT_MAX_WAIT_S = 86400;

struct script_parse_result {
    std::optional<script> parsed; // set when the script is accepted
    script_refusal refusal;       // else why not
    bool ok() const { return parsed.has_value(); }
};

// Parses and checks every line of `text`, the contents of the script at
// `path`. The working directory stands in for a dir not given.
script_parse_result script_parse(std::string_view text, const std::string& path,
                                 const script_files& files, const script_start& start = {},
                                 const std::string& working_directory = {});

// The check alone, for a window that shows the refusal: empty when the
// script would run, else "night.vks:7:9: ...".
std::string script_check(std::string_view text, const std::string& path, const script_files& files,
                         const script_start& start = {}, const std::string& working_directory = {});

// Reads the file at `path` and parses it; a file that cannot be read is
// refused at line 0.
script_parse_result script_load(const std::string& path, const script_files& files,
                                const script_start& start = {});

// How long the script takes, line by line, as --dry-run prints it.
struct script_plan_line {
    int number = 0;
    std::string text;
    int frames = 0;          // files written
    double exposure_s = 0;   // time exposing
    double overhead_s = 0;   // read-outs, saves, waits, setup
    bool open_ended = false; // a wait for the temperature: up to its time-out
};
struct script_plan {
    std::vector<script_plan_line> lines;
    int frames = 0;
    double exposure_s = 0;
    double total_s = 0;
    // "12 frames, 6 min 0 s of exposure, about 6 min 40 s with read-outs and waits"
    std::string summary() const;
};
// The plan of the lines from `start` on (those above it that set
// something count nothing); `frames_done` of the expose line at `start`.
script_plan script_make_plan(const script& s, const script_start& start = {}, int frames_done = 0);
// The time a frame of `columns` x `rows` takes to read out and save (s);
// with no size known, that of a 1024 x 1024 frame.
double script_readout_s(int columns, int rows);

// "6 min 40 s", "1 h 2 min 3 s", "0.5 s".
std::string script_duration_text(double seconds);

// The setup file's steps; nothing, with the reason, when it cannot be read
// or a ticked step lacks its value.
std::optional<script_setup> script_read_setup(const std::string& path, const script_files& files,
                                              std::string& why);
