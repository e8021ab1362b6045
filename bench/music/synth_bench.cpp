// Synthesizer throughput, in the chunks the playback thread uses. The frame
// rate counter divided by 48000 is the real-time factor on this machine.
#include "synth.h"

#include <benchmark/benchmark.h>

#include <cstdint>

namespace {

void BM_synth_render(benchmark::State& bench) {
    SynthState s;
    synth_init(s);
    int16_t chunk[2 * synth_max_chunk];
    for (auto _ : bench) {
        synth_render(s, chunk, synth_max_chunk);
        benchmark::DoNotOptimize(chunk);
        benchmark::ClobberMemory();
    }
    bench.counters["frames/s"] = benchmark::Counter(double(bench.iterations()) * synth_max_chunk,
                                                    benchmark::Counter::kIsRate);
    bench.counters["x realtime"] = benchmark::Counter(
        double(bench.iterations()) * synth_max_chunk / sample_rate, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_synth_render);

// The stop fade, rendered over and over from the start of its 3000 frames.
void BM_synth_render_fade(benchmark::State& bench) {
    SynthState s;
    synth_init(s);
    int16_t chunk[2 * synth_max_chunk];
    uint32_t fade_left = synth_fade_frames;
    uint64_t frames = 0;
    for (auto _ : bench) {
        const uint32_t n = fade_left < synth_max_chunk ? fade_left : synth_max_chunk;
        synth_render(s, chunk, n, fade_left);
        benchmark::DoNotOptimize(chunk);
        benchmark::ClobberMemory();
        frames += n;
        fade_left -= n;
        if (fade_left == 0)
            fade_left = synth_fade_frames;
    }
    bench.counters["frames/s"] = benchmark::Counter(double(frames), benchmark::Counter::kIsRate);
    bench.counters["x realtime"] =
        benchmark::Counter(double(frames) / sample_rate, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_synth_render_fade);

void BM_to_s24(benchmark::State& bench) {
    SynthState s;
    synth_init(s);
    int16_t chunk[2 * synth_max_chunk];
    int32_t wide[2 * synth_max_chunk];
    // A chunk of real music, past the start fade.
    for (int i = 0; i < 20; ++i)
        synth_render(s, chunk, synth_max_chunk);
    for (auto _ : bench) {
        to_s24(chunk, wide, 2 * synth_max_chunk);
        benchmark::DoNotOptimize(wide);
        benchmark::ClobberMemory();
    }
    bench.counters["samples/s"] = benchmark::Counter(
        double(bench.iterations()) * 2 * synth_max_chunk, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_to_s24);

} // namespace

BENCHMARK_MAIN();
