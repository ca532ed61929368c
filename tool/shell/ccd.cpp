// velkor: control program of the IR array camera.
#include "ccd.h"
#include "headless.h"

#include <cstdlib>

int main(int argc, char** argv) {
    velkor_options options;
    int status = parse_command_line(argc, argv, options);
    if (status >= 0) return status;
    // A script runs without a window: no QApplication, no display.
    if (!options.run_script.empty())
        return velkor_run_headless(
            {options.run_script, options.dry_run, options.from_line, options.simulate});
    return velkor_start(argc, argv, options);
}
