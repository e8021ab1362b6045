// Shared by the subcommands of corvalith-io: the stop flag and its handler,
// under the probe's own names for those of common/stop_signal.h.
#pragma once

#include "stop_signal.h"

#include <atomic>

namespace io {

// Set to 1 by stop on SIGINT, SIGTERM or SIGHUP, never reset. Every waiting
// loop reads it afresh on each pass. The same flag as stop_requested.
inline std::atomic<int>& interrupted = stop_requested;

// Handler for SIGINT, SIGTERM and SIGHUP: one store into interrupted, nothing
// else. The same handler as on_stop_signal, installed with
// install_stop_signals.
inline constexpr auto& stop = on_stop_signal;

} // namespace io

// print_output, flush_output and output_label: standard output.
#include "standard_output.h"
