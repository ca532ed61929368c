#include "fits_support.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/wait.h>

fits_ptr new_fits(const std::string& dir) {
    fits_ptr f(fits_create());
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
    if (path != "/tmp") std::filesystem::remove_all(path, ec);
}

void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

int run_command(const std::string& command, std::string& out) {
    out.clear();
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (!p) return -1;
    std::array<char, 4096> buf;
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0)
        out.append(buf.data(), n);
    const int status = pclose(p);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string card_of(const std::string& block, int n) {
    return block.substr(static_cast<size_t>(n - 1) * FITS_CARD_LEN, FITS_CARD_LEN);
}
