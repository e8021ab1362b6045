// A virtual playback card for the music tests, loaded by alsa-lib as an
// external I/O plugin of type "vcard". It consumes frames in real time from
// CLOCK_MONOTONIC at the configured rate (or off it by a clock error), wakes snd_pcm_wait through a
// timerfd armed for the moment avail_min frames are free, reports the true delay, and appends every
// frame it is given to a file. Its configuration can make it misbehave the way real devices do (see
// the option list in vcard.conf.in).
#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

namespace {

struct CardOptions {
    std::string record; // raw frames as given, appended
    std::string log;    // one line per transfer: its frame count
    std::string timing; // one line per start: its time and the clock error
    bool refuse_s16 = false;
    bool refuse_48k = false;
    bool fail_open = false;
    uint64_t stall_after = 0; // frames played in all; then the position freezes
    uint64_t xrun_every = 0;  // frames played per run; then an underrun
    uint64_t short_max = 0;   // frames accepted per write call, at most
    int64_t delay_jump = 0;   // added to every second delay report
    bool fail_prepare_after_xrun = false;
    bool delay_fails = false;     // every delay report fails (Input/output error)
    uint64_t open_delay_ms = 0;   // opening takes this long
    uint64_t config_delay_ms = 0; // each hardware configuration takes this long
    bool instant = false;         // plays every frame the moment it gets it
    int64_t clock_ppm = 0;        // the card's clock runs fast (> 0) or slow by this
};

struct Card {
    snd_pcm_ioplug_t io{};
    CardOptions opt;
    int timer_fd = -1;
    int record_fd = -1;
    int log_fd = -1;
    int timing_fd = -1;

    snd_pcm_uframes_t avail_min = 1;
    snd_pcm_uframes_t boundary = 0;
    unsigned frame_bytes = 0;

    bool running = false;
    int64_t start_ns = 0;
    uint64_t queued = 0;      // frames taken since the last prepare
    uint64_t played = 0;      // frames played since the last prepare
    uint64_t played_base = 0; // frames played before the last prepare
    bool xrun = false;
    bool seen_xrun = false;
    bool refuse_next = false; // short writes: end the current write call
    uint64_t delay_calls = 0;
};

int64_t now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

Card* card_of(snd_pcm_ioplug_t* io) {
    return static_cast<Card*>(io->private_data);
}

// Frames the card's clock counts in elapsed_ns nanoseconds of CLOCK_MONOTONIC.
uint64_t frames_in(const Card& c, int64_t elapsed_ns) {
    const __int128 scaled =
        static_cast<__int128>(elapsed_ns) * c.io.rate * (1000000 + c.opt.clock_ppm);
    return static_cast<uint64_t>(scaled / (static_cast<__int128>(1000000000) * 1000000));
}

// CLOCK_MONOTONIC nanoseconds after the start when the card's clock has
// counted frames (the first whole nanosecond at which frames_in reaches it).
int64_t time_of(const Card& c, uint64_t frames) {
    const __int128 per = static_cast<__int128>(c.io.rate) * (1000000 + c.opt.clock_ppm);
    const __int128 scaled = static_cast<__int128>(frames) * 1000000000 * 1000000;
    return static_cast<int64_t>((scaled + per - 1) / per);
}

// Brings played up to now; raises the underrun when the device ran dry or the
// configured underrun point is reached.
void advance(Card& c) {
    if (c.opt.instant) {
        // Like a null sink: nothing is ever queued, nothing runs dry.
        c.played = c.queued;
        return;
    }
    if (!c.running || c.xrun)
        return;
    uint64_t due = frames_in(c, now_ns() - c.start_ns);
    bool dry = due >= c.queued;
    if (due > c.queued)
        due = c.queued;
    if (c.opt.stall_after) {
        uint64_t limit = c.opt.stall_after > c.played_base ? c.opt.stall_after - c.played_base : 0;
        if (due >= limit) {
            due = limit;
            dry = false; // a frozen device never runs dry
        }
    }
    if (c.opt.xrun_every && due >= c.opt.xrun_every) {
        due = c.opt.xrun_every;
        dry = true;
    }
    if (due > c.played)
        c.played = due;
    if (dry) {
        c.xrun = true;
        c.seen_xrun = true;
    }
}

uint64_t avail_now(const Card& c) {
    uint64_t in_buffer = c.queued - c.played;
    return in_buffer >= c.io.buffer_size ? 0 : c.io.buffer_size - in_buffer;
}

void write_all(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t w = write(fd, data, size);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return;
        data += w;
        size -= static_cast<size_t>(w);
    }
}

