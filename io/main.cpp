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
#include "io_usage.h"
#include "standard_descriptors.h"
#include "stop_signal.h"
#include "version.h"

#include <csignal>
#include <cstdio>
#include <cstring>

namespace io {
namespace {

// Every form of the command line (io/usage.txt).
const char usage[] = CORVALITH_IO_USAGE;

} // namespace
} // namespace io

int main(int argc, char** argv) {
    // Without a way to keep the standard descriptors off the devices there is
    // no safe way to go on (the message reaches standard error if it is open).
    if (open_standard_descriptors() != 0) {
        perror("/dev/null");
        return 1;
    }

    if (asks_for_version(argc, argv))
        return print_version("corvalith-io");

    // The listing changes nothing, so it keeps every signal's default action:
    // Ctrl-C ends it at once.
    if (argc >= 2 && std::strcmp(argv[1], "devices") == 0) {
        if (argc != 2) {
            fputs(io::usage, stderr);
            return 2;
        }
        return io::devices();
    }

    // on_stop_signal for SIGINT and SIGTERM, with restart semantics. A hang-up (the
    // terminal or ssh session going away during the hold) must not end the
    // program with the bars on the screen either.
    install_stop_signals({SIGINT, SIGTERM, SIGHUP}, StopSignals::restarting);

    if (argc == 3 && std::strcmp(argv[1], "framebuffer") == 0) {
        // The banner follows the painting: a reader gone from a pipe must not
        // end the program with the bars on the screen. In events SIGPIPE keeps
        // its default action, so that "| head" ends the monitor quietly.
        ignore_broken_pipe();
        return io::framebuffer(argv[2]);
    }
    if ((argc != 3 && argc != 4) || std::strcmp(argv[1], "events") != 0) {
        fputs(io::usage, stderr);
        return 2;
    }
    return io::events(argv[2], argc == 4 ? argv[3] : nullptr);
}
