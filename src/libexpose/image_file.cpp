#include "expose_image_file.h"

#include "expose_engine.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <future>
#include <memory>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

constexpr std::string_view TEMP_MARK = ".velkor-";
constexpr std::string_view TEMP_END = ".part";
// Pixels go out in pieces of this size, so an abort is seen within one.
constexpr std::size_t CHUNK_BYTES = 1 << 20;

// This computer's mark in temporary names: 8 hex digits of a hash of the
// host name, so the longest name does not depend on the host, and a data
// folder shared by two computers never sees one clean up the other's
// files (a process id means nothing on another host). Made when asked: a
// save asks a few times, and gethostname is cheap.
std::string host_mark() {
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
    std::uint32_t h = 2166136261u; // FNV-1a
    for (const char* p = host; *p; ++p) {
        h ^= static_cast<unsigned char>(*p);
        h *= 16777619u;
    }
    char text[9];
    std::snprintf(text, sizeof text, "%08x", static_cast<unsigned>(h));
    return std::string(text);
}

std::string temp_name(const std::string& name) {
    return "." + name + std::string(TEMP_MARK) + host_mark() + "-" + std::to_string(::getpid()) +
           std::string(TEMP_END);
}

// The process id of one of this computer's temporary names, or 0 (for
// another computer's, or a name that is not one of ours).
pid_t owner_of(std::string_view name) {
    if (name.size() < 2 || name[0] != '.' || !name.ends_with(TEMP_END)) return 0;
    name.remove_suffix(TEMP_END.size());
    const std::size_t mark = name.rfind(TEMP_MARK);
    if (mark == std::string_view::npos) return 0;
    std::string_view tail = name.substr(mark + TEMP_MARK.size());
    const std::string host = host_mark();
    if (tail.size() < host.size() + 1 || tail.substr(0, host.size()) != host ||
        tail[host.size()] != '-')
        return 0;
    const std::string digits(tail.substr(host.size() + 1));
    if (digits.empty() || digits.size() > 9 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return 0;
    return static_cast<pid_t>(std::atol(digits.c_str()));
}

// fsync of `fd`, as fsync answers (0, or -1 with errno). A busy disk can
// hold it for seconds and it cannot be polled: with `waiting`, it runs on a
// helper thread while the calling thread calls `waiting` every few ms (once
// at least, so a stop asked meanwhile is seen however fast the disk is).
int flush(int fd, const std::function<void()>& waiting) {
    if (!waiting) return ::fsync(fd);
    auto done = std::async(std::launch::async, [fd] {
        const int rc = ::fsync(fd);
        return std::pair{rc, rc == 0 ? 0 : errno};
    });
    do
        waiting();
    while (done.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready);
    const auto [rc, error] = done.get();
    if (rc != 0) errno = error;
    return rc;
}

} // namespace

bool expose_sync_directory(const std::string& directory, const std::function<void()>& waiting) {
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = flush(fd, waiting) == 0;
    ::close(fd);
    return ok;
}

expose_image_file::expose_image_file(const std::string& directory, const std::string& name)
    : directory_(directory.empty() ? "." : directory), target_(directory_ + "/" + name),
      temp_(directory_ + "/" + temp_name(name)) {
    expose_clean_stale(directory_, &stale_left_);
    // Our own left-over of this name (an earlier failure in this process
    // that could not remove it) is replaced.
    ::unlink(temp_.c_str());
    fd_ = ::open(temp_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd_ < 0) error_ = errno;
}

expose_image_file::~expose_image_file() {
    if (fd_ >= 0) ::close(fd_);
    if (!committed_ && !temp_.empty()) ::unlink(temp_.c_str());
}

