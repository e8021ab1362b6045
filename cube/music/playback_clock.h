// The music clock as a value: the seconds of music audible at a given time,
// from the position reports of the sound device. It reads no clock and takes
// no lock; its owner passes the time (CLOCK_MONOTONIC seconds) to every
// operation, and times passed to one clock never go back.
#pragma once

#include <cstdint>

class PlaybackClock {
  public:
    // The music starts: the clock reads 0 at now and runs on in real time,
    // whatever is written, until play.
    void start(double now);
    // The device is set up and the music plays: the clock reads 0 until the
    // device first accepts frames, and never passes what the device accepted.
    void play(double now);
    // After every successful write while the music plays: the frames accepted
    // so far and the device's delay in frames. The first update starts the
    // clock at 0 in real time. Each one goes on from where the clock stands
    // (it never jumps) and sets the speed until the next: real time steered
    // toward the position the device reports (frames written minus delay),
    // within max_rate_offset of real time. A device that reports no delay gives
    // no position, and the clock runs in real time.
    //
    // Some devices give a position far off now and then, while the rest are
    // true. So the latest reports vote (at most report_window of them, from
    // the last quarter of a second): each is carried forward to now, and the
    // clock takes as true what most of them agree on (their median). A
    // report steers the clock only when it agrees with that; when they agree
    // on a place far from the clock (a real change of latency), it steers
    // there once they have agreed on that side for a while. With fewer than
    // half the reports far off, in either direction or both, the clock
    // follows the rest. When exactly half disagree with the other half there
    // is nothing to tell which half is true: the clock follows the half
    // nearer to where it stands, so it moves no further than either allows.
    void update(double now, uint64_t frames_written, uint64_t delay);
    // The device is closed: from where it stands, real time on, uncapped.
    void close(double now);
    // Seconds of music audible at now: 0 before start.
    double read(double now) const;

  private:
    bool started_ = false;
    bool capped_ = false;    // while the music plays: never past written_
    bool accepted_ = false;  // the device has accepted frames since play
    double base_ = 0;        // seconds audible at anchor_
    double anchor_ = 0;      // when base_ held
    double written_ = 0;     // seconds accepted by the device
    double rate_offset_ = 0; // the clock's speed minus 1 from anchor_ on
    double trend_ = 0;       // the device's own rate error as learnt so far
    double error_ = 0;       // recent reported position minus clock, averaged
    double last_report_ = 0; // when the last report that counted came
    // The latest reports: when each came, as they came (a ring, the oldest
    // at next_report_ once full), and in order of where each puts the
    // music's start (position minus time, in whole nanoseconds), with its
    // place in the ring. Carrying them forward at real time keeps that order.
    static constexpr int report_window = 16;
    struct Ranked {
        int64_t start;
        int slot;
    };
    double report_time_[report_window] = {};
    Ranked ranked_[report_window] = {};
    int report_count_ = 0;
    int next_report_ = 0;
    // Where the reports agree on a place far from the clock: on which side
    // (1 ahead, -1 behind, 0 not far), and since when.
    int far_side_ = 0;
    double far_since_ = 0;

    void remember(double now, double position);
    double agreed_error(double now) const;
    void steer(double now, double error);
};

// The clock's speed stays within real time +- this share of it, whatever the
// device reports.
constexpr double max_rate_offset = 0.03;