int card_start(snd_pcm_ioplug_t* io) {
    Card& c = *card_of(io);
    c.running = true;
    c.start_ns = now_ns();
    if (c.timing_fd >= 0) {
        // When the position started counting, from which total, how fast.
        char line[96];
        int len =
            std::snprintf(line, sizeof line, "%lld %llu %lld\n", static_cast<long long>(c.start_ns),
                          static_cast<unsigned long long>(c.played_base),
                          static_cast<long long>(c.opt.clock_ppm));
        write_all(c.timing_fd, line, static_cast<size_t>(len));
    }
    return 0;
}

int card_stop(snd_pcm_ioplug_t* io) {
    Card& c = *card_of(io);
    advance(c);
    c.running = false;
    return 0;
}

snd_pcm_sframes_t card_pointer(snd_pcm_ioplug_t* io) {
    Card& c = *card_of(io);
    advance(c);
    if (c.xrun)
        return -EPIPE;
    return static_cast<snd_pcm_sframes_t>(c.boundary ? c.played % c.boundary : c.played);
}

snd_pcm_sframes_t card_transfer(snd_pcm_ioplug_t* io, const snd_pcm_channel_area_t* areas,
                                snd_pcm_uframes_t offset, snd_pcm_uframes_t size) {
    Card& c = *card_of(io);
    if (c.refuse_next) {
        c.refuse_next = false;
        return -EAGAIN;
    }
    if (c.opt.short_max && size > c.opt.short_max) {
        size = c.opt.short_max;
        c.refuse_next = true;
    }
    const char* base = static_cast<const char*>(areas[0].addr);
    const char* data = base + (areas[0].first + offset * areas[0].step) / 8;
    if (c.record_fd >= 0)
        write_all(c.record_fd, data, size * c.frame_bytes);
    if (c.log_fd >= 0) {
        char line[32];
        int len = std::snprintf(line, sizeof line, "%lu\n", static_cast<unsigned long>(size));
        write_all(c.log_fd, line, static_cast<size_t>(len));
    }
    c.queued += size;
    return static_cast<snd_pcm_sframes_t>(size);
}

int card_close(snd_pcm_ioplug_t* io) {
    Card* c = card_of(io);
    if (c->timer_fd >= 0)
        close(c->timer_fd);
    if (c->record_fd >= 0)
        close(c->record_fd);
    if (c->log_fd >= 0)
        close(c->log_fd);
    if (c->timing_fd >= 0)
        close(c->timing_fd);
    delete c;
    return 0;
}

void sleep_ms(uint64_t ms) {
    timespec pause{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000};
    while (nanosleep(&pause, &pause) != 0) {
    }
}

int card_hw_params(snd_pcm_ioplug_t* io, snd_pcm_hw_params_t*) {
    Card& c = *card_of(io);
    sleep_ms(c.opt.config_delay_ms);
    c.frame_bytes =
        io->channels * static_cast<unsigned>(snd_pcm_format_physical_width(io->format)) / 8;
    return 0;
}

int card_sw_params(snd_pcm_ioplug_t* io, snd_pcm_sw_params_t* params) {
    Card& c = *card_of(io);
    int err = snd_pcm_sw_params_get_avail_min(params, &c.avail_min);
    if (err < 0)
        return err;
    return snd_pcm_sw_params_get_boundary(params, &c.boundary);
}

int card_prepare(snd_pcm_ioplug_t* io) {
    Card& c = *card_of(io);
    if (c.opt.fail_prepare_after_xrun && c.seen_xrun)
        return -EIO;
    c.played_base += c.played;
    c.played = 0;
    c.queued = 0;
    c.running = false;
    c.xrun = false;
    c.refuse_next = false;
    return 0;
}

int card_poll_count(snd_pcm_ioplug_t*) {
    return 1;
}

