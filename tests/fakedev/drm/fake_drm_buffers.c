// The fake display's dumb buffers (memory files), the framebuffers that wrap
// them and the program's mappings of them: CREATE_DUMB, ADDFB2, MAP_DUMB,
// RMFB and DESTROY_DUMB, and the interposed mmap and munmap.
#include "fake_drm.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

// Keeps the fake device's dumb buffers, the framebuffers that point at them and the program's
// mappings in fixed tables of the shared dev record, each searched slot by slot. Each dumb buffer
// has its own memory file. CREATE_DUMB makes a buffer, ADDFB2 wraps it and MAP_DUMB gives it an
// offset, which the interposed mmap matches back to the buffer. RMFB and DESTROY_DUMB may come in
// either order, because the memory file is closed only when the buffer is destroyed and no
// framebuffer still counts it.
struct framebuffer* fb_by_id(uint32_t id) {
    for (int i = 0; i < MAX_OBJECTS; ++i)
        if (dev.fbs[i].live && dev.fbs[i].id == id)
            return &dev.fbs[i];
    return NULL;
}

// A memfd of -1 marks the file as closed, so a second call does nothing. Mappings already made of
// the file outlive the close.
static void drop_dumb_ref(int index) {
    struct dumb* d = &dev.dumbs[index];
    if (!d->live && d->fb_refs == 0 && d->memfd >= 0) {
        NEXT(close)(d->memfd);
        d->memfd = -1;
    }
}

void remove_fb(struct framebuffer* fb) {
    // A framebuffer removed while a CRTC shows it turns that CRTC off.
    struct crtc* shown = crtc_showing(fb->id);
    if (shown) {
        crtc_leaves(shown, 0);
        shown->fb = 0;
        shown->mode_valid = 0;
        shown->driven_count = 0;
        memset(&shown->mode, 0, sizeof shown->mode);
    }
    fb->live = 0;
    // The count drops before drop_dumb_ref runs, so a buffer that was already destroyed loses its
    // memory file along with its last framebuffer.
    dev.dumbs[fb->dumb].fb_refs--;
    drop_dumb_ref(fb->dumb);
}

void destroy_dumb(struct dumb* d) {
    d->live = 0;
    // The index is the pointer's distance into dev.dumbs, so d must point into that table.
    drop_dumb_ref((int)(d - dev.dumbs));
}

int do_create_dumb(int file, struct drm_mode_create_dumb* c) {
    note("CREATE_DUMB width=%u height=%u bpp=%u flags=%u", c->width, c->height, c->bpp, c->flags);
    if (c->width == 0 || c->height == 0 || c->bpp == 0 || c->flags != 0 || c->width > 8192 ||
        c->height > 8192)
        return EINVAL;
    int slot = -1;
    // A destroyed buffer that a framebuffer still counts keeps its slot, so that framebuffer's
    // memory is never handed out again.
    for (int i = 0; i < MAX_OBJECTS && slot < 0; ++i)
        if (!dev.dumbs[i].live && dev.dumbs[i].fb_refs == 0)
            slot = i;
    if (slot < 0)
        return ENOMEM;
    // Bytes per pixel round up: width 640 gives 640*4 = 2560 at bpp 32 and 640*3 = 1920 at bpp 24.
    // The pitch setting, which may be negative, is then added.
    long pitch = (long)c->width * ((c->bpp + 7) / 8) + config.pitch_pad;
    if (pitch <= 0)
        pitch = 1;
    uint64_t real_size = (uint64_t)pitch * c->height;
    // Rounds up to a multiple of 4096: pitch 400 over 3 rows is 1200 bytes, kept as 4096, while
    // 2560 over 480 rows is 1228800, which is already a multiple.
    real_size = (real_size + 4095) / 4096 * 4096;
    int memfd = memfd_create("fake-dumb", MFD_CLOEXEC);
    if (memfd < 0)
        return ENOMEM;
    if (ftruncate(memfd, (off_t)real_size) != 0) {
        NEXT(close)(memfd);
        return ENOMEM;
    }
    // The fill goes through a short-lived mapping. If that mapping fails the fill is skipped, and
    // the file keeps the zeros that ftruncate gave it.
    uint8_t* p = NEXT(mmap)(NULL, real_size, PROT_WRITE, MAP_SHARED, memfd, 0);
    if (p != MAP_FAILED) {
        memset(p, fill_byte, real_size);
        NEXT(munmap)(p, real_size);
    }
    struct dumb* d = &dev.dumbs[slot];
    d->live = 1;
    d->file = file;
    d->handle = dev.next_handle++;
    d->width = c->width;
    d->height = c->height;
    d->pitch = (uint32_t)pitch;
    // The program is told the real size less the size-short setting.
    d->size = real_size - (uint64_t)config.size_short;
    d->memfd = memfd;
    d->fb_refs = 0;
    c->handle = d->handle;
    c->pitch = d->pitch;
    c->size = d->size;
    return 0;
}

