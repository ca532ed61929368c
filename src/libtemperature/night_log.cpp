// The night's temperature log.
#include "temperature_night_log.h"

#include "conversion.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace {
// Goes only into a file that is still empty, so a restart in the same night adds no second header.
constexpr const char* HEADER = "time,adu,kelvin,setpoint_kelvin\n";
}

temperature_night_log::temperature_night_log(std::string directory)
    : directory_(std::move(directory)) {}

temperature_night_log::~temperature_night_log() {
    if (fd_ >= 0) ::close(fd_);
}

// A reading at 02:00 on the 5th goes back to 14:00 on the 4th and is filed under the 4th; 12:00 on
// the 5th becomes 00:00 and starts the 5th's file.
std::string temperature_night_log::night_name(std::int64_t wall_ms) {
    // The night began at the last local noon: its date is that of the time
    // twelve hours earlier.
    const std::time_t t = static_cast<std::time_t>(wall_ms / 1000) - 12 * 3600;
    std::tm tm{};
    localtime_r(&t, &tm);
    char name[48];
    std::strftime(name, sizeof name, "temperature-%Y-%m-%d.csv", &tm);
    return name;
}

std::string temperature_night_log::path_for(std::int64_t wall_ms) const {
    return directory_ + "/" + night_name(wall_ms);
}

std::string temperature_night_log::line(const temperature_sample& s) {
    const std::time_t t = static_cast<std::time_t>(s.wall_ms / 1000);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char when[32];
    std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%S", &tm);
    // Without a set point the last field stays empty and the line ends in its comma, as in
    // "...Z,2100,77.310,".
    const std::string setpoint = s.setpoint_k > 0 ? text_printf("%.3f", s.setpoint_k) : "";
    return text_printf("%s.%03dZ,%d,%.3f,%s", when, static_cast<int>(s.wall_ms % 1000), s.adu,
                       s.kelvin, setpoint.c_str());
}

// Keeps the file open between samples and changes it when the sample's own time gives another
// path, so no timer is needed at noon.
bool temperature_night_log::append(const temperature_sample& sample, std::string& why) {
    const std::string path = path_for(sample.wall_ms);
    if (path != open_path_) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        // Forgotten before the open, so that after a failure the next sample tries again instead
        // of writing to a closed descriptor.
        open_path_.clear();
        std::error_code ec;
        // The error is not looked at here: without the directory the open below fails and gives
        // the reason.
        std::filesystem::create_directories(directory_, ec);
        fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (fd_ < 0) {
            why = "cannot open " + path + ": " + std::strerror(errno);
            return false;
        }
        open_path_ = path;
        struct stat st {};
        if (::fstat(fd_, &st) == 0 && st.st_size == 0 &&
            ::write(fd_, HEADER, std::strlen(HEADER)) < 0) {
            why = "cannot write " + path + ": " + std::strerror(errno);
            return false;
        }
    }
    // One write a line, O_APPEND: a crash leaves every earlier line whole.
    const std::string text = line(sample) + "\n";
    const ssize_t n = ::write(fd_, text.data(), text.size());
    // A short count sets no errno, so it gets its own text.
    if (n != static_cast<ssize_t>(text.size())) {
        why = "cannot write " + path + ": " + (n < 0 ? std::strerror(errno) : "short write");
        return false;
    }
    return true;
}

std::string temperature_log_directory() {
    const char* data = std::getenv("XDG_DATA_HOME");
    // A relative XDG_DATA_HOME is passed over in favour of HOME.
    if (data && *data == '/') return std::string(data) + "/velkor";
    const char* home = std::getenv("HOME");
    if (home && *home) return std::string(home) + "/.local/share/velkor";
    return {};
}
