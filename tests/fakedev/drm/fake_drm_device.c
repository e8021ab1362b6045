// The fake display's settings, its device model (cards, files, master, the
// CRTCs and their modes, connectors and encoders), the state file, and the
// requests that look at or set the display: VERSION, SET_MASTER, DROP_MASTER,
// GETRESOURCES, GETCRTC, GETCONNECTOR, GETENCODER and SETCRTC.
#include "fake_drm.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

// Reads the layer's settings and fault rules, builds the device model in dev from them on first
// use, and answers the requests that read or set the display. Settings are checked when the layer
// loads and then cleared, so device_init reads them afresh. device_init must run before any card,
// file or CRTC is looked at, and card_of_path calls it. Each card keeps its CRTCs' live states
// beside a copy of their starting states, which write_state compares to report whether the display
// is back as it started. write_state rewrites the whole state file from dev on each call.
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
                                            "CORVALITH_FAKE_DRM_MASTER_HELD",
                                            "CORVALITH_FAKE_DRM_OPEN_MASTER",
                                            "CORVALITH_FAKE_DRM_CARDS",
                                            NULL};
static const struct fake_settings settings = {"the fake display (tests/fakedev/drm)",
                                              setting_families, setting_names};

// The calls that fault rules may name, and what the layer does for each
// (fake_drm.h).
#define ANY_FAULT (FAULT_ERRNO | FAULT_REPEAT | FAULT_SIGNALS)
// The SETCRTC@console entry allows only an errno action, because do_setcrtc acts only on
// fault_errno when it looks that rule up for console framebuffers.
static const struct fault_call fault_calls[] = {{"drm.open", ANY_FAULT},
                                                {"drm.open@*", ANY_FAULT},
                                                {"drm.mmap", ANY_FAULT},
                                                {"drm.VERSION", ANY_FAULT},
                                                {"drm.SET_MASTER", ANY_FAULT},
                                                {"drm.GETRESOURCES", ANY_FAULT},
                                                {"drm.GETCRTC", ANY_FAULT},
                                                {"drm.GETCONNECTOR", ANY_FAULT},
                                                {"drm.GETENCODER", ANY_FAULT},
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
    // Zeroing clears config.loaded as well, so the next load_config, reached through device_init,
    // reads every setting again.
    memset(&config, 0, sizeof config);
}

// The settings of one card, before its CRTCs are made (device_init).
struct card_setting {
    // present is 0 for a card written as "-", so opening that card's path finds no card.
    int present, render_only, busy;
    char driver[64];
    unsigned crtcs, connectors;
    int lit[MAX_CRTCS];                     // the CRTC is lit
    uint32_t driven[MAX_CRTCS][MAX_DRIVEN]; // connector numbers, from 1
    uint32_t driven_count[MAX_CRTCS];
    int no_fb, no_mode; // CRTC_OFF, for the first CRTC
};
// The last slot is kept for the single-card settings that "*" copies, so a CARDS list holds at
// most MAX_CARDS - 1 cards.
static struct card_setting card_settings[MAX_CARDS];
static unsigned card_total;

// "1+3,off/4": CRTC items and the connectors in all.
static void parse_layout(struct card_setting* c, const char* word, const char* cards) {
    // The word is copied because strtok writes into it. strtok's own state does not disturb the
    // strtok_r loop of the caller.
    char text[256];
    snprintf(text, sizeof text, "%s", word);
    char* total = strchr(text, '/');
    if (total)
        *total++ = '\0';
    unsigned highest = 0;
    c->crtcs = 0;
    // For "1+3,off/4" there are 2 CRTCs: the first is lit and drives connectors 1 and 3, the
    // second is off, and there are 4 connectors. Without "/4" the count would be 3, the highest
    // number named.
    for (char* item = strtok(text, ","); item; item = strtok(NULL, ",")) {
        if (c->crtcs >= MAX_CRTCS)
            fake_setting_refuse("CORVALITH_FAKE_DRM_CARDS", cards, "too many CRTCs");
        const unsigned i = c->crtcs++;
        if (strcmp(item, "off") == 0)
            continue;
        c->lit[i] = 1;
        const char* p = item;
        while (*p) {
            char* end = NULL;
            const long n = strtol(p, &end, 10);
            // Each number must be 1..64 and followed by '+' or the end of the item, and a CRTC may
            // drive at most MAX_DRIVEN connectors.
            if (end == p || n < 1 || n > 64 || (*end && *end != '+') ||
                c->driven_count[i] >= MAX_DRIVEN)
                fake_setting_refuse("CORVALITH_FAKE_DRM_CARDS", cards,
                                    "a CRTC item is off or N+N...");
            c->driven[i][c->driven_count[i]++] = (uint32_t)n;
            highest = (unsigned)n > highest ? (unsigned)n : highest;
            // Steps past the '+' to the next number.
            p = *end ? end + 1 : end;
        }
    }
    c->connectors = highest;
    if (total) {
        char* end = NULL;
        const long n = strtol(total, &end, 10);
        // An explicit count can add connectors that no CRTC drives, but it cannot leave out one
        // that is named.
        if (end == total || *end || n < (long)highest || n > 64)
            fake_setting_refuse("CORVALITH_FAKE_DRM_CARDS", cards,
                                "/N must count every named connector");
        c->connectors = (unsigned)n;
    }
}

