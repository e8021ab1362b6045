// lab-scanout: watches what the one CRTC of /dev/dri/card0 scans out while
// another program holds the display, with time stamps: each vertical blank, and
// each new picture the program puts into the framebuffer.
//
//   lab-scanout FILE SECONDS X Y STEP COLUMNS ROWS
//
// Opens the device and gives up the master role at once, so that the program
// under test can take it, and prints "watching"; waits (up to 60 s) until the
// CRTC shows another framebuffer than the one it showed at the start, maps
// that framebuffer, and prints "sampling". Then, for SECONDS seconds or until the CRTC shows another
// framebuffer again, at each vertical blank it looks at the pixels (X + STEP
// * c, Y + STEP * r), c < COLUMNS, r < ROWS, and keeps them when they differ
// from the last ones kept: a new picture, first seen at that blank. At the
// end it prints "vblanks N pictures N".
//
// FILE: a header of six 32-bit words ("LSCN", X, Y, STEP, COLUMNS, ROWS), then
// records of a 32-bit tag and a 32-bit number followed by two 64-bit
// CLOCK_MONOTONIC nanosecond times, all in the machine's byte order:
//   'V', sequence, the blank's time, when the pixels were looked at after it
//   'P', 0, the time of the blank it was first seen at, when its pixels were
//        looked at; then the COLUMNS x ROWS 32-bit pixels, row by row.
// A 'P' record follows the 'V' record of its blank.
#include <drm/drm.h>
#include <drm/drm_mode.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

static int xioctl(int fd, unsigned long request, void* arg) {
    int r;
    do
        r = ioctl(fd, request, arg);
    while (r < 0 && errno == EINTR);
    return r;
}

