// The music's start and stop on the shell's side, the music clock as the
// shell reads it, and the playback thread's reports, all over the one record
// the two threads share. What each stage means and allows is the state's
// (music_state.*); here the lock is taken, the time passed, the waits made
// and the lines written.
#include "music_shared.h"
#include "music.h"
#include "music_pcm.h"
#include "name_lookups.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <unistd.h>

MusicShared music_shared = {
    .lock = PTHREAD_MUTEX_INITIALIZER,
    .changed = PTHREAD_COND_INITIALIZER,
    .state = MusicState{},
    .clock = PlaybackClock{},
    .thread_live = false,
    .thread = pthread_t{},
};

namespace {

MusicShared& s = music_shared;

// The lock is statically initialised and never destroyed: lock and unlock
// cannot fail on it.
void lock_shared() {
    pthread_mutex_lock(&s.lock);
}
void unlock_shared() {
    pthread_mutex_unlock(&s.lock);
}

// Writes text on standard error if it can go at once: poll reports room and
// the write is of PIPE_BUF bytes at most, so a pipe takes it whole without
// waiting (it has a free page), a terminal has room in its output buffer, and
// a file is always ready. Otherwise the text is lost: a reader that stopped
// reading (a stalled serial console or log collector, a suspended pager) must
// not hold up the music or the program. The descriptor is shared with other
// processes, so it is not made non-blocking; should another writer take the
// room between the poll and the write, the write waits, and a thread's write
// that waits longer than write_patience has the thread let go.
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

// music_start's question to its caller cannot wake a waiter (a stop signal's
// handler may not signal a condition variable): while the caller gave one,
// music_start asks it this often, in seconds.
constexpr double give_up_look = 0.01;

// Waits on changed (the lock held) until it is signalled or CLOCK_MONOTONIC
// reaches until; an infinite until waits for the signal alone.
void wait_changed(double until) {
    if (std::isinf(until)) {
        pthread_cond_wait(&s.changed, &s.lock);
        return;
    }
    const double whole = std::floor(until);
    timespec at{};
    at.tv_sec = static_cast<time_t>(whole);
    at.tv_nsec = static_cast<long>((until - whole) * 1e9);
    if (at.tv_nsec > 999999999)
        at.tv_nsec = 999999999;
    pthread_cond_clockwait(&s.changed, &s.lock, CLOCK_MONOTONIC, &at);
}

// Every transition (the lock held): the state moves by event, the clock
// follows the stage entered, and a waiter is woken.
void advance(MusicEvent event, double now) {
    const MusicStage left = s.state.advance(event);
    const MusicStage entered = s.state.stage();
    if (entered == left)
        return;
    if (entered == MusicStage::starting)
        s.clock.start(now);
    else if (entered == MusicStage::playing)
        s.clock.play(now);
    else if (entered == MusicStage::let_go && clock_follows_thread(left))
        s.clock.close(now); // the thread's reports count no more
    pthread_cond_signal(&s.changed);
}

// The stuck-writer rule, for every stage (the lock held, the shell's thread):
// a thread whose write has not returned within write_patience is let go, and
// a thread let go is detached, once; the process then ends without waiting
// for it (music_thread_let_go). True when the thread is let go.
bool let_go_if_stuck(double now) {
    if (s.state.stuck(now))
        advance(MusicEvent::stuck_write, now);
    if (s.state.stage() != MusicStage::let_go)
        return false;
    if (s.thread_live) {
        pthread_detach(s.thread);
        s.thread_live = false;
    }
    return true;
}

// Joins the thread, which has said its last and is returning.
void join_thread() {
    const int rc = pthread_join(s.thread, nullptr);
    s.thread_live = false;
    if (rc != 0) {
        char line[128];
        std::snprintf(line, sizeof line, "cube music: pthread_join: %s\n", std::strerror(rc));
        write_if_ready(line);
    }
}

// Writes line for the thread when its stage still wants lines, marked as in
// progress so that a write that does not return is seen. Called with the lock
// held; writes without it, and returns with it held.
void speak(const char* line) {
    if (!line || !s.state.begin_write(mono_now()))
        return;
    pthread_cond_signal(&s.changed); // the waiter's deadline is now the write's
    unlock_shared();
    write_if_ready(line);
    lock_shared();
    s.state.end_write();
    pthread_cond_signal(&s.changed);
}

// music_start's wait (the lock held): for the set-up, then for its line on
// standard error. A line that does not go through at once is lost, and one
// whose write does not return holds up the start for write_patience at most.
// Returns when the caller's give_up said yes, or -1 when it did not.
double wait_for_set_up(MusicGiveUp give_up, void* context) {
    double gave_up_at = -1;
    for (;;) {
        const double now = mono_now();
        let_go_if_stuck(now);
        if (s.state.start_settled(now))
            return gave_up_at;
        double until = s.state.stuck_at();
        if (give_up && s.state.stage() == MusicStage::starting) {
            if (give_up(context)) {
                // The thread closes the device once it has it, unheard; a
                // line it is writing now may still go.
                advance(MusicEvent::give_up, now);
                gave_up_at = now;
                continue;
            }
            until = std::fmin(until, now + give_up_look);
        }
        wait_changed(until);
    }
}

// Why a start that gave up runs silent.
void say_given_up(double waited) {
    char line[4096];
    std::snprintf(line, sizeof line, "cube music: %s: no answer within %.1f s; silent\n",
                  music_device(), waited);
    write_if_ready(line);
}

} // namespace