static void parse_cards(const char* cards) {
    char text[512];
    snprintf(text, sizeof text, "%s", cards);
    char* save = NULL;
    card_total = 0;
    // Cards are separated by ';'. A card is "-" for an absent card, "*" for the single-card
    // settings, or a driver name followed by ":render", ":busy" or a layout word.
    for (char* card = strtok_r(text, ";", &save); card; card = strtok_r(NULL, ";", &save)) {
        if (card_total >= MAX_CARDS - 1)
            fake_setting_refuse("CORVALITH_FAKE_DRM_CARDS", cards, "too many cards");
        struct card_setting* c = &card_settings[card_total++];
        if (strcmp(card, "-") == 0)
            continue;
        if (strcmp(card, "*") == 0) {
            *c = card_settings[MAX_CARDS - 1]; // the single-card settings
            continue;
        }
        c->present = 1;
        char* word_save = NULL;
        char* name = strtok_r(card, ":", &word_save);
        if (!name || !*name || strlen(name) >= sizeof c->driver)
            fake_setting_refuse("CORVALITH_FAKE_DRM_CARDS", cards, "a card needs a driver name");
        snprintf(c->driver, sizeof c->driver, "%s", name);
        // Without a layout word, a card has one lit CRTC driving connector 1 among one connector.
        c->crtcs = 1;
        c->connectors = 1;
        c->lit[0] = 1;
        c->driven[0][0] = 1;
        c->driven_count[0] = 1;
        for (char* word = strtok_r(NULL, ":", &word_save); word;
             word = strtok_r(NULL, ":", &word_save)) {
            if (strcmp(word, "render") == 0) {
                c->render_only = 1;
            } else if (strcmp(word, "busy") == 0) {
                c->busy = 1;
            } else {
                // A layout word replaces the default lit CRTC and its connector list.
                memset(c->lit, 0, sizeof c->lit);
                memset(c->driven_count, 0, sizeof c->driven_count);
                parse_layout(c, word, cards);
            }
        }
    }
    if (card_total == 0)
        fake_setting_refuse("CORVALITH_FAKE_DRM_CARDS", cards, "no card");
}

