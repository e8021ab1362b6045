// The fake display's settings, its device model (files, master, the CRTC
// and its mode), the state file, and the requests that look at or set the
// display: VERSION, SET_MASTER, DROP_MASTER, GETRESOURCES, GETCRTC and
// SETCRTC.
#include "fake_drm.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

struct settings config;
struct device dev;

// ---------------------------------------------------------------------------
// Settings

// Every setting the layer reads (fake_drm.h).
static const char* const setting_families[] = {"CORVALITH_FAKE_DRM_", NULL};
static const char* const setting_names[] = {"CORVALITH_FAKE_DRM_LOG",
                                            "CORVALITH_FAKE_DRM_STATE",
                                            "CORVALITH_FAKE_DRM_SCANOUT",
                                            "CORVALITH_FAKE_DRM_MONITOR",
                                            "CORVALITH_FAKE_DRM_DIRTYFB",
                                            "CORVALITH_FAKE_DRM_DRIVER",
                                            "CORVALITH_FAKE_DRM_CRTCS",
                                            "CORVALITH_FAKE_DRM_CONNECTORS",
                                            "CORVALITH_FAKE_DRM_CRTC_OFF",
                                            "CORVALITH_FAKE_DRM_MODE",
                                            "CORVALITH_FAKE_DRM_PITCH_PAD",
                                            "CORVALITH_FAKE_DRM_SIZE_SHORT",
                                            "CORVALITH_FAKE_DRM_MASTER_BUSY",
                                            "CORVALITH_FAKE_DRM_OPEN_MASTER",
                                            NULL};
static const struct fake_settings settings = {"the fake display (tests/fakedev/drm)",
                                              setting_families, setting_names};

// The calls that fault rules may name, and what the layer does for each
// (fake_drm.h).
#define ANY_FAULT (FAULT_ERRNO | FAULT_REPEAT | FAULT_SIGNALS)
static const struct fault_call fault_calls[] = {{"drm.open", ANY_FAULT},
                                                {"drm.mmap", ANY_FAULT},
                                                {"drm.VERSION", ANY_FAULT},
                                                {"drm.SET_MASTER", ANY_FAULT},
                                                {"drm.GETRESOURCES", ANY_FAULT},
                                                {"drm.GETCRTC", ANY_FAULT},
                                                {"drm.CREATE_DUMB", ANY_FAULT},
                                                {"drm.ADDFB2", ANY_FAULT},
                                                {"drm.MAP_DUMB", ANY_FAULT},
                                                {"drm.SETCRTC", ANY_FAULT},
                                                {"drm.SETCRTC@console", FAULT_ERRNO},
                                                {"drm.RMFB", ANY_FAULT},
                                                {"drm.DESTROY_DUMB", ANY_FAULT},
                                                {"drm.DIRTYFB", ANY_FAULT},
                                                {"drm.ioctl", ANY_FAULT},
                                                {NULL, 0}};

// The settings and the fault rules are looked at as soon as the layer is
// loaded, so that the program never starts on one the layer cannot apply.
// They are read once to be checked and then forgotten: the device's open
// reads them afresh.
__attribute__((constructor)) static void check_settings_and_rules(void) {
    load_config();
    memset(&config, 0, sizeof config);
}

void load_config(void) {
    static const char* const dirtyfb_words[] = {"none", "accept", "request", NULL};
    static const char* const off_words[] = {"nofb", "nomode", NULL};
    static const char* const yes_no[] = {"0", "1", NULL};
    if (config.loaded)
        return;
    config.loaded = 1;
    fake_settings_check(&settings);
    config.log_path = fake_setting(&settings, "CORVALITH_FAKE_DRM_LOG");
    config.state_path = fake_setting(&settings, "CORVALITH_FAKE_DRM_STATE");
    config.scanout_path = fake_setting(&settings, "CORVALITH_FAKE_DRM_SCANOUT");
    config.monitor_path = fake_setting(&settings, "CORVALITH_FAKE_DRM_MONITOR");
    config.dirtyfb =
        fake_setting_word(&settings, "CORVALITH_FAKE_DRM_DIRTYFB", dirtyfb_words, dirty_none);
    const char* driver = fake_setting(&settings, "CORVALITH_FAKE_DRM_DRIVER");
    snprintf(config.driver, sizeof config.driver, "%s", driver ? driver : "brevantix");
    config.crtcs = (unsigned)fake_setting_number(&settings, "CORVALITH_FAKE_DRM_CRTCS", 1, 0, 1024);
    config.connectors =
        (unsigned)fake_setting_number(&settings, "CORVALITH_FAKE_DRM_CONNECTORS", 1, 0, 1024);
    const int off = fake_setting_word(&settings, "CORVALITH_FAKE_DRM_CRTC_OFF", off_words, -1);
    config.crtc_no_fb = off == 0;
    config.crtc_no_mode = off == 1;
    config.width = 640;
    config.height = 480;
    const char* mode = fake_setting(&settings, "CORVALITH_FAKE_DRM_MODE");
    char after = '\0';
    if (mode &&
        (sscanf(mode, "%ux%u%c", &config.width, &config.height, &after) != 2 || config.width == 0 ||
         config.height == 0 || config.width > 16384 || config.height > 16384))
        fake_setting_refuse("CORVALITH_FAKE_DRM_MODE", mode, "not WIDTHxHEIGHT, each 1..16384");
    config.pitch_pad =
        fake_setting_number(&settings, "CORVALITH_FAKE_DRM_PITCH_PAD", 0, -65536, 65536);
    config.size_short =
        fake_setting_number(&settings, "CORVALITH_FAKE_DRM_SIZE_SHORT", 0, 0, 1L << 30);
    config.master_busy =
        fake_setting_word(&settings, "CORVALITH_FAKE_DRM_MASTER_BUSY", yes_no, 0) == 1;
    config.open_master =
        fake_setting_word(&settings, "CORVALITH_FAKE_DRM_OPEN_MASTER", yes_no, 0) == 1;
    fault_rules_load(&config.faults, fault_calls);
}

