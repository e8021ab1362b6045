// The animation over a long run: a demonstration board may show the cube for
// weeks, and the scene time then grows to millions of seconds. The motion must
// stay as smooth as in the first minutes, and the frames of the first hour
// must stay exactly what they are.
#include "frame_fixture.h"
#include "render_internal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

namespace {

constexpr double frame_period = 1.0 / 60.0;
constexpr double day = 86400.0;
constexpr double pi = 3.14159265358979323846;

// What moves: the turn phase and the whole cube's yaw, pitch and roll.
struct Motion {
    double phase;
    double yaw;
    double pitch;
    double roll;
};

// The motion as the renderer computes it at t: the phase of its turn state,
// and the three angles read back from the rotation it draws with.
Motion rendered_motion(double t) {
    const SceneTau tau = scene_tau(t);
    const Matrix3 r = cube_orientation(tau.orientation);
    const double sp = r.m[2][1];
    return Motion{turn_state_from_tau(tau.turn).phase,
                  std::atan2(-static_cast<double>(r.m[2][0]), static_cast<double>(r.m[2][2])),
                  std::asin(sp),
                  std::atan2(-static_cast<double>(r.m[0][1]), static_cast<double>(r.m[1][1]))};
}

// The unmirrored turn phase, 0..12, in double precision.
double cycle_position(double t) {
    return std::fmod(t * 2.2 * 0.25, 12.0);
}

// The same motion computed in double precision throughout.
Motion exact_motion(double t) {
    const double tau = t * 2.2;
    const double u = cycle_position(t);
    return Motion{u > 6.0 ? 12.0 - u : u, tau * 0.22 + 0.6, std::sin(tau * 0.15) * 0.55 + 0.2,
                  std::sin(tau * 0.27) * 0.14};
}

// An angle difference brought into (-pi, pi].
double wrapped(double a) {
    while (a > pi)
        a -= 2 * pi;
    while (a <= -pi)
        a += 2 * pi;
    return a;
}

// A frame where every one of the four quantities moves at a good part of its
// top speed, so that its advance from frame to frame is well above nothing:
// the turn phase away from its turning points (0 and 6) and the pitch and
// roll away from their extremes.
bool all_moving(double t) {
    const double tau = t * 2.2;
    const double u = cycle_position(t);
    const bool phase_moving = (u > 0.25 && u < 5.75) || (u > 6.25 && u < 11.75);
    return phase_moving && std::fabs(std::cos(tau * 0.15)) >= 0.25 &&
           std::fabs(std::cos(tau * 0.27)) >= 0.25;
}

// The first time from `from` on, in steps of 0.5 s, whose 16 frames at 60
// frames per second all move (see all_moving); -1 when none within a minute.
double moving_window_from(double from) {
    for (int step = 0; step < 120; ++step) {
        const double start = from + 0.5 * step;
        bool moving = true;
        for (int i = 0; i < 16 && moving; ++i)
            moving = all_moving(start + i * frame_period);
        if (moving)
            return start;
    }
    return -1;
}

std::string at(double t) {
    char text[64];
    std::snprintf(text, sizeof text, "t = %.4f s (%.3f days)", t, t / day);
    return text;
}

// Renders 16 frames 1/60 s apart from `start` and requires each to differ from
// the one before, and the per-frame advance of the turn phase and of the three
// angles to be within 10 % of the advance computed in double precision.
void expect_smooth(double start) {
    Frame frames(960, 540);
    std::vector<uint32_t> previous = frames.render(start);
    Motion before = rendered_motion(start);
    Motion exact_before = exact_motion(start);
    std::set<uint64_t> distinct{fnv1a64(previous)};
    for (int i = 1; i < 16; ++i) {
        const double t = start + i * frame_period;
        const std::vector<uint32_t>& picture = frames.render(t);
        EXPECT_TRUE(picture != previous) << at(t) << ": the frame repeats the one before";
        distinct.insert(fnv1a64(picture));
        previous = picture;

        const Motion now = rendered_motion(t);
        const Motion exact_now = exact_motion(t);
        const struct {
            const char* name;
            double advance;
            double exact;
        } quantities[] = {
            {"turn phase", now.phase - before.phase, exact_now.phase - exact_before.phase},
            {"yaw", wrapped(now.yaw - before.yaw), exact_now.yaw - exact_before.yaw},
            {"pitch", now.pitch - before.pitch, exact_now.pitch - exact_before.pitch},
            {"roll", now.roll - before.roll, exact_now.roll - exact_before.roll},
        };
        for (const auto& q : quantities) {
            EXPECT_NEAR(q.advance, q.exact, 0.1 * std::fabs(q.exact))
                << at(t) << ": " << q.name << " advanced " << q.advance << ", exactly " << q.exact;
        }
        before = now;
        exact_before = exact_now;
    }
    EXPECT_EQ(distinct.size(), 16u) << at(start);
}

TEST(LongRun, FramesOfTheFirstHourKeepTheirPictures) {
    // Single frames on a fresh scene, up to the last time that keeps the
    // single-precision scene time as it stands.
    ASSERT_GE(tau_float_limit, 3600.0);
    for (const GoldenFrame& g : golden_first_hour_frames) {
        Frame frames(960, 540);
        EXPECT_EQ(fnv1a64(frames.render(g.t)), g.checksum)
            << std::hex << at(g.t) << ": 0x" << fnv1a64(frames.scene);
    }
}

TEST(LongRun, MotionStaysSmoothForSixtyDays) {
    for (double days : {0.0, 1.0, 3.0, 7.0, 12.0, 30.0, 48.0, 60.0}) {
        const double start = moving_window_from(days * day);
        ASSERT_GE(start, 0.0) << days << " days: no window where everything moves";
        SCOPED_TRACE(at(start));
        expect_smooth(start);
    }
}

TEST(LongRun, NoJumpWhereTheTwoComputationsMeet) {
    // Eight frames on either side of the last time kept in single precision.
    // The turn phase passes a turning point exactly there (2.2 x 3600 / 4 is a
    // whole number of cycles), the other three quantities move fast.
    const double start = tau_float_limit - 8 * frame_period;
    SCOPED_TRACE(at(start));
    expect_smooth(start);
}

} // namespace
