// A sound card and playback thread in made-up time, for driving a
// PlaybackClock: the thread fills the card's buffer, the card starts once it
// is full and plays at its own clock's rate, and the thread writes a chunk
// each time one is free again, a little late (by up to late_max), reporting
// the card's delay after each write. Reports can be made far off in several
// ways. Everything is determined by the settings: no real time is read.
#pragma once

#include "playback_clock.h"
#include "sample_rate.h"

#include <algorithm>
#include <cstdint>
#include <limits>

struct SimulatedCard {
    double clock_error = 0; // the card plays this share faster (> 0) or slower
    int64_t off_frames = 0; // added to the reported delay of far-off reports:
    int off_every = 0;      // every off_every-th report (0: none), and
    double off_from = std::numeric_limits<double>::infinity();    // every report from
    double off_until = std::numeric_limits<double>::infinity();   // until, and
    double off_once_at = std::numeric_limits<double>::infinity(); // the first from
    double shift_at = std::numeric_limits<double>::infinity();    // from then on...
    // ...this much more latency, reported and audible: the card pauses that
    // long (when negative, it skips that far ahead at once).
    int64_t shift_frames = 0;
    uint64_t buffer = 8192;   // frames
    uint64_t chunk = 512;     // frames per write
    double late_max = 0.002;  // seconds a write may come after room for it
    double fill_gap = 0.0002; // seconds between writes while filling the buffer

    // Frames the card has played by t, and what is audible then.
    double played(double t) const {
        if (t <= started_at)
            return 0;
        double p = (t - started_at) * sample_rate * (1 + clock_error);
        if (t > shift_at)
            p -= std::min<double>(static_cast<double>(shift_frames),
                                  (t - shift_at) * sample_rate * (1 + clock_error));
        return std::min(p, static_cast<double>(written));
    }
    double audible(double t) const { return played(t) / sample_rate; }

    // Runs the thread against clock from time 0 to end. check(t) is called
    // right before and after each update and at each 1/60 s in between.
    template <class Clock, class Check> void run(Clock& clock, double end, Check&& check) {
        clock.start(0);
        double t = 0.001;
        clock.play(t);
        double next_frame = 0;
        while (t < end) {
            // The next write: at once while filling, else when a chunk is free.
            double due = t + fill_gap;
            if (started_at < std::numeric_limits<double>::infinity()) {
                due = when_played(static_cast<double>(written + chunk - buffer));
                due = std::max(due, t) + late_max * next_random();
            }
            for (; next_frame < due && next_frame < end; next_frame += 1.0 / 60)
                if (next_frame > t)
                    check(next_frame);
            t = due;
            if (t >= end)
                break;
            check(t);
            written += chunk;
            if (written >= buffer && started_at == std::numeric_limits<double>::infinity())
                started_at = t;
            reports += 1;
            int64_t delay = static_cast<int64_t>(written) - static_cast<int64_t>(played(t));
            const bool once = t >= off_once_at && !off_once_done;
            if ((off_every != 0 && reports % off_every == 0) || (t >= off_from && t < off_until) ||
                once)
                delay += off_frames;
            off_once_done = off_once_done || once;
            clock.update(t, written, delay < 0 ? 0 : static_cast<uint64_t>(delay));
            check(t);
        }
    }

    uint64_t written = 0;
    int reports = 0;
    double started_at = std::numeric_limits<double>::infinity();

  private:
    bool off_once_done = false;
    uint32_t random_state = 12345;

    double next_random() {
        random_state = random_state * 1664525u + 1013904223u;
        return (random_state >> 8) / 16777216.0;
    }
    // When the card will have played frames (the latency shift included).
    double when_played(double frames) const {
        const double per_second = sample_rate * (1 + clock_error);
        double t = started_at + frames / per_second;
        if (t > shift_at)
            t = std::max(t + static_cast<double>(shift_frames) / per_second,
                         shift_at + static_cast<double>(shift_frames) / per_second);
        return t;
    }
};
