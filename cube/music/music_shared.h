// The record that the shell's thread and the playback thread share, and the
// operations the playback thread reports through. The stage and the clock are
// read and changed only under lock; thread and thread_live belong to the
// shell's thread alone.
#pragma once

#include <cstdint>
#include <pthread.h>

#include "music_state.h"
#include "playback_clock.h"

struct MusicShared {
    pthread_mutex_t lock;
    // Signalled on every change of the stage and at the start and end of
    // every write of the thread's: music_start and music_stop wait on it,
    // each with the deadline that the state gives.
    pthread_cond_t changed;
    MusicState state;
    PlaybackClock clock; // read and updated at CLOCK_MONOTONIC
    bool thread_live;    // a thread was made and is neither joined nor let go
    pthread_t thread;
};

// The one record of the process.
extern MusicShared music_shared;

// Thread side. Every call takes the lock for a few assignments only; the
// thread's lines are written without it, and only while its stage wants them
// (thread_may_speak): a line goes to standard error when it can go at once,
// else it is lost, and a write that does not return within write_patience has
// the thread let go.
//
// The set-up succeeded: from here on the thread plays, and music_start
// returns 0 once start_line (when not null) is on standard error or lost.
// Returns false, printing nothing, when music_start gave up meanwhile: the
// thread then closes the device and ends. The test and the decision are one
// step under the lock, so a start line always means that music_start returns
// 0.
bool signal_playing(const char* start_line = nullptr);
// The set-up failed: prints message (when not null) unless music_start has
// given up already, and wakes music_start, which joins the thread.
void signal_failed(const char* message = nullptr);
// One line of the thread's (its underruns, alsa-lib's reports).
void music_message(const char* line);
// True once the thread is to fade out and close (music_stop), or to close its
// device unused and end (music_start gave up, or it was let go).
bool music_stop_asked();
// After every successful write: frames accepted so far and the device's delay
// (PlaybackClock::update, now).
void clock_update(uint64_t frames_written, uint64_t delay);
// The thread has closed the device (PlaybackClock::close, now).
void clock_close();
// The thread's last call before it returns.
void signal_ended();

// The playback thread's body (music_thread.cpp); the argument is not read.
void* music_thread(void* arg);
