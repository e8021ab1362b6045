// The music clock as a value, driven with made-up times: by hand, and by a
// simulated card and thread (simulated_card.h) over seconds to hours. No
// thread, no device, no sleep; each clock is a local value.
#include "playback_clock.h"
#include "sample_rate.h"
#include "simulated_card.h"

#include <gtest/gtest.h>

#include <cmath>
#include <initializer_list>
#include <string>

namespace {

// What the clock promises, spelt out here rather than taken from the code
// under test: its speed stays within 3 % of real time (0.5 ms per 1/60 s
// frame), so a picture that follows it never visibly jumps or stalls.
constexpr double promised_speed = 0.03;
constexpr double slack = 1e-9; // seconds of rounding

double frames(double seconds) {
    return seconds * sample_rate;
}

// The clock's speed at t, relative to real time: read a moment later. Reads
// change nothing, so the probe does not disturb the clock.
double speed_at(const PlaybackClock& c, double t) {
    const double h = 1e-3;
    return (c.read(t + h) - c.read(t)) / h;
}

// One simulated run, watched at every update and every 1/60 s.
struct Watch {
    double worst_offset = 0; // |clock - audible - lead| from judge_from on, seconds
    double worst_at = 0;
    double worst_speed = 0; // |speed - 1| between two readings, uncapped
    double speed_at = 0;
    double drop = 0;   // how far the clock ever went down
    double excess = 0; // how far it ever passed the seconds written
};

// A second run of far-off reports on top of the card's own, with frames more
// delay: every every-th report, counted half a period after the card's, or
// with at_random, each report with a chance of one in every (drawn from a
// fixed sequence).
struct MoreLies {
    int every = 0;
    int64_t frames = 0;
    bool at_random = false;
};

// Passes the card's calls on to the clock, with the extra lies told.
struct Relay {
    PlaybackClock& clock;
    MoreLies lies;
    int reports = 0;
    uint32_t draws = 1;
    void start(double now) { clock.start(now); }
    void play(double now) { clock.play(now); }
    void update(double now, uint64_t written, uint64_t delay) {
        reports += 1;
        int64_t d = static_cast<int64_t>(delay);
        draws = draws * 1664525u + 1013904223u;
        if (lies.every != 0 &&
            (lies.at_random ? (draws >> 8) % static_cast<uint32_t>(lies.every) == 0
                            : reports % lies.every == lies.every / 2))
            d += lies.frames;
        clock.update(now, written, d < 0 ? 0 : static_cast<uint64_t>(d));
    }
};

// lead: where the clock is to stand from judge_from on, relative to what is
// audible.
Watch watch(SimulatedCard card, double end, double judge_from, MoreLies lies = {},
            double lead = 0) {
    PlaybackClock clock;
    Relay relay{clock, lies};
    Watch w;
    double last_t = -1, last_c = 0;
    card.run(relay, end, [&](double t) {
        const double c = clock.read(t);
        const double written = static_cast<double>(card.written) / sample_rate;
        if (last_t >= 0) {
            if (last_c - c > w.drop)
                w.drop = last_c - c;
            // Capped at written the clock may stand still; it never runs
            // faster than promised, and below the cap never slower.
            if (t - last_t > 1e-6) {
                const double s = (c - last_c) / (t - last_t) - 1;
                const bool capped = c >= written - slack;
                if ((s > 0 || !capped) && std::fabs(s) > w.worst_speed) {
                    w.worst_speed = std::fabs(s);
                    w.speed_at = t;
                }
            }
        }
        if (c - written > w.excess)
            w.excess = c - written;
        const double offset = std::fabs(c - card.audible(t) - lead);
        if (t >= judge_from && offset > w.worst_offset) {
            w.worst_offset = offset;
            w.worst_at = t;
        }
        last_t = t;
        last_c = c;
    });
    return w;
}

void expect_guarantees(const Watch& w) {
    EXPECT_EQ(w.drop, 0.0) << "the clock went down";
    EXPECT_LE(w.excess, slack) << "the clock passed the frames written";
    EXPECT_LE(w.worst_speed, promised_speed + 1e-6) << "at " << w.speed_at << " s";
}

constexpr double minute = 60;
constexpr double hour = 3600;

} // namespace

