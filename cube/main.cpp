// corvalith-cube: a software-rendered puzzle cube on the KMS display with a
// synthesized tune, or, headless, three rendered frames saved as PPM files.
//
// Flow: make sure descriptors 0, 1 and 2 are open; parse the command line; a
// usage error prints the usage text and exits 2 before anything else happens;
// "--headless --snapshots DIR" renders and saves three frames (run_headless);
// every other accepted command line runs the display (run_interactive). The
// mode's result is the exit status.

#include "headless.h"
#include "interactive.h"
#include "options.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Opens /dev/null on whichever of descriptors 0, 1 and 2 is closed, so that
// no file or device the program opens later can take one of them and receive
// its output. Returns 0, or -1 with errno set when one stays closed.
int open_standard_descriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
            continue;
        // The lowest free descriptor is fd: the ones below it are open.
        const int opened = open("/dev/null", O_RDWR);
        if (opened < 0)
            return -1;
        if (opened != fd) {
            close(opened);
            errno = EBADF;
            return -1;
        }
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (open_standard_descriptors() != 0) {
        std::perror("/dev/null");
        return 1;
    }
    RunOptions options;
    switch (parse_command_line(argc, argv, options)) {
    case CommandLine::usage_error:
        std::fwrite(usage_text.data(), 1, usage_text.size(), stderr);
        return 2;
    case CommandLine::headless:
        return run_headless(options.snapshot_dir);
    case CommandLine::interactive:
        break;
    }
    return run_interactive(options);
}
