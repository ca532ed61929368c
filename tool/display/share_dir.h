// Where velkor's shared files live (imtoolrc, the sample setup, tim.lod).
// Qt-free: the display link, the benches and the tests use it alike.
#pragma once

#include <string>
#include <string_view>

// The name of the file the build writes beside the programs it makes: one
// line, the source tree's share/ folder, relative to the file's own folder
// (or absolute). An installed program never has one beside it.
inline constexpr std::string_view VELKOR_SHARE_MARKER = "velkor-share-dir";

// The shared-files folder of this program: $VELKOR_SHARE_DIR when set and
// not empty; else, for a program in a build tree, the folder its marker
// names; else ../share/velkor from the program's own folder, when that
// exists. Empty when none is found.
std::string velkor_share_dir();

// The same search for a program at `exe` (an absolute path) with the
// variable's value `env` (null when unset).
std::string velkor_share_dir_for(const char* env, const std::string& exe);

// A file of that folder ("imtoolrc"), or empty when there is no folder.
std::string velkor_share_file(std::string_view name);