// Arms the timer for the moment the next wake-up is due: now when an underrun
// is pending or avail_min frames are free, else when enough frames have
// played; never while the device is stopped or frozen.
void arm_timer(Card& c) {
    itimerspec expiry{};
    advance(c);
    int64_t at = 0;
    if (c.xrun || avail_now(c) >= c.avail_min) {
        at = now_ns();
    } else if (c.running) {
        uint64_t target = c.played + (c.avail_min - avail_now(c));
        if (c.opt.xrun_every && c.opt.xrun_every < target)
            target = c.opt.xrun_every; // wake for the underrun
        bool frozen = c.opt.stall_after && c.played_base + target > c.opt.stall_after;
        if (!frozen)
            at = c.start_ns + time_of(c, target);
    }
    if (at > 0) {
        expiry.it_value.tv_sec = at / 1000000000;
        expiry.it_value.tv_nsec = at % 1000000000;
        if (expiry.it_value.tv_sec == 0 && expiry.it_value.tv_nsec == 0)
            expiry.it_value.tv_nsec = 1;
    }
    // Should arming fail, snd_pcm_wait merely times out: the caller retries.
    if (timerfd_settime(c.timer_fd, TFD_TIMER_ABSTIME, &expiry, nullptr) != 0)
        SNDERR("vcard: timerfd_settime: %s", std::strerror(errno));
}

int card_poll_descriptors(snd_pcm_ioplug_t* io, pollfd* pfd, unsigned int space) {
    Card& c = *card_of(io);
    if (space < 1)
        return 0;
    arm_timer(c);
    pfd[0].fd = c.timer_fd;
    pfd[0].events = POLLIN;
    pfd[0].revents = 0;
    return 1;
}

int card_poll_revents(snd_pcm_ioplug_t* io, pollfd* pfd, unsigned int nfds,
                      unsigned short* revents) {
    Card& c = *card_of(io);
    *revents = 0;
    if (nfds < 1 || !(pfd[0].revents & POLLIN))
        return 0;
    uint64_t expirations = 0;
    ssize_t r = read(c.timer_fd, &expirations, sizeof expirations);
    (void)r; // a spurious wake-up is re-checked below
    advance(c);
    if (c.xrun) {
        // Keep reporting the error until the stream is prepared again.
        snd_pcm_ioplug_set_state(io, SND_PCM_STATE_XRUN);
        *revents = POLLERR;
        return 0;
    }
    if (avail_now(c) >= c.avail_min) {
        *revents = POLLOUT;
        return 0;
    }
    arm_timer(c);
    return 0;
}

int card_delay(snd_pcm_ioplug_t* io, snd_pcm_sframes_t* delayp) {
    Card& c = *card_of(io);
    if (c.opt.delay_fails)
        return -EIO;
    advance(c);
    if (c.xrun)
        return -EPIPE;
    snd_pcm_sframes_t d = static_cast<snd_pcm_sframes_t>(c.queued - c.played);
    c.delay_calls += 1;
    if (c.opt.delay_jump && (c.delay_calls % 2) == 0)
        d += c.opt.delay_jump;
    *delayp = d;
    return 0;
}

const snd_pcm_ioplug_callback_t card_callbacks = {
    .start = card_start,
    .stop = card_stop,
    .pointer = card_pointer,
    .transfer = card_transfer,
    .close = card_close,
    .hw_params = card_hw_params,
    .hw_free = nullptr,
    .sw_params = card_sw_params,
    .prepare = card_prepare,
    .drain = nullptr,
    .pause = nullptr,
    .resume = nullptr,
    .poll_descriptors_count = card_poll_count,
    .poll_descriptors = card_poll_descriptors,
    .poll_revents = card_poll_revents,
    .dump = nullptr,
    .delay = card_delay,
    .query_chmaps = nullptr,
    .get_chmap = nullptr,
    .set_chmap = nullptr,
};

