// Test driver: runs the music the way the shell does and reports what it saw.
//
//   music_driver PLAY_MS [FRAME_BYTES RECORD_PATH]
//
// Reads the clock before the start (twice, 20 ms apart), starts the music,
// samples music_clock every millisecond for PLAY_MS milliseconds counted from
// the return of music_start, stops the music twice, then watches the clock for
// another 200 ms. When RECORD_PATH names the virtual card's recording, every
// sample is checked against the seconds the card has been given so far (the
// file grows before the write returns, so it bounds what was written).
//
// Every clock reading is bracketed by two readings of the monotonic clock, so
// that the tests can bound the clock by the real time that surely passed
// (from the later reading before to the earlier one after) and the real time
// that may have passed (the other way round), however long the driver was held
// off the processor in between.
//
// Like the shell, the driver lets music_start give up the wait for the
// device: with MUSIC_DRIVER_GIVE_UP_MS=N it does so once N milliseconds have
// passed since it called music_start (never without it).
//
// With MUSIC_DRIVER_TIMING naming the virtual card's timing file, every
// sample from 2 s after the card first started playing is compared with the
// position the card had played when the clock was read (the audible position):
// the report gives how far the clock was surely ahead of it or behind it at
// worst, and how often the card started (more than once: it ran dry between).
//
// Standard error is the music's alone (unless MUSIC_DRIVER_MARK is set); the
// report goes to standard output as key=value lines. With MUSIC_DRIVER_CPU
// set, the report also gives the processor time of the playback thread while
// it played (seconds, from /proc/self/task).
#include "music.h"
#include "music_shared.h"
#include "sample_rate.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <vector>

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
    return static_cast<double>(st.st_size / frame_bytes) / sample_rate;
}

// One clock reading between two readings of the monotonic clock.
struct Sample {
    double before = 0;
    double clock = 0;
    double after = 0;
};

Sample sample_clock() {
    Sample s;
    s.before = mono_now();
    s.clock = music_clock();
    s.after = mono_now();
    return s;
}

// Reports how far the clock moved from a to b and the real time between them:
// at least real_min surely passed while the clock moved, at most real_max.
void report_advance(const char* name, const Sample& a, const Sample& b) {
    std::printf("%s_advance=%.9f\n", name, b.clock - a.clock);
    std::printf("%s_real_min=%.9f\n", name, b.before - a.after);
    std::printf("%s_real_max=%.9f\n", name, b.after - a.before);
}

// Processor time of the thread with id tid, in seconds: from schedstat (run
// time in nanoseconds) where the kernel keeps it, else from stat (user and
// system time in clock ticks). -1 when neither can be read.
double thread_cpu_seconds(const char* tid) {
    const std::string task = std::string("/proc/self/task/") + tid;
    double seconds = -1;
    if (FILE* f = std::fopen((task + "/schedstat").c_str(), "r")) {
        unsigned long long ns = 0;
        if (std::fscanf(f, "%llu", &ns) == 1)
            seconds = static_cast<double>(ns) / 1e9;
        std::fclose(f);
    }
    if (seconds >= 0)
        return seconds;
    FILE* f = std::fopen((task + "/stat").c_str(), "r");
    if (!f)
        return -1;
    char line[1024];
    const bool got = std::fgets(line, sizeof line, f) != nullptr;
    std::fclose(f);
    // Fields 14 and 15 (utime, stime) follow the command name in parentheses,
    // which may itself hold blanks.
    const char* p = got ? std::strrchr(line, ')') : nullptr;
    unsigned long utime = 0, stime = 0;
    if (p && std::sscanf(p + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime,
                         &stime) == 2)
        seconds = static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
    return seconds;
}

// Processor time (seconds) of every thread of this process but the main one,
// or -1 when /proc cannot tell.
double other_threads_cpu_seconds() {
    DIR* d = opendir("/proc/self/task");
    if (!d)
        return -1;
    const long main_tid = static_cast<long>(getpid());
    double total = 0;
    while (dirent* e = readdir(d)) {
        const long tid = std::atol(e->d_name);
        if (tid <= 0 || tid == main_tid)
            continue;
        const double t = thread_cpu_seconds(e->d_name);
        if (t < 0) {
            total = -1;
            break;
        }
        total += t;
    }
    closedir(d);
    return total;
}