void load_config(void) {
    static const char* const dirtyfb_words[] = {"none", "accept", "request", NULL};
    static const char* const off_words[] = {"nofb", "nomode", NULL};
    static const char* const yes_no[] = {"0", "1", NULL};
    // The constructor clears config after its check, so this guard only skips repeat calls made
    // after device_init.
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
    // The single card of the older settings, kept in the last slot for "*".
    memset(card_settings, 0, sizeof card_settings);
    struct card_setting* single = &card_settings[MAX_CARDS - 1];
    single->present = 1;
    const char* driver = fake_setting(&settings, "CORVALITH_FAKE_DRM_DRIVER");
    snprintf(single->driver, sizeof single->driver, "%s", driver ? driver : "brevantix");
    single->crtcs =
        (unsigned)fake_setting_number(&settings, "CORVALITH_FAKE_DRM_CRTCS", 1, 0, 1024);
    single->connectors =
        (unsigned)fake_setting_number(&settings, "CORVALITH_FAKE_DRM_CONNECTORS", 1, 0, 1024);
    single->lit[0] = 1;
    single->driven[0][0] = 1;
    single->driven_count[0] = 1;
    // Word 0 ("nofb") and word 1 ("nomode") affect only the first CRTC, and -1 means neither.
    const int off = fake_setting_word(&settings, "CORVALITH_FAKE_DRM_CRTC_OFF", off_words, -1);
    single->no_fb = off == 0;
    single->no_mode = off == 1;
    single->busy = fake_setting_word(&settings, "CORVALITH_FAKE_DRM_MASTER_BUSY", yes_no, 0) == 1;
    const char* cards = fake_setting(&settings, "CORVALITH_FAKE_DRM_CARDS");
    // Without a CARDS setting, card_of_path accepts only card 0.
    config.all_cards = cards != NULL;
    if (cards) {
        parse_cards(cards);
    } else {
        card_settings[0] = *single;
        card_total = 1;
    }
    config.width = 640;
    config.height = 480;
    const char* mode = fake_setting(&settings, "CORVALITH_FAKE_DRM_MODE");
    char after = '\0';
    // sscanf returns 3 when anything follows the height, so "800x600" is taken and "800x600p" is
    // refused.
    if (mode &&
        (sscanf(mode, "%ux%u%c", &config.width, &config.height, &after) != 2 || config.width == 0 ||
         config.height == 0 || config.width > 16384 || config.height > 16384))
        fake_setting_refuse("CORVALITH_FAKE_DRM_MODE", mode, "not WIDTHxHEIGHT, each 1..16384");
    config.pitch_pad =
        fake_setting_number(&settings, "CORVALITH_FAKE_DRM_PITCH_PAD", 0, -65536, 65536);
    config.size_short =
        fake_setting_number(&settings, "CORVALITH_FAKE_DRM_SIZE_SHORT", 0, 0, 1L << 30);
    // The default of -1 turns off the momentary hold in do_set_master.
    config.master_held_ms =
        fake_setting_number(&settings, "CORVALITH_FAKE_DRM_MASTER_HELD", -1, 0, 60000);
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
    // For 640x480, htotal is 800 and vtotal is 510, so the clock is 800*510*60/1000 = 24480. This
    // mode passes do_setcrtc's timing checks.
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
    // An fd of -1 marks a free file slot, and file_of never matches it.
    for (int i = 0; i < MAX_FILES; ++i)
        dev.files[i].fd = -1;
    dev.next_handle = 1;
    // Program framebuffer ids start at fb_base_id, above the console ids console_fb_id + i.
    // do_setcrtc tells the two kinds apart by that.
    dev.next_fb = fb_base_id;
    make_mode(&dev.console_mode, config.width, config.height);
    for (unsigned n = 0; n < card_total; ++n) {
        const struct card_setting* s = &card_settings[n];
        struct card* c = &dev.cards[n];
        c->present = s->present;
        c->master_file = -1;
        if (!s->present)
            continue;
        snprintf(c->driver, sizeof c->driver, "%s", s->driver);
        c->render_only = s->render_only;
        c->busy = s->busy;
        // A render-only card reports no CRTCs or connectors, but its first CRTC still gets a state
        // below.
        c->crtcs = s->render_only ? 0 : s->crtcs;
        c->connectors = s->render_only ? 0 : s->connectors;
        // The first CRTC has a state even on a card without CRTCs (the state
        // file's crtc_* keys describe it).
        for (unsigned i = 0; i < (s->crtcs ? s->crtcs : 1) && i < MAX_CRTCS; ++i) {
            struct crtc* k = &c->crtc[i];
            if (!s->lit[i])
                continue;
            // CRTC i starts out showing console framebuffer console_fb_id + i in the configured
            // mode.
            k->fb = console_fb_id + i;
            k->mode_valid = 1;
            k->mode = dev.console_mode;
            if (i == 0 && s->no_fb)
                k->fb = 0;
            if (i == 0 && s->no_mode) {
                k->mode_valid = 0;
                memset(&k->mode, 0, sizeof k->mode);
            }
            for (uint32_t j = 0; j < s->driven_count[i]; ++j)
                k->driven[j] = connector_base_id + s->driven[i][j] - 1;
            k->driven_count = s->driven_count[i];
        }
        // The starting states, kept for write_state's as_console comparison.
        memcpy(c->console, c->crtc, sizeof c->crtc);
    }
    dev.padding_untouched = 1;
}

