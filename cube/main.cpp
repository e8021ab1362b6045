// corvalith-cube: a software-rendered puzzle cube on the KMS display with a
// synthesized tune, or, headless, three rendered frames saved as PPM files.
//
// Flow: make sure descriptors 0, 1 and 2 are open; parse the command line; a
// usage error prints the usage text and exits 2 before anything else happens;
// "--version" prints one line: the program, its release and the display
// driver it was built for;
// "--headless --snapshots DIR" renders and saves three frames (run_headless);
// every other accepted command line runs the display (run_interactive). The
// mode's result is the exit status, or 1 when a line could not be written to
// standard output, which is reported last. A run that let a music thread go
// (it was still opening the sound device, or stuck in a write to standard
// error) ends with _exit: nothing at exit may wait for that thread.

#include "headless.h"
#include "interactive.h"
#include "music.h"
#include "options.h"
#include "standard_descriptors.h"
#include "standard_output.h"
#include "version.h"

#include <cstdio>
#include <unistd.h>

int main(int argc, char** argv) {
    if (open_standard_descriptors() != 0) {
        std::perror("/dev/null");
        return 1;
    }
    cube::RunOptions options;
    int status = 0;
    switch (cube::parse_command_line(argc, argv, options)) {
    case cube::CommandLine::usage_error:
        std::fwrite(cube::usage_text.data(), 1, cube::usage_text.size(), stderr);
        return 2;
    case cube::CommandLine::version:
        // The display driver is compiled in: this line is the one way to tell
        // which board a binary is for.
        print_output("corvalith-cube %s (DRM driver %s)\n", program_version, CORVALITH_DRM_DRIVER);
        break;
    case cube::CommandLine::headless:
        status = cube::run_headless(options.snapshot_dir);
        break;
    case cube::CommandLine::interactive:
        status = cube::run_interactive(options);
        break;
    }
    // Everything is given back by now (the console too); lines that never
    // reached standard output make the run a failure.
    if (flush_output() != 0) {
        std::perror(output_label);
        status = 1;
    }
    // The thread may be inside a plugin load that holds the dynamic loader's
    // lock, which exit() takes too, or in an open or a write that never
    // returns.
    if (music_thread_let_go()) {
        std::fflush(stderr);
        _exit(status);
    }
    return status;
}
