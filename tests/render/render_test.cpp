/*
 * Checks the renderer and its helpers against pinned values at fixed times: turn state, face
 * record counts, clipped rectangles and whole-frame checksums. It also checks the mirrored and
 * repeating turn cycle, sticker continuity when a turn completes, and depth comparison. A second
 * group checks the dirty-rectangle contract. Rendering a sequence into one target must leave
 * exactly the last frame, and every changed pixel must lie inside the stored rectangle. Only the
 * previous rectangle may be restored, and targets with a wider stride or a tiny size must get the
 * same image without writes into their guards.
 */
#include "background.h"
#include "frame_fixture.h"
#include "guarded_canvas.h"
#include "render_internal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace {

// Expected values at one time, each float with its own tolerance (zero where the value must match
// exactly), plus the record count and the rectangle clip_bounds gives at 960 x 540.
struct HeadlessCheck {
    double t;
    float phase;
    float phase_tolerance;
    int step;
    float k;
    float k_tolerance;
    float theta;
    float theta_tolerance;
    size_t records;
    DirtyRect rect;
};

const HeadlessCheck headless_checks[] = {
    {0.0, 0.0f, 0.0f, 0, 0.0f, 0.0f, 0.0f, 0.0f, 36, {286, 117, 692, 485}},
    {1.0, 0.55f, 0.005f, 0, 0.5667f, 0.00005f, 0.9415f, 0.00005f, 36, {271, 87, 687, 495}},
    {2.4, 1.32f, 0.005f, 1, 0.26f, 0.005f, 0.2633f, 0.00005f, 30, {303, 75, 677, 503}},
    {4.3, 2.365f, 0.0005f, 2, 0.32f, 0.005f, 0.3796f, 0.00005f, 33, {247, 21, 704, 502}},
};

void expect_rect(const DirtyRect& got, const DirtyRect& want, double t) {
    EXPECT_EQ(got.x0, want.x0) << "t = " << t;
    EXPECT_EQ(got.y0, want.y0) << "t = " << t;
    EXPECT_EQ(got.x1, want.x1) << "t = " << t;
    EXPECT_EQ(got.y1, want.y1) << "t = " << t;
}

TEST(RenderFrame, TurnStateAndRecordsAtKnownTimes) {
    for (const HeadlessCheck& c : headless_checks) {
        const TurnState s = turn_state_at(c.t);
        EXPECT_NEAR(s.phase, c.phase, c.phase_tolerance) << "t = " << c.t;
        EXPECT_EQ(s.step, c.step) << "t = " << c.t;
        EXPECT_NEAR(s.k, c.k, c.k_tolerance) << "t = " << c.t;
        EXPECT_NEAR(s.theta, c.theta, c.theta_tolerance) << "t = " << c.t;

        FaceRecord records[max_face_records];
        FaceBounds bounds;
        EXPECT_EQ(build_face_records(960, 540, c.t, records, bounds), c.records) << "t = " << c.t;
        expect_rect(clip_bounds(bounds, 960, 540), c.rect, c.t);
    }
}

TEST(RenderFrame, HeadlessSequenceStoresKnownRectangles) {
    Frame frame(960, 540);
    // Starts at index 1; the rectangle stored after each render must equal that time's own clipped
    // bounds, whatever was drawn before.
    for (size_t i = 1; i < 4; ++i) {
        frame.render(headless_checks[i].t);
        expect_rect(frame.dirty, headless_checks[i].rect, headless_checks[i].t);
    }
}

TEST(RenderFrame, HeadlessFramesMatchGoldenChecksums) {
    // The three headless frames, rendered one after another into one target.
    Frame frame(960, 540);
    for (const GoldenSnapshot& g : golden_headless_frames) {
        frame.render(g.t);
        // The hash covers the whole scene, so stray pixels outside the rectangle count too; on
        // failure the actual hash is printed in hex.
        EXPECT_EQ(fnv1a64(frame.scene), g.checksum)
            << std::hex << "t = " << g.t << ": 0x" << fnv1a64(frame.scene);
    }
}

TEST(RenderFrame, TimeZeroShowsNoTurn) {
    const TurnState s = turn_state_at(0.0);
    EXPECT_EQ(s.tau, 0.0f);
    EXPECT_EQ(s.phase, 0.0f);
    EXPECT_EQ(s.k, 0.0f);
    EXPECT_EQ(s.theta, 0.0f);
}

