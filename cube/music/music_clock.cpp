// The music clock and the start and stop of the playback thread.
#include "music.h"
#include "music_shared.h"
#include "name_lookups.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <unistd.h>

MusicShared music_shared = {
    .lock = PTHREAD_MUTEX_INITIALIZER,
    .status = 0,
    .status_cv = PTHREAD_COND_INITIALIZER,
    .clock = PlaybackClock{},
    .stop_request = false,
    .thread_live = false,
    .thread = pthread_t{},
    .writing = false,
    .write_began = 0.0,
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

// Writes text on standard error if it can go at once: poll reports room and
// the write is of PIPE_BUF bytes at most, so a pipe takes it whole without
// waiting (it has a free page), a terminal has room in its output buffer, and
// a file is always ready. Otherwise the text is lost: a reader that stopped
// reading (a stalled serial console or log collector, a suspended pager) must
// not hold up the music or the program. The descriptor is shared with other
// processes, so it is not made non-blocking; should another writer take the
// room between the poll and the write, the write waits, and the thread is
// then let go (join_thread).
void write_if_ready(const char* text) {
    pollfd out{STDERR_FILENO, POLLOUT, 0};
    if (poll(&out, 1, 0) != 1 || (out.revents & POLLOUT) == 0)
        return;
    size_t n = std::strlen(text);
    if (n > PIPE_BUF)
        n = PIPE_BUF;
    ssize_t w = write(STDERR_FILENO, text, n);
    (void)w; // nothing to do when standard error takes nothing
}

// A write that has not returned after this many seconds waits for a reader
// that stopped reading.
constexpr double write_patience = 0.1;

// The thread is stuck in a write to standard error (the lock held).
bool stuck_in_write(const MusicShared& s) {
    return s.writing && mono_now() - s.write_began >= write_patience;
}

void let_thread_go() {
    pthread_detach(music_shared.thread);
    music_shared.thread_live = false;
    music_shared.thread_let_go = true;
}

// How often the shell's thread looks again while it waits for the music thread.
constexpr long wait_poll_ns = 10000000;

// The time on clock wait_poll_ns from now.
timespec poll_deadline(clockid_t clock) {
    timespec until{};
    clock_gettime(clock, &until);
    until.tv_nsec += wait_poll_ns;
    if (until.tv_nsec >= 1000000000) {
        until.tv_nsec -= 1000000000;
        until.tv_sec += 1;
    }
    return until;
}

// Joins the thread, which is ending, unless it is stuck in a write to
// standard error: that one is let go.
void join_thread() {
    MusicShared& s = music_shared;
    for (;;) {
        const timespec until = poll_deadline(CLOCK_REALTIME);
        const int rc = pthread_timedjoin_np(s.thread, nullptr, &until);
        if (rc == 0)
            break;
        if (rc != ETIMEDOUT) {
            char line[128];
            std::snprintf(line, sizeof line, "cube music: pthread_join: %s\n", std::strerror(rc));
            write_if_ready(line);
            break;
        }
        lock_shared();
        const bool stuck = stuck_in_write(s);
        unlock_shared();
        if (stuck) {
            let_thread_go();
            return;
        }
    }
    s.thread_live = false;
}

// Waits on status_cv (the lock held) for at most wait_poll_ns: music_start
// asks its caller that often whether to give up the wait.
void wait_status_briefly() {
    const timespec until = poll_deadline(CLOCK_MONOTONIC);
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
        s.status = -1;
        unlock_shared();
        write_if_ready("cube music: muted\n");
        return -1;
    }

    if (give_up && give_up(context)) {
        s.status = -1;
        unlock_shared();
        return -1;
    }

    // While no other thread runs: it may set HOME.
    prepare_name_lookups();
    int rc = pthread_create(&s.thread, nullptr, music_thread, nullptr);
    if (rc != 0) {
        s.status = -1;
        unlock_shared();
        char line[128];
        std::snprintf(line, sizeof line, "cube music: pthread_create: %s\n", std::strerror(rc));
        write_if_ready(line);
        return -1;
    }
    s.thread_live = true;
    bool abandoned = false;
    // The set-up, then its line on standard error: a line that does not go
    // through at once is lost, and a write that waits all the same holds up
    // the start for write_patience at most.
    while ((s.status == 1 || (s.writing && !stuck_in_write(s))) && !abandoned) {
        wait_status_briefly();
        // The thread reads this before it reports success, under the lock:
        // it either has reported already or will end without playing.
        if (give_up && s.status == 1 && give_up(context)) {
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
        let_thread_go();
        return;
    }
    // It fades, drains for a quarter of a second at most and closes, unless
    // it is stuck in a write to standard error.
    join_thread();
}

bool music_thread_let_go() {
    return music_shared.thread_let_go;
}

// Writes line (when not null) outside the lock, then wakes music_start,
// which waits while `writing` is set. Called with the lock held; returns
// with it released.
void write_and_wake(const char* line) {
    MusicShared& s = music_shared;
    if (line) {
        s.writing = true;
        s.write_began = mono_now();
        unlock_shared();
        write_if_ready(line);
        lock_shared();
        s.writing = false;
    }
    pthread_cond_signal(&s.status_cv);
    unlock_shared();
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
    // Decided under the lock: music_start cannot give up between the test
    // above and this, so a start line always means music_start returns 0; it
    // returns once the line is written (or lost).
    s.status = 0;
    s.clock.play(mono_now());
    write_and_wake(start_line);
    return true;
}

void signal_failed(const char* message) {
    MusicShared& s = music_shared;
    lock_shared();
    s.status = -1;
    // Once music_start has given up, the run is silent by its own choice and
    // the thread says nothing more.
    write_and_wake(s.stop_request ? nullptr : message);
}

void music_message(const char* line) {
    MusicShared& s = music_shared;
    lock_shared();
    s.writing = true;
    s.write_began = mono_now();
    unlock_shared();
    write_if_ready(line);
    lock_shared();
    s.writing = false;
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
