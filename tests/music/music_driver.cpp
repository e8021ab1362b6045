// Test driver: runs the music the way the shell does and reports what it saw.
//
//   music_driver PLAY_MS [FRAME_BYTES RECORD_PATH]
//
// Reads the clock before the start, starts the music, samples music_clock every
// millisecond for PLAY_MS milliseconds, stops the music twice, then watches the
// clock for another 200 ms. When RECORD_PATH names the virtual card's recording,
// every sample is checked against the seconds the card has been given so far
// (the file grows before the write returns, so it bounds what was written).
// Standard error is the music's alone (unless MUSIC_DRIVER_MARK is set); the
// report goes to standard output as key=value lines.
#include "music.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace {

void sleep_ms(long ms) {
    timespec ts{ms / 1000, (ms % 1000) * 1000000};
    while (nanosleep(&ts, &ts) != 0) {
    }
}

double recorded_seconds(const std::string& path, long frame_bytes) {
    struct stat st {};
    if (path.empty() || stat(path.c_str(), &st) != 0)
        return 0;
    return static_cast<double>(st.st_size / frame_bytes) / 48000.0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2 && argc != 4) {
        std::fprintf(stderr, "usage: %s PLAY_MS [FRAME_BYTES RECORD_PATH]\n", argv[0]);
        return 2;
    }
    const long play_ms = std::atol(argv[1]);
    // A thread that never ends must fail the test, not hang it.
    alarm(static_cast<unsigned>(play_ms / 1000 + 30));
    const long frame_bytes = argc == 4 ? std::atol(argv[2]) : 4;
    const std::string record = argc == 4 ? argv[3] : "";

    std::printf("clock_before=%.9f\n", music_clock());
    const double t_start = mono_now();
    const int started = music_start();
    // With MUSIC_DRIVER_MARK set, a line on standard error shows where the
    // return of music_start falls among the music's own messages.
    if (std::getenv("MUSIC_DRIVER_MARK"))
        std::fprintf(stderr, "driver: music_start returned %d\n", started);
    std::printf("start=%d\n", started);
    std::printf("start_return_clock=%.9f\n", music_clock());

    long samples = 0, decreases = 0, above_written = 0;
    double last = 0, worst_drop = 0, worst_excess = 0, first_positive_recorded = -1;
    double mid_clock = 0, mid_time = 0;
    const double t_end = t_start + play_ms / 1000.0;
    const double t_mid = t_end - 0.2;
    for (;;) {
        const double now = mono_now();
        if (now >= t_end)
            break;
        const double c = music_clock();
        const double rec = recorded_seconds(record, frame_bytes);
        if (samples > 0 && c < last) {
            ++decreases;
            if (last - c > worst_drop)
                worst_drop = last - c;
        }
        if (!record.empty() && c > rec) {
            ++above_written;
            if (c - rec > worst_excess)
                worst_excess = c - rec;
        }
        if (c > 0 && first_positive_recorded < 0)
            first_positive_recorded = rec;
        if (mid_time == 0 && now >= t_mid) {
            mid_time = now;
            mid_clock = c;
        }
        last = c;
        ++samples;
        sleep_ms(1);
    }
    const double end_clock = music_clock();
    const double end_time = mono_now();
    std::printf("samples=%ld\ndecreases=%ld\nworst_drop=%.9f\n", samples, decreases, worst_drop);
    std::printf("above_written=%ld\nworst_excess=%.9f\n", above_written, worst_excess);
    std::printf("first_positive_recorded=%.9f\n", first_positive_recorded);
    std::printf("tail_rate=%.3f\n",
                mid_time > 0 ? (end_clock - mid_clock) / (end_time - mid_time) : -1.0);
    std::printf("end_clock=%.6f\n", end_clock);

    const double s1 = mono_now();
    music_stop();
    const double s2 = mono_now();
    music_stop();
    const double s3 = mono_now();
    std::printf("stop_seconds=%.6f\nsecond_stop_seconds=%.6f\n", s2 - s1, s3 - s2);

    const double after1 = music_clock();
    const double a1 = mono_now();
    sleep_ms(200);
    const double after2 = music_clock();
    const double a2 = mono_now();
    std::printf("after_stop_clock=%.6f\n", after1);
    std::printf("after_stop_not_below_end=%d\n", after1 >= end_clock ? 1 : 0);
    std::printf("after_stop_rate=%.3f\n", (after2 - after1) / (a2 - a1));
    std::fflush(stdout);
    return 0;
}
