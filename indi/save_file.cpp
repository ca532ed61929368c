/*
 * Saves an image under a name made from the upload prefix. save_new_file() writes the bytes once
 * to a temporary file, then offers names from upload_file_name() until commit_new() takes one. The
 * directory scan merely proposes a number; it is the EEXIST answer that decides whether a name is
 * taken, so a file that appears between the scan and the commit costs another attempt, not an
 * overwritten image.
 */
#include "save_file.h"

#include "expose_engine.h"
#include "expose_image_file.h"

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
    // A directory that cannot be read ends the loop without an error to the caller, who gets the
    // highest number found so far, or 0.
    for (fs::directory_iterator it(directory, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // The name must be longer than head and tail together, which leaves at least one character
        // for the number and keeps the two from overlapping.
        if (name.size() <= head.size() + tail.size() || !name.starts_with(head) ||
            !name.ends_with(tail))
            continue;
        const std::string digits =
            name.substr(head.size(), name.size() - head.size() - tail.size());
        // Nine digits at most fit a 32-bit long, so stol cannot overflow and throw.
        if (digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos)
            continue;
        highest = std::max(highest, std::stol(digits));
    }
    return highest;
}

std::string numbered(long n) {
    char text[24];
    // Three digits are a minimum width: 7 becomes "007" and 1000 stays "1000".
    std::snprintf(text, sizeof text, "%03ld", n);
    return text;
}

} // namespace

std::string upload_file_name(const std::string& directory, const std::string& prefix,
                             const std::string& extension, int attempt) {
    if (const auto mark = prefix.find(NUMBER_MARK); mark != std::string::npos) {
        const std::string head = prefix.substr(0, mark);
        const std::string tail = prefix.substr(mark + NUMBER_MARK.size()) + extension;
        // With img_004.fits and img_007.fits present, the prefix "img_XXX" gives img_008.fits for
        // attempt 0 and img_009.fits for attempt 1. The directory is scanned again at each call.
        return head + numbered(highest_number(directory, head, tail) + 1 + attempt) + tail;
    }
    if (attempt == 0) return prefix + extension;
    // Attempt 1 is the second choice, hence "_002".
    return prefix + "_" + numbered(attempt + 1) + extension;
}

saved_file save_new_file(const std::string& directory, const std::string& prefix,
                         const std::string& extension, std::string_view bytes) {
    saved_file out;
    if (directory.empty()) {
        out.why = "no upload directory";
        return out;
    }
    // A slash would lead out of the upload directory or into one that was not made here.
    if (prefix.empty() || prefix.find('/') != std::string::npos) {
        out.why = "the upload prefix \"" + prefix + "\" cannot name a file";
        return out;
    }
    std::error_code ec;
    // A directory that already exists is not an error here.
    fs::create_directories(directory, ec);
    if (ec) {
        out.why = "cannot make " + directory + ": " + ec.message();
        return out;
    }
    // The engine's own atomic file: a temporary file beside the target,
    // flushed, then given the first free name without replacing anything,
    // and the directory flushed.
    expose_image_file file(directory, upload_file_name(directory, prefix, extension, 0));
    if (!file.is_open()) {
        out.why = failure("cannot create a file in " + directory, file.error());
        return out;
    }
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    if (!file.write_at(std::span(data, bytes.size()), 0)) {
        out.why = failure("cannot write " + file.temporary(), file.error());
        return out;
    }
    for (int attempt = 0; attempt < MAX_ATTEMPTS; ++attempt) {
        // Attempt 0 works out the name again, since the directory may have changed while the bytes
        // were being written.
        const std::string name = upload_file_name(directory, prefix, extension, attempt);
        if (file.commit_new(name)) {
            out.ok = true;
            out.path = file.target();
            return out;
        }
        // Only a taken name is worth another try; any other error ends the save with its reason.
        if (file.error() == EEXIST) continue;
        out.why = failure("cannot name the file " + directory + "/" + name, file.error());
        return out;
    }
    out.why = "every name of the prefix \"" + prefix + "\" is taken in " + directory;
    return out;
}
