// The music clock and the start and stop of the playback thread.
#include "music.h"
#include "music_shared.h"
#include "name_lookups.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unistd.h>

MusicShared music_shared = {
    .lock = PTHREAD_MUTEX_INITIALIZER,
    .status = 0,
    .status_cv = PTHREAD_COND_INITIALIZER,
    .clamped = false,
    .base_pos = 0.0,
    .written = 0.0,
    .anchor = 0.0,
    .stop_request = false,
    .clock_on = false,
    .thread_live = false,
    .thread = pthread_t{},
    .accepted = false,
    .steering = ClockSteering{},
};

namespace {

constexpr double frame_rate = 48000.0;

// The steering of the clock toward the device's position. The error (reported
// position minus clock) is weighed by the time each report stands for, so a
// burst of writes counts as much as one; it is clipped first, so a report far
// off (a delay that jumps, a device that lies now and then) pulls no harder
// than one slightly off. The clock's speed is real time plus the learnt trend
// (the device's own rate error, up to max_trend) plus a share of the averaged
// error, bounded by max_rate_offset: an error of error_clip is made good at
// about error_gain * error_clip of real time. Critically damped, settling in
// about two seconds.
constexpr double error_clip = 0.005;        // seconds
constexpr double error_gain = 4.0;          // per second
constexpr double trend_gain = 4.0;          // per second squared
constexpr double error_average_time = 0.05; // seconds
constexpr double max_trend = 0.02;
constexpr double max_report_gap = 0.1; // seconds one report stands for, at most

double clamp(double v, double limit) {
    return v < -limit ? -limit : (v > limit ? limit : v);
}

// The lock is statically initialised and never destroyed: lock and unlock
// cannot fail on it.
void lock_shared() {
    pthread_mutex_lock(&music_shared.lock);
}
void unlock_shared() {
    pthread_mutex_unlock(&music_shared.lock);
}

void join_thread() {
    int rc = pthread_join(music_shared.thread, nullptr);
    if (rc != 0)
        std::fprintf(stderr, "cube music: pthread_join: %s\n", std::strerror(rc));
    music_shared.thread_live = false;
}

// music_stop let a thread go that was still setting up (the shell's thread only).
bool thread_let_go = false;

// How often music_start asks its caller whether to give up the wait.
constexpr long give_up_poll_ns = 10000000;

// Waits on status_cv (the lock held) for at most give_up_poll_ns.
void wait_status_briefly() {
    timespec until{};
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_nsec += give_up_poll_ns;
    if (until.tv_nsec >= 1000000000) {
        until.tv_nsec -= 1000000000;
        until.tv_sec += 1;
    }
    pthread_cond_clockwait(&music_shared.status_cv, &music_shared.lock, CLOCK_MONOTONIC, &until);
}

// Where the clock stands at now (the lock held), while the thread plays or
// after it.
double clock_at(const MusicShared& s, double now) {
    double r = s.base_pos + (now - s.anchor) * (1 + s.steering.rate_offset);
    if (s.clamped && s.written < r)
        r = s.written;
    return r;
}

} // namespace

int music_start(bool (*give_up)()) {
    MusicShared& s = music_shared;
    if (s.thread_live)
        return s.status;

    lock_shared();
    s.clamped = false;
    s.stop_request = false;
    s.clock_on = true;
    s.status = 1;
    s.base_pos = 0;
    s.written = 0;
    s.anchor = mono_now();
    s.accepted = false;

    const char* mute = std::getenv("CORVALITH_CUBE_MUTE");
    if (mute && std::strcmp(mute, "1") == 0) {
        static const char muted[] = "cube music: muted\n";
        ssize_t w = write(STDERR_FILENO, muted, sizeof muted - 1);
        (void)w; // nothing to do when standard error is gone
        s.status = -1;
        unlock_shared();
        return -1;
    }

    if (give_up && give_up()) {
        s.status = -1;
        unlock_shared();
        return -1;
    }

    // While no other thread runs: it may set HOME.
    prepare_name_lookups();
    int rc = pthread_create(&s.thread, nullptr, music_thread, nullptr);
    if (rc != 0) {
        std::fprintf(stderr, "cube music: pthread_create: %s\n", std::strerror(rc));
        s.status = -1;
        unlock_shared();
        return -1;
    }
    s.thread_live = true;
    bool abandoned = false;
    while (s.status == 1 && !abandoned) {
        if (!give_up) {
            pthread_cond_wait(&s.status_cv, &s.lock);
            continue;
        }
        wait_status_briefly();
        // The thread reads this before it reports success, under the lock:
        // it either has reported already or will end without playing.
        if (s.status == 1 && give_up()) {
            s.stop_request = true;
            abandoned = true;
        }
    }
    int status = s.status;
    unlock_shared();

    if (abandoned)
        return -1; // music_stop lets the thread go
    if (status < 0)
        join_thread();
    return status;
}