struct dumb* dumb_by_handle(int file, uint32_t handle) {
    for (int i = 0; i < MAX_OBJECTS; ++i)
        if (dev.dumbs[i].live && dev.dumbs[i].file == file && dev.dumbs[i].handle == handle)
            return &dev.dumbs[i];
    return NULL;
}

int do_addfb2(int file, struct drm_mode_fb_cmd2* f) {
    const char* fmt = (const char*)&f->pixel_format;
    int rest = 0;
    // Only the first plane is taken. A handle, pitch or offset in planes 1 to 3, or any modifier,
    // refuses the request.
    for (int i = 1; i < 4; ++i)
        rest |= f->handles[i] != 0 || f->pitches[i] != 0 || f->offsets[i] != 0;
    for (int i = 0; i < 4; ++i)
        rest |= f->modifier[i] != 0;
    note("ADDFB2 width=%u height=%u format=%c%c%c%c handle=%u pitch=%u offset=%u flags=%u "
         "others=%s",
         f->width, f->height, fmt[0], fmt[1], fmt[2], fmt[3], f->handles[0], f->pitches[0],
         f->offsets[0], f->flags, rest || f->fb_id ? "set" : "0");
    if (f->flags != 0 || rest || f->pixel_format != DRM_FORMAT_XRGB8888 || f->width == 0 ||
        f->height == 0)
        return EINVAL;
    struct dumb* d = dumb_by_handle(file, f->handles[0]);
    if (!d)
        return ENOENT;
    // Each row must hold 4-byte pixels and the last row must end inside the buffer. For 640x480 at
    // pitch 2560 and offset 0 that needs 2560*479 + 2560 = 1228800 bytes.
    if (f->pitches[0] < f->width * 4 ||
        (uint64_t)f->pitches[0] * (f->height - 1) + (uint64_t)f->width * 4 + f->offsets[0] >
            d->size)
        return EINVAL;
    int slot = -1;
    for (int i = 0; i < MAX_OBJECTS && slot < 0; ++i)
        if (!dev.fbs[i].live)
            slot = i;
    if (slot < 0)
        return ENOMEM;
    struct framebuffer* fb = &dev.fbs[slot];
    fb->live = 1;
    fb->file = file;
    fb->id = dev.next_fb++;
    fb->width = f->width;
    fb->height = f->height;
    fb->pitch = f->pitches[0];
    fb->dumb = (int)(d - dev.dumbs);
    // This count keeps the dumb buffer's slot and memory file alive past DESTROY_DUMB until the
    // framebuffer is removed.
    d->fb_refs++;
    f->fb_id = fb->id;
    return 0;
}

static uint64_t map_offset(uint32_t handle) {
    // Gives each handle its own offset, for example 2 << 28 = 536870912 for handle 2. mmap
    // compares the program's offset with this value.
    return (uint64_t)handle << 28;
}