TEST(RenderFrame, PhaseSixShowsTheLastTurnComplete) {
    // Phase advances 0.55 per second (1.0 gives 0.55, 2.4 gives 1.32), so 24 / 2.2 is phase 6
    // exactly; 0.01 later the phase falls back below 6 while step stays 5.
    const TurnState top = turn_state_at(24.0 / 2.2);
    EXPECT_EQ(top.phase, 6.0f);
    EXPECT_EQ(top.step, 5);
    EXPECT_EQ(top.k, 1.0f);
    EXPECT_EQ(top.theta, -1.5707964f);

    const TurnState after = turn_state_at(24.0 / 2.2 + 0.01);
    EXPECT_LT(after.phase, 6.0f);
    EXPECT_GT(after.phase, 5.9f);
    EXPECT_EQ(after.step, 5);
}

TEST(RenderFrame, SecondHalfOfTheCycleMirrorsTheFirst) {
    const double cycle = 48.0 / 2.2; // 12 phase units
    for (double t : {0.3, 1.0, 2.4, 4.3, 6.1, 8.0, 10.0}) {
        const TurnState forward = turn_state_at(t);
        // Time cycle - t must reproduce the state at t, for phase, step and theta.
        const TurnState back = turn_state_at(cycle - t);
        EXPECT_NEAR(back.phase, forward.phase, 1e-4) << "t = " << t;
        EXPECT_EQ(back.step, forward.step) << "t = " << t;
        EXPECT_NEAR(back.theta, forward.theta, 1e-3) << "t = " << t;
    }
    // The cycle repeats.
    const TurnState later = turn_state_at(cycle + 1.0);
    EXPECT_NEAR(later.phase, turn_state_at(1.0).phase, 1e-4);
}

// Centre of a record's quad on screen.
std::pair<float, float> quad_centre(const FaceRecord& r) {
    // Vertices are interleaved x, y pairs: even indices hold x and odd ones hold y.
    return {(r.quad[0] + r.quad[2] + r.quad[4] + r.quad[6]) / 4.0f,
            (r.quad[1] + r.quad[3] + r.quad[5] + r.quad[7]) / 4.0f};
}

bool colours_close(uint32_t a, uint32_t b) {
    // Only the three low bytes are compared, leaving the top byte of the XRGB word out; each may
    // differ by at most 2.
    for (int shift = 0; shift < 24; shift += 8) {
        const int ca = static_cast<int>((a >> shift) & 0xFF);
        const int cb = static_cast<int>((b >> shift) & 0xFF);
        if (std::abs(ca - cb) > 2) {
            return false;
        }
    }
    return true;
}

TEST(RenderFrame, StickersStayPutWhenATurnCompletes) {
    // Just before phase n the layer is drawn a full quarter turn on while the
    // layout does not include the turn; at phase n the layout includes it and
    // the layer is at rest. Every visible sticker must stay where it was.
    for (int n = 1; n <= 5; ++n) {
        // 4n / 2.2 is phase n exactly; 0.004 s earlier is 0.0022 phase units before it.
        const double at = (4.0 * n) / 2.2;
        const double before = at - 0.004;
        ASSERT_EQ(turn_state_at(before).step, n - 1);
        ASSERT_EQ(turn_state_at(before).k, 1.0f);
        ASSERT_EQ(turn_state_at(at).step, n);

        FaceRecord a[max_face_records];
        FaceRecord b[max_face_records];
        FaceBounds bounds;
        const size_t na = build_face_records(960, 540, before, a, bounds);
        const size_t nb = build_face_records(960, 540, at, b, bounds);
        size_t matched = 0;
        // Faces with rim 0 carry no sticker and are skipped on both sides; a pair matches when
        // quad centres agree within half a pixel in x and in y.
        for (size_t i = 0; i < na; ++i) {
            if (a[i].rim == 0) {
                continue;
            }
            const auto [ax, ay] = quad_centre(a[i]);
            for (size_t j = 0; j < nb; ++j) {
                const auto [bx, by] = quad_centre(b[j]);
                if (b[j].rim != 0 && std::fabs(ax - bx) < 0.5f && std::fabs(ay - by) < 0.5f) {
                    EXPECT_TRUE(colours_close(a[i].sticker, b[j].sticker))
                        << "phase " << n << std::hex << ": 0x" << a[i].sticker << " became 0x"
                        << b[j].sticker;
                    ++matched;
                }
            }
        }
        // Requiring a match keeps the test from passing with nothing compared.
        EXPECT_GT(matched, 0u) << "phase " << n;
    }
}

