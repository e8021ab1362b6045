// Compiled into the programs: the one reading of CLOCK_MONOTONIC as seconds.
#pragma once

#include <ctime>

// CLOCK_MONOTONIC in seconds, as a double: tv_nsec / 1e9 + tv_sec, added in
// that order. Read by the music's clock and playback thread and by the
// presentation loop of corvalith-cube.
inline double mono_now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_nsec / 1e9 + ts.tv_sec;
}
