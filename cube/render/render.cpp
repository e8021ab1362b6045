#include "render_internal.h"

#include "polygon.h"
#include "spans.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

namespace {

constexpr float half_pi = 1.5707964f;

// Periods in tau of the turn phase and of the orientation (see SceneTau).
constexpr double turn_tau_period = 48.0;
constexpr double orientation_tau_period = 200.0 * 3.14159265358979323846;

struct Vec3 {
    float x;
    float y;
    float z;
};

// Matrix row times vector: (first product + second product) + third product.
Vec3 transform(const Matrix3& r, const float v[3]) {
    return Vec3{(r.m[0][0] * v[0] + r.m[0][1] * v[1]) + r.m[0][2] * v[2],
                (r.m[1][0] * v[0] + r.m[1][1] * v[1]) + r.m[1][2] * v[2],
                (r.m[2][0] * v[0] + r.m[2][1] * v[1]) + r.m[2][2] * v[2]};
}

Vec3 column(const Matrix3& r, int c) {
    return Vec3{r.m[0][c], r.m[1][c], r.m[2][c]};
}

// The whole-cube rotation with the turning layer's extra rotation about axis
// a by the angle whose cosine and sine are ct and st.
Matrix3 turn_layer(const Matrix3& r, int a, float ct, float st) {
    const int b = (a + 1) % 3;
    const int c = (a + 2) % 3;
    Matrix3 out = r;
    for (int row = 0; row < 3; ++row) {
        out.m[row][b] = r.m[row][b] * ct + r.m[row][c] * st;
        out.m[row][c] = r.m[row][c] * ct - r.m[row][b] * st;
    }
    return out;
}

// Perspective projection onto the canvas: camera at (0, 0, 5.8), focal
// length 1.5 x height.
struct Projection {
    float focal;
    float centre_x;
    float centre_y;

    void apply(Vec3 p, float* out) const {
        const float k = focal / (camera_z - p.z);
        out[0] = p.x * k + centre_x;
        out[1] = centre_y - p.y * k;
    }
};

uint32_t channel(float v) {
    if (!(v > 0.0f)) {
        return 0;
    }
    if (v >= 255.0f) {
        return 255;
    }
    return static_cast<uint32_t>(v);
}

uint32_t rgb(float r, float g, float b) {
    return channel(r) << 16 | channel(g) << 8 | channel(b);
}

// Each channel of an XRGB colour times a factor, truncated.
uint32_t scaled(uint32_t colour, float factor) {
    const float r = static_cast<float>((colour >> 16) & 0xFF);
    const float g = static_cast<float>((colour >> 8) & 0xFF);
    const float b = static_cast<float>(colour & 0xFF);
    return rgb(r * factor, g * factor, b * factor);
}

bool is_inner_face_of_cut(int f, int in_layer, int layer, int turn_axis) {
    if (f / 2 != turn_axis) {
        return false;
    }
    const int sign = (f % 2 == 0) ? 1 : -1;
    return (in_layer == 1 && layer * sign < 0) || (in_layer == 0 && layer * sign > 0);
}

} // namespace

int compare_face_depth(const FaceRecord& a, const FaceRecord& b) {
    if (a.depth > b.depth) {
        return 1;
    }
    if (a.depth < b.depth) {
        return -1;
    }
    return 0;
}

SceneTau scene_tau(double t) {
    if (t <= tau_float_limit) {
        const float tau = static_cast<float>(t) * 2.2f;
        return SceneTau{tau, tau};
    }
    // fmod is exact: the only roundings are that of the product and the final
    // one to single precision, each far below a frame's advance.
    const double tau = t * 2.2;
    return SceneTau{static_cast<float>(std::fmod(tau, turn_tau_period)),
                    static_cast<float>(std::fmod(tau, orientation_tau_period))};
}

TurnState turn_state_at(double t) {
    return turn_state_from_tau(scene_tau(t).turn);
}

