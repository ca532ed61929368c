// velkor: control program of the IR array camera.
#include "ccd.h"

#include <cstdlib>

int main(int argc, char** argv) {
    int status = parse_command_line(argc, argv);
    if (status >= 0) return status;
    return velkor_start(argc, argv);
}
