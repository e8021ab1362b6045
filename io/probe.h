// Shared by the two subcommands of corvalith-io: the stop flag and its handler.
#pragma once

#include <csignal>

// Set to 1 by stop on SIGINT, SIGTERM or SIGHUP, never reset. Every waiting loop reads
// it afresh on each pass.
extern volatile sig_atomic_t interrupted;

// Handler for SIGINT, SIGTERM and SIGHUP: one store into interrupted, nothing else.
void stop(int signal_number);

// Flushes standard output. Returns 0, or -1 with errno set when this or an
// earlier write to it failed (a full disk, a closed pipe with SIGPIPE ignored).
int flush_output();

// Label of the message for a failed write to standard output.
extern const char output_label[];