TurnState turn_state_from_tau(float turn_tau) {
    TurnState s{};
    s.tau = turn_tau;
    float phase = std::fmod(s.tau * 0.25f, 12.0f);
    if (phase > 6.0f) {
        phase = 12.0f - phase;
    }
    s.phase = phase;
    s.step = std::min(static_cast<int>(phase), static_cast<int>(turn_count) - 1);
    float k = ((phase - static_cast<float>(s.step)) - 0.125f) / 0.75f;
    k = std::clamp(k, 0.0f, 1.0f);
    s.k = k;
    const float e = (3.0f - (k + k)) * (k * k);
    s.theta = (e * static_cast<float>(turn_sequence[s.step].layer)) * half_pi;
    return s;
}

Matrix3 cube_orientation(float tau) {
    const float yaw = tau * 0.22f + 0.6f;
    const float pitch = std::sin(tau * 0.15f) * 0.55f + 0.2f;
    const float roll = std::sin(tau * 0.27f) * 0.14f;
    const float cw = std::cos(yaw);
    const float sw = std::sin(yaw);
    const float cp = std::cos(pitch);
    const float sp = std::sin(pitch);
    const float cr = std::cos(roll);
    const float sr = std::sin(roll);
    Matrix3 r;
    r.m[0][0] = cw * cr - sw * (sp * sr);
    r.m[0][1] = -(cp * sr);
    r.m[0][2] = sw * cr + cw * (sp * sr);
    r.m[1][0] = cw * sr + sw * (sp * cr);
    r.m[1][1] = cp * cr;
    r.m[1][2] = sw * sr - cw * (sp * cr);
    r.m[2][0] = -(cp * sw);
    r.m[2][1] = sp;
    r.m[2][2] = cw * cp;
    return r;
}

