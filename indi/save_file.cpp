#include "save_file.h"

#include "expose_engine.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr std::string_view NUMBER_MARK = "XXX";
// Names tried before giving up: a directory full of them is a mistake.
constexpr int MAX_ATTEMPTS = 100000;

std::string failure(const std::string& what, int error) {
    return what + ": " + std::strerror(error);
}

// The highest number "head<digits>tail" has in `directory`, 0 if none.
long highest_number(const std::string& directory, const std::string& head,
                    const std::string& tail) {
    long highest = 0;
    std::error_code ec;
    for (fs::directory_iterator it(directory, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.size() <= head.size() + tail.size() || !name.starts_with(head) ||
            !name.ends_with(tail))
            continue;
        const std::string digits =
            name.substr(head.size(), name.size() - head.size() - tail.size());
        if (digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos)
            continue;
        highest = std::max(highest, std::stol(digits));
    }
    return highest;
}

std::string numbered(long n) {
    char text[24];
    std::snprintf(text, sizeof text, "%03ld", n);
    return text;
}

// Closes the descriptor and removes the temporary file unless it was placed.
class temporary_file {
  public:
    explicit temporary_file(const std::string& directory)
        : path_(directory + "/.velkor-upload-XXXXXX.part") {
        fd_ = ::mkostemps(path_.data(), 5, O_CLOEXEC);
        if (fd_ < 0) path_.clear();
    }
    ~temporary_file() {
        close();
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    temporary_file(const temporary_file&) = delete;
    temporary_file& operator=(const temporary_file&) = delete;

    int fd() const { return fd_; }
    const std::string& path() const { return path_; }
    bool close() {
        if (fd_ < 0) return true;
        const bool ok = ::close(fd_) == 0;
        fd_ = -1;
        return ok;
    }
    // The file has its name: nothing to remove.
    void placed() { path_.clear(); }

  private:
    std::string path_;
    int fd_ = -1;
};

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Gives `from` the name `to` unless `to` exists: 0, or the error (EEXIST
// when taken).
int place_without_replacing(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // A file system without it: a hard link is refused on a name that exists.
    if (::link(from.c_str(), to.c_str()) != 0) return errno;
    ::unlink(from.c_str());
    return 0;
}

} // namespace

std::string upload_file_name(const std::string& directory, const std::string& prefix,
                             const std::string& extension, int attempt) {
    if (const auto mark = prefix.find(NUMBER_MARK); mark != std::string::npos) {
        const std::string head = prefix.substr(0, mark);
        const std::string tail = prefix.substr(mark + NUMBER_MARK.size()) + extension;
        return head + numbered(highest_number(directory, head, tail) + 1 + attempt) + tail;
    }
    if (attempt == 0) return prefix + extension;
    return prefix + "_" + numbered(attempt + 1) + extension;
}

saved_file save_new_file(const std::string& directory, const std::string& prefix,
                         const std::string& extension, std::string_view bytes) {
    saved_file out;
    if (directory.empty()) {
        out.why = "no upload directory";
        return out;
    }
    if (prefix.empty() || prefix.find('/') != std::string::npos) {
        out.why = "the upload prefix \"" + prefix + "\" is no file name";
        return out;
    }
    std::error_code ec;
    fs::create_directories(directory, ec);
    if (ec) {
        out.why = "cannot make " + directory + ": " + ec.message();
        return out;
    }
    temporary_file temp(directory);
    if (temp.fd() < 0) {
        out.why = failure("cannot create a file in " + directory, errno);
        return out;
    }
    // A temporary file is private; the image is read by whoever may read
    // the directory, as any file the driver saves.
    if (::fchmod(temp.fd(), 0644) != 0 || !write_all(temp.fd(), bytes) || ::fsync(temp.fd()) != 0 ||
        !temp.close()) {
        out.why = failure("cannot write " + temp.path(), errno);
        return out;
    }
    for (int attempt = 0; attempt < MAX_ATTEMPTS; ++attempt) {
        const std::string path =
            directory + "/" + upload_file_name(directory, prefix, extension, attempt);
        const int error = place_without_replacing(temp.path(), path);
        if (error == EEXIST) continue;
        if (error != 0) {
            out.why = failure("cannot name the file " + path, error);
            return out;
        }
        temp.placed();
        // The new name is in the directory: synced, it survives a power cut.
        expose_sync_directory(directory);
        out.ok = true;
        out.path = path;
        return out;
    }
    out.why = "every name of the prefix \"" + prefix + "\" is taken in " + directory;
    return out;
}
