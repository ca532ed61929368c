// velkor: control program of the IR array camera.
#include "ccd.h"

#include <cstdlib>

int main(int argc, char** argv) {
    velkor_options options;
    int status = parse_command_line(argc, argv, options);
    if (status >= 0) return status;
    return velkor_start(argc, argv, options);
}
