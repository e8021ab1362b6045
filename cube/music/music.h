// The music as the program shell sees it: start the playback thread, read the
// seconds of music audible now, stop the thread.
#pragma once

// mono_now: CLOCK_MONOTONIC in seconds.
#include "monotonic_clock.h"

// Starts the playback thread and waits for its set-up. Returns 0 when the music
// plays, -1 when it is muted (CORVALITH_CUBE_MUTE=1), the thread cannot be
// created or the device cannot be opened or configured. Called again while a
// thread is live, returns the current status and does nothing else.
// Before it makes the thread, it sets HOME when it is unset (name_lookups.h).
//
// Opening a device may take long (a device that wakes up slowly, a sound
// server that does not answer), and the caller may have to end before it is
// done. give_up, when not null, is asked (with context) before the thread is
// made and then every 10 ms while it sets up (it runs with the music's lock
// held, so it must only look at a flag or the clock). Once it says yes, music_start
// returns -1 at once: no thread is made, or the thread is asked to close the
// device as soon as it has it and to end without playing or printing, and
// music_stop lets it go.
using MusicGiveUp = bool (*)(void* context);
int music_start(MusicGiveUp give_up = nullptr, void* context = nullptr);

// Seconds of music audible now: 0 before music_start, real time since the start
// when the music is silent. While the music plays: 0 until the device first
// accepts frames, then smooth and never decreasing, at real-time speed steered
// toward the position the device reports (within 3 % of real time, so it
// follows a device whose clock runs fast or slow; a report far off counts
// only once such reports persist), never past the audio handed to the device.
// After the thread has ended: real time on from where it stood.
double music_clock();

// Asks the playback thread to stop (fade, short drain, close) and joins it. A
// thread that music_start gave up on while it set up is not waited for: it
// closes the device once it has it and ends on its own, and the process may
// end before it does. Nor is one stuck in a write to standard error. The
// thread's lines go to standard error only when they can go at once, else
// they are lost: nothing it writes holds up the caller. Does nothing when no
// thread is live, so it may be called after any music_start.
void music_stop();

// True once music_stop has let a thread go that was still setting up, or a
// thread was let go that was stuck in a write to standard error (a reader
// that stopped reading). That thread may be inside a device open or a plugin
// load that never returns, holding locks that exit() takes (the dynamic
// loader's): the process then ends with _exit once its output is flushed,
// without waiting for it.
bool music_thread_let_go();