// ---------------------------------------------------------------------------
// The device

static void make_mode(struct drm_mode_modeinfo* m, unsigned w, unsigned h) {
    memset(m, 0, sizeof *m);
    m->hdisplay = (uint16_t)w;
    m->hsync_start = (uint16_t)(w + 16);
    m->hsync_end = (uint16_t)(w + 48);
    m->htotal = (uint16_t)(w + 160);
    m->vdisplay = (uint16_t)h;
    m->vsync_start = (uint16_t)(h + 3);
    m->vsync_end = (uint16_t)(h + 8);
    m->vtotal = (uint16_t)(h + 30);
    m->vrefresh = 60;
    m->clock = (uint32_t)((uint64_t)m->htotal * m->vtotal * 60 / 1000);
    m->flags = DRM_MODE_FLAG_PHSYNC | DRM_MODE_FLAG_NVSYNC;
    m->type = DRM_MODE_TYPE_PREFERRED | DRM_MODE_TYPE_DRIVER;
    snprintf(m->name, sizeof m->name, "%ux%u", w, h);
}

void device_init(void) {
    if (dev.ready)
        return;
    load_config();
    dev.ready = 1;
    for (int i = 0; i < MAX_FILES; ++i)
        dev.files[i].fd = -1;
    dev.next_handle = 1;
    dev.next_fb = fb_base_id;
    dev.master_file = -1;
    make_mode(&dev.console_mode, config.width, config.height);
    dev.mode = dev.console_mode;
    dev.mode_valid = !config.crtc_no_mode;
    if (!dev.mode_valid)
        memset(&dev.mode, 0, sizeof dev.mode);
    dev.crtc_fb = config.crtc_no_fb ? 0 : console_fb_id;
    dev.crtc_connector = connector_base_id;
    dev.padding_untouched = 1;
}

int file_of(int fd) {
    if (fd < 0)
        return -1;
    for (int i = 0; i < MAX_FILES; ++i)
        if (dev.files[i].fd == fd)
            return i;
    return -1;
}

// ---------------------------------------------------------------------------
// The state file

void write_text(const char* path, int append, const char* text) {
    if (!path)
        return;
    int saved = errno;
    int fd = NEXT(open)(path, O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), 0644);
    if (fd >= 0) {
        size_t left = strlen(text);
        while (left > 0) {
            ssize_t n = write(fd, text, left);
            if (n <= 0)
                break;
            text += n;
            left -= (size_t)n;
        }
        NEXT(close)(fd);
    }
    errno = saved;
}

static int count_live_dumbs(void) {
    int n = 0;
    for (int i = 0; i < MAX_OBJECTS; ++i)
        n += dev.dumbs[i].live;
    return n;
}

static int count_live_fbs(void) {
    int n = 0;
    for (int i = 0; i < MAX_OBJECTS; ++i)
        n += dev.fbs[i].live;
    return n;
}

