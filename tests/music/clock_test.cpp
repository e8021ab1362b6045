// The music clock's arithmetic, driven in-process through the thread-side
// operations (no thread, no device).
#include "music.h"
#include "music_shared.h"

#include <gtest/gtest.h>
#include <time.h>

namespace {

void sleep_ms(long ms) {
    timespec ts{0, ms * 1000000};
    nanosleep(&ts, nullptr);
}

// The state music_start leaves behind before the thread reports.
void start_clock() {
    pthread_mutex_lock(&music_shared.lock);
    music_shared.clock_on = true;
    music_shared.clamped = false;
    music_shared.base_pos = 0;
    music_shared.written = 0;
    music_shared.anchor = mono_now();
    pthread_mutex_unlock(&music_shared.lock);
}

struct Fields {
    double base_pos, written, anchor;
    bool clamped;
};

Fields fields() {
    pthread_mutex_lock(&music_shared.lock);
    Fields f{music_shared.base_pos, music_shared.written, music_shared.anchor,
             music_shared.clamped};
    pthread_mutex_unlock(&music_shared.lock);
    return f;
}

// The state after an earlier update at time anchor, running in real time.
void set_anchor(double base_pos, double written, double anchor) {
    pthread_mutex_lock(&music_shared.lock);
    music_shared.base_pos = base_pos;
    music_shared.written = written;
    music_shared.anchor = anchor;
    music_shared.accepted = true;
    music_shared.steering = ClockSteering{};
    music_shared.steering.last_report = anchor;
    pthread_mutex_unlock(&music_shared.lock);
}

double rate_offset() {
    pthread_mutex_lock(&music_shared.lock);
    const double r = music_shared.steering.rate_offset;
    pthread_mutex_unlock(&music_shared.lock);
    return r;
}

} // namespace

TEST(MusicClock, ReadsZeroUntilTheDeviceAcceptsFrames) {
    start_clock();
    signal_playing();
    sleep_ms(30);
    EXPECT_EQ(music_clock(), 0.0);
}

