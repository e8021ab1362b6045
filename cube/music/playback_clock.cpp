// The music clock's arithmetic: where the music stands at a given time, and
// how the device's position reports steer it.
#include "playback_clock.h"

#include "sample_rate.h"

#include <cmath>

namespace {

// The steering of the clock toward the device's position. The error (reported
// position minus clock) is weighed by the time each report stands for, so a
// burst of writes counts as much as one, and one report after a long silence
// no more than one after max_report_gap. It is clipped first, so an error
// that counts pulls no harder than one slightly off. The clock's speed is
// real time plus the learnt trend (the device's own rate error, up to
// max_trend) plus a share of the averaged error, bounded by max_rate_offset:
// an error of error_clip is made good at about error_gain * error_clip of
// real time. Critically damped, settling in about two seconds.
constexpr double error_clip = 0.005;        // seconds
constexpr double error_gain = 4.0;          // per second
constexpr double trend_gain = 4.0;          // per second squared
constexpr double error_average_time = 0.05; // seconds
constexpr double max_trend = 0.02;
constexpr double max_report_gap = 0.1; // seconds one report stands for, at most

// Some devices give a report far off now and then (every other one, one in
// five) while the rest are true: those must not move the clock. So the clock
// takes as the device's position what the latest reports agree on: the
// median of the last report_window reports, each carried forward to now at
// real time (which keeps their order). Only reports of the last vote_span
// seconds vote, so however few frames the device takes at a time, the
// median is about half that old: carried forward, the report of a device
// whose clock runs off by max_rate_offset is about 4 ms from where the
// device is now, within far_error. With an even count the two middle ones
// may be the near ends of two groups, and the one nearer to the clock is
// taken: when exactly half the reports disagree, the clock keeps to the
// half nearer where it stands. A report further than far_error from the
// agreed position is off and is left out. A real change of latency moves
// the agreed position far from the clock: once it has stayed on that side
// for far_persist seconds, the reports that agree with it count, clipped
// like any other.
constexpr double vote_span = 0.25;  // seconds
constexpr double far_error = 0.005; // seconds
constexpr double far_persist = 0.2; // seconds

double clamp(double v, double limit) {
    return v < -limit ? -limit : (v > limit ? limit : v);
}

} // namespace

void PlaybackClock::start(double now) {
    *this = PlaybackClock{};
    started_ = true;
    anchor_ = now;
}

void PlaybackClock::play(double now) {
    start(now);
    capped_ = true;
}

double PlaybackClock::read(double now) const {
    if (!started_)
        return 0;
    double r = base_ + (now - anchor_) * (1 + rate_offset_);
    if (capped_ && written_ < r)
        r = written_;
    return r;
}

void PlaybackClock::update(double now, uint64_t frames_written, uint64_t delay) {
    const uint64_t played = frames_written > delay ? frames_written - delay : 0;
    if (!accepted_) {
        // The device has its first frames: the clock starts at 0 in real time.
        accepted_ = true;
        base_ = 0;
        anchor_ = now;
        last_report_ = now;
    }
    // The clock goes on from where it stands: it never jumps.
    base_ = read(now);
    anchor_ = now;
    written_ = static_cast<double>(frames_written) / sample_rate;
    if (delay == 0) {
        // A device that has played everything the moment it took it tells
        // nothing about what is audible: real time.
        rate_offset_ = 0;
        last_report_ = now;
        return;
    }
    const double position = static_cast<double>(played) / sample_rate;
    remember(now, position);
    const double agreed = agreed_error(now);
    const int side = agreed > far_error ? 1 : (agreed < -far_error ? -1 : 0);
    if (side != far_side_) {
        far_side_ = side;
        far_since_ = now;
    }
    const double error = position - base_;
    if (std::fabs(error - agreed) > far_error)
        return; // off: the clock runs on as it was
    if (side != 0 && now - far_since_ < far_persist)
        return; // a change, not yet borne out: the clock runs on as it was
    steer(now, clamp(error, error_clip));
}

// The new report takes the oldest one's place in the ring and in the order
// (or new places at the ends) and moves to where it belongs in the order.
void PlaybackClock::remember(double now, double position) {
    const Ranked r{static_cast<int64_t>((position - now) * 1e9), next_report_};
    int hole = report_count_;
    if (report_count_ == report_window) {
        hole = 0;
        while (ranked_[hole].slot != r.slot)
            hole += 1;
    } else {
        report_count_ += 1;
    }
    report_time_[r.slot] = now;
    next_report_ = (r.slot + 1) % report_window;
    for (; hole > 0 && ranked_[hole - 1].start > r.start; --hole)
        ranked_[hole] = ranked_[hole - 1];
    for (; hole + 1 < report_count_ && ranked_[hole + 1].start < r.start; ++hole)
        ranked_[hole] = ranked_[hole + 1];
    ranked_[hole] = r;
}

// The agreed position minus the clock at now (base_). The report of now is
// always among the votes.
double PlaybackClock::agreed_error(double now) const {
    // Those too old to vote are the oldest in the ring.
    const double since = now - vote_span;
    const int oldest = report_count_ == report_window ? next_report_ : 0;
    int stale = 0;
    while (report_time_[(oldest + stale) % report_window] < since)
        stale += 1;
    const int n = report_count_ - stale;
    // The two middle votes (one when n is odd), carried forward to now.
    int64_t lower = ranked_[(n - 1) / 2].start;
    int64_t upper = ranked_[n / 2].start;
    if (stale != 0) {
        for (int i = 0, k = 0; i < report_count_; ++i) {
            if ((ranked_[i].slot - oldest + report_window) % report_window < stale)
                continue;
            if (k == (n - 1) / 2)
                lower = ranked_[i].start;
            if (k == n / 2)
                upper = ranked_[i].start;
            k += 1;
        }
    }
    const double low = static_cast<double>(lower) * 1e-9 + now - base_;
    const double high = static_cast<double>(upper) * 1e-9 + now - base_;
    return std::fabs(high) < std::fabs(low) ? high : low;
}

void PlaybackClock::steer(double now, double error) {
    double weight = now - last_report_;
    if (weight > max_report_gap)
        weight = max_report_gap;
    error_ += (error - error_) * (weight / (error_average_time + weight));
    trend_ = clamp(trend_ + trend_gain * error * weight, max_trend);
    rate_offset_ = clamp(trend_ + error_gain * error_, max_rate_offset);
    last_report_ = now;
}

void PlaybackClock::close(double now) {
    base_ = read(now);
    anchor_ = now;
    rate_offset_ = 0;
    capped_ = false;
}
