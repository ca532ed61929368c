// Local saves of the driver's images: a file is written whole or not at
// all, and never over one that exists. No INDI and no Qt here.
#pragma once

#include <string>
#include <string_view>

struct saved_file {
    bool ok = false;
    std::string path; // where the bytes are, once ok
    std::string why;  // what failed, when not
};

// The file name the upload prefix gives in `directory` for `extension`
// (".fits"): "XXX" in the prefix stands for a three-digit number, one past
// the highest such file there; a prefix without it is the name itself,
// then "_002", "_003"... while taken. `attempt` 0 is the first choice.
std::string upload_file_name(const std::string& directory, const std::string& prefix,
                             const std::string& extension, int attempt);

// Writes `bytes` to the first free name of `prefix` in `directory` (made
// if missing): a temporary file there, synced, then given its name without
// replacing anything, and the directory synced.
saved_file save_new_file(const std::string& directory, const std::string& prefix,
                         const std::string& extension, std::string_view bytes);
