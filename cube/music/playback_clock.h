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
    // no position, and the clock runs in real time. A report far from where
    // the clock stands counts only once such reports have persisted.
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
    // Far reports since the last near one, ahead of the clock [0] and
    // behind it [1]: how many, since when, and how far off the latest was.
    int far_count_[2] = {0, 0};
    double far_since_[2] = {0, 0};
    double far_size_[2] = {0, 0};

    void steer(double now, double error);
};

// The clock's speed stays within real time +- this share of it, whatever the
// device reports.
constexpr double max_rate_offset = 0.03;
