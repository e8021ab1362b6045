/*
 * Tests fill_convex_polygon on GuardedCanvas images read back as '#'/'.' masks. Each fill also
 * checks that nothing outside the image was written. The tests pin the pixel-centre coverage rule
 * with its top-left tie rule on small cases, and require the same result for both windings. They
 * also require that triangles sharing edges tile a polygon exactly, and that random convex
 * polygons match a double-precision inside test wherever a pixel centre is clearly off every edge.
 */
#include "guarded_canvas.h"
#include "polygon.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace {

constexpr uint32_t ink = 0x00ABCDEFu;

// The vertex count is half the float count. The mask has width characters and a newline per row,
// which is why callers index it as y * (width + 1) + x.
std::string fill_mask(uint32_t width, uint32_t height, const std::vector<float>& vertices) {
    GuardedCanvas guarded(width, height);
    fill_convex_polygon(guarded.canvas(), vertices.data(), vertices.size() / 2, ink);
    EXPECT_TRUE(guarded.guards_intact());
    return guarded.mask(ink);
}

// Reverses the vertex order but keeps each (x, y) pair, which flips the winding: {a,b, c,d, e,f}
// becomes {e,f, c,d, a,b}. The i-- > 0 form runs i from n - 1 down to 0 without wrapping an
// unsigned counter.
std::vector<float> reversed(const std::vector<float>& vertices) {
    std::vector<float> out;
    for (size_t i = vertices.size() / 2; i-- > 0;) {
        out.push_back(vertices[2 * i]);
        out.push_back(vertices[2 * i + 1]);
    }
    return out;
}

std::vector<float> rectangle(float x0, float y0, float x1, float y1) {
    return {x0, y0, x1, y0, x1, y1, x0, y1};
}

struct MaskCase {
    const char* name;
    std::vector<float> vertices;
    const char* mask; // 8 x 6
};

// Masks are 8 columns by 6 rows. A pixel is in when its centre (x + 0.5, y + 0.5) is inside. For
// the 1.5..3.5 square, centres 1.5 and 2.5 lie on or inside the top and left edges, while 3.5 lies
// on the right and bottom edges and is left out, giving columns and rows 1 and 2.
TEST(FillConvexPolygon, CoverageRules) {
    const MaskCase cases[] = {
        {"square with corners on pixel centres", rectangle(0.5f, 0.5f, 2.5f, 2.5f),
         "##......\n##......\n........\n........\n........\n........\n"},
        {"square with corners on pixel corners", rectangle(0.0f, 0.0f, 2.0f, 2.0f),
         "##......\n##......\n........\n........\n........\n........\n"},
        {"edges through centres: top and left in, bottom and right out",
         rectangle(1.5f, 1.5f, 3.5f, 3.5f),
         "........\n.##.....\n.##.....\n........\n........\n........\n"},
        {"slanted edge",
         {0.5f, 0.5f, 6.5f, 0.5f, 0.5f, 5.5f},
         "######..\n#####...\n####....\n###.....\n##......\n........\n"},
        {"horizontal top edge",
         {1.0f, 1.0f, 5.0f, 1.0f, 3.0f, 5.0f},
         "........\n.####...\n..##....\n..##....\n........\n........\n"},
        {"all vertices between two centre rows",
         {0.0f, 3.6f, 5.0f, 4.5f, 2.0f, 4.0f},
         "........\n........\n........\n........\n........\n........\n"},
        {"thin sliver between two centre columns", rectangle(2.6f, 0.0f, 3.4f, 6.0f),
         "........\n........\n........\n........\n........\n........\n"},
        {"covers the canvas and more", rectangle(-3.0f, -2.0f, 11.0f, 9.0f),
         "########\n########\n########\n########\n########\n########\n"},
        {"clipped on the left and top", rectangle(-2.2f, -1.7f, 2.5f, 1.5f),
         "##......\n........\n........\n........\n........\n........\n"},
        {"clipped on the right and bottom", rectangle(6.5f, 4.5f, 20.0f, 30.0f),
         "........\n........\n........\n........\n......##\n......##\n"},
        {"wholly left", rectangle(-5.0f, 1.0f, 0.4f, 4.0f),
         "........\n........\n........\n........\n........\n........\n"},
        {"wholly right", rectangle(7.6f, 1.0f, 12.0f, 4.0f),
         "........\n........\n........\n........\n........\n........\n"},
        {"wholly above", rectangle(1.0f, -5.0f, 4.0f, 0.5f),
         "........\n........\n........\n........\n........\n........\n"},
        {"wholly below", rectangle(1.0f, 5.6f, 4.0f, 9.0f),
         "........\n........\n........\n........\n........\n........\n"},
        {"straddles all four sides", {3.7f, -4.0f, 12.0f, 2.8f, 4.1f, 10.0f, -4.0f, 3.1f}, nullptr},
    };
    // The case with a null mask is only checked for giving the same image in both windings.
    for (const MaskCase& c : cases) {
        const std::string forward = fill_mask(8, 6, c.vertices);
        if (c.mask != nullptr) {
            EXPECT_EQ(forward, c.mask) << c.name;
        }
        EXPECT_EQ(fill_mask(8, 6, reversed(c.vertices)), forward) << c.name << ", reversed";
    }
}

