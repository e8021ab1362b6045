// sync-check: how far the picture on the lab's display is from the sound.
//
//   sync-check WIDTH HEIGHT SCANOUT RECORDING TIMING
//
// SCANOUT: what lab-scanout saw of the cube's framebuffer (WIDTH x HEIGHT):
// the times of the vertical blanks, and each new picture with the blank it
// was first seen at. RECORDING: the loopback's capture side as lab-record
// wrote it (raw S16_LE stereo, 48000 Hz), started before the cube; TIMING:
// lab-record's time stamps of its capture position.
//
// The audible song position at a time is the capture position then (the
// upper edge of the time-stamped positions, fitted as a line: a position is
// never read before it was reached) minus the recording frame where the song
// starts. The scene time a picture shows is found by drawing the cube with
// the renderer (which is exact) at candidate times and taking the one that
// matches the sampled pixels.
//
// The offset at a vertical blank is the scene time of the picture in the
// framebuffer then minus the audible position: negative when the picture is
// behind the sound. It wanders by a frame period of the program as its frames
// slide against the blanks, so the drift is taken from the pictures
// themselves: their scene time minus the audible position at the blank each
// was first seen at, the freshest of each whole 2 s (of ten pictures at least),
// fitted as a line from 6 s of song on, once the clock has settled on the
// device's rate. Blanks and pictures from 2 s of song on are
// judged, while the recording holds the song; where the player ran dry (an
// underrun) and the song breaks off, from 3 s after it goes on again.
//
// Prints the figures; exit 0 when they lie within the bounds (mean offset at
// the blanks from -40 to +10 ms, standard deviation at most 10 ms, drift at
// most 5 ms per minute, over at least 20 s, at least half of the pictures
// matched: one looked at while the cube was copying the next one in, which is
// slow under emulation, shows two scene times and matches none), 1 otherwise,
// 2 on a usage error. Only blanks and pictures looked at within 4 ms of their
// blank are judged.
#include "background.h"
#include "render_internal.h"
#include "song_frames.h"
#include "synth.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr double mean_min_ms = -40, mean_max_ms = 10, sd_max_ms = 10, drift_max_ms_per_min = 5;
constexpr double span_min_s = 20, judged_from_s = 2, settle_s = 3, matched_share_min = 0.5;
// A look at the framebuffer later than this after the blank may show a newer
// picture than the one scanned out at the blank: such blanks are not judged.
constexpr double look_late_max_s = 0.004;
constexpr double drift_window_s = 2;
// The clock settles on the device's rate within the first seconds; the drift
// is what it does after that.
constexpr double drift_from_s = 6;

bool read_all(const char* path, std::vector<unsigned char>& bytes) {
    FILE* f = std::fopen(path, "rb");
    if (!f) {
        std::perror(path);
        return false;
    }
    unsigned char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        bytes.insert(bytes.end(), buf, buf + n);
    std::fclose(f);
    return true;
}

struct Line {
    double a = 0, b = 0; // y = a + b x
};

Line fit(const std::vector<double>& x, const std::vector<double>& y) {
    const size_t n = x.size();
    double mx = 0, my = 0;
    for (size_t i = 0; i < n; ++i) {
        mx += x[i];
        my += y[i];
    }
    mx /= n;
    my /= n;
    double sxx = 0, sxy = 0;
    for (size_t i = 0; i < n; ++i) {
        sxx += (x[i] - mx) * (x[i] - mx);
        sxy += (x[i] - mx) * (y[i] - my);
    }
    Line l;
    l.b = sxx > 0 ? sxy / sxx : 0;
    l.a = my - l.b * mx;
    return l;
}

// Recording frames [from, to) hold the song's frames from from - song_at on.
struct Stretch {
    size_t from, to;
    double song_at;
};

struct Record {
    uint32_t tag, number;
    int64_t first_ns, second_ns;
};

struct Blank {
    double at;   // CLOCK_MONOTONIC seconds
    double late; // seconds from the blank to the look at the framebuffer
};

struct Picture {
    double appeared; // CLOCK_MONOTONIC seconds of the blank it was first seen at
    double late;     // seconds from that blank to the look
    size_t pixels;   // offset of its pixels in the scanout file
    bool matched;
    double scene; // seconds, when matched
};