// One start of the virtual card: from CLOCK_MONOTONIC second `at` on, its
// position counts up from `base` seconds at its own rate.
struct CardStart {
    double at = 0;
    double base = 0;
    double rate = 1;
};

std::vector<CardStart> read_card_starts(const char* path) {
    std::vector<CardStart> starts;
    FILE* f = std::fopen(path, "r");
    if (!f)
        return starts;
    long long ns = 0, ppm = 0;
    unsigned long long base = 0;
    while (std::fscanf(f, "%lld %llu %lld", &ns, &base, &ppm) == 3)
        starts.push_back({static_cast<double>(ns) / 1e9, static_cast<double>(base) / sample_rate,
                          1 + static_cast<double>(ppm) / 1e6});
    std::fclose(f);
    return starts;
}

// The card's position at CLOCK_MONOTONIC second t, by its last start before t
// (as long as it has frames to play).
double card_position(const std::vector<CardStart>& starts, double t) {
    double pos = 0;
    for (const CardStart& s : starts) {
        if (s.at <= t)
            pos = s.base + (t - s.at) * s.rate;
    }
    return pos;
}

// Compares the samples taken from 2 s after the card's first start with its
// position: ahead when the clock passed the latest position it may have been
// read at, behind when it was below the earliest.
void report_audible(const char* timing, const std::vector<Sample>& samples) {
    const std::vector<CardStart> starts = read_card_starts(timing);
    std::printf("card_starts=%zu\n", starts.size());
    if (starts.empty())
        return;
    const double from = starts.front().at + 2.0;
    long checked = 0;
    double worst_ahead = 0, worst_behind = 0, ahead_at = 0, behind_at = 0;
    for (const Sample& s : samples) {
        if (s.before < from)
            continue;
        ++checked;
        const double ahead = s.clock - card_position(starts, s.after);
        const double behind = card_position(starts, s.before) - s.clock;
        if (ahead > worst_ahead) {
            worst_ahead = ahead;
            ahead_at = s.before - starts.front().at;
        }
        if (behind > worst_behind) {
            worst_behind = behind;
            behind_at = s.before - starts.front().at;
        }
    }
    std::printf("audible_checked=%ld\naudible_worst_ahead=%.9f\naudible_worst_behind=%.9f\n",
                checked, worst_ahead, worst_behind);
    // Seconds after the card's first start.
    std::printf("audible_worst_ahead_at=%.3f\naudible_worst_behind_at=%.3f\n", ahead_at, behind_at);
}