size_t build_face_records(uint32_t width, uint32_t height, double t, FaceRecord* records,
                          FaceBounds& bounds) {
    const SceneTau tau = scene_tau(t);
    const TurnState turn = turn_state_from_tau(tau.turn);
    const Turn current = turn_sequence[turn.step];
    const StickerState stickers = stickers_after(turn.step);
    const Matrix3 whole = cube_orientation(tau.orientation);
    const Matrix3 layer =
        turn_layer(whole, current.axis, std::cos(turn.theta), std::sin(turn.theta));

    const float h = static_cast<float>(height);
    const Projection projection{1.5f * h, static_cast<float>(width) / 2.0f, 0.49f * h};

    bounds = FaceBounds{width, height, 0, 0};
    size_t count = 0;
    for (int y = -1; y <= 1; ++y) {
        for (int x = -1; x <= 1; ++x) {
            for (int z = -1; z <= 1; ++z) {
                const int p[3] = {x, y, z};
                const int in_layer = current.layer * p[current.axis];
                const Matrix3& rm = (in_layer == 1) ? layer : whole;
                for (int f = 0; f < 6; ++f) {
                    const int* n = face_normals[f];
                    const float nf[3] = {static_cast<float>(n[0]), static_cast<float>(n[1]),
                                         static_cast<float>(n[2])};
                    const bool outer =
                        (nf[0] * static_cast<float>(x) + nf[1] * static_cast<float>(y)) +
                            nf[2] * static_cast<float>(z) ==
                        1.0f;
                    if (!outer && !is_inner_face_of_cut(f, in_layer, current.layer, current.axis)) {
                        continue;
                    }
                    const float centre[3] = {
                        static_cast<float>(2 * p[0] + n[0]) / 3.0f,
                        static_cast<float>(2 * p[1] + n[1]) / 3.0f,
                        static_cast<float>(2 * p[2] + n[2]) / 3.0f,
                    };
                    const Vec3 nv = transform(rm, nf);
                    const Vec3 c = transform(rm, centre);
                    if (!((nv.x * c.x + nv.y * c.y) + nv.z * c.z < nv.z * camera_z)) {
                        continue;
                    }
                    const Vec3 t1 = column(rm, face_tangents[f][0]);
                    const Vec3 t2 = column(rm, face_tangents[f][1]);

                    FaceRecord& rec = records[count++];
                    const float shade = ((0.22f * nv.y + 0.69f) - 0.15f * nv.x) + 0.12f * nv.z;
                    rec.body = rgb(shade * 30.0f, shade * 39.0f, shade * 60.0f);
                    rec.rim = 0;
                    rec.sticker = 0;
                    if (outer) {
                        const uint32_t colour = sticker_colours[stickers[static_cast<size_t>(
                            9 * f + sticker_position(f, p))]];
                        rec.sticker = scaled(colour, shade);
                        rec.rim = scaled(colour, shade * 0.79f);
                    }

                    const Vec3 a{t1.x * -quad_scale, t1.y * -quad_scale, t1.z * -quad_scale};
                    const Vec3 b{t2.x * -quad_scale, t2.y * -quad_scale, t2.z * -quad_scale};
                    const Vec3 corners[4] = {
                        {(c.x + a.x) + b.x, (c.y + a.y) + b.y, (c.z + a.z) + b.z},
                        {(c.x - a.x) + b.x, (c.y - a.y) + b.y, (c.z - a.z) + b.z},
                        {(c.x - a.x) - b.x, (c.y - a.y) - b.y, (c.z - a.z) - b.z},
                        {(c.x + a.x) - b.x, (c.y + a.y) - b.y, (c.z + a.z) - b.z},
                    };
                    for (int i = 0; i < 4; ++i) {
                        float* out = rec.quad + 2 * i;
                        projection.apply(corners[i], out);
                        const int64_t sx = static_cast<int64_t>(out[0]);
                        const int64_t sy = static_cast<int64_t>(out[1]);
                        bounds.min_x = std::min(bounds.min_x, sx - 1);
                        bounds.max_x = std::max(bounds.max_x, sx + 2);
                        bounds.min_y = std::min(bounds.min_y, sy - 1);
                        bounds.max_y = std::max(bounds.max_y, sy + 2);
                    }

                    if (outer) {
                        for (int i = 0; i < 8; ++i) {
                            const float u = sticker_outline[i][0];
                            const float v = sticker_outline[i][1];
                            const float ru = rim_scale * u;
                            const float rv = rim_scale * v;
                            const float su = sticker_scale * u;
                            const float sv = sticker_scale * v;
                            projection.apply(Vec3{(ru * t1.x + c.x) + rv * t2.x,
                                                  (ru * t1.y + c.y) + rv * t2.y,
                                                  (ru * t1.z + c.z) + rv * t2.z},
                                             rec.outer + 2 * i);
                            projection.apply(Vec3{(su * t1.x + c.x) + sv * t2.x,
                                                  (su * t1.y + c.y) + sv * t2.y,
                                                  (su * t1.z + c.z) + sv * t2.z},
                                             rec.inner + 2 * i);
                        }
                    }
                    rec.depth = c.z;
                }
            }
        }
    }
    return count;
}

DirtyRect clip_bounds(const FaceBounds& bounds, uint32_t width, uint32_t height) {
    const int64_t w = width;
    const int64_t h = height;
    return DirtyRect{static_cast<int32_t>(std::clamp<int64_t>(bounds.min_x, 0, w)),
                     static_cast<int32_t>(std::clamp<int64_t>(bounds.min_y, 0, h)),
                     static_cast<int32_t>(std::clamp<int64_t>(bounds.max_x, 0, w)),
                     static_cast<int32_t>(std::clamp<int64_t>(bounds.max_y, 0, h))};
}

