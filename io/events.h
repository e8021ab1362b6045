// The input event monitor: prints the raw events of an evdev device for a
// number of seconds, without grabbing it.
#pragma once

namespace io {

// Runs the monitor on the device at path for seconds_text seconds (null: 10).
// Returns the exit status: 0 when the time is up or on SIGINT/SIGTERM/SIGHUP,
// 1 on a device failure or a failed write to standard output, 2 for a bad
// SECONDS argument. The run lasts the duration from the banner on, plus at
// most one wait of 100 ms.
int events(const char* path, const char* seconds_text);

} // namespace io
