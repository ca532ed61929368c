#include "share_dir.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace fs = std::filesystem;

namespace {

bool is_dir(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

// The folder a marker file names, or empty when there is no marker.
fs::path from_marker(const fs::path& marker) {
    std::ifstream in(marker);
    std::string line;
    if (!in || !std::getline(in, line) || line.empty()) return {};
    fs::path named(line);
    if (named.is_relative()) named = marker.parent_path() / named;
    return named.lexically_normal();
}

std::string without_slash(const fs::path& p) {
    std::string s = p.string();
    while (s.size() > 1 && s.back() == '/')
        s.pop_back();
    return s;
}

} // namespace

std::string velkor_share_dir_for(const char* env, const std::string& exe) {
    if (env && *env) return env;
    if (exe.empty()) return {};
    const fs::path bin = fs::path(exe).parent_path();
    // A build tree's program: the source tree's share/ (a source tree that
    // has moved since the build was configured leaves the marker stale).
    const fs::path marked = from_marker(bin / VELKOR_SHARE_MARKER);
    if (!marked.empty() && is_dir(marked)) return without_slash(marked);
    const fs::path installed = (bin / ".." / "share" / "velkor").lexically_normal();
    return is_dir(installed) ? without_slash(installed) : std::string();
}

std::string velkor_share_dir() {
    std::error_code ec;
    // The kernel's own name of the running program: symbolic links followed,
    // so a link in another folder still finds the installed tree.
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    return velkor_share_dir_for(std::getenv("VELKOR_SHARE_DIR"), ec ? std::string() : exe.string());
}

std::string velkor_share_file(std::string_view name) {
    const std::string dir = velkor_share_dir();
    if (dir.empty()) return {};
    return dir + "/" + std::string(name);
}
