// The presentation loop on plain memory canvases: the scanout buffer is an
// ordinary block with padded rows, so every byte the loop writes can be seen.
#include "present.h"

#include "background.h"
#include "render_internal.h"
#include "run_program.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace cube;

namespace {

constexpr uint32_t sentinel = 0x5aa5c33cu; // never a pixel the renderer draws here

std::string describe(const DirtyRect& r) {
    char text[64];
    std::snprintf(text, sizeof text, "{%d,%d,%d,%d}", r.x0, r.y0, r.x1, r.y1);
    return text;
}

bool same(const DirtyRect& a, const DirtyRect& b) {
    return a.x0 == b.x0 && a.y0 == b.y0 && a.x1 == b.x1 && a.y1 == b.y1;
}

// A display record over plain memory: W x H visible pixels in rows of
// W + pad pixels, everything starting as the sentinel, the scene buffers of a
// run on it, drawn by `threads` render threads, and beside them the frames as
// the whole-canvas renderer draws them (scene), which the screen must show.
struct MemoryDisplay {
    MemoryDisplay(uint32_t w, uint32_t h, uint32_t pad, unsigned threads = 1)
        : memory(size_t{w + pad} * h, sentinel) {
        display.scanout = Canvas{memory.data(), w, h, w + pad};
        if (threads > 1 && buffers.crew.start() != threads)
            std::abort();
        if (allocate_scene_buffers(buffers, display.scanout, threads) != 0)
            std::abort();
    }
    uint32_t width() const { return display.scanout.width; }
    uint32_t height() const { return display.scanout.height; }
    uint32_t stride() const { return display.scanout.stride; }
    uint32_t& out(uint32_t x, uint32_t y) { return memory[size_t{y} * stride() + x]; }
    // A copy of the background's pixels.
    std::vector<uint32_t> background() const {
        const uint32_t* p = buffers.background.get();
        return std::vector<uint32_t>(p, p + size_t{width()} * height());
    }
    // The whole-canvas renderer's frame at t after the one before.
    void render_expected(double t) {
        if (scene.empty()) {
            scene = background();
            scene_dirty = DirtyRect{0, 0, 0, 0};
        }
        render_frame(Canvas{scene.data(), width(), height(), width()}, buffers.background.get(),
                     scene_dirty, t);
    }

    // The first visible pixel whose scanout value differs from scene, as text.
    std::string first_difference() {
        for (uint32_t y = 0; y < height(); ++y)
            for (uint32_t x = 0; x < width(); ++x)
                if (out(x, y) != scene[size_t{y} * width() + x])
                    return "pixel " + std::to_string(x) + "," + std::to_string(y);
        return "";
    }
    // The first padding pixel that is not the sentinel any more, as text.
    std::string first_padding_written() {
        for (uint32_t y = 0; y < height(); ++y)
            for (uint32_t x = width(); x < stride(); ++x)
                if (out(x, y) != sentinel)
                    return "padding " + std::to_string(x) + "," + std::to_string(y);
        return "";
    }