TEST(PlaybackClock, ReadsZeroBeforeStartRealTimeAfterItAndZeroUntilTheDeviceTakesFrames) {
    PlaybackClock c;
    EXPECT_EQ(c.read(100.0), 0.0);
    // Started but never playing (muted, or the device failed): real time.
    c.start(100.0);
    EXPECT_NEAR(c.read(100.25), 0.25, slack);
    EXPECT_NEAR(c.read(160.0), 60.0, slack);
    // Playing: 0 until the device accepts frames, whatever the time.
    c.play(200.0);
    EXPECT_EQ(c.read(205.0), 0.0);
    // The first update starts it at 0 in real time, capped at what was written.
    c.update(206.0, 9600, 9600);
    EXPECT_EQ(c.read(206.0), 0.0);
    EXPECT_NEAR(c.read(206.1), 0.1, slack);
    EXPECT_EQ(c.read(207.0), 0.2);
}

TEST(PlaybackClock, AnUpdateGoesOnFromWhereTheClockStandsAndOnlyANearReportSteersIt) {
    // The clock has run 1 s from its first update, 10 s written, the device
    // right behind it: then one report. The clock does not jump; its speed
    // leans toward a report a little off, and a lone report far off, or no
    // position at all, leaves it at real time.
    struct Case {
        const char* what;
        double reported_ahead;      // reported position minus the clock, seconds
        int direction;              // of the speed after the last report
        bool then_no_delay = false; // 10 ms later, a report of delay 0
    };
    const Case cases[] = {
        {"report where the clock stands", 0.0, 0},
        {"report 3 ms ahead", 0.003, 1},
        {"report 3 ms behind", -0.003, -1},
        {"report 20 ms ahead", 0.020, 0},
        {"report 0.5 s behind", -0.5, 0},
        {"delay larger than all written", -100, 0},
        {"delay 0", 100, 0},
        {"report 3 ms ahead, then delay 0", 0.003, 0, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        PlaybackClock c;
        c.start(0);
        c.play(0);
        const uint64_t written = 480000;
        c.update(1.0, written, written); // nothing played: the clock starts
        for (int i = 1; i <= 100; ++i)   // 1 s of true reports
            c.update(1.0 + i * 0.01, written,
                     written - static_cast<uint64_t>(std::llround(frames(i * 0.01))));
        const double t = 2.005;
        const double before = c.read(t);
        EXPECT_NEAR(before, 1.005, 1e-6); // reports come in whole frames
        const double played = before + k.reported_ahead;
        uint64_t delay = 0;
        if (k.reported_ahead == -100)
            delay = written + 48000;
        else if (k.reported_ahead != 100)
            delay = written - static_cast<uint64_t>(std::llround(frames(played)));
        c.update(t, written, delay);
        EXPECT_EQ(c.read(t), before);
        double at = t;
        if (k.then_no_delay) {
            // The device now claims to have played all it took: whatever the
            // report before leant toward, the clock runs in real time.
            at = t + 0.01;
            const double then = c.read(at);
            c.update(at, written, 0);
            EXPECT_EQ(c.read(at), then);
        }
        const double speed = speed_at(c, at) - 1;
        EXPECT_LE(std::fabs(speed), promised_speed + 1e-6);
        if (k.direction > 0)
            EXPECT_GT(speed, 1e-3);
        else if (k.direction < 0)
            EXPECT_LT(speed, -1e-3);
        else
            EXPECT_NEAR(speed, 0.0, 1e-4);
    }
}

TEST(PlaybackClock, StopsAtWrittenAndRunsOnInRealTimeAfterClose) {
    PlaybackClock c;
    c.start(0);
    c.play(0.5);
    c.update(1.0, 960, 0); // 20 ms accepted, already played
    EXPECT_NEAR(c.read(1.01), 0.01, slack);
    EXPECT_EQ(c.read(1.06), 0.02); // the device took no more: it waits there
    EXPECT_EQ(c.read(9.0), 0.02);
    // The thread has closed the device: on in real time from where it stood.
    c.close(10.0);
    EXPECT_EQ(c.read(10.0), 0.02);
    EXPECT_NEAR(c.read(10.5), 0.52, slack);
    EXPECT_NEAR(c.read(100.0), 90.02, slack);

    // A write while the clock waits at written goes on from where it waits,
    // not from where real time would have taken it.
    PlaybackClock w;
    w.play(0);
    w.update(1.0, 960, 480);
    EXPECT_EQ(w.read(2.0), 0.02);
    w.update(2.0, 1472, 1000);
    EXPECT_EQ(w.read(2.0), 0.02);
}

TEST(PlaybackClock, NeverDecreasesAcrossWritesWhateverTheDelay) {
    // Delays that jump up and down by far more than a chunk, including one
    // larger than everything written so far, at irregular moments.
    const uint64_t delays[] = {8192, 0, 30000, 512, 100000, 7000, 0, 8192, 2048, 60000};
    PlaybackClock c;
    c.start(0);
    c.play(0);
    uint64_t written = 0;
    double t = 0.01, last = 0;
    for (int i = 0; i < 20000; ++i) {
        written += 512;
        const double before = c.read(t);
        c.update(t, written, delays[i % 10]);
        const double after = c.read(t);
        EXPECT_GE(before, last) << "write " << i;
        EXPECT_GE(after, before) << "write " << i;
        EXPECT_LE(after, static_cast<double>(written) / sample_rate) << "write " << i;
        last = after;
        t += 0.001 * (i % 7) + 0.004;
    }
}

TEST(PlaybackClock, ADeviceThatReportsNoDelayGivesPlainRealTime) {
    // It takes frames at once and claims to have played them all: written and
    // the reported position race ahead, the clock keeps to real time from the
    // first update, for an hour.
    PlaybackClock c;
    c.start(0);
    c.play(0);
    uint64_t written = 0;
    const double first = 0.5;
    for (double t = first; t < hour; t += 0.25) {
        written += 48000;
        c.update(t, written, 0);
        ASSERT_NEAR(c.read(t), t - first, 1e-6) << "at " << t << " s";
        ASSERT_NEAR(c.read(t + 0.1), t + 0.1 - first, 1e-6) << "at " << t << " s";
    }
}

TEST(PlaybackClock, ADelayLargerThanAllWrittenNeverHurriesTheClock) {
    // The device says it has played nothing, write after write: the clock,
    // which started at the first of them, is ahead of that and must not run
    // faster than real time.
    PlaybackClock c;
    c.play(0);
    for (int i = 0; i <= 50; ++i) {
        const double t = 1.0 + i * 0.01;
        c.update(t, 9600 + 512 * static_cast<uint64_t>(i), 48000 + 512 * static_cast<uint64_t>(i));
        EXPECT_LE(speed_at(c, t), 1.0 + 1e-9) << "update " << i;
    }
}

namespace {

// Long simulated runs of one card each. Every run keeps the clock's promises
// (never down, never past what was written, within 3 % of real time); from
// judge_from on, the clock stays within bound of what is audible.
struct LongRun {
    const char* what;
    SimulatedCard card;
    double end, judge_from, bound;
};

void expect_long_runs(std::initializer_list<LongRun> runs) {
    for (const LongRun& k : runs) {
        SCOPED_TRACE(k.what);
        const Watch w = watch(k.card, k.end, k.judge_from);
        expect_guarantees(w);
        EXPECT_LE(w.worst_offset, k.bound) << "at " << w.worst_at << " s";
    }
}

SimulatedCard reports_off(int every, double seconds) {
    SimulatedCard c;
    c.off_every = every;
    c.off_frames = std::llround(frames(seconds));
    return c;
}

SimulatedCard card_clock(double error, uint64_t chunk = 512, uint64_t buffer = 8192) {
    SimulatedCard c;
    c.clock_error = error;
    c.chunk = chunk;
    c.buffer = buffer;
    return c;
}

} // namespace

// Cards that play true, whose clock runs off (also one whose thread writes
// 4096 frames at a time: a few reports a second), or whose delay reports are
// now and then far off, fewer than half of them.
TEST(PlaybackClock, FollowsTheAudiblePositionOverLongRuns) {
    expect_long_runs({
        {"true reports", SimulatedCard{}, 2 * hour, 2, 0.001},
        {"card clock 2 % fast", card_clock(0.02), hour, 2, 0.001},
        {"card clock 2 % slow", card_clock(-0.02), hour, 2, 0.001},
        {"4096-frame writes, card clock 2 % fast", card_clock(0.02, 4096, 16384), hour, 2, 0.001},
        {"4096-frame writes, card clock 2 % slow", card_clock(-0.02, 4096, 16384), hour, 2, 0.001},
        {"one report in three 20 ms too large", reports_off(3, 0.020), hour, 2, 0.005},
        {"one report in three 0.5 s too large", reports_off(3, 0.5), hour, 2, 0.005},
        {"one report in ten 20 ms too large", reports_off(10, 0.020), hour, 2, 0.005},
        {"one report in ten 0.5 s too large", reports_off(10, 0.5), hour, 2, 0.005},
    });
}

// Every other report far off: the clock keeps to the half nearer where it
// stands, which from the start is the true half.
TEST(PlaybackClock, FollowsTheTrueHalfOfTheReportsOverLongRuns) {
    SimulatedCard fast_and_lying = reports_off(2, 0.5);
    fast_and_lying.clock_error = 0.02;
    // The thread takes 16 ms to fill the buffer: the card starts that much
    // after the clock, and only the true reports say so.
    SimulatedCard slow_start_lying = reports_off(2, -0.125);
    slow_start_lying.fill_gap = 0.001;
    expect_long_runs({
        {"every other report 20 ms too large", reports_off(2, 0.020), 2 * hour, 2, 0.005},
        {"every other report 0.5 s too large", reports_off(2, 0.5), 2 * hour, 2, 0.005},
        {"every other report 20 ms too small", reports_off(2, -0.020), hour, 2, 0.005},
        {"card 2 % fast, every other report 0.5 s too large", fast_and_lying, hour, 2, 0.005},
        {"slow start, every other report 125 ms too small", slow_start_lying, hour, 2, 0.005},
    });
}

// How the steering meets single events at 5 s of a minute's run: each row
// keeps the clock's promises throughout and is within bound of what is
// audible from judge_from on.
TEST(PlaybackClock, SteeringRidesOutJumpsBurstsAndRealChanges) {
    struct Case {
        const char* what;
        SimulatedCard card;
        double judge_from, bound;
    };
    auto reports_off = [](double from, double length, double seconds) {
        SimulatedCard c;
        c.off_from = from;
        c.off_until = from + length;
        c.off_frames = std::llround(frames(seconds));
        return c;
    };
    auto single_report_off = [](double at, double seconds) {
        SimulatedCard c;
        c.off_once_at = at;
        c.off_frames = std::llround(frames(seconds));
        return c;
    };
    auto latency_change = [](double at, double seconds) {
        SimulatedCard c;
        c.shift_at = at;
        c.shift_frames = std::llround(frames(seconds));
        return c;
    };
    SimulatedCard fast;
    fast.clock_error = 0.015;
    const Case cases[] = {
        // One report far off: within 5 ms of what is audible from 2 s after
        // it (and before it).
        {"a single report 0.5 s too large", single_report_off(5, 0.5), 2, 0.005},
        {"a single report 20 ms too large", single_report_off(5, 0.020), 2, 0.005},
        {"a single report 2 s too large", single_report_off(5, 2.0), 2, 0.005},
        // Far-off reports for a moment, then true again: they pull the clock
        // no harder than reports slightly off.
        {"reports 0.5 s too large for 0.3 s", reports_off(5, 0.3, 0.5), 2, 0.005},
        {"reports 20 ms too large for 0.3 s", reports_off(5, 0.3, 0.020), 2, 0.005},
        // Far-off reports for 2 s: the clock takes them for a real change,
        // within its speed bound (checked in every row), and comes back.
        {"reports 0.5 s too large for 2 s", reports_off(5, 2, 0.5), 11, 0.005},
        // A real change of latency (audible too) is followed within a second.
        {"latency 20 ms longer", latency_change(5, 0.020), 6, 0.005},
        {"latency 20 ms shorter", latency_change(5, -0.020), 6, 0.005},
        // The card's own clock runs off: the trend is learnt, the settled
        // offset stays small.
        {"card clock 1.5 % fast, settled", fast, 20, 0.0015},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        const Watch w = watch(k.card, minute, k.judge_from);
        expect_guarantees(w);
        EXPECT_LE(w.worst_offset, k.bound) << "at " << w.worst_at << " s";
    }
}

// A real change of latency at 5 s of a minute's run, from a card some of
// whose reports are far off (up to one in five, too large or too small or
// both): the clock follows what most reports agree on. Once its speed bound
// has had time to close the gap (the change / 3 % + 2 s; for a card whose
// own clock runs off, the change / what is left of the 3 % + 2 s) it is
// within bound of what is audible, to the end; and it keeps its promises
// throughout. The card is the one of simulated_card.h unless a row says.
TEST(PlaybackClock, FollowsARealChangeOfLatencyWhateverAFewFarReportsSay) {
    struct Case {
        const char* what;
        int every;     // one report in every is far off...
        double off;    // ...by this much more delay (seconds; < 0: less)
        double change; // of latency at 5 s (seconds; < 0: shorter)
        double bound;
        MoreLies more = {};
        SimulatedCard card = {};
    };
    SimulatedCard fast;
    fast.clock_error = 0.02;
    SimulatedCard big_writes;
    big_writes.chunk = 4096;
    big_writes.buffer = 16384;
    const double at = 5;
    const Case cases[] = {
        {"1 in 20 reports 0.2 s too large, latency 150 ms shorter", 20, 0.2, -0.150, 0.005},
        {"1 in 10 reports 30 ms too large, latency 50 ms shorter", 10, 0.030, -0.050, 0.005},
        {"1 in 10 reports 30 ms too small, latency 50 ms longer", 10, -0.030, 0.050, 0.005},
        {"1 in 94 reports 0.6 s too large, latency 0.5 s shorter", 94, 0.6, -0.5, 0.005},
        {"1 in 20 reports 0.2 s too large, no change", 20, 0.2, 0, 0.001},
        {"no far reports, latency 150 ms shorter", 0, 0, -0.150, 0.005},
        {"no far reports, latency 50 ms longer", 0, 0, 0.050, 0.005},
        {"1 in 5 reports 0.2 s too large, latency 150 ms shorter", 5, 0.2, -0.150, 0.005},
        {"1 in 5 reports 30 ms too small, latency 50 ms longer", 5, -0.030, 0.050, 0.005},
        {"1 in 5 reports 0.1 s too small, latency 150 ms shorter", 5, -0.1, -0.150, 0.005},
        {"1 in 5 reports 30 ms too large, latency 50 ms longer", 5, 0.030, 0.050, 0.005},
        {"1 in 5 reports 0.6 s too large, latency 0.5 s shorter", 5, 0.6, -0.5, 0.005},
        {"1 in 10 reports 30 ms too large, 1 in 10 30 ms too small, latency 50 ms shorter", 10,
         0.030, -0.050, 0.005, MoreLies{10, std::llround(frames(-0.030))}},
        {"1 in 10 reports 0.2 s too large, 1 in 10 0.1 s too small, latency 150 ms longer", 10, 0.2,
         0.150, 0.005, MoreLies{10, std::llround(frames(-0.1))}},
        {"1 in 5 reports at random 0.2 s too large, latency 150 ms shorter", 0, 0, -0.150, 0.005,
         MoreLies{5, std::llround(frames(0.2)), true}},
        {"1 in 5 reports at random 30 ms too small, latency 50 ms longer", 0, 0, 0.050, 0.005,
         MoreLies{5, std::llround(frames(-0.030)), true}},
        {"card 2 % fast, 1 in 5 reports 0.2 s too large, latency 150 ms shorter", 5, 0.2, -0.150,
         0.005, MoreLies{}, fast},
        {"card 2 % fast, 1 in 5 reports 30 ms too small, latency 50 ms longer", 5, -0.030, 0.050,
         0.005, MoreLies{}, fast},
        {"4096-frame writes, 1 in 5 reports 0.2 s too large, latency 150 ms shorter", 5, 0.2,
         -0.150, 0.005, MoreLies{}, big_writes},
        {"4096-frame writes, 1 in 5 reports 30 ms too small, latency 50 ms longer", 5, -0.030,
         0.050, 0.005, MoreLies{}, big_writes},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        SimulatedCard card = k.card;
        card.off_every = k.every;
        card.off_frames = std::llround(frames(k.off));
        card.shift_at = at;
        card.shift_frames = std::llround(frames(k.change));
        // Keeping pace with the card takes part of the speed bound already.
        const double pace = k.change < 0 ? card.clock_error : -card.clock_error;
        const double caught_up = at + std::fabs(k.change) / (promised_speed - pace) + 2;
        const Watch w = watch(card, minute, caught_up, k.more);
        expect_guarantees(w);
        EXPECT_LE(w.worst_offset, k.bound) << "at " << w.worst_at << " s";
    }
}

// Exactly half the reports far off, every other one, when the latency
// changes: nothing tells which half is true, and the clock keeps to the half
// nearer to where it stands. It follows that half to the end of the minute,
// whichever it is, and never settles between the two.
TEST(PlaybackClock, WhenHalfTheReportsDisagreeTheHalfNearerTheClockIsFollowed) {
    struct Case {
        const char* what;
        double off;    // every other report has this much more delay
        double change; // of latency at 5 s
        double lead;   // of the clock over what is audible, in the end
    };
    const Case cases[] = {
        // After the change the true half is 150 ms ahead of the clock, the
        // other 250 ms behind it.
        {"the true half nearer", 0.4, -0.150, 0},
        // The true half 150 ms ahead, the other 50 ms behind: the clock
        // ends where the far-off reports put it, 0.2 s behind.
        {"the far-off half nearer, behind", 0.2, -0.150, -0.2},
        // The true half 50 ms behind, the other 20 ms behind: the clock ends
        // 30 ms ahead.
        {"the far-off half nearer, ahead of the true", -0.030, 0.050, 0.030},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        SimulatedCard card;
        card.off_every = 2;
        card.off_frames = std::llround(frames(k.off));
        card.shift_at = 5;
        card.shift_frames = std::llround(frames(k.change));
        const Watch w =
            watch(card, minute, 5 + std::fabs(k.change) / promised_speed + 2, {}, k.lead);
        expect_guarantees(w);
        EXPECT_LE(w.worst_offset, 0.005) << "at " << w.worst_at << " s";
    }
}

TEST(PlaybackClock, FarReportsOnEachSideInTurnNeverAddUpToAChange) {
    // True reports every 10 ms for 1 s, then 0.15 s of reports 20 ms behind,
    // 0.15 s of reports 20 ms ahead, and true ones again. Each run is too
    // short to be a change, and the two together are no longer run on one
    // side: the clock keeps real time throughout.
    PlaybackClock c;
    c.play(0);
    const uint64_t ahead = 9600;
    double t = 0.5;
    auto report = [&](double off) {
        const uint64_t p = static_cast<uint64_t>(std::llround(frames(t - 0.5 + off)));
        c.update(t, p + ahead, ahead);
        EXPECT_NEAR(speed_at(c, t), 1.0, 1e-4) << "at " << t << " s";
        t += 0.01;
    };
    for (int i = 0; i < 100; ++i)
        report(0);
    for (int i = 0; i < 15; ++i)
        report(-0.020);
    for (int i = 0; i < 15; ++i)
        report(0.020);
    for (int i = 0; i < 50; ++i)
        report(0);
    EXPECT_NEAR(c.read(t), t - 0.5, 1e-4);
}

TEST(PlaybackClock, OneReportAfterAPauseStandsForNoMoreThanAShortGap) {
    // True reports every 10 ms for 5 s from a device that holds 2 s, then
    // none for 1 s (the thread held off), then one off by error, then true
    // ones again: the speed right after it, and the average speed over the
    // next second, stay within 0.5 % of real time.
    for (double error : {0.020, -0.020, 0.001, -0.001}) {
        SCOPED_TRACE("error " + std::to_string(error * 1000) + " ms");
        PlaybackClock c;
        c.start(0);
        c.play(0);
        const uint64_t ahead = 96000;
        auto report = [&](double t, double off) {
            const double played = t - 0.5 + off;
            const uint64_t p = static_cast<uint64_t>(std::llround(frames(played)));
            c.update(t, p + ahead, ahead);
        };
        double t = 0.5;
        for (; t < 5.5; t += 0.01)
            report(t, 0);
        t += 1.0;
        report(t, error);
        EXPECT_NEAR(speed_at(c, t), 1.0, 0.005);
        const double t0 = t, from = c.read(t);
        for (t += 0.01; t < t0 + 1.0; t += 0.01)
            report(t, 0);
        EXPECT_NEAR((c.read(t) - from) / (t - t0), 1.0, 0.005);
    }
}
