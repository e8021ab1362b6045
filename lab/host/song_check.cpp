// song-check: judges a recording of the loopback's capture side against the
// song as the synthesizer renders it.
//
//   song-check FILE UNDERRUNS
//
// FILE is raw S16_LE stereo at 48000 Hz; UNDERRUNS is how many underruns the
// player reported. The recording must be: silence, then the song from its first
// frame, sample for sample, no frame of it lost or changed, then the
// stop fade of 3000 frames, which continues the song from the next chunk
// boundary; whatever follows (stale ring-buffer frames, silence) is allowed.
// Only where the player reported underruns may stretches of foreign frames
// (silence and the loopback's stale ring-buffer frames, up to three stretches
// for each underrun, as the loopback stops and restarts) stand between two
// parts of the song.
// Prints what it found; exit 0 when the recording is right, 1 otherwise.
#include "song_frames.h"
#include "synth.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

// The stop fade as the player renders it when the song stands at frame start
// (a multiple of the chunk size).
std::vector<Frame> fade_frames(size_t start) {
    static SynthState state;
    synth_init(state);
    int16_t chunk[2 * synth_max_chunk];
    for (size_t done = 0; done < start; done += synth_max_chunk)
        synth_render(state, chunk, synth_max_chunk);
    std::vector<Frame> out;
    for (uint32_t left = synth_fade_frames; left > 0;) {
        const uint32_t n = left < synth_max_chunk ? left : synth_max_chunk;
        synth_render(state, chunk, n, left);
        for (uint32_t i = 0; i < n; ++i)
            out.push_back(static_cast<uint16_t>(chunk[2 * i]) |
                          static_cast<uint32_t>(static_cast<uint16_t>(chunk[2 * i + 1])) << 16);
        left -= n;
    }
    return out;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fputs("Usage: song-check FILE UNDERRUNS\n", stderr);
        return 2;
    }
    const unsigned underruns = static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10));
    FILE* f = std::fopen(argv[1], "rb");
    if (!f) {
        std::perror(argv[1]);
        return 1;
    }
    std::vector<Frame> rec;
    Frame frame;
    while (std::fread(&frame, 4, 1, f) == 1)
        rec.push_back(frame);
    std::fclose(f);

    const std::vector<Frame> song = song_frames(rec.size() + 2 * synth_max_chunk);
    size_t first_song = 0;
    while (first_song < song.size() && song[first_song] == 0)
        ++first_song;
    size_t i = 0;
    while (i < rec.size() && rec[i] == 0)
        ++i;
    std::printf("recording: %zu frames, %zu of leading silence\n", rec.size(), i);
    if (i == rec.size()) {
        std::printf("  nothing but silence was recorded\n");
        return 1;
    }

    // The song, sample for sample; a foreign stretch only where an underrun was.
    size_t p = first_song;
    unsigned gaps = 0;
    for (;;) {
        while (i < rec.size() && p < song.size() && rec[i] == song[p]) {
            ++i;
            ++p;
        }
        if (i == rec.size())
            break;
        // Does the song go on within a second (after an underrun's stale frames)?
        const size_t found = song_resumes(rec, i, song, p, 48000);
        if (found == rec.size())
            break;
        std::printf("  %zu foreign frames at recording frame %zu (song frame %zu), then the song "
                    "goes on\n",
                    found - i, i, p);
        ++gaps;
        i = found;
    }
    std::printf("song: frames %zu to %zu matched sample for sample (%.3f s)\n", first_song, p,
                (p - first_song) / 48000.0);
    bool ok = true;
    if (gaps > 3 * underruns) {
        std::printf("  %u interruptions of the song, but %u underruns reported\n", gaps, underruns);
        ok = false;
    }
    if (i == rec.size()) {
        std::printf("  the recording ends inside the song: no stop fade\n");
        return 1;
    }
    if (p - first_song < 48000) {
        std::printf("  less than one second of the song was recorded\n");
        ok = false;
    }

    // The fade starts at a chunk boundary: the one where the last chunk played
    // ended, or a later one when the player abandoned a chunk at the stop. Its
    // first frame is the song's own (the fade multiplier starts at 1), so the
    // song may seem to have gone on for a frame or so into it.
    size_t best = 0, best_start = 0, best_at = i;
    const size_t first_boundary = p / synth_max_chunk * synth_max_chunk;
    for (size_t start = first_boundary; start <= first_boundary + 2 * synth_max_chunk;
         start += synth_max_chunk) {
        if (start + synth_max_chunk <= p)
            continue;
        const size_t at = start < p ? i - (p - start) : i;
        const std::vector<Frame> fade = fade_frames(start);
        size_t k = 0;
        while (k < fade.size() && at + k < rec.size() && rec[at + k] == fade[k])
            ++k;
        if (k > best) {
            best = k;
            best_start = start;
            best_at = at;
        }
    }
    i = best_at;
    if (best == synth_fade_frames) {
        std::printf("fade: all %u frames of the stop fade follow, from song frame %zu\n",
                    synth_fade_frames, best_start);
    } else {
        const std::vector<Frame> fade = fade_frames(best_start ? best_start : first_boundary);
        const size_t at = i + best;
        std::printf("  the stop fade does not follow the song: %zu of %u fade frames match; at "
                    "recording frame %zu expected 0x%08x, got 0x%08x\n",
                    best, synth_fade_frames, at, best < fade.size() ? fade[best] : 0,
                    at < rec.size() ? rec[at] : 0);
        ok = false;
    }
    size_t tail = 0;
    for (size_t j = i + best; j < rec.size(); ++j)
        tail += rec[j] != 0;
    std::printf("after the fade: %zu frames, %zu of them not silent\n", rec.size() - i - best,
                tail);
    return ok ? 0 : 1;
}