void write_state(void) {
    if (!config.state_path || !dev.ready)
        return;
    int files = 0, maps = 0;
    for (int i = 0; i < MAX_FILES; ++i)
        files += dev.files[i].fd >= 0;
    for (int i = 0; i < MAX_OBJECTS; ++i)
        maps += dev.maps[i].addr != NULL;
    char text[1024];
    snprintf(text, sizeof text,
             "crtc_fb=%u\ncrtc_x=%u\ncrtc_y=%u\ncrtc_mode_valid=%d\ncrtc_mode=%ux%u\n"
             "crtc_mode_is_console=%d\ncrtc_connector=%u\nmaster=%d\nopen_files=%d\n"
             "framebuffers=%d\ndumb_buffers=%d\nmappings=%d\nours_shown=%d\n"
             "padding_untouched=%d\n",
             dev.crtc_fb, dev.crtc_x, dev.crtc_y, dev.mode_valid, dev.mode.hdisplay,
             dev.mode.vdisplay, memcmp(&dev.mode, &dev.console_mode, sizeof dev.mode) == 0,
             dev.crtc_connector, dev.master_file >= 0, files, count_live_fbs(), count_live_dumbs(),
             maps, dev.ours_shown, dev.padding_untouched);
    write_text(config.state_path, 0, text);
}

// ---------------------------------------------------------------------------
// Requests

static const char* ptr_word(uint64_t p) {
    return p ? "set" : "0";
}

int do_version(struct drm_version* v) {
    note("VERSION name_len=%zu name=%s date_len=%zu date=%s desc_len=%zu desc=%s",
         (size_t)v->name_len, v->name ? "set" : "0", (size_t)v->date_len, v->date ? "set" : "0",
         (size_t)v->desc_len, v->desc ? "set" : "0");
    const char* date = "20240101";
    const char* desc = "fake display";
    size_t len = strlen(config.driver);
    if (v->name && v->name_len)
        memcpy(v->name, config.driver, len < v->name_len ? len : v->name_len);
    v->name_len = len;
    if (v->date && v->date_len)
        memcpy(v->date, date, strlen(date) < v->date_len ? strlen(date) : v->date_len);
    v->date_len = strlen(date);
    if (v->desc && v->desc_len)
        memcpy(v->desc, desc, strlen(desc) < v->desc_len ? strlen(desc) : v->desc_len);
    v->desc_len = strlen(desc);
    v->version_major = 1;
    v->version_minor = 0;
    v->version_patchlevel = 0;
    return 0;
}

int do_set_master(int file) {
    if (config.master_busy)
        return EBUSY;
    if (dev.master_file >= 0 && dev.master_file != file)
        return EBUSY;
    dev.master_file = file;
    dev.files[file].master = 1;
    return 0;
}

int do_drop_master(int file) {
    if (!dev.files[file].master)
        return EINVAL;
    dev.files[file].master = 0;
    dev.master_file = -1;
    return 0;
}

static void put_ids(uint64_t ptr, uint32_t given, uint32_t base, uint32_t count) {
    uint32_t* out = (uint32_t*)(uintptr_t)ptr;
    for (uint32_t i = 0; i < count && i < given; ++i)
        out[i] = base + i;
}

int do_getresources(int file, struct drm_mode_card_res* r) {
    note("GETRESOURCES fbs=%u crtcs=%u connectors=%u encoders=%u fb_ptr=%s crtc_ptr=%s "
         "connector_ptr=%s encoder_ptr=%s",
         r->count_fbs, r->count_crtcs, r->count_connectors, r->count_encoders,
         ptr_word(r->fb_id_ptr), ptr_word(r->crtc_id_ptr), ptr_word(r->connector_id_ptr),
         ptr_word(r->encoder_id_ptr));
    // Ids are written where a count of room and a pointer are given, as far
    // as the room goes; a count of room without a pointer is a fault.
    uint32_t fbs = 0;
    for (int i = 0; i < MAX_OBJECTS; ++i)
        if (dev.fbs[i].live && dev.fbs[i].file == file) {
            if (fbs < r->count_fbs) {
                if (!r->fb_id_ptr)
                    return EFAULT;
                ((uint32_t*)(uintptr_t)r->fb_id_ptr)[fbs] = dev.fbs[i].id;
            }
            ++fbs;
        }
    if ((r->count_crtcs && config.crtcs && !r->crtc_id_ptr) ||
        (r->count_connectors && config.connectors && !r->connector_id_ptr) ||
        (r->count_encoders && !r->encoder_id_ptr))
        return EFAULT;
    if (r->crtc_id_ptr)
        put_ids(r->crtc_id_ptr, r->count_crtcs, crtc_base_id, config.crtcs);
    if (r->connector_id_ptr)
        put_ids(r->connector_id_ptr, r->count_connectors, connector_base_id, config.connectors);
    if (r->encoder_id_ptr)
        put_ids(r->encoder_id_ptr, r->count_encoders, encoder_id, 1);
    r->count_fbs = fbs;
    r->count_crtcs = config.crtcs;
    r->count_connectors = config.connectors;
    r->count_encoders = 1;
    r->min_width = 1;
    r->max_width = 8192;
    r->min_height = 1;
    r->max_height = 8192;
    return 0;
}