TEST(RenderFrame, CompareFaceDepth) {
    FaceRecord near{};
    FaceRecord far{};
    near.depth = 1.25f;
    far.depth = -0.5f;
    // A greater depth compares as 1, and a NaN depth compares as 0 against anything.
    EXPECT_EQ(compare_face_depth(near, far), 1);
    EXPECT_EQ(compare_face_depth(far, near), -1);
    EXPECT_EQ(compare_face_depth(near, near), 0);
    FaceRecord unknown{};
    unknown.depth = std::nanf("");
    EXPECT_EQ(compare_face_depth(unknown, near), 0);
    EXPECT_EQ(compare_face_depth(near, unknown), 0);
}

// Renders `times` in order into one target, then the last time alone into a
// fresh copy of the background: both images must be identical.
void expect_sequence_matches_single(uint32_t width, uint32_t height,
                                    const std::vector<double>& times) {
    // Any pixel an earlier frame left outside the last rectangle would show up as a difference
    // from the single render on a fresh background.
    Frame sequence(width, height);
    for (double t : times) {
        sequence.render(t);
    }
    Frame single(width, height);
    single.render(times.back());
    EXPECT_EQ(sequence.dirty.x0, single.dirty.x0);
    EXPECT_EQ(sequence.dirty.y0, single.dirty.y0);
    EXPECT_EQ(sequence.dirty.x1, single.dirty.x1);
    EXPECT_EQ(sequence.dirty.y1, single.dirty.y1);
    size_t differing = 0;
    for (size_t i = 0; i < single.scene.size(); ++i) {
        differing += sequence.scene[i] != single.scene[i] ? 1 : 0;
    }
    EXPECT_EQ(differing, 0u) << "last time " << times.back() << " after " << times.size() - 1
                             << " frames";
}

TEST(RenderFrame, SequenceLeavesOnlyTheLastFrame) {
    const double mirror = 24.0 / 2.2;
    const double boundary = 4.0 / 2.2; // turn 0 completes
    // Times out of order, a repeated time, both sides of phase 6, the instants around turn 0
    // completing, and steps of one sixtieth of a second.
    const std::vector<std::vector<double>> sequences = {
        {1.0, 2.4, 4.3},
        {4.3, 1.0},
        {0.0, 0.0},
        {mirror - 0.05, mirror, mirror + 0.05},
        {boundary - 0.02, boundary - 0.001, boundary, boundary + 0.001},
        {21.0, 0.5, 13.7, 7.7, 3.3},
        {0.0, 1.0 / 60, 2.0 / 60, 3.0 / 60, 4.0 / 60},
    };
    for (const auto& times : sequences) {
        expect_sequence_matches_single(960, 540, times);
    }
    // Sizes other than the headless one, including a tiny canvas.
    expect_sequence_matches_single(1920, 1080, {2.0, 9.5, 17.25});
    expect_sequence_matches_single(37, 23, {2.0, 9.5, 17.25});
}

TEST(RenderFrame, RectangleCoversEveryChangedPixel) {
    const struct {
        uint32_t width;
        uint32_t height;
    } sizes[] = {{960, 540}, {123, 77}, {640, 900}};
    for (const auto& size : sizes) {
        Frame frame(size.width, size.height);
        for (int i = 0; i < 32; ++i) {
            // 32 times from 0 to 21.3125 seconds.
            const double t = i * (22.0 / 32.0);
            // With the scene reset and the rectangle empty, nothing is restored, so every pixel
            // that differs from the background was drawn by this frame.
            frame.scene = frame.background;
            frame.dirty = DirtyRect{0, 0, 0, 0};
            frame.render(t);
            const DirtyRect d = frame.dirty;
            ASSERT_LE(0, d.x0);
            ASSERT_LE(0, d.y0);
            ASSERT_LT(d.x0, d.x1);
            ASSERT_LT(d.y0, d.y1);
            ASSERT_LE(d.x1, static_cast<int32_t>(size.width));
            ASSERT_LE(d.y1, static_cast<int32_t>(size.height));
            bool drew = false;
            for (uint32_t y = 0; y < size.height; ++y) {
                for (uint32_t x = 0; x < size.width; ++x) {
                    const size_t at = static_cast<size_t>(y) * size.width + x;
                    if (frame.scene[at] == frame.background[at]) {
                        continue;
                    }
                    drew = true;
                    const bool inside =
                        static_cast<int32_t>(x) >= d.x0 && static_cast<int32_t>(x) < d.x1 &&
                        static_cast<int32_t>(y) >= d.y0 && static_cast<int32_t>(y) < d.y1;
                    ASSERT_TRUE(inside) << size.width << "x" << size.height << " t = " << t
                                        << " pixel (" << x << ", " << y << ")";
                }
            }
            // A frame that drew nothing would pass the inside check without testing it.
            EXPECT_TRUE(drew) << "t = " << t;
        }
    }
}

