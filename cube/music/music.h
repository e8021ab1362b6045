// The music as the program shell sees it: start the playback thread, read the
// seconds of music audible now, stop the thread.
#pragma once

// CLOCK_MONOTONIC in seconds (tv_nsec / 1e9 + tv_sec).
double mono_now();

// Starts the playback thread and waits for its set-up. Returns 0 when the music
// plays, -1 when it is muted (CORVALITH_CUBE_MUTE=1), the thread cannot be
// created or the device cannot be opened or configured. Called again while a
// thread is live, returns the current status and does nothing else.
int music_start();

// Seconds of music audible now: 0 before music_start, real time since the start
// when the music is silent, the device's position extrapolated in real time
// (never past the audio handed to the device, nor past the real time since the
// device first accepted frames) while it plays.
double music_clock();

// Asks the playback thread to stop (fade, short drain, close) and joins it.
// Does nothing when no thread is live.
void music_stop();
