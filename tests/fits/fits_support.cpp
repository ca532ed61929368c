/*
 * Gives the tests a temporary directory, an object that writes into it, the output of shell
 * commands, a decimal-comma number format and single cards cut from a header block. The directory
 * and the locale last as long as their objects, whose destructors undo them. The locale is
 * process-wide, so such objects must end in reverse order of their creation. When no suitable
 * locale is installed, one is built in a scratch directory through run_command.
 */
#include "fits_support.h"

#include <array>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/wait.h>

fits_ptr new_fits(const std::string& dir) {
    fits_ptr f(fits_create());
    // A failed creation is passed on as an empty pointer, which the caller has to check.
    if (f) fits_set(f.get(), {{FITS_DIRECTORY, dir}});
    return f;
}

scratch_dir::scratch_dir() {
    char tmpl[] = "/tmp/velkor-fits-XXXXXX";
    const char* p = mkdtemp(tmpl);
    path = p ? p : "/tmp";
}

scratch_dir::~scratch_dir() {
    std::error_code ec;
    // /tmp itself is the fallback when mkdtemp fails and must not be deleted. The error code keeps
    // the destructor from throwing.
    if (path != "/tmp") std::filesystem::remove_all(path, ec);
}

void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

int run_command(const std::string& command, std::string& out) {
    out.clear();
    // The redirection binds to the last command only, so in a pipeline or list the earlier ones
    // keep their own standard error.
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (!p) return -1;
    std::array<char, 4096> buf;
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0)
        out.append(buf.data(), n);
    const int status = pclose(p);
    // A command ended by a signal has no exit status and gives -1, as a failed popen does.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

namespace {
bool decimal_comma() {
    return std::strcmp(std::localeconv()->decimal_point, ",") == 0;
}
} // namespace

comma_locale::comma_locale() {
    // Copied into a string, since later setlocale calls may overwrite the returned text.
    previous = std::setlocale(LC_NUMERIC, nullptr);
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8"})
        if (std::setlocale(LC_NUMERIC, name) && decimal_comma()) {
            active = true;
            return;
        }
    // Built once per run; the data stays mapped after the files go.
    static scratch_dir built;
    static const bool made = [] {
        std::string out;
        run_command("localedef -i de_DE -f UTF-8 " + built.file("de_DE.UTF-8"), out);
        return true;
    }();
    (void)made;
    // Needed only while setlocale looks the locale up, so it is removed right after.
    setenv("LOCPATH", built.path.c_str(), 1);
    active = std::setlocale(LC_NUMERIC, "de_DE.UTF-8") && decimal_comma();
    unsetenv("LOCPATH");
    if (!active) std::setlocale(LC_NUMERIC, previous.c_str());
}

comma_locale::~comma_locale() {
    std::setlocale(LC_NUMERIC, previous.c_str());
}

std::string card_of(const std::string& block, int n) {
    // Card 1 starts at offset 0. An n of 0, or one past the end of the block, makes substr throw.
    return block.substr(static_cast<size_t>(n - 1) * FITS_CARD_LEN, FITS_CARD_LEN);
}
