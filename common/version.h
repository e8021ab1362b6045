// Compiled into the programs: the release they belong to and the one way each
// prints it, "--version" alone on the command line.
#pragma once

#include "standard_output.h"

#include <cstdio>
#include <cstring>

#ifndef CORVALITH_VERSION
#error "CORVALITH_VERSION (the release) must be defined by the build"
#endif

inline constexpr char program_version[] = CORVALITH_VERSION;

// Whether the command line is "--version" alone.
inline bool asks_for_version(int argc, const char* const* argv) {
    return argc == 2 && std::strcmp(argv[1], "--version") == 0;
}

// Prints the version line, "PROGRAM RELEASE\n", or "PROGRAM RELEASE (DETAIL)\n"
// when detail is given, and flushes it. Returns the exit status: 0, or 1 after
// reporting a line that did not reach standard output.
inline int print_version(const char* program, const char* detail = nullptr) {
    if (detail)
        print_output("%s %s (%s)\n", program, program_version, detail);
    else
        print_output("%s %s\n", program, program_version);
    if (flush_output() != 0) {
        std::perror(output_label);
        return 1;
    }
    return 0;
}
