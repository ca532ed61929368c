// The frames an earlier run saved: each frame's header names the script and
// the line that took it (VKSFILE, VKSLINE, VKSFRAME), so a run that resumes
// finds them in the folder whatever the files were named.
#include "script.h"

#include "fits.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string_view trimmed(std::string_view s) {
    const auto b = s.find_first_not_of(' ');
    if (b == std::string_view::npos) return {};
    return s.substr(b, s.find_last_not_of(' ') - b + 1);
}

// The value of a card without its comment ("'M42     '" -> "M42").
std::string card_value(std::string_view card) {
    std::string_view v = card.substr(10);
    v = trimmed(v);
    if (v.starts_with("'")) return get_fits_string(v);
    const auto slash = v.find('/');
    return std::string(trimmed(v.substr(0, slash)));
}

int card_int(std::string_view card) {
    const std::string v = card_value(card);
    int n = 0;
    const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    return ec == std::errc() && end == v.data() + v.size() ? n : 0;
}

} // namespace

std::vector<int> script_files::frames_saved(const std::string& directory,
                                            const std::string& script_name, int line) const {
    std::vector<int> frames;
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(directory.c_str()), ::closedir);
    if (!dir) return frames;
    // Headers of this camera's frames are at most two blocks long.
    constexpr std::size_t HEADER_BYTES = 2 * FITS_BLOCK;
    std::string block(HEADER_BYTES, '\0');
    while (const dirent* e = ::readdir(dir.get())) {
        if (e->d_name[0] == '.') continue; // a temporary file is no frame
        const std::string path = directory + "/" + e->d_name;
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) continue;
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < FITS_BLOCK) {
            ::close(fd);
            continue;
        }
        const ssize_t n = ::pread(fd, block.data(), HEADER_BYTES, 0);
        ::close(fd);
        if (n < FITS_BLOCK || block.compare(0, 9, "SIMPLE  =") != 0) continue;
        bool ours = false;
        int vks_line = 0, vks_frame = 0;
        for (std::size_t at = 0; at + FITS_CARD_LEN <= static_cast<std::size_t>(n);
             at += FITS_CARD_LEN) {
            const std::string_view card(block.data() + at, FITS_CARD_LEN);
            const std::string_view key = trimmed(card.substr(0, 8));
            if (key == "END") break;
            if (card.substr(8, 2) != "= ") continue;
            if (key == "VKSFILE") ours = card_value(card) == script_name;
            if (key == "VKSLINE") vks_line = card_int(card);
            if (key == "VKSFRAME") vks_frame = card_int(card);
        }
        if (ours && vks_line == line && vks_frame > 0) frames.push_back(vks_frame);
    }
    std::sort(frames.begin(), frames.end());
    return frames;
}