TEST(FillConvexPolygon, WritesOnlyTheColourIntoSpans) {
    // A non-zero fill tells untouched pixels apart from the ink. The square from 1 to 3 covers the
    // centres 1.5 and 2.5, so exactly pixels 1 and 2 in each direction are inked.
    GuardedCanvas guarded(8, 6, 0x00112233u);
    const std::vector<float> square = rectangle(1.0f, 1.0f, 3.0f, 3.0f);
    fill_convex_polygon(guarded.canvas(), square.data(), 4, ink);
    EXPECT_TRUE(guarded.guards_intact());
    for (uint32_t y = 0; y < 6; ++y) {
        for (uint32_t x = 0; x < 8; ++x) {
            const bool inside = x >= 1 && x < 3 && y >= 1 && y < 3;
            EXPECT_EQ(guarded.at(x, y), inside ? ink : 0x00112233u) << x << ", " << y;
        }
    }
}

TEST(FillConvexPolygon, EmptyCanvasesAreNotWritten) {
    const std::vector<float> big = rectangle(-10.0f, -10.0f, 10.0f, 10.0f);
    // With a zero width or height there are no pixels at all, so a polygon far larger than the
    // canvas must leave every guard word alone.
    for (const auto& size : {std::pair<uint32_t, uint32_t>{0, 0}, {0, 5}, {5, 0}}) {
        GuardedCanvas guarded(size.first, size.second);
        fill_convex_polygon(guarded.canvas(), big.data(), 4, ink);
        EXPECT_TRUE(guarded.guards_intact()) << size.first << "x" << size.second;
    }
}

// Fills the triangles of a fan around `centre` (one per outline edge) and
// checks that they tile the outline polygon: every pixel of the polygon is
// covered by exactly one triangle, and no pixel outside it by any.
void expect_fan_tiles_polygon(uint32_t width, uint32_t height, float cx, float cy,
                              const std::vector<float>& outline) {
    const size_t n = outline.size() / 2;
    std::vector<int> covered(static_cast<size_t>(width) * height, 0);
    for (size_t i = 0; i < n; ++i) {
        // j wraps to 0 for the last vertex, so the closing edge gets its triangle as well.
        const size_t j = (i + 1) % n;
        // Neighbouring triangles share the edge from the centre to vertex j. A pixel on that
        // shared edge counts twice if both fills take it and zero times if neither does, and the
        // loop below reports either case.
        const std::vector<float> triangle = {
            cx, cy, outline[2 * i], outline[2 * i + 1], outline[2 * j], outline[2 * j + 1]};
        GuardedCanvas guarded(width, height);
        fill_convex_polygon(guarded.canvas(), triangle.data(), 3, ink);
        ASSERT_TRUE(guarded.guards_intact());
        for (uint32_t y = 0; y < height; ++y) {
            for (uint32_t x = 0; x < width; ++x) {
                covered[static_cast<size_t>(y) * width + x] += guarded.at(x, y) == ink ? 1 : 0;
            }
        }
    }
    const std::string whole = fill_mask(width, height, outline);
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            const size_t at = static_cast<size_t>(y) * width + x;
            // The mask has a newline after each row, hence width + 1 characters per row.
            const int expected = whole[y * (width + 1) + x] == '#' ? 1 : 0;
            ASSERT_EQ(covered[at], expected) << "pixel (" << x << ", " << y << ")";
        }
    }
}