static int nonzero(const void* p, size_t n) {
    const uint8_t* b = p;
    for (size_t i = 0; i < n; ++i)
        if (b[i])
            return 1;
    return 0;
}

int do_getcrtc(struct drm_mode_crtc* c) {
    struct drm_mode_crtc rest = *c;
    rest.crtc_id = 0;
    note("GETCRTC crtc=%u others=%s", c->crtc_id, nonzero(&rest, sizeof rest) ? "set" : "0");
    if (c->crtc_id < crtc_base_id || c->crtc_id >= crtc_base_id + config.crtcs)
        return ENOENT;
    c->gamma_size = 256;
    if (c->crtc_id != crtc_base_id) { // the others are off
        c->fb_id = 0;
        c->x = c->y = 0;
        c->mode_valid = 0;
        memset(&c->mode, 0, sizeof c->mode);
        return 0;
    }
    c->fb_id = dev.crtc_fb;
    c->x = dev.crtc_x;
    c->y = dev.crtc_y;
    c->mode_valid = (uint32_t)dev.mode_valid;
    c->mode = dev.mode;
    return 0;
}

int do_setcrtc(int file, struct drm_mode_crtc* c) {
    uint32_t connector = 0;
    if (c->count_connectors >= 1 && c->set_connectors_ptr)
        connector = *(const uint32_t*)(uintptr_t)c->set_connectors_ptr;
    note("SETCRTC crtc=%u fb=%u x=%u y=%u mode_valid=%u mode=%ux%u mode_is_console=%d "
         "connectors=%u connector=%u",
         c->crtc_id, c->fb_id, c->x, c->y, c->mode_valid, c->mode.hdisplay, c->mode.vdisplay,
         memcmp(&c->mode, &dev.console_mode, sizeof c->mode) == 0, c->count_connectors, connector);
    if (!dev.files[file].master)
        return EACCES;
    if (c->crtc_id < crtc_base_id || c->crtc_id >= crtc_base_id + config.crtcs)
        return ENOENT;
    if (!c->mode_valid) {
        if (c->fb_id != 0 || c->count_connectors != 0)
            return EINVAL;
        crtc_leaves(0);
        dev.crtc_fb = 0;
        dev.mode_valid = 0;
        memset(&dev.mode, 0, sizeof dev.mode);
        return 0;
    }
    const struct drm_mode_modeinfo* m = &c->mode;
    if (m->clock == 0 || m->hdisplay == 0 || m->vdisplay == 0 || m->hsync_start < m->hdisplay ||
        m->hsync_end < m->hsync_start || m->htotal < m->hsync_end || m->vsync_start < m->vdisplay ||
        m->vsync_end < m->vsync_start || m->vtotal < m->vsync_end)
        return EINVAL;
    if (c->count_connectors == 0 || !c->set_connectors_ptr)
        return EINVAL;
    const uint32_t* ids = (const uint32_t*)(uintptr_t)c->set_connectors_ptr;
    for (uint32_t i = 0; i < c->count_connectors; ++i)
        if (ids[i] < connector_base_id || ids[i] >= connector_base_id + config.connectors)
            return ENOENT;
    uint32_t fb_w, fb_h;
    if (c->fb_id == console_fb_id) {
        fb_w = config.width;
        fb_h = config.height;
        const struct fault_rule* r =
            fault_find(&config.faults, "drm.SETCRTC", "console", dev.calls[rq_setcrtc]);
        if (r && r->action == fault_errno)
            return r->error;
    } else {
        struct framebuffer* fb = fb_by_id(c->fb_id);
        if (!fb)
            return ENOENT;
        fb_w = fb->width;
        fb_h = fb->height;
    }
    if ((uint64_t)c->x + m->hdisplay > fb_w || (uint64_t)c->y + m->vdisplay > fb_h)
        return ENOSPC;
    crtc_leaves(c->fb_id);
    dev.crtc_fb = c->fb_id;
    dev.crtc_x = c->x;
    dev.crtc_y = c->y;
    dev.mode_valid = 1;
    dev.mode = *m;
    dev.crtc_connector = ids[0];
    if (c->fb_id != console_fb_id) {
        dev.ours_shown = 1;
        // A framebuffer that comes onto the CRTC is shown whole.
        if (config.dirtyfb == dirty_request)
            monitor_update(fb_by_id(c->fb_id), NULL, 0, 1);
    }
    return 0;
}
