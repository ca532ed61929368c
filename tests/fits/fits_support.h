// Shared helpers of the FITS tests: a scratch directory, an object with
// the initial values, and running an outside reader.
#pragma once

#include "fits.h"
#include "velkor_test.h"

#include <memory>
#include <string>

struct fits_deleter {
    void operator()(FITS_OBJ* f) const { delete f; }
};
using fits_ptr = std::unique_ptr<FITS_OBJ, fits_deleter>;

// A fresh object whose directory is `dir`.
fits_ptr new_fits(const std::string& dir);

// A directory under /tmp removed with everything in it at destruction.
struct scratch_dir {
    std::string path;
    scratch_dir();
    ~scratch_dir();
    std::string file(const std::string& name) const { return path + "/" + name; }
};

void write_file(const std::string& path, const std::string& bytes);

// Runs a shell command; returns its exit status and leaves its standard
// output and error in `out`.
int run_command(const std::string& command, std::string& out);

// While it lives, LC_NUMERIC is a locale with a decimal comma, as the
// toolkit installs from the environment of an observer in such a country
// (one is built with localedef when none is installed); `active` is false
// when none could be had.
struct comma_locale {
    bool active = false;
    std::string previous;
    comma_locale();
    ~comma_locale();
};

// The card of the block, counted from 1.
std::string card_of(const std::string& block, int n);