int do_map_dumb(int file, struct drm_mode_map_dumb* m) {
    note("MAP_DUMB handle=%u pad=%u offset=%llu", m->handle, m->pad, (unsigned long long)m->offset);
    if (m->pad != 0)
        return EINVAL;
    if (!dumb_by_handle(file, m->handle))
        return ENOENT;
    m->offset = map_offset(m->handle);
    return 0;
}

int do_rmfb(int file, uint32_t* id) {
    note("RMFB fb=%u", *id);
    struct framebuffer* fb = fb_by_id(*id);
    if (!fb || fb->file != file)
        return ENOENT;
    remove_fb(fb);
    return 0;
}

int do_destroy_dumb(int file, struct drm_mode_destroy_dumb* d) {
    note("DESTROY_DUMB handle=%u", d->handle);
    struct dumb* b = dumb_by_handle(file, d->handle);
    if (!b)
        return EINVAL;
    destroy_dumb(b);
    return 0;
}

// ---------------------------------------------------------------------------
// The interposed calls

void* mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) {
    int file = file_of(fd);
    // Descriptors that belong to no fake file go straight to the real mmap.
    if (file < 0)
        return NEXT(mmap)(addr, length, prot, flags, fd, offset);
    int error = injected(rq_mmap, 0, NULL);
    if (error) {
        log_refused(rq_mmap, dev.files[file].card, error);
        errno = error;
        return MAP_FAILED;
    }
    struct dumb* d = NULL;
    for (int i = 0; i < MAX_OBJECTS && !d; ++i)
        if (dev.dumbs[i].live && dev.dumbs[i].file == file &&
            map_offset(dev.dumbs[i].handle) == (uint64_t)offset)
            d = &dev.dumbs[i];
    int slot = -1;
    for (int i = 0; i < MAX_OBJECTS && slot < 0; ++i)
        if (!dev.maps[i].addr)
            slot = i;
    error = 0;
    // The length may be as large as the reported size rounded up to 4096, so a size of 1228700
    // allows 1228800.
    if (!d || length == 0 || length > (d->size + 4095) / 4096 * 4096 || !(flags & MAP_SHARED))
        error = EINVAL;
    else if (slot < 0)
        error = ENOMEM;
    void* p = MAP_FAILED;
    if (!error) {
        // The memory file is always mapped from its start, because the program's offset only names
        // the buffer.
        p = NEXT(mmap)(addr, length, prot, flags, d->memfd, 0);
        if (p == MAP_FAILED)
            error = errno;
    }
    log_line("mmap length=%zu prot=0x%x flags=0x%x offset=%llu%s -> %d", length, (unsigned)prot,
             (unsigned)flags, (unsigned long long)offset, card_word(dev.files[file].card), -error);
    if (error) {
        errno = error;
        return MAP_FAILED;
    }
    // The record lets munmap log the mapping and lets the state file count it.
    dev.maps[slot].addr = p;
    dev.maps[slot].length = length;
    dev.maps[slot].card = dev.files[file].card;
    write_state();
    return p;
}

void* mmap64(void* addr, size_t length, int prot, int flags, int fd, off_t offset) {
    return mmap(addr, length, prot, flags, fd, offset);
}

int munmap(void* addr, size_t length) {
    for (int i = 0; i < MAX_OBJECTS; ++i) {
        // Only a call that starts exactly at a recorded address is logged and forgets its record.
        // Any other call passes straight through.
        if (dev.maps[i].addr && dev.maps[i].addr == addr) {
            int r = NEXT(munmap)(addr, length);
            int error = r == 0 ? 0 : errno;
            log_line("munmap length=%zu mapped=%zu%s -> %d", length, dev.maps[i].length,
                     card_word(dev.maps[i].card), -error);
            if (r == 0)
                dev.maps[i].addr = NULL;
            write_state();
            errno = error;
            return r;
        }
    }
    return NEXT(munmap)(addr, length);
}