// Draws the cube at scene time t and counts the sampled pixels that differ.
struct Matcher {
    unsigned width, height;
    uint32_t x0, y0, step, columns, rows;
    std::vector<uint32_t> background, canvas;
    DirtyRect dirty{};

    size_t mismatches(const uint32_t* sampled, double t) {
        render_frame(Canvas{canvas.data(), width, height, width}, background.data(), dirty, t);
        size_t n = 0;
        for (uint32_t r = 0; r < rows; ++r) {
            const uint32_t* row = &canvas[size_t{y0 + step * r} * width];
            for (uint32_t c = 0; c < columns; ++c)
                n += ((row[x0 + step * c] ^ sampled[size_t{r} * columns + c]) & 0xFFFFFF) != 0;
        }
        return n;
    }
};

} // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fputs("Usage: sync-check WIDTH HEIGHT SCANOUT RECORDING TIMING\n", stderr);
        return 2;
    }
    const unsigned width = static_cast<unsigned>(std::stoul(argv[1]));
    const unsigned height = static_cast<unsigned>(std::stoul(argv[2]));

    // Where the song starts in the recording, and how far it goes on unbroken.
    std::vector<unsigned char> raw;
    if (!read_all(argv[4], raw))
        return 1;
    std::vector<Frame> rec(raw.size() / 4);
    for (size_t i = 0; i < rec.size(); ++i)
        rec[i] = raw[4 * i] | raw[4 * i + 1] << 8 | raw[4 * i + 2] << 16 |
                 static_cast<uint32_t>(raw[4 * i + 3]) << 24;
    const std::vector<Frame> song = song_frames(rec.size());
    size_t first_song = 0, first_rec = 0;
    while (first_song < song.size() && song[first_song] == 0)
        ++first_song;
    while (first_rec < rec.size() && rec[first_rec] == 0)
        ++first_rec;
    if (first_rec == rec.size() || first_rec < first_song) {
        std::printf("the recording holds no song\n");
        return 1;
    }
    // The song, in stretches: where the player ran dry (an underrun), silence
    // or stale frames stand in the recording until the song goes on.
    std::vector<Stretch> stretches;
    for (size_t i = first_rec, p = first_song;;) {
        const size_t from = i;
        while (i < rec.size() && p < song.size() && rec[i] == song[p]) {
            ++i;
            ++p;
        }
        stretches.push_back(
            {from, i, static_cast<double>(from) - static_cast<double>(p - (i - from))});
        const size_t found = song_resumes(rec, i, song, p, 5 * 48000);
        if (found == rec.size())
            break;
        i = found;
    }
    for (const Stretch& st : stretches)
        std::printf("song: frames %.0f to %.0f at recording frames %zu to %zu\n",
                    st.from - st.song_at, st.to - st.song_at, st.from, st.to);

    // The capture position on the clock.
    FILE* tf = std::fopen(argv[5], "r");
    if (!tf) {
        std::perror(argv[5]);
        return 1;
    }
    std::vector<double> tt, tp;
    long long ns = 0, pos = 0;
    while (std::fscanf(tf, "%lld %lld", &ns, &pos) == 2) {
        tt.push_back(ns / 1e9);
        tp.push_back(static_cast<double>(pos));
    }
    std::fclose(tf);
    if (tt.size() < 100) {
        std::printf("only %zu time stamps of the capture position\n", tt.size());
        return 1;
    }
    const double t_base = tt.front();
    for (double& t : tt)
        t -= t_base;
    Line capture = fit(tt, tp);
    double above = -1e300, spread = 0;
    for (size_t i = 0; i < tt.size(); ++i) {
        const double r = tp[i] - (capture.a + capture.b * tt[i]);
        above = std::max(above, r);
        spread += r * r;
    }
    spread = std::sqrt(spread / tt.size());
    capture.a += above;
    std::printf("capture clock: %.1f ppm off 48000 Hz, positions %.2f ms around the line\n",
                (capture.b / 48000.0 - 1) * 1e6, spread / 48.0);
    // The song position audible at time t, when the recording holds the song
    // then; judged from 2 s of song on and, after an underrun, once the clock
    // has had settle_s to find the sound again; not in the last 0.1 s before
    // the song breaks off.
    auto audible = [&](double t, double& a, bool& judged) {
        const double i = capture.a + capture.b * (t - t_base);
        for (size_t k = 0; k < stretches.size(); ++k) {
            const Stretch& st = stretches[k];
            if (i < st.from || i >= st.to - 0.1 * 48000)
                continue;
            a = (i - st.song_at) / 48000.0;
            judged = a >= judged_from_s && (k == 0 || i >= st.from + settle_s * 48000);
            return true;
        }
        return false;
    };

    // The blanks and the pictures.
    std::vector<unsigned char> scan;
    if (!read_all(argv[3], scan))
        return 1;
    if (scan.size() < 24) {
        std::printf("the scanout file has no header\n");
        return 1;
    }
    uint32_t header[6];
    std::memcpy(header, scan.data(), sizeof header);
    Matcher m{width, height, header[1], header[2], header[3], header[4], header[5], {}, {}, {}};
    if (header[0] != 0x4e43534c || m.step == 0 || m.x0 + m.step * (m.columns - 1) >= width ||
        m.y0 + m.step * (m.rows - 1) >= height) {
        std::printf("the scanout file's header does not fit a %ux%u picture\n", width, height);
        return 1;
    }
    m.background.resize(size_t{width} * height);
    fill_background(Canvas{m.background.data(), width, height, width});
    m.canvas = m.background;
    const size_t count = size_t{m.columns} * m.rows;
    std::vector<Blank> blanks;
    std::vector<Picture> pictures;
    for (size_t at = 24; at + sizeof(Record) <= scan.size();) {
        Record r;
        std::memcpy(&r, scan.data() + at, sizeof r);
        at += sizeof r;
        if (r.tag == 'V') {
            blanks.push_back({r.first_ns / 1e9, (r.second_ns - r.first_ns) / 1e9});
        } else if (r.tag == 'P' && at + 4 * count <= scan.size()) {
            pictures.push_back({r.first_ns / 1e9, (r.second_ns - r.first_ns) / 1e9, at, false, 0});
            at += 4 * count;
        } else {
            std::printf("the scanout file is cut short or garbled at byte %zu\n", at);
            return 1;
        }
    }

    // Each picture's scene time: near the last one's, moved on by the time
    // between them; else anywhere from 200 ms before to 100 ms after the
    // sound. Coarse steps, then 0.1 ms around the best. A picture caught while
    // the cube was copying the next one into the buffer matches no time. The
    // two halves of the run are matched at once, each with its own canvas.
    const double rate = capture.b / 48000.0;
    auto match = [&](Matcher& mm, Picture* first, Picture* end) {
        std::vector<uint32_t> pixels(count);
        auto search = [&](double from, double to, double step, double& best_t) {
            size_t best = SIZE_MAX;
            for (double t = from; t <= to; t += step) {
                const size_t n = mm.mismatches(pixels.data(), t);
                if (n < best) {
                    best = n;
                    best_t = t;
                }
            }
            const double centre = best_t;
            for (double t = centre - step; t <= centre + step; t += 0.0001) {
                const size_t n = mm.mismatches(pixels.data(), t);
                if (n < best) {
                    best = n;
                    best_t = t;
                }
            }
            return best <= count / 500 && best_t > from + step && best_t < to - step;
        };
        size_t judged_pictures = 0;
        const Picture* last = nullptr;
        for (Picture* p = first; p != end; ++p) {
            double a = 0;
            bool judged = false;
            if (!audible(p->appeared, a, judged))
                continue;
            judged_pictures += judged && p->late <= look_late_max_s;
            std::memcpy(pixels.data(), scan.data() + p->pixels, 4 * count);
            double t = 0;
            if (last) {
                const double guess = last->scene + (p->appeared - last->appeared) * rate;
                p->matched = search(guess - 0.015, guess + 0.015, 0.001, t);
            }
            if (!p->matched)
                p->matched = search(a - 0.2, a + 0.1, 0.002, t);
            if (p->matched) {
                p->scene = t;
                last = p;
            }
        }
        return judged_pictures;
    };
    Picture* const middle = pictures.data() + pictures.size() / 2;
    Matcher second_matcher = m;
    size_t second_judged = 0;
    std::thread second(
        [&] { second_judged = match(second_matcher, middle, pictures.data() + pictures.size()); });
    const size_t first_judged = match(m, pictures.data(), middle);
    second.join();
    const size_t judged_pictures = first_judged + second_judged;

    // Offsets at the blanks: the picture in the framebuffer then.
    std::vector<double> at, offset;
    size_t next = 0;
    const Picture* shown = nullptr;
    for (const Blank& b : blanks) {
        const double tv = b.at;
        while (next < pictures.size() && pictures[next].appeared <= tv)
            shown = &pictures[next++];
        double a = 0;
        bool judged = false;
        if (!shown || !shown->matched || b.late > look_late_max_s || !audible(tv, a, judged) ||
            !judged)
            continue;
        at.push_back(tv);
        offset.push_back((shown->scene - a) * 1000);
    }
    // The pictures against the sound when each appeared, for the drift.
    std::vector<double> p_at, p_offset;
    for (const Picture& p : pictures) {
        double a = 0;
        bool judged = false;
        if (!p.matched || p.late > look_late_max_s || !audible(p.appeared, a, judged) || !judged ||
            a < drift_from_s)
            continue;
        p_at.push_back(p.appeared);
        p_offset.push_back((p.scene - a) * 1000);
    }
    std::printf("blanks: %zu, %zu judged (looked at within %.0f ms); pictures: %zu, %zu judged, "
                "%zu of them matched\n",
                blanks.size(), at.size(), look_late_max_s * 1000, pictures.size(), judged_pictures,
                p_at.size());
    if (at.size() < 2 || p_at.size() < 2) {
        std::printf("  too few blanks or pictures to judge\n");
        return 1;
    }
    double mean = 0, worst = 0;
    for (double o : offset) {
        mean += o;
        if (std::fabs(o) > std::fabs(worst))
            worst = o;
    }
    mean /= offset.size();
    double sd = 0;
    for (double o : offset)
        sd += (o - mean) * (o - mean);
    sd = std::sqrt(sd / offset.size());
    double p_mean = 0;
    for (double o : p_offset)
        p_mean += o;
    p_mean /= p_offset.size();
    // The freshest picture of each window: a frame that took long to draw,
    // as on a busy emulator, is late by the time it took, which says nothing
    // about the clock. (A picture is never matched to a later scene time than
    // it shows, nor the sound put later than it was: the freshest is not an
    // outlier.) Only whole windows count: the pictures' end cuts the last one
    // short, and a shorter window has fewer pictures to hold a fresh one, so
    // it would sit lower by that alone and tilt the line down.
    std::vector<double> w_at, w_offset;
    for (size_t i = 0; i < p_at.size();) {
        size_t j = i;
        while (j < p_at.size() && p_at[j] < p_at[i] + drift_window_s)
            ++j;
        if (j - i >= 10 && p_at[i] + drift_window_s <= p_at.back()) {
            w_at.push_back((p_at[i] + p_at[j - 1]) / 2);
            w_offset.push_back(*std::max_element(p_offset.begin() + i, p_offset.begin() + j));
        }
        i = j;
    }
    const Line trend = fit(w_at, w_offset);
    const double span = p_at.back() - p_at.front();
    const double drift = w_at.size() >= 2 ? trend.b * 60 : 1e9;
    std::printf("offset at the blanks (picture minus sound): mean %.1f ms, sd %.1f ms, worst %.1f "
                "ms\n",
                mean, sd, worst);
    std::printf("pictures at the blank they were first seen at: mean %.1f ms, drift %.2f ms/min "
                "over %.1f s\n",
                p_mean, drift, span);

    bool ok = true;
    if (mean < mean_min_ms || mean > mean_max_ms) {
        std::printf("  the mean offset lies outside %.0f to %.0f ms\n", mean_min_ms, mean_max_ms);
        ok = false;
    }
    if (sd > sd_max_ms) {
        std::printf("  the standard deviation exceeds %.0f ms\n", sd_max_ms);
        ok = false;
    }
    if (std::fabs(drift) > drift_max_ms_per_min) {
        std::printf("  the drift exceeds %.0f ms per minute\n", drift_max_ms_per_min);
        ok = false;
    }
    if (span < span_min_s) {
        std::printf("  the samples span less than %.0f s\n", span_min_s);
        ok = false;
    }
    if (p_at.size() < matched_share_min * judged_pictures) {
        std::printf("  fewer than %.0f %% of the samples matched a scene time\n",
                    matched_share_min * 100);
        ok = false;
    }
    return ok ? 0 : 1;
}