    KmsDisplay display;
    std::vector<uint32_t> memory;
    SceneBuffers buffers;
    std::vector<uint32_t> scene;
    DirtyRect scene_dirty{0, 0, 0, 0};
};

// Primes the screen, and the expected frame beside it.
void prime(MemoryDisplay& m) {
    prime_scanout(m.display, m.buffers);
    m.scene.clear();
    m.render_expected(0.0);
}

// The rectangle render_frame will store for time t on this canvas.
DirtyRect rectangle_at(uint32_t w, uint32_t h, double t) {
    FaceRecord records[max_face_records];
    FaceBounds bounds;
    build_face_records(w, h, t, records, bounds);
    return clip_bounds(bounds, w, h);
}

bool inside(const DirtyRect& r, uint32_t x, uint32_t y) {
    return int64_t{x} >= r.x0 && int64_t{x} < r.x1 && int64_t{y} >= r.y0 && int64_t{y} < r.y1;
}

// Presents the frame at t and checks that only the expected copy rectangle
// of the scanout was written: every visible pixel outside it is set to the
// sentinel first and must still hold it afterwards. Then the scanout must
// equal the whole-canvas renderer's frame everywhere, and the row padding
// must be untouched.
void present_and_check(MemoryDisplay& m, double t) {
    SCOPED_TRACE("t = " + std::to_string(t));
    m.render_expected(t);
    const DirtyRect expected =
        copy_rectangle(m.buffers.dirty, rectangle_at(m.width(), m.height(), t));
    std::vector<uint32_t> before = m.memory;
    for (uint32_t y = 0; y < m.height(); ++y)
        for (uint32_t x = 0; x < m.width(); ++x)
            if (!inside(expected, x, y))
                m.out(x, y) = sentinel;

    const DirtyRect copied = present_frame(m.display, m.buffers, t);
    ASSERT_TRUE(same(copied, expected)) << describe(copied) << " " << describe(expected);
    for (uint32_t y = 0; y < m.height(); ++y)
        for (uint32_t x = 0; x < m.width(); ++x)
            if (!inside(expected, x, y)) {
                ASSERT_EQ(m.out(x, y), sentinel) << "written outside the copy rectangle at " << x
                                                 << "," << y << " of " << describe(expected);
                m.out(x, y) = before[size_t{y} * m.stride() + x];
            }
    ASSERT_EQ(m.first_difference(), "");
    ASSERT_EQ(m.first_padding_written(), "");
}

TEST(CopyRectangle, UnionOfOldAndNewUnlessTheOldIsEmpty) {
    struct Case {
        DirtyRect old_rect, new_rect, expected;
    };
    const Case cases[] = {
        // An empty old rectangle (x0 >= x1) gives the new one alone, whatever its rows.
        {{0, 0, 0, 0}, {10, 20, 30, 40}, {10, 20, 30, 40}},
        {{50, 0, 50, 90}, {10, 20, 30, 40}, {10, 20, 30, 40}},
        {{60, 5, 50, 90}, {10, 20, 30, 40}, {10, 20, 30, 40}},
        // New inside old: the old one.
        {{5, 5, 100, 100}, {10, 20, 30, 40}, {5, 5, 100, 100}},
        // Old inside new: the new one.
        {{12, 22, 28, 38}, {10, 20, 30, 40}, {10, 20, 30, 40}},
        // Overlapping and apart: the bounding rectangle of both.
        {{20, 30, 50, 60}, {10, 20, 30, 40}, {10, 20, 50, 60}},
        {{200, 100, 220, 130}, {10, 20, 30, 40}, {10, 20, 220, 130}},
    };
    for (const Case& c : cases) {
        const DirtyRect r = copy_rectangle(c.old_rect, c.new_rect);
        EXPECT_TRUE(same(r, c.expected))
            << describe(c.old_rect) << " + " << describe(c.new_rect) << " gave " << describe(r);
    }
}

TEST(PrimeScanout, CopiesTheFirstFrameIntoEveryRowOnceAndNoPadding) {
    for (unsigned threads : {1u, 2u})
        for (uint32_t pad : {0u, 16u, 3u}) {
            SCOPED_TRACE("pad " + std::to_string(pad) + ", " + std::to_string(threads) +
                         " threads");
            MemoryDisplay m(333, 250, pad, threads);
            m.buffers.dirty = DirtyRect{1, 2, 3, 4}; // whatever was there before
            std::fill_n(m.buffers.rows.get(), 250, RowExtent{-7, 1 << 30});
            uint64_t copied = 0;
            prime_scanout(m.display, m.buffers);
            // The bytes of one priming, counted as present_frame counts them.
            std::fill(m.memory.begin(), m.memory.end(), sentinel);
            m.buffers.dirty = DirtyRect{0, 0, 333, 250};
            std::fill_n(m.buffers.rows.get(), 250, RowExtent{0, 333});
            present_frame(m.display, m.buffers, 0.0, &copied);
            EXPECT_EQ(copied, uint64_t{333} * 250 * 4) << "every visible pixel once";

            // The background, with the frame at time 0 on it.
            std::vector<uint32_t> expected(size_t{333} * 250);
            fill_background(Canvas{expected.data(), 333, 250, 333});
            EXPECT_EQ(m.background(), expected);
            m.scene.clear();
            m.render_expected(0.0);
            EXPECT_TRUE(same(m.buffers.dirty, m.scene_dirty)) << describe(m.buffers.dirty);
            EXPECT_EQ(m.first_difference(), "");
            EXPECT_EQ(m.first_padding_written(), "");
        }
}

TEST(PresentFrame, ScanoutShowsTheWholeFrameAndOnlyTheCopyRectangleIsWritten) {
    // Padded rows as a driver may give them (pitch = W * 4 + 64), an odd
    // size, and no padding; frames a 60th of a second apart through two
    // layer turns, then jumps.
    const uint32_t sizes[][3] = {{320, 240, 16}, {333, 251, 5}, {400, 300, 0}};
    for (const auto& s : sizes) {
        SCOPED_TRACE(std::to_string(s[0]) + "x" + std::to_string(s[1]) + " pad " +
                     std::to_string(s[2]));
        MemoryDisplay m(s[0], s[1], s[2]);
        prime(m);
        for (int i = 1; i <= 150; ++i)
            ASSERT_NO_FATAL_FAILURE(present_and_check(m, i / 60.0));
        for (double t : {7.5, 3.25, 40.0, 40.0})
            ASSERT_NO_FATAL_FAILURE(present_and_check(m, t));
    }
}

TEST(PresentFrame, AnEmptyOldRectangleCopiesOnlyTheNewOne) {
    // The row table is not read after an empty rectangle: it holds whatever
    // malloc gave, here a value no frame leaves.
    MemoryDisplay m(320, 240, 16);
    fill_background(Canvas{m.buffers.background.get(), 320, 240, 320});
    m.scene = m.background();
    for (uint32_t y = 0; y < 240; ++y) {
        std::memcpy(&m.out(0, y), &m.scene[size_t{y} * 320], 320 * 4);
        m.buffers.rows.get()[y] = RowExtent{-7, 1 << 30};
    }
    m.buffers.dirty = DirtyRect{0, 0, 0, 0};
    ASSERT_NO_FATAL_FAILURE(present_and_check(m, 1.7));
    EXPECT_TRUE(same(m.buffers.dirty, rectangle_at(320, 240, 1.7))) << describe(m.buffers.dirty);
}

// present_loop itself, with the start stamp placed in the past so that the
// clock thresholds are reached at once.
class PresentLoop : public ::testing::Test {
  protected:
    void SetUp() override {
        stop_requested.store(0);
        prime(m);
        primed_screen = m.memory;
    }
    void TearDown() override { stop_requested.store(0); }