// Asked by music_start while the thread sets up. The context is when to give
// up the wait (CLOCK_MONOTONIC seconds); negative: never.
bool give_up(void* context) {
    const double at = *static_cast<const double*>(context);
    return at >= 0 && mono_now() >= at;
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
    const bool measure_cpu = std::getenv("MUSIC_DRIVER_CPU") != nullptr;
    const char* timing = std::getenv("MUSIC_DRIVER_TIMING");
    std::vector<Sample> kept;
    if (timing)
        kept.reserve(static_cast<size_t>(play_ms) + 16);

    // Before any start the clock reads 0, and stays there while time passes.
    std::printf("clock_before=%.9f\n", music_clock());
    sleep_ms(20);
    std::printf("clock_before_later=%.9f\n", music_clock());
    const char* give_up_ms = std::getenv("MUSIC_DRIVER_GIVE_UP_MS");
    const double t_start = mono_now();
    double give_up_at = -1;
    if (give_up_ms)
        give_up_at = t_start + std::atol(give_up_ms) / 1000.0;
    const int started = music_start(give_up, &give_up_at);
    const double t_return = mono_now();
    // With MUSIC_DRIVER_MARK set, a line on standard error shows where the
    // return of music_start falls among the music's own messages.
    if (std::getenv("MUSIC_DRIVER_MARK"))
        std::fprintf(stderr, "driver: music_start returned %d\n", started);
    std::printf("start=%d\n", started);
    std::printf("start_seconds=%.6f\n", t_return - t_start);
    // The same moments on CLOCK_MONOTONIC, to set beside a test layer's.
    std::printf("start_called_at=%.9f\nstart_returned_at=%.9f\n", t_start, t_return);
    std::printf("start_return_clock=%.9f\n", music_clock());
    // HOME as music_start left it: without one, it sets one for alsa-lib.
    const char* home = std::getenv("HOME");
    std::printf("home=%s\n", home ? home : "(unset)");
    const double cpu_start = measure_cpu ? other_threads_cpu_seconds() : 0;

    long samples = 0, decreases = 0, above_written = 0, above_real_time = 0;
    double last = 0, worst_drop = 0, worst_excess = 0, worst_real_excess = 0;
    double first_positive_recorded = -1;
    // How far the music given to the card ran ahead of the real time since
    // the card was first given frames, at most. That moment lies after the
    // last sample that found the recording empty (or, when none did, around
    // the return of music_start, which the thread signals before it writes).
    double most_ahead = -1;
    double empty_until = t_return;
    Sample mid;
    Sample first_positive;
    const double t_end = t_return + play_ms / 1000.0;
    const double t_mid = t_end - 0.2;
    for (;;) {
        const Sample s = sample_clock();
        if (s.before >= t_end)
            break;
        const double c = s.clock;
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
        // The music cannot have played longer than music_start has been
        // running; the clock may run ahead of real time only by its bounded
        // correction, whatever the device reports.
        const double most = (s.after - t_start) * (1 + max_rate_offset);
        if (c > most + 1e-6) {
            ++above_real_time;
            if (c - most > worst_real_excess)
                worst_real_excess = c - most;
        }
        if (!record.empty() && rec == 0)
            empty_until = s.after;
        else if (!record.empty() && rec - (s.after - empty_until) > most_ahead)
            most_ahead = rec - (s.after - empty_until);
        if (c > 0 && first_positive_recorded < 0) {
            first_positive_recorded = rec;
            first_positive = s;
        }
        if (mid.before == 0 && s.before >= t_mid)
            mid = s;
        if (timing)
            kept.push_back(s);
        last = c;
        ++samples;
        sleep_ms(1);
    }
    const Sample end = sample_clock();
    const double end_recorded = recorded_seconds(record, frame_bytes);
    if (measure_cpu) {
        const double cpu_end = other_threads_cpu_seconds();
        std::printf("thread_cpu_seconds=%.3f\nplay_seconds=%.3f\n",
                    cpu_start < 0 || cpu_end < 0 ? -1.0 : cpu_end - cpu_start,
                    end.after - t_return);
    }
    std::printf("samples=%ld\ndecreases=%ld\nworst_drop=%.9f\n", samples, decreases, worst_drop);
    std::printf("above_written=%ld\nworst_excess=%.9f\n", above_written, worst_excess);
    std::printf("above_real_time=%ld\nworst_real_excess=%.9f\n", above_real_time,
                worst_real_excess);
    std::printf("first_positive_recorded=%.9f\n", first_positive_recorded);
    std::printf("most_ahead_of_real_time=%.9f\n", most_ahead);
    std::printf("tail_rate=%.3f\n",
                mid.before > 0 ? (end.clock - mid.clock) / (end.before - mid.before) : -1.0);
    if (mid.before > 0)
        report_advance("tail", mid, end);
    // The rate over the whole time the clock ran, from its first positive
    // reading: a stall of the thread on a busy machine weighs less here.
    std::printf("play_rate=%.3f\n",
                first_positive.before > 0
                    ? (end.clock - first_positive.clock) / (end.after - first_positive.before)
                    : -1.0);
    std::printf("end_clock=%.9f\n", end.clock);
    std::printf("end_recorded=%.9f\n", end_recorded);
    // Real time from the start (at most) and from the return (at least) of
    // music_start to the end reading.
    std::printf("end_since_start=%.9f\nend_since_return=%.9f\n", end.after - t_start,
                end.before - t_return);

    const double s1 = mono_now();
    music_stop();
    const double s2 = mono_now();
    music_stop();
    const double s3 = mono_now();
    std::printf("stop_seconds=%.6f\nsecond_stop_seconds=%.6f\n", s2 - s1, s3 - s2);

    if (timing)
        report_audible(timing, kept);

    const Sample after1 = sample_clock();
    sleep_ms(200);
    const Sample after2 = sample_clock();
    std::printf("after_stop_clock=%.9f\n", after1.clock);
    std::printf("after_stop_not_below_end=%d\n", after1.clock >= end.clock ? 1 : 0);
    // Real time from the stop request to the first reading after it (at most).
    std::printf("after_stop_since_stop=%.9f\n", after1.after - s1);
    std::printf("after_stop_rate=%.3f\n",
                (after2.clock - after1.clock) / (after2.before - after1.before));
    report_advance("after_stop", after1, after2);
    std::fflush(stdout);
    return 0;
}