namespace {

// One band of rows of a frame: the faces that reach into it, far to near,
// their quads' spans on every row of the band, and on each row the span from
// the leftmost to the rightmost quad column.
struct Band {
    int64_t first_row;
    size_t rows;
    size_t face_count;
    const FacePolygons* faces[max_face_records];
    BandSpans quad[max_face_records];
    BandSpans hull;
    int32_t left[max_face_records];                  // each quad's leftmost column in the band
    uint8_t by_left[max_face_records];               // indices of faces/quad, by left
    const BandSpans* quad_by_left[max_face_records]; // quad[by_left[i]]
};
static_assert(max_face_records <= 256, "face indices of a band fit a byte");
static_assert(sizeof(Band) < 64 * 1024, "a band lives on the stack");

// Widens each row of hull to take in the same row of s, for the first `rows`
// rows; a loop the compiler runs several rows at a time. Returns the leftmost
// column of s on those rows (INT32_MAX when all are empty).
[[gnu::always_inline]] inline int32_t widen(BandSpans& hull, const BandSpans& s, size_t rows) {
    // The hull is never one of the spans it takes in, and an empty span is
    // told apart by a mask rather than a branch: both let the compiler
    // compute several rows at once.
    int32_t* __restrict hull_begin = hull.begin;
    int32_t* __restrict hull_end = hull.end;
    const int32_t* __restrict begin = s.begin;
    const int32_t* __restrict end = s.end;
    int32_t leftmost = INT32_MAX;
    for (size_t r = 0; r < rows; ++r) {
        const int32_t b = begin[r];
        const int32_t e = end[r];
        const int32_t drawn = -static_cast<int32_t>(b < e); // all ones, or zero when empty
        const int32_t from = (b & drawn) | (INT32_MAX & ~drawn);
        const int32_t to = (e & drawn) | (INT32_MIN & ~drawn);
        hull_begin[r] = std::min(hull_begin[r], from);
        hull_end[r] = std::max(hull_end[r], to);
        leftmost = std::min(leftmost, from);
    }
    return leftmost;
}

// Copies columns `from` to `to` - 1 of one row from the background.
[[gnu::always_inline]] inline void restore(uint32_t* row, const uint32_t* background_row,
                                           int32_t from, int32_t to, uint64_t* restored) {
    if (from >= to) {
        return;
    }
    const size_t n = static_cast<size_t>(to - from);
    if (n < 4) {
        for (size_t i = 0; i < n; ++i) {
            row[from + i] = background_row[from + i];
        }
    } else if (n <= 8) {
        // The gaps between neighbouring quads, a few words: two copies of
        // four words, overlapping where n < 8 (the words copied twice get the
        // same background twice).
        std::memcpy(row + from, background_row + from, 4 * sizeof(uint32_t));
        std::memcpy(row + (to - 4), background_row + (to - 4), 4 * sizeof(uint32_t));
    } else {
        std::memcpy(row + from, background_row + from, n * sizeof(uint32_t));
    }
    count_span(restored, Span{from, to});
}

inline bool extent_empty(RowExtent e) {
    return !(e.begin < e.end);
}

// Whether two extents, both drawn, leave columns between them.
inline bool apart(RowExtent a, RowExtent b) {
    return a.end < b.begin || b.end < a.begin;
}

// Copies the background onto the columns of `old` and of row r's quad hull
// that no quad of the band covers. The covered pixels are all stored by the
// faces anyway, so they are left out: the row ends up exactly as after a
// full copy followed by the drawing, with less work. Inside the hull one pass
// over the quads from left to right fills each gap before a quad that starts
// past all the quads seen so far. Every uncovered column is filled whatever
// the order of the pass (the first quad whose end passes such a column starts
// after it, and the pass fills up to that start); left to right, as the quads
// of one row nearly always are, nothing covered is filled.
[[gnu::always_inline]] inline void background_under(uint32_t* row, const uint32_t* background_row,
                                                    RowExtent old, const Band& band, size_t r,
                                                    uint64_t* restored) {
    const int32_t hull_begin = band.hull.begin[r];
    const int32_t hull_end = band.hull.end[r];
    if (hull_begin >= hull_end) {
        restore(row, background_row, old.begin, old.end, restored);
        return;
    }
    if (!extent_empty(old)) {
        if (apart(old, RowExtent{hull_begin, hull_end})) {
            restore(row, background_row, old.begin, old.end, restored);
        } else {
            restore(row, background_row, old.begin, hull_begin, restored);
            restore(row, background_row, hull_end, old.end, restored);
        }
    }
    int32_t next = hull_begin; // first column not yet filled or covered
    const BandSpans* const* quad = band.quad_by_left;
    const BandSpans* const* const quad_end = quad + band.face_count;
    for (; quad != quad_end && next < hull_end; ++quad) {
        const int32_t begin = (*quad)->begin[r];
        const int32_t end = (*quad)->end[r];
        if (begin >= end) {
            continue;
        }
        if (begin > next) {
            restore(row, background_row, next, std::min(begin, hull_end), restored);
        }
        next = std::max(next, end);
    }
    restore(row, background_row, next, hull_end, restored);
}

// Widens e to take in the pixels of s.
inline void extend(RowExtent& e, Span s) {
    if (s.begin < s.end) {
        e.begin = std::min(e.begin, s.begin);
        e.end = std::max(e.end, s.end);
    }
}

constexpr RowExtent no_extent{0, 0};

// The spans of a polygon on rows it does not reach.
constexpr BandSpans no_spans{};

// Paints the band's faces far to near into its rows. Returns whether a
// sticker strayed outside its quad on some row (only rounding could make one
// do so), after widening that row's drawn extent to take the sticker in.
bool paint_faces(const Band& band, uint32_t width, uint32_t* pixels, size_t stride,
                 RowExtent* drawn, uint64_t* filled) {
    const int64_t y = band.first_row;
    const int64_t band_end = y + static_cast<int64_t>(band.rows);
    bool strayed = false;
    BandSpans outer;
    BandSpans inner;
    for (size_t f = 0; f < band.face_count; ++f) {
        const FacePolygons& polygons = *band.faces[f];
        const FaceRecord& face = *polygons.record;
        const BandSpans& quad = band.quad[f];
        uint32_t* row = pixels;
        if (face.rim == 0) {
            for (size_t r = 0; r < band.rows; ++r, row += stride) {
                paint_counted(row, quad.row(r), face.body, filled);
            }
            continue;
        }
        // The sticker's octagons, where they reach into the band (a few rows
        // short of the quad's top and bottom they do not).
        const BandSpans* outer_spans = &no_spans;
        const BandSpans* inner_spans = &no_spans;
        if (polygons.outer.row_begin < band_end && polygons.outer.row_end > y) {
            polygon_spans(polygons.outer, y, band.rows, width, outer);
            outer_spans = &outer;
        }
        if (polygons.inner.row_begin < band_end && polygons.inner.row_end > y) {
            polygon_spans(polygons.inner, y, band.rows, width, inner);
            inner_spans = &inner;
        }
        for (size_t r = 0; r < band.rows; ++r, row += stride) {
            if (!paint_layered_spans(row, quad.row(r), face.body, outer_spans->row(r), face.rim,
                                     inner_spans->row(r), face.sticker, filled)) {
                extend(drawn[r], outer_spans->row(r));
                extend(drawn[r], inner_spans->row(r));
                strayed = true;
            }
        }
    }
    return strayed;
}

// Sets up the polygons of the sorted faces and the rows the bands cover.
void set_up_faces(FramePlan& plan, const FaceRecord* const* order) {
    const DirtyRect& old = plan.old_rect;
    const bool had_old = old.y0 < old.y1 && old.x0 < old.x1;
    int64_t row_begin = had_old ? old.y0 : plan.height;
    int64_t row_end = had_old ? old.y1 : 0;
    for (size_t i = 0; i < plan.face_count; ++i) {
        FacePolygons& face = plan.faces[i];
        face.record = order[i];
        set_up_polygon(face.quad, face.record->quad, 4, plan.height);
        face.row_begin = face.quad.row_begin;
        face.row_end = face.quad.row_end;
        if (face.record->rim != 0) {
            set_up_polygon(face.outer, face.record->outer, 8, plan.height);
            set_up_polygon(face.inner, face.record->inner, 8, plan.height);
            for (const PolygonEdges* p : {&face.outer, &face.inner}) {
                if (p->row_begin < p->row_end) {
                    face.row_begin = std::min(face.row_begin, p->row_begin);
                    face.row_end = std::max(face.row_end, p->row_end);
                }
            }
        }
        if (face.row_begin < face.row_end) {
            row_begin = std::min(row_begin, face.row_begin);
            row_end = std::max(row_end, face.row_end);
        }
    }
    plan.row_begin = row_begin;
    plan.row_end = row_end;
    plan.band_count =
        row_begin < row_end
            ? (static_cast<size_t>(row_end - row_begin) + plan.band_rows - 1) / plan.band_rows
            : 0;
}

// The plan's records are its own: they are sorted there, far to near.
void plan_records(FramePlan& plan, const uint32_t* background, uint32_t width, uint32_t height,
                  const FaceBounds& bounds, DirtyRect& dirty, const RowExtent* rows,
                  size_t band_rows) {
    plan.background = background;
    plan.width = width;
    plan.height = height;
    plan.old_rect = dirty;
    plan.old_rows = rows;
    plan.band_rows = std::clamp<size_t>(band_rows, 1, max_band_rows);
    dirty = clip_bounds(bounds, width, height);

    // Painter's order: farthest face first.
    const FaceRecord* order[max_face_records];
    for (size_t i = 0; i < plan.face_count; ++i) {
        order[i] = &plan.records[i];
    }
    std::sort(order, order + plan.face_count, [](const FaceRecord* a, const FaceRecord* b) {
        return compare_face_depth(*a, *b) < 0;
    });
    set_up_faces(plan, order);
}

} // namespace

