/*
 * Turns argv into a CommandLine verdict and RunOptions: a version request wins, then the exact
 * four-word headless form, and otherwise a left-to-right scan of flags where any unknown word or
 * missing or out-of-range value is a usage error.
 */
#include "options.h"

#include "bounded_integer.h"
#include "version.h"

#include <cstring>

namespace cube {

CommandLine parse_command_line(int argc, const char* const* argv, RunOptions& options) {
    options = RunOptions{};
    if (asks_for_version(argc, argv))
        return CommandLine::version;
    // Only this exact order and count selects headless; with any other word added, the scan below
    // meets --headless and rejects it.
    if (argc == 4 && std::strcmp(argv[1], "--headless") == 0 &&
        std::strcmp(argv[2], "--snapshots") == 0) {
        options.snapshot_dir = argv[3];
        return CommandLine::headless;
    }
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (std::strcmp(arg, "--mute") == 0) {
            options.mute = true;
        } else if (std::strcmp(arg, "--seconds") == 0) {
            unsigned long seconds = 0;
            if (i + 1 >= argc || !parse_bounded(argv[i + 1], 1, 86400, seconds))
                return CommandLine::usage_error;
            options.seconds = seconds;
            ++i;
        } else if (std::strcmp(arg, "--snapshots") == 0) {
            if (i + 1 >= argc)
                return CommandLine::usage_error;
            options.snapshot_dir = argv[++i];
        } else {
            return CommandLine::usage_error;
        }
    }
    return CommandLine::interactive;
}

} // namespace cube
