// Compiled into the programs: the one reading of CLOCK_MONOTONIC as seconds.
#pragma once

#include <cstdint>
#include <ctime>

// Reads CLOCK_MONOTONIC into seconds, as a double: tv_nsec / 1e9 + tv_sec,
// added in that order. Returns 0, or -1 with errno set when the clock cannot
// be read (seconds then untouched). corvalith-emmc, whose figures are nothing
// without the clock, ends on that failure.
inline int read_mono(double& seconds) {
    timespec ts{};
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0)
        return -1;
    seconds = ts.tv_nsec / 1e9 + ts.tv_sec;
    return 0;
}

// Reads CLOCK_MONOTONIC in whole nanoseconds, for figures that must be exact
// (latency percentiles). Returns 0, or -1 with errno set (ns then untouched).
inline int read_mono_ns(int64_t& ns) {
    timespec ts{};
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0)
        return -1;
    ns = static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
    return 0;
}

// CLOCK_MONOTONIC in seconds (read_mono), 0 in the unheard-of case that it
// cannot be read. Read by the music's clock and playback thread, the
// presentation loop of corvalith-cube and the event monitor of corvalith-io.
inline double mono_now() {
    double seconds = 0;
    read_mono(seconds);
    return seconds;
}
