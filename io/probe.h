// Shared by the two subcommands of corvalith-io: the stop flag and its handler.
#pragma once

#include <csignal>

// Set to 1 by stop on SIGINT, SIGTERM or SIGHUP, never reset. Every waiting loop reads
// it afresh on each pass.
extern volatile sig_atomic_t interrupted;

// Handler for SIGINT, SIGTERM and SIGHUP: one store into interrupted, nothing else.
void stop(int signal_number);

// flush_output and output_label: the check of standard output.
#include "standard_output.h"