double music_clock() {
    MusicShared& s = music_shared;
    lock_shared();
    const double r = s.clock_on ? clock_at(s, mono_now()) : 0;
    unlock_shared();
    return r;
}

void music_stop() {
    MusicShared& s = music_shared;
    if (!s.thread_live)
        return;
    lock_shared();
    s.stop_request = true;
    // Still setting up: music_start gave up on it. It may sit in the device's
    // open for seconds, or for ever; it ends by itself once it has the device.
    const bool setting_up = s.status == 1;
    unlock_shared();
    if (setting_up) {
        pthread_detach(s.thread);
        s.thread_live = false;
        thread_let_go = true;
        return;
    }
    join_thread();
}

bool music_thread_let_go() {
    return thread_let_go;
}

bool signal_playing(const char* start_line) {
    MusicShared& s = music_shared;
    lock_shared();
    if (s.stop_request) {
        s.status = -1;
        pthread_cond_signal(&s.status_cv);
        unlock_shared();
        return false;
    }
    // Printed under the lock: music_start cannot give up between the test
    // above and the line, so a start line always means music_start returns 0.
    if (start_line)
        std::fputs(start_line, stderr);
    s.status = 0;
    s.clamped = true;
    s.base_pos = 0;
    s.written = 0;
    s.anchor = mono_now();
    s.accepted = false;
    pthread_cond_signal(&s.status_cv);
    unlock_shared();
    return true;
}

void signal_failed(const char* message) {
    MusicShared& s = music_shared;
    lock_shared();
    // Once music_start has given up, the run is silent by its own choice and
    // the thread says nothing more.
    if (message && !s.stop_request)
        std::fputs(message, stderr);
    s.status = -1;
    pthread_cond_signal(&s.status_cv);
    unlock_shared();
}

void clock_update(uint64_t frames_written, uint64_t delay) {
    MusicShared& s = music_shared;
    const uint64_t played = frames_written > delay ? frames_written - delay : 0;
    const double played_s = played / frame_rate;
    lock_shared();
    ClockSteering& st = s.steering;
    const double now = mono_now();
    if (!s.accepted) {
        // The device has its first frames: the clock starts at 0 in real time.
        s.accepted = true;
        s.base_pos = 0;
        s.anchor = now;
        st = ClockSteering{};
        st.last_report = now;
    }
    // The clock goes on from where it stands: it never jumps.
    s.base_pos = clock_at(s, now);
    s.anchor = now;
    s.written = frames_written / frame_rate;
    if (delay == 0) {
        // A device that has played everything the moment it took it tells
        // nothing about what is audible: real time.
        st.rate_offset = 0;
    } else {
        const double error = clamp(played_s - s.base_pos, error_clip);
        double weight = now - st.last_report;
        if (weight > max_report_gap)
            weight = max_report_gap;
        st.error += (error - st.error) * (weight / (error_average_time + weight));
        st.trend = clamp(st.trend + trend_gain * error * weight, max_trend);
        st.rate_offset = clamp(st.trend + error_gain * st.error, max_rate_offset);
    }
    st.last_report = now;
    unlock_shared();
}

void clock_close() {
    MusicShared& s = music_shared;
    lock_shared();
    const double now = mono_now();
    s.base_pos = clock_at(s, now);
    s.anchor = now;
    s.steering.rate_offset = 0;
    s.clamped = false;
    unlock_shared();
}
