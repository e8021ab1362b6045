// One band of a frame drawn in a buffer of its own (draw_band) for frames
// built from given faces, among them faces whose sticker strays outside its
// quad, as no frame of the animation makes one: on every row the columns of
// the previous and the drawn extent hold the frame as the reference painter
// paints it, no other column is written, and every pixel the frame changed
// lies in those columns.
#include "background.h"
#include "reference_render.h"
#include "render_internal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace {

constexpr uint32_t width = 96;
constexpr uint32_t height = 64;
constexpr uint32_t garbage = 0x0badf00du; // never a pixel of a frame

// A face: a square quad from (x0, y0) to (x1, y1), and a sticker whose two
// octagons are squares too (8 vertices, two on each side), anywhere.
struct Square {
    float x0, y0, x1, y1;
};

void octagon(const Square& s, float* out) {
    const float v[16] = {s.x0, s.y0, s.x1, s.y0, s.x1, s.y0, s.x1, s.y1,
                         s.x1, s.y1, s.x0, s.y1, s.x0, s.y1, s.x0, s.y0};
    std::copy(v, v + 16, out);
}

FaceRecord face(Square quad, float depth, uint32_t body, Square rim = {}, Square sticker = {}) {
    FaceRecord f{};
    const float q[8] = {quad.x0, quad.y0, quad.x1, quad.y0, quad.x1, quad.y1, quad.x0, quad.y1};
    std::copy(q, q + 8, f.quad);
    f.depth = depth;
    f.body = body;
    if (rim.x1 > rim.x0) {
        octagon(rim, f.outer);
        octagon(sticker, f.inner);
        f.rim = 0x00ff0000u | body;
        f.sticker = 0x0000ff00u | body;
    }
    return f;
}

// The bounds of the faces' quads, as a frame takes them.
FaceBounds bounds_of(const std::vector<FaceRecord>& faces) {
    FaceBounds b{width, height, 0, 0};
    for (const FaceRecord& f : faces)
        for (int i = 0; i < 4; ++i) {
            const int64_t x = static_cast<int64_t>(f.quad[2 * i]);
            const int64_t y = static_cast<int64_t>(f.quad[2 * i + 1]);
            b.min_x = std::min(b.min_x, x - 1);
            b.max_x = std::max(b.max_x, x + 2);
            b.min_y = std::min(b.min_y, y - 1);
            b.max_y = std::max(b.max_y, y + 2);
        }
    return b;
}

// The reference painter's frame: the background, then each face far to near,
// quad, rim and sticker over one another.
std::vector<uint32_t> painted(const std::vector<uint32_t>& background,
                              std::vector<FaceRecord> faces) {
    std::vector<uint32_t> frame = background;
    std::sort(faces.begin(), faces.end(), [](const FaceRecord& a, const FaceRecord& b) {
        return compare_face_depth(a, b) < 0;
    });
    const Canvas c{frame.data(), width, height, width};
    for (const FaceRecord& f : faces) {
        reference_fill_convex_polygon(c, f.quad, 4, f.body);
        if (f.rim != 0) {
            reference_fill_convex_polygon(c, f.outer, 8, f.rim);
            reference_fill_convex_polygon(c, f.inner, 8, f.sticker);
        }
    }
    return frame;
}

bool in(RowExtent e, uint32_t x) {
    return e.begin < e.end && int64_t{x} >= e.begin && int64_t{x} < e.end;
}

struct FrameCase {
    const char* name;
    std::vector<FaceRecord> previous; // the frame on screen
    std::vector<FaceRecord> faces;    // the frame drawn
};