void plan_frame(FramePlan& plan, const uint32_t* background, uint32_t width, uint32_t height,
                double t, DirtyRect& dirty, const RowExtent* rows, size_t band_rows) {
    FaceBounds bounds;
    plan.face_count = build_face_records(width, height, t, plan.records, bounds);
    plan_records(plan, background, width, height, bounds, dirty, rows, band_rows);
}

void plan_frame_from_faces(FramePlan& plan, const uint32_t* background, uint32_t width,
                           uint32_t height, const FaceRecord* records, size_t count,
                           const FaceBounds& bounds, DirtyRect& dirty, const RowExtent* rows,
                           size_t band_rows) {
    plan.face_count = std::min(count, max_face_records);
    std::copy(records, records + plan.face_count, plan.records);
    plan_records(plan, background, width, height, bounds, dirty, rows, band_rows);
}

void draw_band_counting(const FramePlan& plan, size_t band_index, uint32_t* pixels, size_t stride,
                        BandRows& out, FrameWrites* writes) {
    const int64_t y = band_first_row(plan, band_index);
    Band band;
    band.first_row = y;
    band.rows = static_cast<size_t>(
        std::clamp<int64_t>(plan.row_end - y, 0, static_cast<int64_t>(plan.band_rows)));
    out.first_row = y;
    out.rows = band.rows;
    const int64_t band_end = y + static_cast<int64_t>(band.rows);
    const uint32_t width = plan.width;

    // The quads that reach into the band, their spans and their hull, the
    // quads in order of their leftmost column.
    band.face_count = 0;
    for (size_t r = 0; r < band.rows; ++r) {
        band.hull.begin[r] = static_cast<int32_t>(width);
        band.hull.end[r] = 0;
    }
    for (size_t i = 0; i < plan.face_count; ++i) {
        const FacePolygons& face = plan.faces[i];
        if (face.row_end <= y || face.row_begin >= band_end) {
            continue;
        }
        band.faces[band.face_count] = &face;
        polygon_spans(face.quad, y, band.rows, width, band.quad[band.face_count]);
        const int32_t left = widen(band.hull, band.quad[band.face_count], band.rows);
        // Insertion by leftmost column; a band meets a handful of quads.
        size_t at = band.face_count;
        while (at > 0 && band.left[band.by_left[at - 1]] > left) {
            band.by_left[at] = band.by_left[at - 1];
            --at;
        }
        band.by_left[at] = static_cast<uint8_t>(band.face_count);
        band.left[band.face_count] = left;
        ++band.face_count;
    }
    for (size_t i = 0; i < band.face_count; ++i) {
        band.quad_by_left[i] = &band.quad[band.by_left[i]];
    }

    // The previous frame's extent on each row: from the row table, or the
    // whole old rectangle.
    const DirtyRect& old = plan.old_rect;
    const bool had_old = old.y0 < old.y1 && old.x0 < old.x1;
    for (size_t r = 0; r < band.rows; ++r) {
        const int64_t row_y = y + static_cast<int64_t>(r);
        const bool in_old = had_old && row_y >= old.y0 && row_y < old.y1;
        out.previous[r] = !in_old                    ? no_extent
                          : plan.old_rows != nullptr ? plan.old_rows[row_y]
                                                     : RowExtent{old.x0, old.x1};
    }

    // First the background where no quad of this frame lands, then the faces
    // far to near.
    uint64_t* restored = writes != nullptr ? &writes->restored : nullptr;
    uint64_t* filled = writes != nullptr ? &writes->filled : nullptr;
    const uint32_t* background = plan.background + static_cast<size_t>(y) * width;
    uint32_t* row = pixels;
    for (size_t r = 0; r < band.rows; ++r, row += stride, background += width) {
        background_under(row, background, out.previous[r], band, r, restored);
        out.drawn[r] = RowExtent{band.hull.begin[r], band.hull.end[r]};
    }
    if (paint_faces(band, width, pixels, stride, out.drawn, filled)) {
        // A sticker outside its quad drew where no background was put: once
        // more, with the background under the whole of both extents first.
        background = plan.background + static_cast<size_t>(y) * width;
        row = pixels;
        for (size_t r = 0; r < band.rows; ++r, row += stride, background += width) {
            const RowExtent a = out.previous[r];
            const RowExtent b = out.drawn[r];
            if (!extent_empty(a) && (extent_empty(b) || apart(a, b))) {
                restore(row, background, a.begin, a.end, restored);
                restore(row, background, b.begin, b.end, restored);
            } else if (!extent_empty(b)) {
                restore(row, background, extent_empty(a) ? b.begin : std::min(a.begin, b.begin),
                        extent_empty(a) ? b.end : std::max(a.end, b.end), restored);
            }
        }
        paint_faces(band, width, pixels, stride, out.drawn, filled);
    }
    for (size_t r = 0; r < band.rows; ++r) {
        if (extent_empty(out.drawn[r])) {
            out.drawn[r] = no_extent;
        }
    }
}

void draw_band(const FramePlan& plan, size_t band, uint32_t* pixels, size_t stride, BandRows& out) {
    draw_band_counting(plan, band, pixels, stride, out, nullptr);
}

void render_frame(Canvas target, const uint32_t* background, DirtyRect& dirty, double t,
                  FrameWrites* writes) {
    static_assert(sizeof(FramePlan) < 256 * 1024, "a plan lives on the stack");
    FramePlan plan;
    plan_frame(plan, background, target.width, target.height, t, dirty, nullptr, max_band_rows);
    BandRows rows;
    for (size_t b = 0; b < plan.band_count; ++b) {
        draw_band_counting(
            plan, b, target.pixels + static_cast<size_t>(band_first_row(plan, b)) * target.stride,
            target.stride, rows, writes);
    }
}