TEST(FillConvexPolygon, SharedEdgesLeaveNoGapAndNoOverlap) {
    // An octagon at arbitrary positions, partly off the canvas.
    std::vector<float> octagon;
    for (int i = 0; i < 8; ++i) {
        const double a = 0.3 + i * 0.785398163;
        octagon.push_back(static_cast<float>(19.3 + 17.0 * std::cos(a)));
        octagon.push_back(static_cast<float>(14.7 + 17.0 * std::sin(a)));
    }
    expect_fan_tiles_polygon(40, 30, 19.3f, 14.7f, octagon);
    // Vertices and centre on pixel centres and corners: every tie is decided
    // by the top-left rule.
    const std::vector<float> diamond = {10.5f, 2.5f,  16.0f, 8.0f,  16.0f, 12.5f,
                                        10.5f, 18.0f, 5.0f,  12.5f, 5.0f,  8.0f};
    expect_fan_tiles_polygon(24, 20, 10.5f, 10.0f, diamond);
    // A quad split along a diagonal.
    const std::vector<float> quad = {1.25f, 0.75f, 13.5f, 2.0f, 11.0f, 9.5f, 0.5f, 7.0f};
    // The centre (6.5, 4.5) lies inside the quad, so the four triangles form a fan that splits it.
    expect_fan_tiles_polygon(16, 12, 6.5f, 4.5f, quad);
}

// Signed distance-like test of a pixel centre against a convex polygon in
// double precision: 1 inside, 0 outside, -1 too close to an edge to judge.
int reference_inside(const std::vector<float>& v, double px, double py) {
    const size_t n = v.size() / 2;
    double area = 0.0;
    for (size_t i = 0; i < n; ++i) {
        const size_t j = (i + 1) % n;
        area += double(v[2 * i]) * v[2 * j + 1] - double(v[2 * j]) * v[2 * i + 1];
    }
    // Twice the shoelace area, whose sign gives the winding, so d below is positive on the inner
    // side of every edge whichever way the vertices run.
    const double orientation = area > 0 ? 1.0 : -1.0;
    bool inside = true;
    for (size_t i = 0; i < n; ++i) {
        const size_t j = (i + 1) % n;
        const double ex = double(v[2 * j]) - v[2 * i];
        const double ey = double(v[2 * j + 1]) - v[2 * i + 1];
        const double len = std::sqrt(ex * ex + ey * ey);
        // The cross product divided by the edge length is the signed perpendicular distance of the
        // point from the edge's line.
        const double d = orientation * (ex * (py - v[2 * i + 1]) - ey * (px - v[2 * i])) / len;
        // Within 1e-3 of an edge, float rounding in the fill could fall either way, so the pixel
        // is not judged.
        if (std::fabs(d) < 1e-3) {
            return -1;
        }
        if (d < 0) {
            inside = false;
        }
    }
    return inside ? 1 : 0;
}

TEST(FillConvexPolygon, MatchesPixelCentreCoverageOfRandomPolygons) {
    // The fixed seed makes the 400 polygons the same on every run, so a failing trial number can
    // be reproduced.
    std::mt19937 rng(20261216);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const uint32_t width = 37;
    const uint32_t height = 23;
    for (int trial = 0; trial < 400; ++trial) {
        // unit * 6 truncates to 0..5, so polygons have 3 to 8 vertices.
        const size_t n = 3 + static_cast<size_t>(unit(rng) * 6.0) % 6;
        // Centres reach 8 pixels past every side of the canvas, and radii reach 21, so many
        // polygons are clipped or lie wholly off the canvas.
        const double cx = -8.0 + unit(rng) * (width + 16.0);
        const double cy = -8.0 + unit(rng) * (height + 16.0);
        const double rx = 1.0 + unit(rng) * 20.0;
        const double ry = 1.0 + unit(rng) * 20.0;
        std::vector<double> angles;
        for (size_t i = 0; i < n; ++i) {
            angles.push_back(unit(rng) * 6.283185307);
        }
        // Points on one ellipse taken in increasing angle form a convex polygon, which is what
        // fill_convex_polygon requires.
        std::sort(angles.begin(), angles.end());
        std::vector<float> v;
        for (double a : angles) {
            v.push_back(static_cast<float>(cx + rx * std::cos(a)));
            v.push_back(static_cast<float>(cy + ry * std::sin(a)));
        }
        const std::string mask = fill_mask(width, height, v);
        for (uint32_t y = 0; y < height; ++y) {
            for (uint32_t x = 0; x < width; ++x) {
                // Pixel (x, y) is judged at its centre, the same point the coverage rule uses.
                const int expected = reference_inside(v, x + 0.5, y + 0.5);
                if (expected < 0) {
                    continue;
                }
                ASSERT_EQ(mask[y * (width + 1) + x] == '#', expected == 1)
                    << "trial " << trial << " pixel (" << x << ", " << y << ")";
            }
        }
    }
}

} // namespace