TEST(MusicClock, AnchorIsWhereTheClockStoodAndTheReportOnlySteersItsSpeed) {
    struct Case {
        const char* what;
        double written_before;
        uint64_t frames, delay;
        int direction; // of the speed's change: toward the reported position
    };
    // Real time since the last anchor is 10 s in every case, far past written,
    // so the clock stands at written; no report moves it from there at once.
    const Case cases[] = {
        {"device at what was written", 2.0, 192000, 96000, 0},
        {"device reports more played than was written", 1.0, 144000, 1, 1},
        {"delay larger than the frames written", 0.5, 4800, 48000, -1},
        {"delay equal to the frames written", 0.5, 4800, 4800, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        start_clock();
        signal_playing();
        set_anchor(0.0, c.written_before, mono_now() - 10.0);
        const double before = mono_now();
        clock_update(c.frames, c.delay);
        const double after = mono_now();
        Fields f = fields();
        EXPECT_EQ(f.base_pos, c.written_before);
        EXPECT_EQ(f.written, c.frames / 48000.0);
        EXPECT_GE(f.anchor, before);
        EXPECT_LE(f.anchor, after);
        EXPECT_TRUE(f.clamped);
        const double offset = rate_offset();
        EXPECT_LE(offset, max_rate_offset);
        EXPECT_GE(offset, -max_rate_offset);
        if (c.direction > 0)
            EXPECT_GT(offset, 0.0);
        else if (c.direction < 0)
            EXPECT_LT(offset, 0.0);
        else
            EXPECT_EQ(offset, 0.0);
    }
}

TEST(MusicClock, ReportsFarOffMoveTheClockNoFasterOrSlowerThanItsBound) {
    // A device that claims, write after write, to have played nearly all of a
    // huge amount written, and one that claims to have played nothing: the
    // clock neither races after the one nor stops for the other. It keeps
    // within max_rate_offset of real time from the first update (whose moment
    // is the first anchor), read between the readings before and after it.
    struct Case {
        const char* what;
        uint64_t delay; // per update of 100 s written
        double speed;   // the bound the clock's speed keeps to
    };
    const Case cases[] = {
        {"everything played but one frame", 1, 1 + max_rate_offset},
        {"nothing played", 4800000, 1 - max_rate_offset},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        start_clock();
        signal_playing();
        const uint64_t frames = 4800000;
        clock_update(frames, c.delay);
        const double first = fields().anchor;
        double last = 0;
        for (int i = 0; i < 30; ++i) {
            sleep_ms(5);
            clock_update(frames, c.delay);
            const double before = mono_now();
            const double clock = music_clock();
            const double after = mono_now();
            if (c.speed > 1) {
                EXPECT_LE(clock, (after - first) * c.speed + 1e-9) << "update " << i;
                EXPECT_GE(clock, before - first - 1e-9) << "update " << i;
            } else {
                EXPECT_GE(clock, (before - first) * c.speed - 1e-9) << "update " << i;
                EXPECT_LE(clock, after - first + 1e-9) << "update " << i;
            }
            EXPECT_GE(clock, last) << "update " << i;
            last = clock;
        }
    }
}

TEST(MusicClock, FollowsRealTimeFromTheAnchorWhileBelowWritten) {
    start_clock();
    signal_playing();
    // Ten seconds accepted, nothing played yet: the clock starts at 0 and runs
    // in real time from the moment of the update, which lies after t0.
    const double t0 = mono_now();
    clock_update(480000, 480000);
    sleep_ms(50);
    const double c = music_clock();
    const double t1 = mono_now();
    EXPECT_GE(c, 0.045);
    EXPECT_LE(c, t1 - t0 + 0.001);
}

TEST(MusicClock, NeverAheadOfTheRealTimeSinceTheDeviceFirstAcceptedFrames) {
    // A device that takes frames at once and claims to have played them all
    // (delay 0): written and the reported position race ahead, the clock does
    // not. It reads the real time since the first update (whose moment is the
    // first anchor), taken between the readings before and after it.
    start_clock();
    signal_playing();
    uint64_t frames = 0;
    // The first update falls between these two readings.
    double first_earliest = 0, first_latest = 0;
    double last = 0;
    for (int i = 0; i < 20; ++i) {
        frames += 48000; // a second at a time
        const double update_before = mono_now();
        clock_update(frames, 0);
        if (i == 0) {
            first_earliest = update_before;
            first_latest = mono_now();
        }
        sleep_ms(5);
        const double before = mono_now();
        const double c = music_clock();
        const double after = mono_now();
        EXPECT_GE(c, before - first_latest - 1e-9) << "write " << i;
        EXPECT_LE(c, after - first_earliest + 1e-9) << "write " << i;
        EXPECT_GE(c, last) << "write " << i;
        last = c;
    }

    // After the thread has ended the clock goes on in real time from where it
    // stood, not from the seconds written.
    const double before_close = music_clock();
    clock_close();
    const double closed = music_clock();
    const double after_close = mono_now();
    EXPECT_GE(closed, before_close);
    EXPECT_LE(closed, after_close - first_earliest + 1e-9);
}

TEST(MusicClock, NeverDecreasesAcrossWritesWhateverTheDelay) {
    start_clock();
    signal_playing();
    // Delays that jump up and down by far more than a chunk, including one
    // larger than everything written so far.
    const uint64_t delays[] = {8192, 0, 30000, 512, 100000, 7000, 0, 8192, 2048, 60000};
    uint64_t frames = 0;
    double last = music_clock();
    for (int i = 0; i < 200; ++i) {
        frames += 512;
        const double before = music_clock();
        clock_update(frames, delays[i % 10]);
        const double after = music_clock();
        EXPECT_GE(before, last) << "write " << i;
        EXPECT_GE(after, before) << "write " << i;
        EXPECT_LE(after, frames / 48000.0) << "write " << i;
        last = after;
        sleep_ms(i % 3);
    }
}

TEST(MusicClock, StopsAtWrittenWhenTheDeviceStopsTakingFrames) {
    start_clock();
    signal_playing();
    clock_update(960, 0); // 20 ms accepted and already played
    sleep_ms(60);
    EXPECT_EQ(music_clock(), 960 / 48000.0);
}

TEST(MusicClock, RunsOnInRealTimeFromWrittenAfterClose) {
    start_clock();
    signal_playing();
    clock_update(960, 0);
    sleep_ms(30);
    const double before = music_clock();
    const double close_before = mono_now();
    clock_close();
    const double closed = music_clock();
    const double close_after = mono_now();
    // From the 20 ms written, which it had reached, on in real time.
    EXPECT_GE(closed, before);
    EXPECT_GE(closed, 960 / 48000.0);
    EXPECT_LE(closed, 960 / 48000.0 + (close_after - close_before) + 1e-9);
    sleep_ms(50);
    EXPECT_GE(music_clock(), closed + 0.045);
}

TEST(MusicClock, SignalFailedLeavesTheStartClockRunning) {
    start_clock();
    signal_failed();
    sleep_ms(30);
    EXPECT_GE(music_clock(), 0.025);
}
