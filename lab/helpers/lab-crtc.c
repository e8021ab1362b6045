// lab-crtc: watches the one CRTC of /dev/dri/card0 while other programs use the
// display. It keeps the device open for its whole life without the master role
// (the kernel itself would put the console back when the last descriptor of the
// device closes, which would hide a program that does not), and answers one
// command per line on standard input:
//
//   state LABEL               print the CRTC state now
//   change LABEL MILLISECONDS wait until the CRTC shows another framebuffer than
//                             at the start, then print the state (or "timeout")
//
// Each answer is one line on standard output:
//   LABEL fb=ID mode_valid=V mode=WxH x=X y=Y fb_size=WxH fb_bpp=B console=0|1
// where fb_size and fb_bpp describe the framebuffer shown (0 when none) and
// console says whether it is the framebuffer that was shown at the start.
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

int main(void) {
    const int fd = open("/dev/dri/card0", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        perror("lab-crtc: /dev/dri/card0");
        return 1;
    }
    // The first opener of a DRM device becomes its master: give that up, so
    // that the program under test can take it.
    if (xioctl(fd, DRM_IOCTL_DROP_MASTER, NULL) != 0 && errno != EINVAL) {
        perror("lab-crtc: drop master");
        return 1;
    }
    struct drm_mode_card_res res;
    memset(&res, 0, sizeof res);
    if (xioctl(fd, DRM_IOCTL_MODE_GETRESOURCES, &res) != 0 || res.count_crtcs != 1) {
        fprintf(stderr, "lab-crtc: expected one CRTC\n");
        return 1;
    }
    uint32_t crtc_id = 0;
    struct drm_mode_card_res ids;
    memset(&ids, 0, sizeof ids);
    ids.crtc_id_ptr = (uintptr_t)&crtc_id;
    ids.count_crtcs = 1;
    if (xioctl(fd, DRM_IOCTL_MODE_GETRESOURCES, &ids) != 0) {
        perror("lab-crtc: resources");
        return 1;
    }
    struct drm_mode_crtc first;
    if (read_crtc(fd, crtc_id, &first) != 0) {
        perror("lab-crtc: GETCRTC");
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
            if (changed)
                print_state(fd, label, &crtc, console_fb);
            else {
                printf("%s timeout\n", label);
                fflush(stdout);
            }
        }
    }
    close(fd);
    return 0;
}
