// lab-record: records an ALSA capture device as raw S16_LE stereo at 48000 Hz
// (or RATE) until SIGINT or SIGTERM.
//
//   lab-record DEVICE FILE [RATE [TIMING]]
//
// Prints "recording" once the capture runs, and at the end "frames N overruns N"
// on standard output. Exit status 0, or 1 when the device cannot be used.
// With TIMING, after each read a line "NANOSECONDS FRAMES" goes there: the
// CLOCK_MONOTONIC time and the device's capture position then (frames read
// so far plus those waiting to be read), so that each recorded frame can be
// put on the clock.
#include <alsa/asoundlib.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static volatile sig_atomic_t stop_now;

static void on_signal(int sig) {
    (void)sig;
    stop_now = 1;
}

int main(int argc, char** argv) {
    if (argc < 3 || argc > 5) {
        fputs("Usage: lab-record DEVICE FILE [RATE [TIMING]]\n", stderr);
        return 2;
    }
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_signal;
    sigaction(SIGINT, &sa, NULL);
    sigaction(SIGTERM, &sa, NULL);

    FILE* out = fopen(argv[2], "wb");
    if (!out) {
        perror(argv[2]);
        return 1;
    }
    FILE* timing = NULL;
    if (argc == 5 && !(timing = fopen(argv[4], "w"))) {
        perror(argv[4]);
        return 1;
    }
    snd_pcm_t* pcm;
    int err = snd_pcm_open(&pcm, argv[1], SND_PCM_STREAM_CAPTURE, 0);
    if (err < 0) {
        fprintf(stderr, "lab-record: open %s: %s\n", argv[1], snd_strerror(err));
        return 1;
    }
    // A long buffer, so that a busy emulator never loses captured frames.
    const unsigned rate = argc >= 4 ? (unsigned)strtoul(argv[3], NULL, 10) : 48000;
    err = snd_pcm_set_params(pcm, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED, 2, rate, 0,
                             500000);
    if (err < 0) {
        fprintf(stderr, "lab-record: configure %s: %s\n", argv[1], snd_strerror(err));
        return 1;
    }
    err = snd_pcm_start(pcm);
    if (err < 0) {
        fprintf(stderr, "lab-record: start: %s\n", snd_strerror(err));
        return 1;
    }
    puts("recording");
    fflush(stdout);

    static int16_t buf[2 * 1024];
    unsigned long long frames = 0;
    unsigned overruns = 0;
    while (!stop_now) {
        const snd_pcm_sframes_t r = snd_pcm_readi(pcm, buf, 1024);
        if (r == -EINTR)
            continue;
        if (r == -EPIPE) {
            ++overruns;
            snd_pcm_prepare(pcm);
            snd_pcm_start(pcm);
            continue;
        }
        if (r < 0) {
            fprintf(stderr, "lab-record: read: %s\n", snd_strerror((int)r));
            return 1;
        }
        fwrite(buf, 4, (size_t)r, out);
        frames += (unsigned long long)r;
        snd_pcm_sframes_t waiting = 0;
        if (timing && snd_pcm_delay(pcm, &waiting) == 0) {
            struct timespec ts;
            clock_gettime(CLOCK_MONOTONIC, &ts);
            fprintf(timing, "%lld %lld\n", (long long)ts.tv_sec * 1000000000 + ts.tv_nsec,
                    (long long)frames + (long long)waiting);
        }
    }
    snd_pcm_close(pcm);
    fclose(out);
    if (timing)
        fclose(timing);
    printf("frames %llu overruns %u\n", frames, overruns);
    return 0;
}