    int run(const RunOptions& options, double start) {
        std::fflush(stdout);
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        int r = present_loop(m.display, m.buffers, options, start, false);
        error = errno;
        std::fflush(stdout);
        out = ::testing::internal::GetCapturedStdout();
        err = ::testing::internal::GetCapturedStderr();
        return r;
    }

    MemoryDisplay m{320, 240, 16};
    std::vector<uint32_t> primed_screen;
    std::string out, err;
    int error = 0; // errno as present_loop left it
    TempDir dir;
};

// Parses the report line; returns false when it is not one.
bool parse_report(const std::string& line, unsigned& frames, double& seconds, double& fps) {
    char tail = 0;
    return std::sscanf(line.c_str(), "Presented %u frames in %lf seconds (%lf fps)%c", &frames,
                       &seconds, &fps, &tail) == 4 &&
           tail == '\n';
}

TEST_F(PresentLoop, AStopRequestedBeforehandRunsNoIteration) {
    on_stop_signal(SIGTERM);
    EXPECT_EQ(stop_requested.load(), 1);
    const std::vector<uint32_t> shown = m.memory;
    RunOptions options;
    options.snapshot_dir = dir.path().c_str();
    EXPECT_EQ(run(options, mono_now() - 10.0), 0);
    unsigned frames = 99;
    double seconds = 0, fps = -1;
    ASSERT_TRUE(parse_report(out, frames, seconds, fps)) << out;
    EXPECT_EQ(frames, 0u);
    EXPECT_EQ(fps, 0.0);
    EXPECT_GE(seconds, 10.0);
    EXPECT_EQ(err, "");
    EXPECT_EQ(m.memory, shown);
    EXPECT_FALSE(read_file(dir.path() + "/cube-a.ppm"));
}

TEST_F(PresentLoop, TheTimeLimitIsTestedBeforeTheRenderAndTheSnapshot) {
    // The first iteration is already past the limit and past every snapshot
    // time: it renders nothing and saves nothing.
    const std::vector<uint32_t> shown = m.memory;
    RunOptions options;
    options.seconds = 1;
    options.snapshot_dir = dir.path().c_str();
    EXPECT_EQ(run(options, mono_now() - 5.0), 0);
    unsigned frames = 99;
    double seconds = 0, fps = -1;
    ASSERT_TRUE(parse_report(out, frames, seconds, fps)) << out;
    EXPECT_EQ(frames, 0u);
    EXPECT_EQ(fps, 0.0);
    EXPECT_EQ(m.memory, shown);
    EXPECT_FALSE(read_file(dir.path() + "/cube-a.ppm"));
}

TEST_F(PresentLoop, OneSnapshotPerIterationFromTheScanout) {
    // Every threshold has passed when the loop starts: snapshots a, b and c
    // come in three successive iterations, each a copy of the screen.
    RunOptions options;
    options.seconds = 6;
    options.snapshot_dir = dir.path().c_str();
    const double start = mono_now() - 4.5;
    EXPECT_EQ(run(options, start), 0);
    const double ended = mono_now() - start;

    const std::string prefix = "Snapshot " + dir.path() + "/cube-";
    const std::string snapshots = prefix + "a.ppm\n" + prefix + "b.ppm\n" + prefix + "c.ppm\n";
    ASSERT_EQ(out.substr(0, snapshots.size()), snapshots) << out;
    unsigned frames = 0;
    double seconds = 0, fps = 0;
    ASSERT_TRUE(parse_report(out.substr(snapshots.size()), frames, seconds, fps)) << out;
    EXPECT_GE(frames, 3u);
    // The limit: the loop ran until 6 s after the start stamp, no longer than
    // its last iteration after that.
    EXPECT_GE(seconds, 6.0);
    // The report prints three decimals, rounded: up to half a millisecond over.
    EXPECT_LE(seconds, ended + 0.0005);
    // Paced: no more than one frame per 60th of a second of the 1.5 s it ran.
    EXPECT_LE(frames, static_cast<unsigned>((seconds - 4.5) * 60.0) + 1);
    EXPECT_NEAR(fps, frames / seconds, 0.01);
    EXPECT_EQ(err, "");
    for (char letter : {'a', 'b', 'c'}) {
        auto file = read_file(dir.path() + "/cube-" + letter + ".ppm");
        ASSERT_TRUE(file) << letter;
        EXPECT_EQ(file->size(), 15u + 320 * 240 * 3) << letter;
        EXPECT_EQ(file->substr(0, 15), "P6\n320 240\n255\n") << letter;
    }
    EXPECT_EQ(m.first_padding_written(), "");
}

TEST_F(PresentLoop, AFailedSnapshotEndsTheLoopWithoutAReport) {
    RunOptions options;
    const std::string missing = dir.path() + "/gone";
    options.snapshot_dir = missing.c_str();
    EXPECT_EQ(run(options, mono_now() - 1.5), -1);
    EXPECT_EQ(out, "");
    // Reported by the caller once the console is back.
    EXPECT_EQ(err, "");
    EXPECT_EQ(error, ENOENT);
    // The iteration rendered and copied before it tried the snapshot.
    EXPECT_NE(m.memory, primed_screen);
}

} // namespace
