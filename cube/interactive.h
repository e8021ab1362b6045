// Interactive mode: the KMS display, the music and the paced presentation loop.
#pragma once

#include "options.h"

namespace cube {

// Runs the interactive mode to its end; returns the exit status (0 or 1).
int run_interactive(const RunOptions& options);

} // namespace cube
