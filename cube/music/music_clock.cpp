// The music clock and the start and stop of the playback thread.
#include "music.h"
#include "music_shared.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unistd.h>

MusicShared music_shared = {
    .lock = PTHREAD_MUTEX_INITIALIZER,
    .status = 0,
    .status_cv = PTHREAD_COND_INITIALIZER,
    .clock = PlaybackClock{},
    .stop_request = false,
    .thread_live = false,
    .thread = pthread_t{},
    .thread_let_go = false,
};

namespace {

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

} // namespace

int music_start(MusicGiveUp give_up, void* context) {
    MusicShared& s = music_shared;
    if (s.thread_live)
        return s.status;

    lock_shared();
    s.stop_request = false;
    s.status = 1;
    s.clock.start(mono_now());

    const char* mute = std::getenv("CORVALITH_CUBE_MUTE");
    if (mute && std::strcmp(mute, "1") == 0) {
        static const char muted[] = "cube music: muted\n";
        ssize_t w = write(STDERR_FILENO, muted, sizeof muted - 1);
        (void)w; // nothing to do when standard error is gone
        s.status = -1;
        unlock_shared();
        return -1;
    }

    if (give_up && give_up(context)) {
        s.status = -1;
        unlock_shared();
        return -1;
    }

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
        if (s.status == 1 && give_up(context)) {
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
    const double r = s.clock.read(mono_now());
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
        s.thread_let_go = true;
        return;
    }
    join_thread();
}

bool music_thread_let_go() {
    return music_shared.thread_let_go;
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
    s.clock.play(mono_now());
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
    lock_shared();
    music_shared.clock.update(mono_now(), frames_written, delay);
    unlock_shared();
}

void clock_close() {
    lock_shared();
    music_shared.clock.close(mono_now());
    unlock_shared();
}
