// What the fake display shows: the picture of the program's framebuffer
// saved when it leaves the CRTC (or at exit), the monitor's own copy that
// DIRTYFB updates, and the DIRTYFB request.
#include "fake_drm.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

// Writes a binary PPM (P6) of width by height pixels. Each pixel is read as a 32-bit host-order
// word: bits 16–23, 8–15 and 0–7 become the red, green and blue bytes, and the top byte is
// dropped. Rows start pitch bytes apart, so any padding after a row's pixels is never written. A
// null path writes nothing, and errno is restored afterwards, so a failed open or fdopen leaves
// the caller's errno as it was.
static void write_ppm(const char* path, const uint8_t* pixels, uint64_t pitch, uint32_t width,
                      uint32_t height) {
    if (!path)
        return;
    int saved = errno;
    int fd = NEXT(open)(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
        FILE* out = fdopen(fd, "wb");
        if (out) {
            fprintf(out, "P6\n%u %u\n255\n", width, height);
            for (uint32_t y = 0; y < height; ++y) {
                const uint8_t* row = pixels + (uint64_t)y * pitch;
                for (uint32_t x = 0; x < width; ++x) {
                    uint32_t p;
                    // memcpy reads the word without requiring the row address to be 4-byte
                    // aligned.
                    memcpy(&p, row + 4 * x, 4);
                    putc((int)((p >> 16) & 0xff), out);
                    putc((int)((p >> 8) & 0xff), out);
                    putc((int)(p & 0xff), out);
                }
            }
            fclose(out);
        } else {
            // A failed fdopen leaves the descriptor open, so it is closed here; after a successful
            // fdopen, fclose closes it.
            NEXT(close)(fd);
        }
    }
    errno = saved;
}

// The picture of the program's framebuffer that is leaving the CRTC: saved as
// a PPM (its memory, and what the monitor showed of it), and the bytes past
// each row's pixels checked against the fill.
static void capture(const struct framebuffer* fb) {
    const struct dumb* d = &dev.dumbs[fb->dumb];
    // If the map fails, nothing is saved and padding_untouched keeps its value.
    uint8_t* pixels = NEXT(mmap)(NULL, d->size, PROT_READ, MAP_SHARED, d->memfd, 0);
    if (pixels == MAP_FAILED)
        return;
    // Each row's bytes from width*4 up to pitch are checked; for example, width 100 and pitch 512
    // checks bytes 400 to 511. Bytes past d->size are skipped. Any byte that differs from
    // fill_byte clears padding_untouched, and nothing here sets it again.
    for (uint32_t y = 0; y < fb->height; ++y)
        for (uint64_t x = (uint64_t)fb->width * 4; x < fb->pitch; ++x)
            if ((uint64_t)y * fb->pitch + x < d->size &&
                pixels[(uint64_t)y * fb->pitch + x] != fill_byte)
                dev.padding_untouched = 0;
    write_ppm(config.scanout_path, pixels, fb->pitch, fb->width, fb->height);
    // The monitor's copy is used only while it belongs to this framebuffer, and its rows are
    // packed width*4 bytes apart; otherwise the monitor picture is the framebuffer memory itself.
    if (dev.monitor && dev.monitor_fb == fb->id)
        write_ppm(config.monitor_path, (const uint8_t*)dev.monitor, (uint64_t)fb->width * 4,
                  fb->width, fb->height);
    else
        write_ppm(config.monitor_path, pixels, fb->pitch, fb->width, fb->height);
    NEXT(munmap)(pixels, d->size);
}

