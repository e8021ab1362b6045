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
    // music_stop let a thread go that was still setting up (the shell's
    // thread only).
    bool thread_let_go;
};

// The one record of the process.
extern MusicShared music_shared;

// Thread side.
// The set-up succeeded: prints start_line (when not null) on standard error,
// and from here on the thread plays. Returns false, and reports a failure
// instead without printing anything, when a stop was asked for during the
// set-up (music_start gave up): the thread then closes the device and ends.
// The test and the line are one step under the lock, so a start line always
// means that music_start returns 0.
bool signal_playing(const char* start_line = nullptr);
// The set-up failed: prints message (when not null) on standard error, unless
// music_start has given up already, and wakes music_start.
void signal_failed(const char* message = nullptr);
// After every successful write: frames accepted so far and the device's delay
// (PlaybackClock::update, now).
void clock_update(uint64_t frames_written, uint64_t delay);
// The thread has closed the device (PlaybackClock::close, now).
void clock_close();

// The playback thread's body (music_thread.cpp); the argument is not read.
void* music_thread(void* arg);