std::vector<FrameCase> cases() {
    const uint32_t a = 0x202020, b = 0x404040;
    return {
        {"a sticker inside its quad",
         {face({10, 10, 30, 30}, 0, a)},
         {face({14, 12, 40, 36}, 0, a, {16, 14, 38, 34}, {18, 16, 36, 32})}},
        {"a sticker reaching past its quad's right side",
         {face({10, 10, 30, 30}, 0, a)},
         {face({10, 10, 30, 30}, 0, a, {20, 12, 40, 28}, {24, 14, 36, 26})}},
        {"a sticker apart from its quad, background between",
         {face({60, 30, 90, 60}, 0, a)},
         {face({10, 10, 30, 30}, 0, a, {50, 12, 60, 28}, {52, 14, 58, 26}),
          face({12, 34, 28, 50}, 1, b)}},
        {"a sticker above and left of its quad, another face over it",
         {face({5, 5, 20, 20}, 0, a), face({70, 2, 94, 40}, 1, b)},
         {face({30, 30, 50, 50}, 0, a, {2, 3, 24, 20}, {4, 5, 20, 18}),
          face({10, 8, 16, 40}, 2, b)}},
        {"a sticker partly outside the screen",
         {},
         {face({70, 40, 90, 60}, 0, a, {80, 50, 120, 90}, {84, 54, 110, 80})}},
    };
}

TEST(DrawBand, EveryBandHoldsTheFrameOnItsExtentsAndNothingElseIsWritten) {
    std::vector<uint32_t> background(size_t{width} * height);
    fill_background(Canvas{background.data(), width, height, width});
    for (const FrameCase& c : cases())
        for (size_t band_rows : {size_t{1}, size_t{5}, max_band_rows}) {
            SCOPED_TRACE(std::string(c.name) + ", bands of " + std::to_string(band_rows));
            const std::vector<uint32_t> before = painted(background, c.previous);
            const std::vector<uint32_t> want = painted(background, c.faces);

            // The previous frame's rectangle and row extents, as the frame
            // before leaves them: planned and drawn into a canvas.
            std::vector<uint32_t> canvas = background;
            std::vector<RowExtent> rows(height, RowExtent{0, 0});
            DirtyRect dirty{0, 0, 0, 0};
            FramePlan plan;
            if (!c.previous.empty()) {
                plan_frame_from_faces(plan, background.data(), width, height, c.previous.data(),
                                      c.previous.size(), bounds_of(c.previous), dirty, nullptr,
                                      band_rows);
                BandRows drawn;
                for (size_t n = 0; n < plan.band_count; ++n) {
                    const int64_t y = band_first_row(plan, n);
                    draw_band(plan, n, canvas.data() + size_t(y) * width, width, drawn);
                    std::copy(drawn.drawn, drawn.drawn + drawn.rows, rows.begin() + y);
                }
                ASSERT_EQ(canvas, before) << "the previous frame drawn in place";
            }

            plan_frame_from_faces(plan, background.data(), width, height, c.faces.data(),
                                  c.faces.size(), bounds_of(c.faces), dirty, rows.data(),
                                  band_rows);
            std::vector<uint32_t> covered(size_t{width} * height, 0);
            for (size_t n = 0; n < plan.band_count; ++n) {
                std::vector<uint32_t> buffer(band_rows * width, garbage);
                BandRows drawn;
                draw_band(plan, n, buffer.data(), width, drawn);
                ASSERT_EQ(drawn.first_row, band_first_row(plan, n));
                for (size_t r = 0; r < drawn.rows; ++r) {
                    const uint32_t y = static_cast<uint32_t>(drawn.first_row) + uint32_t(r);
                    for (uint32_t x = 0; x < width; ++x) {
                        const uint32_t got = buffer[r * width + x];
                        if (in(drawn.previous[r], x) || in(drawn.drawn[r], x)) {
                            covered[size_t{y} * width + x] = 1;
                            ASSERT_EQ(got, want[size_t{y} * width + x]) << "at " << x << "," << y;
                        } else {
                            ASSERT_EQ(got, garbage)
                                << "written off its extents at " << x << "," << y;
                        }
                    }
                }
            }
            for (uint32_t y = 0; y < height; ++y)
                for (uint32_t x = 0; x < width; ++x)
                    if (before[size_t{y} * width + x] != want[size_t{y} * width + x]) {
                        ASSERT_TRUE(covered[size_t{y} * width + x])
                            << "changed outside every band's extents at " << x << "," << y;
                    }

            // The same frame drawn in place over the previous one.
            BandRows drawn;
            for (size_t n = 0; n < plan.band_count; ++n) {
                const int64_t y = band_first_row(plan, n);
                draw_band(plan, n, canvas.data() + size_t(y) * width, width, drawn);
            }
            EXPECT_EQ(canvas, want) << "drawn in place";
        }
}

} // namespace
