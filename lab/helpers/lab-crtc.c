// lab-crtc: watches the CRTCs of every /dev/dri/cardN while other programs use
// the display. It keeps each card open for its whole life without the master
// role (the kernel itself would put the console back when the last descriptor
// of a card closes, which would hide a program that does not), and answers one
// command per line on standard input:
//
//   state LABEL               print the CRTC state now
//   change LABEL MILLISECONDS wait until the CRTC shows another framebuffer than
//                             at the start, then print the state (or "timeout")
//
// The CRTC watched is the one that shows the console at the start: the first
// CRTC, in card order, showing a framebuffer in a valid mode (on a card with
// one CRTC, that one). Each answer is one line on standard output:
//   LABEL fb=ID mode_valid=V mode=WxH x=X y=Y fb_size=WxH fb_bpp=B console=0|1
// where fb_size and fb_bpp describe the framebuffer shown (0 when none) and
// console says whether it is the framebuffer that was shown at the start;
// then one line with every CRTC of every card that has mode setting:
//   LABEL+all cardN.crtcID=FB@X,Y:WxH:CONNECTOR+CONNECTOR ... (or =off)
// where the connectors are those whose current encoder drives the CRTC.
#include <drm/drm.h>
#include <drm/drm_mode.h>
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

static int xioctl(int fd, unsigned long request, void* arg) {
    int r;
    do
        r = ioctl(fd, request, arg);
    while (r < 0 && errno == EINTR);
    return r;
}

