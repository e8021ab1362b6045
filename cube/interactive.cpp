#include "interactive.h"

#include <cstdio>

int run_interactive(const RunOptions&) {
    // The display path is not part of this build yet: say so and fail, rather
    // than pretend to have shown anything.
    std::fputs("corvalith-cube: the display mode is not built yet; use --headless --snapshots "
               "DIRECTORY\n",
               stderr);
    return 1;
}