bool expose_image_file::write_at(std::span<const unsigned char> bytes, long long offset) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::pwrite(fd_, bytes.data() + done, bytes.size() - done,
                                   static_cast<off_t>(offset + static_cast<long long>(done)));
        if (n < 0 && errno == EINTR) continue;
        // A return of zero sets no errno, so EIO stands in, and the loop cannot spin without
        // progress.
        if (n <= 0) {
            error_ = n < 0 ? errno : EIO;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool expose_image_file::resize(long long size) {
    if (::ftruncate(fd_, static_cast<off_t>(size)) == 0) return true;
    error_ = errno;
    return false;
}

bool expose_image_file::write_data(const expose_frame& frame, long long offset,
                                   const std::function<bool()>& stop, long& written) {
    written = 0;
    const auto total = static_cast<std::size_t>(frame.data_bytes());
    std::vector<unsigned char> chunk(std::min(CHUNK_BYTES, total));
    // The pieces end on whole chunks of the file, not of the data (which
    // starts 2880 bytes in): after the first, each write starts on a page
    // and covers whole pages, which costs the kernel less than pieces that
    // straddle pages (about a tenth of the save's CPU time).
    const auto misalign = static_cast<std::size_t>(offset >= 0 ? offset % CHUNK_BYTES : 0);
    for (std::size_t at = 0; at < total;) {
        if (stop && stop()) {
            error_ = ECANCELED;
            return false;
        }
        const std::size_t room = at == 0 ? CHUNK_BYTES - misalign : CHUNK_BYTES;
        const std::span<unsigned char> part = std::span(chunk).first(std::min(room, total - at));
        frame.data_at(at, part);
        if (!write_at(part, offset + static_cast<long long>(at))) return false;
        written += static_cast<long>(part.size());
        at += part.size();
    }
    return true;
}

bool expose_image_file::finish(const std::function<bool()>& stop) {
    if (finished_) return true;
    if (fd_ < 0) return false;
    bool stopped = false;
    std::function<void()> waiting;
    if (stop)
        waiting = [&] {
            if (stop()) stopped = true;
        };
    if (flush(fd_, waiting) != 0) {
        error_ = errno;
        return false;
    }
    // Asked to stop while the pixels went to disk: the target stays as it
    // was (the destructor removes the temporary file).
    if (stopped) {
        error_ = ECANCELED;
        return false;
    }
    if (::close(fd_) != 0) {
        fd_ = -1;
        error_ = errno;
        return false;
    }
    fd_ = -1;
    finished_ = true;
    return true;
}

bool expose_image_file::commit(const std::function<bool()>& stop) {
    if (!finish(stop)) return false;
    if (::rename(temp_.c_str(), target_.c_str()) != 0) {
        error_ = errno;
        return false;
    }
    committed_ = true;
    // The rename is in the directory: flushed, it survives a power cut.
    // The file is whole by now, so a stop asked meanwhile changes nothing.
    expose_sync_directory(directory_, stop ? [&stop] { stop(); } : std::function<void()>{});
    return true;
}

bool expose_image_file::commit_new(const std::string& name, const std::function<bool()>& stop) {
    if (!finish(stop)) return false;
    const std::string to = directory_ + "/" + name;
    if (::renameat2(AT_FDCWD, temp_.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
        if (errno != EINVAL && errno != ENOSYS) {
            error_ = errno;
            return false;
        }
        // A file system without it: a hard link is refused on a name that
        // exists.
        if (::link(temp_.c_str(), to.c_str()) != 0) {
            error_ = errno;
            return false;
        }
        ::unlink(temp_.c_str());
    }
    committed_ = true;
    target_ = to;
    expose_sync_directory(directory_, stop ? [&stop] { stop(); } : std::function<void()>{});
    return true;
}

std::string expose_temporary_name(const std::string& name) {
    return temp_name(name);
}

int expose_clean_stale(const std::string& directory, std::vector<std::string>* not_removed) {
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(directory.c_str()), ::closedir);
    if (!dir) return 0;
    int removed = 0;
    std::vector<std::string> stale;
    while (const dirent* e = ::readdir(dir.get())) {
        const pid_t pid = owner_of(e->d_name);
        if (pid <= 0 || pid == ::getpid()) continue;
        // Only a process that is gone leaves a file no one finishes.
        if (::kill(pid, 0) == 0 || errno != ESRCH) continue;
        stale.emplace_back(e->d_name);
    }
    for (const std::string& name : stale) {
        const std::string path = directory + "/" + name;
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (::unlink(path.c_str()) == 0)
            ++removed;
        else if (not_removed)
            not_removed->push_back(path + " (" + std::strerror(errno) + ")");
    }
    return removed;
}