int music_start(MusicGiveUp give_up, void* context) {
    if (s.thread_live) {
        lock_shared();
        const int status = start_status(s.state.stage());
        unlock_shared();
        return status;
    }
    lock_shared();
    const double called = mono_now();
    advance(MusicEvent::start, called);
    if (s.state.stage() != MusicStage::starting) {
        // A thread let go before may still be there: never a second one.
        unlock_shared();
        return -1;
    }

    const char* mute = std::getenv("CORVALITH_CUBE_MUTE");
    if (mute && std::strcmp(mute, "1") == 0) {
        advance(MusicEvent::failure, called);
        unlock_shared();
        write_if_ready("cube music: muted\n");
        return -1;
    }
    if (give_up && give_up(context)) {
        advance(MusicEvent::failure, called); // no thread made
        unlock_shared();
        return -1;
    }

    // While no other thread runs: it may set HOME.
    prepare_name_lookups();
    const int rc = pthread_create(&s.thread, nullptr, music_thread, nullptr);
    if (rc != 0) {
        advance(MusicEvent::failure, called);
        unlock_shared();
        char line[128];
        std::snprintf(line, sizeof line, "cube music: pthread_create: %s\n", std::strerror(rc));
        write_if_ready(line);
        return -1;
    }
    s.thread_live = true;

    const double gave_up_at = wait_for_set_up(give_up, context);
    const MusicStage stage = s.state.stage();
    const int status = start_status(stage);
    // Silent: the clock is the real time since the call (a thread let go on
    // its start line had started the clock of the music).
    if (status != 0)
        s.clock.start(called);
    unlock_shared();

    if (stage == MusicStage::failed)
        join_thread();
    if (gave_up_at >= 0)
        say_given_up(gave_up_at - called);
    return status;
}

double music_clock() {
    lock_shared();
    const double now = mono_now();
    if (s.thread_live)
        let_go_if_stuck(now);
    const double r = s.clock.read(now);
    unlock_shared();
    return r;
}

void music_stop() {
    if (!s.thread_live)
        return;
    lock_shared();
    // Playing: it fades, drains for a quarter of a second at most and closes.
    advance(MusicEvent::stop, mono_now());
    for (;;) {
        if (let_go_if_stuck(mono_now())) {
            unlock_shared();
            return;
        }
        const MusicStage stage = s.state.stage();
        if (stage == MusicStage::ended || stage == MusicStage::failed)
            break;
        wait_changed(s.state.stuck_at());
    }
    unlock_shared();
    join_thread();
}

bool music_thread_let_go() {
    lock_shared();
    const bool let_go = s.state.stage() == MusicStage::let_go;
    unlock_shared();
    return let_go;
}

bool signal_playing(const char* start_line) {
    lock_shared();
    if (s.state.stage() != MusicStage::starting) {
        unlock_shared();
        return false;
    }
    advance(MusicEvent::play, mono_now());
    speak(start_line);
    unlock_shared();
    return true;
}

void signal_failed(const char* message) {
    lock_shared();
    advance(MusicEvent::failure, mono_now());
    speak(message);
    unlock_shared();
}

void music_message(const char* line) {
    lock_shared();
    speak(line);
    unlock_shared();
}

bool music_stop_asked() {
    lock_shared();
    const bool stop = thread_should_stop(s.state.stage());
    unlock_shared();
    return stop;
}

void clock_update(uint64_t frames_written, uint64_t delay) {
    lock_shared();
    if (clock_follows_thread(s.state.stage()))
        s.clock.update(mono_now(), frames_written, delay);
    unlock_shared();
}

void clock_close() {
    lock_shared();
    if (clock_follows_thread(s.state.stage()))
        s.clock.close(mono_now());
    unlock_shared();
}

void signal_ended() {
    lock_shared();
    advance(MusicEvent::thread_end, mono_now());
    unlock_shared();
}
