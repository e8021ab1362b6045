// corvalith-io: a device probe for board bring-up. "framebuffer DEVICE" shows
// eight colour bars on a framebuffer device for 3 seconds and puts the picture
// back; "events DEVICE [SECONDS]" prints the raw events of an input device;
// "devices" lists the display, framebuffer, input and sound devices.
//
// Exit status: 0 success, 1 failure after the command line was accepted,
// 2 usage error.

#include "devices.h"
#include "events.h"
#include "framebuffer.h"
#include "probe.h"
#include "standard_descriptors.h"
#include "standard_output.h"
#include "version.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace io {
namespace {

const char usage[] =
    "Usage: corvalith-io framebuffer /dev/fb0 | events /dev/input/event0 [seconds]\n";

void install_handler(int signal_number, void (*handler)(int), int flags) {
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = flags;
    sigaction(signal_number, &action, nullptr);
}

} // namespace
} // namespace io

int main(int argc, char** argv) {
    // Without a way to keep the standard descriptors off the devices there is
    // no safe way to go on (the message reaches standard error if it is open).
    if (open_standard_descriptors() != 0) {
        perror("/dev/null");
        return 1;
    }

    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        print_output("corvalith-io %s\n", program_version);
        if (flush_output() != 0) {
            perror(output_label);
            return 1;
        }
        return 0;
    }

    // The listing changes nothing, so it keeps every signal's default action:
    // Ctrl-C ends it at once.
    if (argc >= 2 && std::strcmp(argv[1], "devices") == 0) {
        if (argc != 2) {
            fputs(io::usage, stderr);
            return 2;
        }
        return io::devices();
    }

    // A hang-up (the terminal or ssh session going away during the hold)
    // must not end the program with the bars on the screen either.
    io::install_handler(SIGINT, io::stop, SA_RESTART);
    io::install_handler(SIGTERM, io::stop, SA_RESTART);
    io::install_handler(SIGHUP, io::stop, SA_RESTART);

    if (argc == 3 && std::strcmp(argv[1], "framebuffer") == 0) {
        // The banner follows the painting: a reader gone from a pipe must not
        // end the program with the bars on the screen. In events SIGPIPE keeps
        // its default action, so that "| head" ends the monitor quietly.
        io::install_handler(SIGPIPE, SIG_IGN, 0);
        return io::framebuffer(argv[2]);
    }
    if ((argc != 3 && argc != 4) || std::strcmp(argv[1], "events") != 0) {
        fputs(io::usage, stderr);
        return 2;
    }
    return io::events(argv[2], argc == 4 ? argv[3] : nullptr);
}
