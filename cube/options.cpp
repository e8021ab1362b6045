#include "options.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace cube {

bool parse_seconds(const char* text, uint64_t& seconds) {
    // strtoul would accept "-1" and negate it in unsigned arithmetic, so
    // "-18446744073709551615" would come back as 1: refuse any minus sign.
    const char* p = text;
    while (std::isspace(static_cast<unsigned char>(*p)))
        ++p;
    if (*p == '-')
        return false;
    if (*text == '\0')
        return false;
    char* end = nullptr;
    errno = 0;
    unsigned long value = std::strtoul(text, &end, 10);
    if (end == text || *end != '\0' || errno == ERANGE)
        return false;
    if (value < 1 || value > 86400)
        return false;
    seconds = value;
    return true;
}

CommandLine parse_command_line(int argc, const char* const* argv, RunOptions& options) {
    options = RunOptions{};
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0)
        return CommandLine::version;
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
            if (i + 1 >= argc || !parse_seconds(argv[i + 1], options.seconds))
                return CommandLine::usage_error;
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
