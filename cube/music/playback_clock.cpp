// The music clock's arithmetic: where the music stands at a given time, and
// how the device's position reports steer it.
#include "playback_clock.h"

#include "sample_rate.h"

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

// A report further than far_error from where the clock stands is far off.
// Some devices give such a report now and then (every other one, one in
// three) while the rest are true: those must not move the clock. A real
// change of latency (after an underrun, a device that starts late) gives far
// reports on one side, one after another: once they have lasted far_persist
// seconds and far_persist_reports reports with no near one between, they
// count, clipped like any other. When far reports persist on both sides (the
// clock is off, and every other report is off the other way), the side
// nearer to the clock counts.
constexpr double far_error = 0.005; // seconds
constexpr double far_persist = 0.2; // seconds
constexpr int far_persist_reports = 4;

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
    const double error = static_cast<double>(played) / sample_rate - base_;
    const double size = error < 0 ? -error : error;
    if (size > far_error) {
        const int side = error > 0 ? 0 : 1;
        if (far_count_[side] == 0)
            far_since_[side] = now;
        far_count_[side] += 1;
        far_size_[side] = size;
        auto persisted = [&](int k) {
            return far_count_[k] >= far_persist_reports && now - far_since_[k] >= far_persist;
        };
        const int other = 1 - side;
        if (!persisted(side) || (persisted(other) && far_size_[other] < size))
            return; // not yet, or not this side: the clock runs on as it was
    } else {
        far_count_[0] = far_count_[1] = 0;
    }
    steer(now, clamp(error, error_clip));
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
