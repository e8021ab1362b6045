// The music's start and stop as a value: the stage the playback thread and
// its owner are in, and whether the thread is inside a write to standard
// error. It reads no clock and takes no lock: its owner (music_shared.cpp)
// holds the music's lock around every call and passes the time (CLOCK_MONOTONIC
// seconds).
//
// The stages, and the events that move them (next_stage):
//
//   idle --start--> starting --play--> playing --stop--> stopping
//                      |                  |                 |
//                   failure           thread_end        thread_end
//                      v                  v                 v
//                    failed             ended <-------------+
//
// give_up (only while starting), a stuck write (in any stage where the thread
// writes) and a stop while still starting lead to let_go, which nothing
// leaves: the owner waits for that thread no more, and nothing it does later
// is seen or heard. A start after a failed or ended thread was joined begins
// again.
#pragma once

#include <cstdint>

enum class MusicStage : uint8_t {
    idle,     // nothing started: the clock reads 0
    starting, // the thread sets its device up; music_start waits
    playing,  // the set-up succeeded: music_start returns 0
    stopping, // music_stop asked the thread to fade out and close
    failed,   // muted, no thread made, or the set-up failed: silent
    ended,    // the thread has returned after it played
    let_go,   // the owner waits for the thread no more
};

enum class MusicEvent : uint8_t {
    start,       // music_start begins
    play,        // the thread's set-up succeeded
    failure,     // the set-up failed, or music_start made no thread
    give_up,     // music_start's caller stopped waiting for the set-up
    stop,        // music_stop
    stuck_write, // a write of the thread's has not returned within write_patience
    thread_end,  // the thread returns
};

// The stage that event leads to from from (the same stage when the event
// changes nothing there).
MusicStage next_stage(MusicStage from, MusicEvent event);

// A write to standard error that has not returned after this many seconds
// waits for a reader that stopped reading (or for one that another writer
// took the room from): the thread is let go.
constexpr double write_patience = 0.1;

// What each stage lets the thread do.
// Its lines go out (set-up lines, the start line, underruns, alsa-lib's, its
// failure): while its owner still waits for it or it plays.
bool thread_may_speak(MusicStage stage);
// It fades out and closes the device (or, still setting up, closes it
// unused) and ends.
bool thread_should_stop(MusicStage stage);
// Its position reports and its close move the music clock.
bool clock_follows_thread(MusicStage stage);
// music_start's result in this stage: 1 while starting, 0 once the music
// played (also after the thread ended), -1 otherwise.
int start_status(MusicStage stage);

class MusicState {
  public:
    MusicStage stage() const { return stage_; }
    // Moves to next_stage(stage(), event) and returns the stage it left.
    MusicStage advance(MusicEvent event);

    // The thread is about to write a line at now. False, and nothing is
    // marked, when the stage wants no more lines from it.
    bool begin_write(double now);
    // The write has returned.
    void end_write();
    // When the write in progress counts as stuck; a value no time reaches
    // when none is in progress.
    double stuck_at() const;
    bool stuck(double now) const { return now >= stuck_at(); }

    // music_start may return at now: the set-up is over (or given up), and
    // the line the thread is writing, if any, has gone or is stuck.
    bool start_settled(double now) const;

  private:
    MusicStage stage_ = MusicStage::idle;
    bool writing_ = false;
    double write_began_ = 0;
};