TEST(RenderFrame, EmptyRectangleRestoresNothing) {
    // With an empty rectangle, pixels the caller put into the target outside
    // the new frame's rectangle survive.
    Frame frame(960, 540);
    // The t = 1.0 rectangle {271, 87, 687, 495} holds neither the first nor the last pixel, so
    // both markers must survive.
    frame.scene[0] = 0x00FF00FFu;
    frame.scene[540 * 960 - 1] = 0x0000FF00u;
    frame.render(1.0);
    EXPECT_EQ(frame.scene[0], 0x00FF00FFu);
    EXPECT_EQ(frame.scene[540 * 960 - 1], 0x0000FF00u);
}

TEST(RenderFrame, RestoreTouchesOnlyThePreviousRectangle) {
    // A marker outside both rectangles survives the restore; one inside the
    // previous rectangle only is put back to the background.
    Frame frame(960, 540);
    frame.render(1.0);
    const DirtyRect first = frame.dirty;
    // After t = 1.0 the rectangle is {271, 87, 687, 495}: outside is row 86, column 271, just
    // above it, and corner is row 494, column 271, its bottom-left pixel. The t = 2.4 rectangle
    // starts at column 303, so the second frame draws neither.
    const size_t outside = static_cast<size_t>(first.y0 - 1) * 960 + first.x0;
    const size_t corner = static_cast<size_t>(first.y1 - 1) * 960 + first.x0;
    frame.scene[outside] = 0x00FF00FFu;
    frame.scene[corner] = 0x00FF00FFu;
    frame.render(2.4);
    EXPECT_EQ(frame.scene[outside], 0x00FF00FFu);
    // corner comes back from the background and is not drawn over.
    EXPECT_EQ(frame.scene[corner], frame.background[corner]);
}

TEST(RenderFrame, TargetWithWiderStrideGetsTheSameImage) {
    const uint32_t width = 400;
    const uint32_t height = 300;
    Frame plain(width, height);
    // The guarded target's stride differs from the width, so the background is copied in pixel by
    // pixel; dirty starts empty, so the first call restores nothing.
    GuardedCanvas guarded(width, height);
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            guarded.at(x, y) = plain.background[static_cast<size_t>(y) * width + x];
        }
    }
    DirtyRect dirty{0, 0, 0, 0};
    for (double t : {1.0, 2.4, 4.3}) {
        plain.render(t);
        // Both targets get the same times in order, and plain's background is the restore source
        // for both.
        render_frame(guarded.canvas(), plain.background.data(), dirty, t);
    }
    EXPECT_TRUE(guarded.guards_intact());
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            ASSERT_EQ(guarded.at(x, y), plain.scene[static_cast<size_t>(y) * width + x])
                << "pixel (" << x << ", " << y << ")";
        }
    }
}

TEST(RenderFrame, TinyCanvasesStayInside) {
    // Zero-width and zero-height canvases and ones of a few pixels; after each call the rectangle
    // must stay inside the canvas and the guards must stay untouched.
    const uint32_t sizes[][2] = {{0, 0}, {0, 4}, {4, 0}, {1, 1}, {2, 1}, {1, 3}, {3, 5}, {7, 2}};
    for (const auto& size : sizes) {
        std::vector<uint32_t> background(static_cast<size_t>(size[0]) * size[1]);
        fill_background(Canvas{background.data(), size[0], size[1], size[0]});
        GuardedCanvas guarded(size[0], size[1]);
        for (uint32_t y = 0; y < size[1]; ++y) {
            for (uint32_t x = 0; x < size[0]; ++x) {
                guarded.at(x, y) = background[static_cast<size_t>(y) * size[0] + x];
            }
        }
        DirtyRect dirty{0, 0, 0, 0};
        for (double t : {0.0, 1.0, 2.4}) {
            render_frame(guarded.canvas(), background.data(), dirty, t);
            EXPECT_LE(0, dirty.x0);
            EXPECT_LE(0, dirty.y0);
            EXPECT_LE(dirty.x1, static_cast<int32_t>(size[0]));
            EXPECT_LE(dirty.y1, static_cast<int32_t>(size[1]));
        }
        EXPECT_TRUE(guarded.guards_intact()) << size[0] << "x" << size[1];
    }
}

} // namespace