// The monitor takes the rectangles of fb's memory (DIRTYFB=request); with
// whole set, all of it. Counts the pixels it still lacks afterwards.
void monitor_update(const struct framebuffer* fb, const struct drm_clip_rect* clips, uint32_t count,
                    int whole) {
    const struct dumb* d = &dev.dumbs[fb->dumb];
    // A copy of another framebuffer, or no copy, is replaced by a new width*height*4 buffer. Its
    // contents start undefined, so the first update is forced to cover the whole framebuffer. If
    // malloc fails, monitor_fb is 0.
    if (dev.monitor_fb != fb->id) {
        free(dev.monitor);
        dev.monitor = malloc((size_t)fb->width * fb->height * 4);
        dev.monitor_fb = dev.monitor ? fb->id : 0;
        if (!dev.monitor)
            return;
        whole = 1;
    }
    const uint8_t* pixels = NEXT(mmap)(NULL, d->size, PROT_READ, MAP_SHARED, d->memfd, 0);
    if (pixels == MAP_FAILED)
        return;
    const struct drm_clip_rect all = {0, 0, (unsigned short)fb->width, (unsigned short)fb->height};
    if (whole) {
        clips = &all;
        count = 1;
    }
    // dev.monitor is indexed in pixels, the mapped memory in bytes. Rectangles end before x2 and
    // y2, and do_dirtyfb has already checked them against the size.
    for (uint32_t i = 0; i < count; ++i)
        for (uint32_t y = clips[i].y1; y < clips[i].y2; ++y)
            memcpy(dev.monitor + (size_t)y * fb->width + clips[i].x1,
                   pixels + (uint64_t)y * fb->pitch + (uint64_t)clips[i].x1 * 4,
                   (size_t)(clips[i].x2 - clips[i].x1) * 4);
    // Rows that match in full are skipped with one memcmp; the other rows count each differing
    // pixel, including pixels outside the updated rectangles.
    long stale = 0;
    for (uint32_t y = 0; y < fb->height; ++y) {
        const uint32_t* shown = dev.monitor + (size_t)y * fb->width;
        const uint8_t* row = pixels + (uint64_t)y * fb->pitch;
        if (memcmp(shown, row, (size_t)fb->width * 4) == 0)
            continue;
        for (uint32_t x = 0; x < fb->width; ++x)
            stale += memcmp(shown + x, row + (uint64_t)x * 4, 4) != 0;
    }
    dev.stale = stale;
    NEXT(munmap)((void*)pixels, d->size);
}

// Searches present cards in order and each card's CRTCs in order, returning the first CRTC whose
// fb matches; an id below fb_base_id returns NULL.
struct crtc* crtc_showing(uint32_t fb) {
    if (fb < fb_base_id)
        return NULL;
    for (int n = 0; n < MAX_CARDS; ++n)
        for (unsigned i = 0; dev.cards[n].present && i < dev.cards[n].crtcs && i < MAX_CRTCS; ++i)
            if (dev.cards[n].crtc[i].fb == fb)
                return &dev.cards[n].crtc[i];
    return NULL;
}

// The CRTC c is about to show new_fb (0: off).
void crtc_leaves(struct crtc* c, uint32_t new_fb) {
    if (c->fb == new_fb)
        return;
    // The outgoing picture is saved before the monitor's copy is dropped, so the next update of
    // any framebuffer starts whole.
    struct framebuffer* old = c->fb >= fb_base_id ? fb_by_id(c->fb) : NULL;
    if (old)
        capture(old);
    free(dev.monitor);
    dev.monitor = NULL;
    dev.monitor_fb = 0;
}

int do_dirtyfb(int file, struct drm_mode_fb_dirty_cmd* c) {
    const struct drm_clip_rect* clips = (const struct drm_clip_rect*)(uintptr_t)c->clips_ptr;
    char rects[160] = "";
    size_t used = 0;
    // At most four rectangles are logged, and the loop stops once the 160-byte buffer is full.
    for (uint32_t i = 0; clips && i < c->num_clips && i < 4 && used < sizeof rects; ++i)
        used += (size_t)snprintf(rects + used, sizeof rects - used, " rect=%u,%u,%u,%u",
                                 clips[i].x1, clips[i].y1, clips[i].x2, clips[i].y2);
    note("DIRTYFB fb=%u flags=%u color=%u clips=%u%s", c->fb_id, c->flags, c->color, c->num_clips,
         rects);
    // Set to -1 so the log shows a stale count only when monitor_update ran.
    dev.stale = -1;
    if (config.dirtyfb == dirty_none)
        return ENOSYS;
    if (!dev.files[file].master)
        return EACCES;
    struct framebuffer* fb = fb_by_id(c->fb_id);
    if (!fb)
        return ENOENT;
    // The clips pointer and num_clips must be both set or both zero.
    if ((c->flags & ~(uint32_t)DRM_MODE_FB_DIRTY_FLAGS) || (!c->num_clips != !clips) ||
        c->num_clips > DRM_MODE_FB_DIRTY_MAX_CLIPS)
        return EINVAL;
    for (uint32_t i = 0; i < c->num_clips; ++i)
        if (clips[i].x1 >= clips[i].x2 || clips[i].y1 >= clips[i].y2 || clips[i].x2 > fb->width ||
            clips[i].y2 > fb->height)
            return EINVAL;
    // With no clips, the whole framebuffer is updated.
    if (config.dirtyfb == dirty_request && crtc_showing(fb->id))
        monitor_update(fb, clips, c->num_clips, c->num_clips == 0);
    return 0;
}

// When the device was set up, every live framebuffer still on a CRTC is captured before the state
// is written.
__attribute__((destructor)) static void at_exit(void) {
    if (!dev.ready)
        return;
    for (int i = 0; i < MAX_OBJECTS; ++i)
        if (dev.fbs[i].live && crtc_showing(dev.fbs[i].id))
            capture(&dev.fbs[i]);
    write_state();
}
