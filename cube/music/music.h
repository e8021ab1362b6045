// The music as the program shell sees it: start the playback thread, read the
// seconds of music audible now, stop the thread.
#pragma once

// mono_now: CLOCK_MONOTONIC in seconds.
#include "monotonic_clock.h"

// Starts the playback thread and waits for its set-up. Returns 0 when the music
// plays, -1 when it is muted (CORVALITH_CUBE_MUTE=1), the thread cannot be
// created or the device cannot be opened or configured. Called again while a
// thread is live, returns the current status and does nothing else; after a
// thread was let go (music_thread_let_go), returns -1 and makes no other.
// Before it makes the thread, it sets HOME when it is unset (name_lookups.h).
//
// Opening a device may take long (a device that wakes up slowly, a sound
// server that does not answer), and the caller may have to end before it is
// done. give_up, when not null, is asked (with context) before the thread is
// made and then every 10 ms while it sets up (it runs with the music's lock
// held, so it must only look at a flag or the clock). Once it says yes,
// music_start returns -1 at once: no thread is made, or the thread is let go:
// it closes the device as soon as it has it and ends without playing or
// printing, and the run's reason, "cube music: DEVICE: no answer within N s;
// silent" (N the seconds waited), is the last line of the music's. A thread
// stuck in a write to standard error for 0.1 s is let go as well, at any
// stage; music_start then returns -1.
using MusicGiveUp = bool (*)(void* context);
int music_start(MusicGiveUp give_up = nullptr, void* context = nullptr);

// Seconds of music audible now: 0 before music_start, real time since the start
// when the music is silent. While the music plays: 0 until the device first
// accepts frames, then smooth and never decreasing, at real-time speed steered
// toward the position the device reports (within 3 % of real time, so it
// follows a device whose clock runs fast or slow; a report far off counts
// only once such reports persist), never past the audio handed to the device.
// After the thread has ended, or was let go while it played: real time on
// from where it stood.
double music_clock();

// Asks the playback thread to stop (fade, short drain, close) and joins it,
// unless it is stuck in a write to standard error: that one is let go. The
// thread's lines go to standard error only when they can go at once, else
// they are lost: nothing it writes holds up the caller for more than 0.1 s.
// Does nothing when no thread is live, so it may be called after any
// music_start.
void music_stop();

// True once a thread was let go: music_start gave up while it set up, or it
// was stuck in a write to standard error (a reader that stopped reading).
// That thread may be inside a device open or a plugin load that never
// returns, holding locks that exit() takes (the dynamic loader's): the
// process then ends with _exit once its output is flushed, without waiting
// for it.
bool music_thread_let_go();
