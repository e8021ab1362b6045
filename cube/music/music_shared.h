// The record that the shell's thread and the playback thread share, and the
// operations the playback thread reports through. Every field except
// thread_live, thread and thread_let_go is read and written only under lock.
#pragma once

#include <cstdint>
#include <pthread.h>

#include "playback_clock.h"

struct MusicShared {
    pthread_mutex_t lock;
    int32_t status; // 1 starting, 0 playing, -1 muted or failed
    pthread_cond_t status_cv;
    PlaybackClock clock; // read and updated at CLOCK_MONOTONIC
    bool stop_request;
    bool thread_live; // the shell's thread only
    pthread_t thread; // the shell's thread only
    // The thread is inside a write to standard error, since write_began
    // (CLOCK_MONOTONIC seconds). A write that does not return (a reader that
    // stopped reading) holds up neither music_start nor music_stop.
    bool writing;
    double write_began;
    // music_stop let a thread go that was still setting up, or music_start or
    // music_stop one stuck in a write (the shell's thread only).
    bool thread_let_go;
};

// The one record of the process.
extern MusicShared music_shared;

// Thread side. The thread's lines go to standard error only when they can go
// at once (see music_message), never under the lock.
// The set-up succeeded: from here on the thread plays, and music_start
// returns 0 once start_line (when not null) is on standard error or lost.
// Returns false, and reports a failure instead without printing anything,
// when a stop was asked for during the set-up (music_start gave up): the
// thread then closes the device and ends. The test and the decision are one
// step under the lock, so a start line always means that music_start returns
// 0.
bool signal_playing(const char* start_line = nullptr);
// The set-up failed: prints message (when not null) on standard error, unless
// music_start has given up already, and wakes music_start.
void signal_failed(const char* message = nullptr);
// Writes one line of the thread's on standard error if it can go at once,
// else the line is lost. Called without the lock.
void music_message(const char* line);
// After every successful write: frames accepted so far and the device's delay
// (PlaybackClock::update, now).
void clock_update(uint64_t frames_written, uint64_t delay);
// The thread has closed the device (PlaybackClock::close, now).
void clock_close();

// The playback thread's body (music_thread.cpp); the argument is not read.
void* music_thread(void* arg);