int read_options(snd_config_t* conf, CardOptions& opt) {
    snd_config_iterator_t i, next;
    snd_config_for_each(i, next, conf) {
        snd_config_t* n = snd_config_iterator_entry(i);
        const char* id = nullptr;
        if (snd_config_get_id(n, &id) < 0)
            continue;
        std::string key = id;
        if (key == "comment" || key == "type" || key == "hint")
            continue;
        if (key == "record" || key == "log" || key == "timing") {
            const char* s = nullptr;
            if (snd_config_get_string(n, &s) < 0) {
                SNDERR("vcard: %s must be a string", id);
                return -EINVAL;
            }
            (key == "record" ? opt.record : key == "log" ? opt.log : opt.timing) = s;
            continue;
        }
        long long v = 0;
        if (snd_config_get_integer64(n, &v) < 0) {
            long lv = 0;
            if (snd_config_get_integer(n, &lv) < 0) {
                SNDERR("vcard: %s must be an integer", id);
                return -EINVAL;
            }
            v = lv;
        }
        if (key == "refuse_s16")
            opt.refuse_s16 = v != 0;
        else if (key == "refuse_48k")
            opt.refuse_48k = v != 0;
        else if (key == "fail_open")
            opt.fail_open = v != 0;
        else if (key == "stall_after")
            opt.stall_after = static_cast<uint64_t>(v);
        else if (key == "xrun_every")
            opt.xrun_every = static_cast<uint64_t>(v);
        else if (key == "short_max")
            opt.short_max = static_cast<uint64_t>(v);
        else if (key == "delay_jump")
            opt.delay_jump = v;
        else if (key == "fail_prepare_after_xrun")
            opt.fail_prepare_after_xrun = v != 0;
        else if (key == "delay_fails")
            opt.delay_fails = v != 0;
        else if (key == "open_delay_ms")
            opt.open_delay_ms = static_cast<uint64_t>(v);
        else if (key == "config_delay_ms")
            opt.config_delay_ms = static_cast<uint64_t>(v);
        else if (key == "instant")
            opt.instant = v != 0;
        else if (key == "clock_ppm") {
            if (v <= -1000000 || v >= 1000000) {
                SNDERR("vcard: clock_ppm must lie between -1000000 and 1000000");
                return -EINVAL;
            }
            opt.clock_ppm = v;
        } else {
            SNDERR("vcard: unknown field %s", id);
            return -EINVAL;
        }
    }
    return 0;
}

int open_output(const std::string& path, int& fd) {
    if (path.empty())
        return 0;
    fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    return fd < 0 ? -errno : 0;
}

int set_constraints(Card& c) {
    static const unsigned int access[] = {SND_PCM_ACCESS_RW_INTERLEAVED};
    static const unsigned int both_formats[] = {SND_PCM_FORMAT_S16_LE, SND_PCM_FORMAT_S24_LE};
    static const unsigned int only_s24[] = {SND_PCM_FORMAT_S24_LE};
    static const unsigned int rate_48k[] = {48000};
    static const unsigned int rate_44k[] = {44100};
    snd_pcm_ioplug_t* io = &c.io;
    int err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_ACCESS, 1, access);
    if (err >= 0) {
        if (c.opt.refuse_s16)
            err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_FORMAT, 1, only_s24);
        else
            err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_FORMAT, 2, both_formats);
    }
    if (err >= 0)
        err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_CHANNELS, 2, 2);
    if (err >= 0)
        err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_RATE, 1,
                                            c.opt.refuse_48k ? rate_44k : rate_48k);
    if (err >= 0)
        err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIOD_BYTES, 256, 1 << 16);
    if (err >= 0)
        err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIODS, 2, 64);
    if (err >= 0)
        err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_BUFFER_BYTES, 512, 1 << 20);
    return err;
}

} // namespace

extern "C" {

SND_PCM_PLUGIN_DEFINE_FUNC(vcard) {
    (void)root;
    Card* c = new Card;
    c->io.private_data = c;
    int err = read_options(conf, c->opt);
    if (err >= 0)
        sleep_ms(c->opt.open_delay_ms);
    if (err >= 0 && c->opt.fail_open)
        err = -ENODEV;
    if (err >= 0)
        err = open_output(c->opt.record, c->record_fd);
    if (err >= 0)
        err = open_output(c->opt.log, c->log_fd);
    if (err >= 0)
        err = open_output(c->opt.timing, c->timing_fd);
    if (err >= 0) {
        c->timer_fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
        if (c->timer_fd < 0)
            err = -errno;
    }
    if (err < 0) {
        card_close(&c->io);
        return err;
    }
    c->io.version = SND_PCM_IOPLUG_VERSION;
    c->io.name = "corvalith virtual card";
    c->io.flags = SND_PCM_IOPLUG_FLAG_BOUNDARY_WA | SND_PCM_IOPLUG_FLAG_MONOTONIC;
    c->io.poll_fd = c->timer_fd;
    c->io.poll_events = POLLIN;
    c->io.mmap_rw = 0;
    c->io.callback = &card_callbacks;
    err = snd_pcm_ioplug_create(&c->io, name, stream, mode);
    if (err < 0) {
        card_close(&c->io);
        return err;
    }
    err = set_constraints(*c);
    if (err < 0) {
        snd_pcm_ioplug_delete(&c->io);
        return err;
    }
    *pcmp = c->io.pcm;
    return 0;
}

SND_PCM_PLUGIN_SYMBOL(vcard)

} // extern "C"
