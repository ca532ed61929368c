// Error list of the shell.
#include "ccd.h"

#include <cstdio>

int ccd_errno = 0;

// Indexed by ccd_errno, so a message's position is its error code; add new ones at the end.
const char* const ccd_errlist[] = {
    "no error",
    "error configuring VME",
    "cannot allocate memory for CCD properties",
    "cannot allocate memory for CCD control",
    "cannot allocate memory for CCD setup",
    "cannot link with DSP",
    "FITS library error",
    "cannot allocate memory for DSP command",
    "cannot allocate memory for long test",
};
const int ccd_nerr = sizeof(ccd_errlist) / sizeof(ccd_errlist[0]);

void ccd_perror(const char* s) {
    // The nine entries cover codes 0 to 8; -1 or 9 gives "unknown error" instead of reading
    // outside the array.
    const char* text =
        (ccd_errno >= 0 && ccd_errno < ccd_nerr) ? ccd_errlist[ccd_errno] : "unknown error";
    std::fprintf(stderr, "%s:  %s\n", s, text);
}