int card_of_path(const char* path, int* present) {
    const size_t prefix = strlen(CARD_PATH_PREFIX);
    if (!path || strncmp(path, CARD_PATH_PREFIX, prefix) != 0)
        return -1;
    const char* number = path + prefix;
    // Refuses an empty number and leading zeros, so "card01" is not card 1, while a lone "0" is
    // taken.
    if (number[0] < '0' || number[0] > '9' || (number[0] == '0' && number[1] != '\0'))
        return -1;
    char* end = NULL;
    const long n = strtol(number, &end, 10);
    if (*end != '\0' || n > 255)
        return -1;
    device_init();
    if (!config.all_cards && n != 0)
        return -1;
    *present = n < (long)card_total && dev.cards[n].present;
    return (int)n;
}

// The buffer is static, so each call overwrites the word from the last call. Card 0, and every
// card in the single-card setup, gives "", which keeps those log lines as they were.
const char* card_word(int card) {
    static char word[24];
    if (!config.all_cards || card <= 0)
        return "";
    snprintf(word, sizeof word, " card=%d", card);
    return word;
}

struct crtc* crtc_of(int card, uint32_t id) {
    const struct card* c = &dev.cards[card];
    // Ids counted by the card but at or past MAX_CRTCS have no stored state and give NULL.
    // do_getcrtc reports them as off and do_setcrtc refuses them.
    if (id < crtc_base_id || id >= crtc_base_id + c->crtcs || id - crtc_base_id >= MAX_CRTCS)
        return NULL;
    return &dev.cards[card].crtc[id - crtc_base_id];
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
    // errno is saved and restored, so writing the log or state leaves unchanged the errno that an
    // interposed call is about to report.
    int saved = errno;
    int fd = NEXT(open)(path, O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), 0644);
    if (fd >= 0) {
        size_t left = strlen(text);
        // Partial writes are continued, and a failed write ends the output silently.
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

static int same_crtc(const struct crtc* a, const struct crtc* b) {
    if (a->fb != b->fb || a->x != b->x || a->y != b->y || a->mode_valid != b->mode_valid ||
        memcmp(&a->mode, &b->mode, sizeof a->mode) != 0 || a->driven_count != b->driven_count)
        return 0;
    // Only the first driven_count connector ids are compared.
    return memcmp(a->driven, b->driven, a->driven_count * sizeof a->driven[0]) == 0;
}

// "cN.ID=FB@X,Y:WxH:C+C" (or "cN.ID=off" for a CRTC without a valid mode)
// for every CRTC of every card, separated by blanks.
static void describe_crtcs(char* out, size_t room) {
    size_t used = 0;
    out[0] = '\0';
    for (unsigned n = 0; n < card_total; ++n) {
        const struct card* c = &dev.cards[n];
        for (unsigned i = 0; c->present && i < c->crtcs && i < MAX_CRTCS && used < room; ++i) {
            const struct crtc* k = &c->crtc[i];
            int w = snprintf(out + used, room - used, "%sc%u.%u=", used ? " " : "", n,
                             crtc_base_id + i);
            if (w > 0)
                used += (size_t)w;
            if (used >= room)
                break;
            // A CRTC without a valid mode prints "off" and none of its connectors.
            if (!k->mode_valid)
                w = snprintf(out + used, room - used, "off");
            else
                w = snprintf(out + used, room - used, "%u@%u,%u:%ux%u:", k->fb, k->x, k->y,
                             k->mode.hdisplay, k->mode.vdisplay);
            if (w > 0)
                used += (size_t)w;
            for (uint32_t j = 0; k->mode_valid && j < k->driven_count && used < room; ++j) {
                w = snprintf(out + used, room - used, "%s%u", j ? "+" : "", k->driven[j]);
                if (w > 0)
                    used += (size_t)w;
            }
        }
    }
    if (used >= room)
        out[room - 1] = '\0';
}

void write_state(void) {
    if (!config.state_path || !dev.ready)
        return;
    int files = 0, maps = 0, masters = 0, as_console = 1;
    for (int i = 0; i < MAX_FILES; ++i)
        files += dev.files[i].fd >= 0;
    for (int i = 0; i < MAX_OBJECTS; ++i)
        maps += dev.maps[i].addr != NULL;
    // The first card with CRTCs, for the keys of its first CRTC.
    const struct crtc* first = NULL;
    static const struct crtc none;
    for (unsigned n = 0; n < card_total; ++n) {
        const struct card* c = &dev.cards[n];
        masters += c->master_file >= 0;
        // as_console stays 1 only while every CRTC of every present card matches its starting
        // state.
        for (unsigned i = 0; c->present && i < c->crtcs && i < MAX_CRTCS; ++i)
            as_console &= same_crtc(&c->crtc[i], &c->console[i]);
        if (!first && c->present && !c->render_only)
            first = &c->crtc[0];
    }
    if (!first)
        first = &none;
    char crtcs[1024];
    describe_crtcs(crtcs, sizeof crtcs);
    char text[2048];
    snprintf(text, sizeof text,
             "crtc_fb=%u\ncrtc_x=%u\ncrtc_y=%u\ncrtc_mode_valid=%d\ncrtc_mode=%ux%u\n"
             "crtc_mode_is_console=%d\ncrtc_connector=%u\nmaster=%d\nopen_files=%d\n"
             "framebuffers=%d\ndumb_buffers=%d\nmappings=%d\nours_shown=%d\n"
             "padding_untouched=%d\ncrtcs=%s\nas_console=%d\n",
             first->fb, first->x, first->y, first->mode_valid, first->mode.hdisplay,
             first->mode.vdisplay, memcmp(&first->mode, &dev.console_mode, sizeof first->mode) == 0,
             first->driven_count ? first->driven[0] : 0, masters > 0, files, count_live_fbs(),
             count_live_dumbs(), maps, dev.ours_shown, dev.padding_untouched, crtcs, as_console);
    // The file is truncated and written whole, so it always shows one complete snapshot.
    write_text(config.state_path, 0, text);
}

// ---------------------------------------------------------------------------
// Requests

static const char* ptr_word(uint64_t p) {
    return p ? "set" : "0";
}

int do_version(int file, struct drm_version* v) {
    note("VERSION name_len=%zu name=%s date_len=%zu date=%s desc_len=%zu desc=%s",
         (size_t)v->name_len, v->name ? "set" : "0", (size_t)v->date_len, v->date ? "set" : "0",
         (size_t)v->desc_len, v->desc ? "set" : "0");
    const char* driver = dev.cards[dev.files[file].card].driver;
    const char* date = "20240101";
    const char* desc = "fake display";
    size_t len = strlen(driver);
    // Up to the room given is copied, with no terminating NUL, and the full length is always
    // reported back. A name_len of 3 for a 9-letter driver copies 3 bytes and returns 9.
    if (v->name && v->name_len)
        memcpy(v->name, driver, len < v->name_len ? len : v->name_len);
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

static double now_ms(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec * 1e3 + (double)t.tv_nsec * 1e-6;
}

int do_set_master(int file) {
    struct card* c = &dev.cards[dev.files[file].card];
    // A busy card refuses every file, before any other check.
    if (c->busy)
        return EBUSY;
    if (config.master_held_ms >= 0) {
        // The momentary holder lets go MS ms after it first refused.
        if (dev.held_until_ms == 0)
            dev.held_until_ms = now_ms() + (double)config.master_held_ms;
        if (now_ms() < dev.held_until_ms)
            return EBUSY;
    }
    // A file that already holds a card's master may set it again. Any other file is refused while
    // that holder remains.
    if (c->master_file >= 0 && c->master_file != file)
        return EBUSY;
    c->master_file = file;
    dev.files[file].master = 1;
    return 0;
}

int do_drop_master(int file) {
    if (!dev.files[file].master)
        return EINVAL;
    dev.files[file].master = 0;
    dev.cards[dev.files[file].card].master_file = -1;
    return 0;
}

static void put_ids(uint64_t ptr, uint32_t given, uint32_t base, uint32_t count) {
    uint32_t* out = (uint32_t*)(uintptr_t)ptr;
    // Writes consecutive ids from base, as many as both the count and the room allow.
    for (uint32_t i = 0; i < count && i < given; ++i)
        out[i] = base + i;
}

int do_getresources(int file, struct drm_mode_card_res* r) {
    note("GETRESOURCES fbs=%u crtcs=%u connectors=%u encoders=%u fb_ptr=%s crtc_ptr=%s "
         "connector_ptr=%s encoder_ptr=%s",
         r->count_fbs, r->count_crtcs, r->count_connectors, r->count_encoders,
         ptr_word(r->fb_id_ptr), ptr_word(r->crtc_id_ptr), ptr_word(r->connector_id_ptr),
         ptr_word(r->encoder_id_ptr));
    const struct card* c = &dev.cards[dev.files[file].card];
    if (c->render_only)
        return EOPNOTSUPP;
    // Ids are written where a count of room and a pointer are given, as far
    // as the room goes; a count of room without a pointer is a fault.
    uint32_t fbs = 0;
    // Every framebuffer of this file is counted, but an id is written only while room remains. A
    // count_fbs of 0 returns just the total.
    for (int i = 0; i < MAX_OBJECTS; ++i)
        if (dev.fbs[i].live && dev.fbs[i].file == file) {
            if (fbs < r->count_fbs) {
                if (!r->fb_id_ptr)
                    return EFAULT;
                ((uint32_t*)(uintptr_t)r->fb_id_ptr)[fbs] = dev.fbs[i].id;
            }
            ++fbs;
        }
    // One encoder per connector (a card without connectors still has one).
    const uint32_t encoders = c->connectors ? c->connectors : 1;
    // A room count without a pointer is a fault only when the card has that kind of object.
    // Encoders always number at least one, so that check does not depend on the card.
    if ((r->count_crtcs && c->crtcs && !r->crtc_id_ptr) ||
        (r->count_connectors && c->connectors && !r->connector_id_ptr) ||
        (r->count_encoders && !r->encoder_id_ptr))
        return EFAULT;
    if (r->crtc_id_ptr)
        put_ids(r->crtc_id_ptr, r->count_crtcs, crtc_base_id, c->crtcs);
    if (r->connector_id_ptr)
        put_ids(r->connector_id_ptr, r->count_connectors, connector_base_id, c->connectors);
    if (r->encoder_id_ptr)
        put_ids(r->encoder_id_ptr, r->count_encoders, encoder_base_id, encoders);
    r->count_fbs = fbs;
    r->count_crtcs = c->crtcs;
    r->count_connectors = c->connectors;
    r->count_encoders = encoders;
    r->min_width = 1;
    // The limits match the 8192 maximum that CREATE_DUMB accepts.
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

int do_getcrtc(int file, struct drm_mode_crtc* c) {
    // The request is copied with its id cleared, so the log can show whether any other field came
    // in set.
    struct drm_mode_crtc rest = *c;
    rest.crtc_id = 0;
    note("GETCRTC crtc=%u others=%s", c->crtc_id, nonzero(&rest, sizeof rest) ? "set" : "0");
    const int card = dev.files[file].card;
    if (dev.cards[card].render_only)
        return EOPNOTSUPP;
    // Ids inside the card's count but beyond the stored states pass this check and are reported as
    // off below.
    if (c->crtc_id < crtc_base_id || c->crtc_id >= crtc_base_id + dev.cards[card].crtcs)
        return ENOENT;
    c->gamma_size = 256;
    const struct crtc* k = crtc_of(card, c->crtc_id);
    if (!k) { // beyond the CRTCs with a state: off
        c->fb_id = 0;
        c->x = c->y = 0;
        c->mode_valid = 0;
        memset(&c->mode, 0, sizeof c->mode);
        return 0;
    }
    c->fb_id = k->fb;
    c->x = k->x;
    c->y = k->y;
    c->mode_valid = (uint32_t)k->mode_valid;
    c->mode = k->mode;
    return 0;
}

// The CRTC that drives connector id on card, as an index, or -1.
static int crtc_driving(int card, uint32_t id) {
    const struct card* c = &dev.cards[card];
    // Only CRTCs with a valid mode count, and the lowest index that drives the connector wins.
    for (unsigned i = 0; i < c->crtcs && i < MAX_CRTCS; ++i)
        for (uint32_t j = 0; c->crtc[i].mode_valid && j < c->crtc[i].driven_count; ++j)
            if (c->crtc[i].driven[j] == id)
                return (int)i;
    return -1;
}

int do_getconnector(int file, struct drm_mode_get_connector* c) {
    note("GETCONNECTOR connector=%u modes=%u props=%u encoders=%u modes_ptr=%s", c->connector_id,
         c->count_modes, c->count_props, c->count_encoders, ptr_word(c->modes_ptr));
    const int card = dev.files[file].card;
    const struct card* k = &dev.cards[card];
    if (k->render_only)
        return EOPNOTSUPP;
    if (c->connector_id < connector_base_id || c->connector_id >= connector_base_id + k->connectors)
        return ENOENT;
    if ((c->count_modes && !c->modes_ptr) || (c->count_encoders && !c->encoders_ptr) ||
        (c->count_props && (!c->props_ptr || !c->prop_values_ptr)))
        return EFAULT;
    // A request without room for modes has the driver probe the connector
    // again, which a display program must not cause: refused here.
    if (c->count_modes == 0)
        return EPERM;
    // Connector i pairs with encoder i, so both use the same index.
    const uint32_t index = c->connector_id - connector_base_id;
    const int driving = crtc_driving(card, c->connector_id);
    // The connector's one mode, the console's, where there is room.
    if (c->count_modes >= 1)
        memcpy((void*)(uintptr_t)c->modes_ptr, &dev.console_mode, sizeof dev.console_mode);
    if (c->count_encoders >= 1)
        *(uint32_t*)(uintptr_t)c->encoders_ptr = encoder_base_id + index;
    c->count_modes = 1;
    c->count_encoders = 1;
    c->count_props = 0;
    // The connector names its encoder only while a lit CRTC drives it.
    c->encoder_id = driving >= 0 ? encoder_base_id + index : 0;
    c->connector_type = DRM_MODE_CONNECTOR_VIRTUAL;
    c->connector_type_id = index + 1;
    c->connection = 1; // connected
    c->mm_width = 300;
    c->mm_height = 200;
    c->subpixel = 1;
    return 0;
}

int do_getencoder(int file, struct drm_mode_get_encoder* e) {
    note("GETENCODER encoder=%u", e->encoder_id);
    const int card = dev.files[file].card;
    const struct card* k = &dev.cards[card];
    if (k->render_only)
        return EOPNOTSUPP;
    const uint32_t encoders = k->connectors ? k->connectors : 1;
    if (e->encoder_id < encoder_base_id || e->encoder_id >= encoder_base_id + encoders)
        return ENOENT;
    const uint32_t index = e->encoder_id - encoder_base_id;
    // Encoder i reports the CRTC that drives connector i, or 0 when none does.
    const int driving = crtc_driving(card, connector_base_id + index);
    e->encoder_type = DRM_MODE_ENCODER_VIRTUAL;
    e->crtc_id = driving >= 0 ? crtc_base_id + (uint32_t)driving : 0;
    // Each encoder can drive every CRTC; none is a clone of another.
    e->possible_crtcs = k->crtcs >= 32 ? 0xffffffffu : (1u << k->crtcs) - 1;
    e->possible_clones = 0;
    return 0;
}

int do_setcrtc(int file, struct drm_mode_crtc* c) {
    const uint32_t* ids = (const uint32_t*)(uintptr_t)c->set_connectors_ptr;
    char connectors[96] = "0";
    size_t used = 0;
    // Only the first 8 ids go into the log, comma-separated, and "0" stands for none. The ids are
    // checked properly further down.
    for (uint32_t i = 0; ids && i < c->count_connectors && i < 8 && used < sizeof connectors; ++i)
        used += (size_t)snprintf(connectors + used, sizeof connectors - used, "%s%u", i ? "," : "",
                                 ids[i]);
    note("SETCRTC crtc=%u fb=%u x=%u y=%u mode_valid=%u mode=%ux%u mode_is_console=%d "
         "connectors=%u connector=%s",
         c->crtc_id, c->fb_id, c->x, c->y, c->mode_valid, c->mode.hdisplay, c->mode.vdisplay,
         memcmp(&c->mode, &dev.console_mode, sizeof c->mode) == 0, c->count_connectors, connectors);
    const int card = dev.files[file].card;
    struct card* k = &dev.cards[card];
    if (k->render_only)
        return EOPNOTSUPP;
    if (!dev.files[file].master)
        return EACCES;
    if (c->crtc_id < crtc_base_id || c->crtc_id >= crtc_base_id + k->crtcs)
        return ENOENT;
    struct crtc* crtc = crtc_of(card, c->crtc_id);
    if (!crtc)
        return EINVAL; // a CRTC this model keeps off
    // Turning a CRTC off requires no framebuffer and no connectors.
    if (!c->mode_valid) {
        if (c->fb_id != 0 || c->count_connectors != 0)
            return EINVAL;
        crtc_leaves(crtc, 0);
        crtc->fb = 0;
        crtc->mode_valid = 0;
        crtc->driven_count = 0;
        memset(&crtc->mode, 0, sizeof crtc->mode);
        return 0;
    }
    const struct drm_mode_modeinfo* m = &c->mode;
    // The mode needs a nonzero clock, and each sync must lie between the display size and the
    // total, both horizontally and vertically.
    if (m->clock == 0 || m->hdisplay == 0 || m->vdisplay == 0 || m->hsync_start < m->hdisplay ||
        m->hsync_end < m->hsync_start || m->htotal < m->hsync_end || m->vsync_start < m->vdisplay ||
        m->vsync_end < m->vsync_start || m->vtotal < m->vsync_end)
        return EINVAL;
    if (c->count_connectors == 0 || !c->set_connectors_ptr || c->count_connectors > MAX_DRIVEN)
        return EINVAL;
    for (uint32_t i = 0; i < c->count_connectors; ++i) {
        if (ids[i] < connector_base_id || ids[i] >= connector_base_id + k->connectors)
            return ENOENT;
        // Repeating a connector in the same request is refused.
        for (uint32_t j = 0; j < i; ++j)
            if (ids[j] == ids[i])
                return EINVAL;
        // A connector that another lit CRTC drives cannot be taken here:
        // its encoder drives one CRTC and is no clone.
        const int driving = crtc_driving(card, ids[i]);
        // A connector already on this CRTC may be kept when the CRTC is set again.
        if (driving >= 0 && &k->crtc[driving] != crtc)
            return EINVAL;
    }
    uint32_t fb_w, fb_h;
    // Ids console_fb_id + i below fb_base_id are console framebuffers, with the configured size.
    // The "console" fault rule applies only to them, and uses the running count of SETCRTC calls.
    if (c->fb_id >= console_fb_id && c->fb_id < console_fb_id + k->crtcs && c->fb_id < fb_base_id) {
        fb_w = config.width;
        fb_h = config.height;
        const struct fault_rule* r =
            fault_find(&config.faults, "drm.SETCRTC", "console", dev.calls[rq_setcrtc]);
        if (r && r->action == fault_errno)
            return r->error;
    } else {
        struct framebuffer* fb = fb_by_id(c->fb_id);
        // A framebuffer made through any file of the same card is accepted, not only one made
        // through this file.
        if (!fb || dev.files[fb->file].card != card)
            return ENOENT;
        fb_w = fb->width;
        fb_h = fb->height;
    }
    // The mode must fit inside the framebuffer from x and y. A 640x480 mode at x = 1 on a 640-wide
    // framebuffer needs 641 and is refused.
    if ((uint64_t)c->x + m->hdisplay > fb_w || (uint64_t)c->y + m->vdisplay > fb_h)
        return ENOSPC;
    // crtc_leaves is told of the new framebuffer before the CRTC's state changes.
    crtc_leaves(crtc, c->fb_id);
    crtc->fb = c->fb_id;
    crtc->x = c->x;
    crtc->y = c->y;
    crtc->mode_valid = 1;
    crtc->mode = *m;
    memcpy(crtc->driven, ids, c->count_connectors * sizeof ids[0]);
    crtc->driven_count = c->count_connectors;
    if (c->fb_id >= fb_base_id) {
        // Stays 1 once any program framebuffer has been shown, even after it leaves.
        dev.ours_shown = 1;
        // A framebuffer that comes onto the CRTC is shown whole.
        if (config.dirtyfb == dirty_request)
            monitor_update(fb_by_id(c->fb_id), NULL, 0, 1);
    }
    return 0;
}
