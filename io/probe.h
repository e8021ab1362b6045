// Shared by the two subcommands of corvalith-io: the stop flag and its handler.
#pragma once

#include <csignal>

namespace io {

// Set to 1 by stop on SIGINT, SIGTERM or SIGHUP, never reset. Every waiting loop reads
// it afresh on each pass.
extern volatile sig_atomic_t interrupted;

// Handler for SIGINT, SIGTERM and SIGHUP: one store into interrupted, nothing else.
void stop(int signal_number);

} // namespace io

// print_output, flush_output and output_label: standard output.
#include "standard_output.h"