static double now(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

static int read_crtc(int fd, uint32_t crtc_id, struct drm_mode_crtc* crtc) {
    memset(crtc, 0, sizeof *crtc);
    crtc->crtc_id = crtc_id;
    return xioctl(fd, DRM_IOCTL_MODE_GETCRTC, crtc);
}

static void print_state(int fd, const char* label, const struct drm_mode_crtc* crtc,
                        uint32_t console_fb) {
    struct drm_mode_fb_cmd fb;
    memset(&fb, 0, sizeof fb);
    fb.fb_id = crtc->fb_id;
    if (crtc->fb_id == 0 || xioctl(fd, DRM_IOCTL_MODE_GETFB, &fb) != 0)
        memset(&fb, 0, sizeof fb);
    printf("%s fb=%u mode_valid=%u mode=%ux%u x=%u y=%u fb_size=%ux%u fb_bpp=%u console=%d\n",
           label, crtc->fb_id, crtc->mode_valid, crtc->mode.hdisplay, crtc->mode.vdisplay, crtc->x,
           crtc->y, fb.width, fb.height, fb.bpp, crtc->fb_id != 0 && crtc->fb_id == console_fb);
    fflush(stdout);
}

#define MAX_CARDS 64
#define MAX_IDS 32

struct card {
    int fd; // -1: no such card, or no mode setting
    unsigned number;
    uint32_t crtcs[MAX_IDS], connectors[MAX_IDS];
    uint32_t crtc_count, connector_count;
};
static struct card cards[MAX_CARDS];
static unsigned card_count;

// The CRTC that drives connector id now, 0 when none.
static uint32_t crtc_of_connector(int fd, uint32_t id) {
    struct drm_mode_modeinfo mode;
    struct drm_mode_get_connector c;
    memset(&c, 0, sizeof c);
    c.connector_id = id;
    c.modes_ptr = (uintptr_t)&mode;
    c.count_modes = 1; // room given: no probe of the connector
    if (xioctl(fd, DRM_IOCTL_MODE_GETCONNECTOR, &c) != 0 || c.encoder_id == 0)
        return 0;
    struct drm_mode_get_encoder e;
    memset(&e, 0, sizeof e);
    e.encoder_id = c.encoder_id;
    if (xioctl(fd, DRM_IOCTL_MODE_GETENCODER, &e) != 0)
        return 0;
    return e.crtc_id;
}

static void print_all(const char* label) {
    printf("%s+all", label);
    for (unsigned n = 0; n < card_count; ++n) {
        const struct card* k = &cards[n];
        for (uint32_t i = 0; i < k->crtc_count; ++i) {
            struct drm_mode_crtc crtc;
            printf(" card%u.crtc%u=", k->number, k->crtcs[i]);
            if (read_crtc(k->fd, k->crtcs[i], &crtc) != 0) {
                printf("error%d", errno);
                continue;
            }
            if (!crtc.mode_valid) {
                printf("off");
                continue;
            }
            printf("%u@%u,%u:%ux%u:", crtc.fb_id, crtc.x, crtc.y, crtc.mode.hdisplay,
                   crtc.mode.vdisplay);
            int any = 0;
            for (uint32_t j = 0; j < k->connector_count; ++j)
                if (crtc_of_connector(k->fd, k->connectors[j]) == k->crtcs[i]) {
                    printf("%s%u", any ? "+" : "", k->connectors[j]);
                    any = 1;
                }
            if (!any)
                printf("none");
        }
    }
    printf("\n");
    fflush(stdout);
}

// Opens every card, gives up the master role its open gave, and notes the
// CRTCs and connectors of those with mode setting.
static int open_cards(void) {
    for (unsigned n = 0; n < MAX_CARDS; ++n) {
        char path[32];
        snprintf(path, sizeof path, "/dev/dri/card%u", n);
        const int fd = open(path, O_RDWR | O_CLOEXEC);
        if (fd < 0) {
            if (errno == ENOENT)
                continue;
            fprintf(stderr, "lab-crtc: %s: %s\n", path, strerror(errno));
            return -1;
        }
        // The first opener of a DRM device becomes its master: give that up,
        // so that the program under test can take it.
        if (xioctl(fd, DRM_IOCTL_DROP_MASTER, NULL) != 0 && errno != EINVAL) {
            fprintf(stderr, "lab-crtc: drop master of %s: %s\n", path, strerror(errno));
            return -1;
        }
        struct card* k = &cards[card_count++];
        k->fd = fd;
        k->number = n;
        struct drm_mode_card_res res;
        memset(&res, 0, sizeof res);
        if (xioctl(fd, DRM_IOCTL_MODE_GETRESOURCES, &res) != 0)
            continue; // no mode setting (a render-only device): kept open, not watched
        if (res.count_crtcs > MAX_IDS || res.count_connectors > MAX_IDS) {
            fprintf(stderr, "lab-crtc: %s: more than %d CRTCs or connectors\n", path, MAX_IDS);
            return -1;
        }
        memset(&res, 0, sizeof res);
        res.crtc_id_ptr = (uintptr_t)k->crtcs;
        res.count_crtcs = MAX_IDS;
        res.connector_id_ptr = (uintptr_t)k->connectors;
        res.count_connectors = MAX_IDS;
        if (xioctl(fd, DRM_IOCTL_MODE_GETRESOURCES, &res) != 0) {
            fprintf(stderr, "lab-crtc: %s: resources: %s\n", path, strerror(errno));
            return -1;
        }
        k->crtc_count = res.count_crtcs;
        k->connector_count = res.count_connectors;
    }
    return 0;
}

int main(void) {
    if (open_cards() != 0)
        return 1;
    // The CRTC that shows the console: the first lit one in card order.
    int fd = -1;
    uint32_t crtc_id = 0;
    struct drm_mode_crtc first;
    for (unsigned n = 0; n < card_count && fd < 0; ++n)
        for (uint32_t i = 0; i < cards[n].crtc_count && fd < 0; ++i)
            if (read_crtc(cards[n].fd, cards[n].crtcs[i], &first) == 0 && first.mode_valid &&
                first.fb_id != 0) {
                fd = cards[n].fd;
                crtc_id = cards[n].crtcs[i];
            }
    if (fd < 0) {
        fprintf(stderr, "lab-crtc: no CRTC shows a framebuffer\n");
        return 1;
    }
    const uint32_t console_fb = first.fb_id;

    char line[256];
    while (fgets(line, sizeof line, stdin)) {
        char command[32], label[128];
        unsigned timeout_ms = 0;
        const int n = sscanf(line, "%31s %127s %u", command, label, &timeout_ms);
        if (n < 2)
            continue;
        struct drm_mode_crtc crtc;
        if (strcmp(command, "state") == 0) {
            if (read_crtc(fd, crtc_id, &crtc) != 0) {
                printf("%s error=%d\n", label, errno);
                fflush(stdout);
                continue;
            }
            print_state(fd, label, &crtc, console_fb);
            print_all(label);
        } else if (strcmp(command, "change") == 0 && n == 3) {
            const double end = now() + timeout_ms / 1000.0;
            int changed = 0;
            while (now() < end) {
                if (read_crtc(fd, crtc_id, &crtc) == 0 && crtc.fb_id != console_fb) {
                    changed = 1;
                    break;
                }
                usleep(5000);
            }
            if (changed) {
                print_state(fd, label, &crtc, console_fb);
                print_all(label);
            } else {
                printf("%s timeout\n", label);
                fflush(stdout);
            }
        }
    }
    for (unsigned n = 0; n < card_count; ++n)
        close(cards[n].fd);
    return 0;
}
