// The record that the shell's thread and the playback thread share, and the
// operations the playback thread reports through. Every field except
// thread_live and thread is read and written only under lock.
#pragma once

#include <cstdint>
#include <pthread.h>

// How the clock is steered toward the position the device reports. All zero
// is neutral: the clock runs at real-time speed.
struct ClockSteering {
    double rate_offset; // the clock's speed minus 1 from the anchor on
    double trend;       // the device's own rate error as learnt so far
    double error;       // recent reported position minus clock, averaged over time
    double last_report; // CLOCK_MONOTONIC seconds of the last position report
};

struct MusicShared {
    pthread_mutex_t lock;
    int32_t status; // 1 starting, 0 playing, -1 muted or failed
    pthread_cond_t status_cv;
    bool clamped;    // while the thread plays: the clock never passes written
    double base_pos; // seconds audible at anchor
    double written;  // seconds accepted by the device
    double anchor;   // CLOCK_MONOTONIC seconds when base_pos held
    bool stop_request;
    bool clock_on;
    bool thread_live; // the shell's thread only
    pthread_t thread; // the shell's thread only
    bool accepted;    // the device has accepted frames since signal_playing
    ClockSteering steering;
    // The thread is inside a write to standard error, since write_began
    // (CLOCK_MONOTONIC seconds). A write that does not return (a reader that
    // stopped reading) holds up neither music_start nor music_stop.
    bool writing;
    double write_began;
};

// The clock's speed stays within real time +- this share of it, whatever the
// device reports.
constexpr double max_rate_offset = 0.03;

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
// After every successful write: frames accepted so far and the device's delay.
// The first call after signal_playing starts the clock at 0 in real time. Each
// call re-anchors it where it stands and sets the speed it runs at until the
// next: real time steered toward the position the device reports (frames
// written minus delay), within max_rate_offset. A device that reports no delay
// gives no position, and the clock runs in real time.
void clock_update(uint64_t frames_written, uint64_t delay);
void clock_close();

// The playback thread's body (music_thread.cpp); the argument is not read.
void* music_thread(void* arg);