static int64_t now_ns(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

static uint32_t shown_fb(int fd, uint32_t crtc_id) {
    struct drm_mode_crtc crtc;
    memset(&crtc, 0, sizeof crtc);
    crtc.crtc_id = crtc_id;
    if (xioctl(fd, DRM_IOCTL_MODE_GETCRTC, &crtc) != 0)
        return 0;
    return crtc.fb_id;
}

static int write_all(FILE* out, const void* data, size_t size) {
    return fwrite(data, 1, size, out) == size ? 0 : -1;
}

static void read_area(const uint8_t* pixels, uint32_t pitch, const uint32_t* area, uint32_t* out) {
    const uint32_t x0 = area[0], y0 = area[1], step = area[2], columns = area[3], rows = area[4];
    for (uint32_t r = 0; r < rows; ++r) {
        const uint32_t* row = (const uint32_t*)(pixels + (size_t)(y0 + step * r) * pitch);
        for (uint32_t c = 0; c < columns; ++c)
            out[(size_t)r * columns + c] = row[x0 + step * c];
    }
}

// Asks for an event at the next vertical blank.
static int request_vblank(int fd) {
    union drm_wait_vblank vbl;
    memset(&vbl, 0, sizeof vbl);
    vbl.request.type = _DRM_VBLANK_RELATIVE | _DRM_VBLANK_EVENT;
    vbl.request.sequence = 1;
    return xioctl(fd, DRM_IOCTL_WAIT_VBLANK, &vbl);
}

struct Record {
    uint32_t tag, number;
    int64_t first_ns, second_ns;
};

int main(int argc, char** argv) {
    if (argc != 8) {
        fputs("Usage: lab-scanout FILE SECONDS X Y STEP COLUMNS ROWS\n", stderr);
        return 2;
    }
    const double seconds = atof(argv[2]);
    const uint32_t area[5] = {(uint32_t)atoi(argv[3]), (uint32_t)atoi(argv[4]),
                              (uint32_t)atoi(argv[5]), (uint32_t)atoi(argv[6]),
                              (uint32_t)atoi(argv[7])};
    const uint32_t x0 = area[0], y0 = area[1], step = area[2], columns = area[3], rows = area[4];
    if (step < 1 || columns < 1 || rows < 1) {
        fputs("lab-scanout: STEP, COLUMNS and ROWS must be positive\n", stderr);
        return 2;
    }

    const int fd = open("/dev/dri/card0", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        perror("lab-scanout: /dev/dri/card0");
        return 1;
    }
    // The first opener of a DRM device becomes its master: give that up, so
    // that the program under test can take it.
    if (xioctl(fd, DRM_IOCTL_DROP_MASTER, NULL) != 0 && errno != EINVAL) {
        perror("lab-scanout: drop master");
        return 1;
    }
    uint32_t crtc_id = 0;
    struct drm_mode_card_res res;
    memset(&res, 0, sizeof res);
    if (xioctl(fd, DRM_IOCTL_MODE_GETRESOURCES, &res) != 0 || res.count_crtcs != 1) {
        fputs("lab-scanout: expected one CRTC\n", stderr);
        return 1;
    }
    memset(&res, 0, sizeof res);
    res.crtc_id_ptr = (uintptr_t)&crtc_id;
    res.count_crtcs = 1;
    if (xioctl(fd, DRM_IOCTL_MODE_GETRESOURCES, &res) != 0) {
        perror("lab-scanout: resources");
        return 1;
    }
    const uint32_t console_fb = shown_fb(fd, crtc_id);
    // The master role is free for the program under test from here on.
    puts("watching");
    fflush(stdout);

    uint32_t fb_id = 0;
    const int64_t give_up = now_ns() + 60 * (int64_t)1000000000;
    while ((fb_id = shown_fb(fd, crtc_id)) == console_fb || fb_id == 0) {
        if (now_ns() > give_up) {
            fputs("lab-scanout: the CRTC kept showing the console\n", stderr);
            return 1;
        }
        usleep(2000);
    }
    struct drm_mode_fb_cmd fb;
    memset(&fb, 0, sizeof fb);
    fb.fb_id = fb_id;
    if (xioctl(fd, DRM_IOCTL_MODE_GETFB, &fb) != 0 || fb.handle == 0 || fb.bpp != 32) {
        fprintf(stderr, "lab-scanout: framebuffer %u: no 32 bpp buffer to map\n", fb_id);
        return 1;
    }
    if (x0 + step * (columns - 1) >= fb.width || y0 + step * (rows - 1) >= fb.height) {
        fprintf(stderr, "lab-scanout: the area lies outside the %ux%u framebuffer\n", fb.width,
                fb.height);
        return 1;
    }
    struct drm_mode_map_dumb map;
    memset(&map, 0, sizeof map);
    map.handle = fb.handle;
    if (xioctl(fd, DRM_IOCTL_MODE_MAP_DUMB, &map) != 0) {
        perror("lab-scanout: map dumb buffer");
        return 1;
    }
    const size_t size = (size_t)fb.pitch * fb.height;
    const uint8_t* pixels = mmap(NULL, size, PROT_READ, MAP_SHARED, fd, (off_t)map.offset);
    if (pixels == MAP_FAILED) {
        perror("lab-scanout: mmap");
        return 1;
    }

    FILE* out = fopen(argv[1], "wb");
    if (!out) {
        perror(argv[1]);
        return 1;
    }
    const uint32_t header[6] = {0x4e43534c, x0, y0, step, columns, rows};
    const size_t count = (size_t)columns * rows;
    uint32_t* seen = calloc(count, sizeof *seen);
    uint32_t* now = malloc(count * sizeof *now);
    if (!seen || !now || write_all(out, header, sizeof header) != 0) {
        perror("lab-scanout: write");
        return 1;
    }
    if (request_vblank(fd) != 0) {
        perror("lab-scanout: vertical blank events");
        return 1;
    }
    puts("sampling");
    fflush(stdout);

    const int64_t end = now_ns() + (int64_t)(seconds * 1e9);
    unsigned long vblanks = 0, pictures = 0;
    int shown = 1; // the CRTC still shows the framebuffer, as of the last blank
    while (shown && now_ns() < end) {
        struct pollfd pfd = {fd, POLLIN, 0};
        const int ready = poll(&pfd, 1, 100);
        if (ready < 0 && errno != EINTR) {
            perror("lab-scanout: poll");
            return 1;
        }
        if (ready <= 0 || !(pfd.revents & POLLIN))
            continue;
        char events[1024];
        const ssize_t got = read(fd, events, sizeof events);
        int64_t blank_ns = 0;
        uint32_t sequence = 0;
        for (ssize_t at = 0; got > 0 && at + (ssize_t)sizeof(struct drm_event) <= got;) {
            const struct drm_event* e = (const struct drm_event*)(events + at);
            if (e->type == DRM_EVENT_VBLANK) {
                const struct drm_event_vblank* v = (const struct drm_event_vblank*)e;
                blank_ns = (int64_t)v->tv_sec * 1000000000 + (int64_t)v->tv_usec * 1000;
                sequence = v->sequence;
                ++vblanks;
                shown = shown_fb(fd, crtc_id) == fb_id;
                if (request_vblank(fd) != 0) {
                    perror("lab-scanout: vertical blank events");
                    return 1;
                }
            }
            at += e->length ? e->length : got;
        }
        if (blank_ns == 0)
            continue;
        // The picture in the framebuffer now (the last blank's, when the look
        // comes soon enough after it).
        read_area(pixels, fb.pitch, area, now);
        const int64_t look_ns = now_ns();
        const struct Record blank = {'V', sequence, blank_ns, look_ns};
        if (write_all(out, &blank, sizeof blank) != 0) {
            perror("lab-scanout: write");
            return 1;
        }
        if (memcmp(now, seen, count * sizeof *now) == 0)
            continue;
        const struct Record rec = {'P', 0, blank_ns, look_ns};
        if (write_all(out, &rec, sizeof rec) != 0 ||
            write_all(out, now, count * sizeof *now) != 0) {
            perror("lab-scanout: write");
            return 1;
        }
        memcpy(seen, now, count * sizeof *now);
        ++pictures;
    }
    if (fclose(out) != 0) {
        perror("lab-scanout: write");
        return 1;
    }
    printf("vblanks %lu pictures %lu\n", vblanks, pictures);
    return 0;
}
