// Test-only LD_PRELOAD layer: a display device at "/dev/dri/card0" for
// programs that drive DRM/KMS with plain ioctl requests.
//
// It models a display driver with one CRTC (id 41) driving one connector
// (id 51) through one encoder, whose console framebuffer (id 71, not owned by
// the program) is on the CRTC in a valid mode. The program may become master,
// read the resources and the CRTC, make dumb buffers (memory files), wrap
// them in framebuffers, map them, put a framebuffer on the CRTC and put the
// console back, as a driver answers those requests (ids, counts, checks of
// the records, errors). Only opens of "/dev/dri/card0" and the descriptors
// handed out here are served; every other call goes on to the next layer
// (dlsym RTLD_NEXT), so this layer can be stacked with other fakes.
// Single-threaded use only (as the display is used by one thread).
//
// A test configures it with environment variables:
//   CORVALITH_FAKE_DRM_LOG=PATH        one line per request, appended:
//                                      "NAME fields -> result[; answer]", the
//                                      result 0 or -errno
//   CORVALITH_FAKE_DRM_STATE=PATH      key=value lines describing the device
//                                      (CRTC, master, objects left), rewritten
//                                      after every request and at exit
//   CORVALITH_FAKE_DRM_SCANOUT=PATH    a P6 PPM of the last picture that a
//                                      framebuffer of the program showed on
//                                      the CRTC, written when it leaves the
//                                      CRTC or at exit
//   CORVALITH_FAKE_DRM_MONITOR=PATH    a P6 PPM of what the monitor showed of
//                                      that framebuffer, written at the same
//                                      moments (see DIRTYFB below)
//   CORVALITH_FAKE_DRM_DIRTYFB=none    the driver has no DIRTYFB: ENOSYS, as
//                                      for framebuffers without a dirty
//                                      handler (the default)
//   CORVALITH_FAKE_DRM_DIRTYFB=accept  DIRTYFB is checked and logged with its
//                                      rectangles; the monitor shows the
//                                      buffer's memory as it is
//   CORVALITH_FAKE_DRM_DIRTYFB=request the monitor changes only when told:
//                                      when a framebuffer comes onto the CRTC
//                                      it shows all of it, afterwards only the
//                                      rectangles that DIRTYFB names for it
//                                      are taken from its memory; each
//                                      answer says how many pixels of the
//                                      memory the monitor still lacks
//                                      ("stale=N")
//   CORVALITH_FAKE_DRM_DRIVER=NAME     the driver name (default "brevantix")
//   CORVALITH_FAKE_DRM_CRTCS=N         CRTCs (default 1); others are off
//   CORVALITH_FAKE_DRM_CONNECTORS=N    connectors (default 1)
//   CORVALITH_FAKE_DRM_CRTC_OFF=nofb   the CRTC shows no framebuffer
//   CORVALITH_FAKE_DRM_CRTC_OFF=nomode the CRTC has no valid mode
//   CORVALITH_FAKE_DRM_MODE=WxH        the console's mode size (default 640x480)
//   CORVALITH_FAKE_DRM_PITCH_PAD=N     dumb pitch = width * 4 + N bytes (N may
//                                      be negative; default 0)
//   CORVALITH_FAKE_DRM_SIZE_SHORT=N    dumb size answered N bytes below
//                                      height * pitch (default 0)
//   CORVALITH_FAKE_DRM_FAIL=REQ[#K]:ERRNO[,...]
//                                      the K-th call (default: every call) of
//                                      request REQ fails with ERRNO
//   CORVALITH_FAKE_DRM_EINTR=REQ:N     every call of REQ ("all": every ioctl)
//                                      fails with EINTR N times, then is served
//   CORVALITH_FAKE_DRM_MASTER_BUSY=1   another program holds the display:
//                                      SET_MASTER fails with EBUSY
//   CORVALITH_FAKE_DRM_FAIL_RESTORE=ERRNO
//                                      a SETCRTC that puts the console's
//                                      framebuffer back fails with ERRNO
//   CORVALITH_FAKE_DRM_SIGNAL=REQ[#K]:SIGNO
//                                      while serving the K-th call (default
//                                      the first) of REQ, the process is sent
//                                      SIGNO and the call ends with EINTR, as
//                                      a blocking request cut short does
// The settings are read when the device is opened while no descriptor of it
// is open (in a test: at the program's open).
// Request names: open, VERSION, SET_MASTER, GETRESOURCES, GETCRTC,
// CREATE_DUMB, ADDFB2, MAP_DUMB, mmap, SETCRTC, DIRTYFB, RMFB, DESTROY_DUMB.
// A DIRTYFB rectangle that is empty or reaches past the framebuffer is
// refused with EINVAL (a driver would clip it; here it is a fault).
//
// Written in C: it redefines C library functions.

#define _GNU_SOURCE
#include <dlfcn.h>
#include <drm/drm.h>
#include <drm/drm_fourcc.h>
#include <drm/drm_mode.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/types.h>
#include <unistd.h>

// Each interposed entry point first asks file_of whether the descriptor was handed out by
// open_device, and sends any other descriptor to the next layer's function. A served ioctl passes
// through request_of, then injected, which may refuse it, then serve. The handler that serve picks
// records the request's fields with note before checking them, and ioctl logs that note with the
// result and any answer, then rewrites the state file. The module-wide config and dev records are
// shared by all of this: config is parsed once per device session, and dev holds the files, dumb
// buffers, framebuffers, mappings and the first CRTC. Dumb memory lives in memfds that mmap,
// capture and monitor_update map, and crtc_leaves must run before dev.crtc_fb changes.
#define DEVICE_PATH "/dev/dri/card0"
// Slots for descriptors of the device; a fifth open while four are open fails with EMFILE in
// open_device.
#define MAX_FILES 4
// Each of dumbs, fbs and maps has this many slots; when all are in use the creating request
// answers ENOMEM.
#define MAX_OBJECTS 16
// At most this many well-formed entries of the FAIL list are kept; later ones are ignored.
#define MAX_RULES 8

// CRTC ids count up from 41 and connector ids from 51, as many of each as configured; there is one
// encoder. The console framebuffer id is never in dev.fbs, so fb_by_id never finds it and it is
// never captured.
enum { crtc_base_id = 41, connector_base_id = 51, encoder_id = 61, console_fb_id = 71 };
// Program framebuffers are numbered 100, 101 and so on and are never reused, so none can equal the
// console's id.
enum { fb_base_id = 100 };
// create_dumb fills the whole memfd with this byte; capture clears padding_untouched when a byte
// past a row's pixels differs from it.
static const uint8_t fill_byte = 0xA5; // what a fresh dumb buffer holds

// ---------------------------------------------------------------------------
// The next layer's functions

static void* next(const char* name) {
    // Resolves the next definition after this library in lookup order; a missing symbol ends the
    // process, since the call could not be forwarded.
    void* f = dlsym(RTLD_NEXT, name);
    if (!f) {
        fprintf(stderr, "fake drm: no %s\n", name);
        abort();
    }
    return f;
}

typedef int (*open_fn)(const char*, int, ...);
typedef int (*openat_fn)(int, const char*, int, ...);
typedef int (*ioctl_fn)(int, unsigned long, ...);
typedef int (*close_fn)(int);

// Declares a function-local static pointer real_NAME and resolves it on the first call only, so
// each interposed function looks its target up once.
#define NEXT(name, type)                                                                           \
    static type real_##name;                                                                       \
    if (!real_##name)                                                                              \
    real_##name = (type)next(#name)

// Used for the layer's own log, state and picture files; it goes straight to the next layer's open
// rather than back through this layer's open.
static int real_open_file(const char* path, int flags, mode_t mode) {
    static int (*f)(const char*, int, ...);
    if (!f)
        f = (int (*)(const char*, int, ...))next("open");
    return f(path, flags, mode);
}

// Closes memfds and output files without passing through this layer's close, which would look the
// descriptor up in dev.files.
static int real_close_fd(int fd) {
    static int (*f)(int);
    if (!f)
        f = (int (*)(int))next("close");
    return f(fd);
}

// capture, monitor_update and create_dumb map memfds through this, so their own mappings are
// neither logged nor counted in dev.maps.
static void* real_mmap_call(void* addr, size_t len, int prot, int flags, int fd, off_t off) {
    static void* (*f)(void*, size_t, int, int, int, off_t);
    if (!f)
        f = (void* (*)(void*, size_t, int, int, int, off_t))next("mmap");
    return f(addr, len, prot, flags, fd, off);
}

// Pairs with real_mmap_call: the layer's own unmaps skip the mapping table that munmap keeps.
static int real_munmap_call(void* addr, size_t len) {
    static int (*f)(void*, size_t);
    if (!f)
        f = (int (*)(void*, size_t))next("munmap");
    return f(addr, len);
}

// ---------------------------------------------------------------------------
// Configuration

struct rule {
    // Request name as in request_names, or "all" for the EINTR rule; names of 16 characters or
    // more are refused by parse_rule.
    char request[16];
    long nth; // 1-based call number; 0: every call
    // The errno for FAIL, the signal number for SIGNAL and the repeat count for EINTR.
    int value;
};

// Values of config.dirtyfb; any DIRTYFB setting other than accept or request gives dirty_none.
enum { dirty_none, dirty_accept, dirty_request };

// Parsed settings, filled by load_config and zeroed by open_device when a new session starts;
// loaded stops a second parse within one session.
static struct {
    int loaded;
    const char* log_path;
    const char* state_path;
    const char* scanout_path;
    const char* monitor_path;
    int dirtyfb;
    char driver[64];
    unsigned crtcs, connectors;
    int crtc_no_fb, crtc_no_mode;
    unsigned width, height;
    long pitch_pad, size_short;
    struct rule fail[MAX_RULES];
    int fail_count;
    char eintr_request[16];
    int eintr_times;
    int master_busy;
    int fail_restore;
    struct rule signal_rule;
    int has_signal;
} config;

// An unset or empty variable gives the fallback; text that is not a number gives 0 from strtol,
// not the fallback.
static long env_long(const char* name, long fallback) {
    const char* v = getenv(name);
    if (!v || !*v)
        return fallback;
    return strtol(v, NULL, 10);
}

// Parses "REQ[#K]:VALUE" into r; returns 0 when well formed.
static int parse_rule(const char* text, size_t length, struct rule* r) {
    // Works on a local copy so the caller's text is untouched; entries of 64 characters or more
    // are refused. Example: "ADDFB2#2:22" gives request ADDFB2, nth 2, value 22, while "ADDFB2:22"
    // gives nth 0.
    char buf[64];
    if (length >= sizeof buf)
        return -1;
    memcpy(buf, text, length);
    buf[length] = '\0';
    char* colon = strchr(buf, ':');
    if (!colon)
        return -1;
    *colon = '\0';
    char* hash = strchr(buf, '#');
    r->nth = 0;
    if (hash) {
        *hash = '\0';
        // A K after '#' that is not a number parses as 0, which then matches every call.
        r->nth = strtol(hash + 1, NULL, 10);
    }
    if (strlen(buf) >= sizeof r->request)
        return -1;
    strcpy(r->request, buf);
    r->value = (int)strtol(colon + 1, NULL, 10);
    return 0;
}

// Only device_init calls this, so the environment is read at the first open of a session; later
// changes to the variables wait until every descriptor is closed.
static void load_config(void) {
    if (config.loaded)
        return;
    config.loaded = 1;
    config.log_path = getenv("CORVALITH_FAKE_DRM_LOG");
    config.state_path = getenv("CORVALITH_FAKE_DRM_STATE");
    config.scanout_path = getenv("CORVALITH_FAKE_DRM_SCANOUT");
    config.monitor_path = getenv("CORVALITH_FAKE_DRM_MONITOR");
    const char* dirtyfb = getenv("CORVALITH_FAKE_DRM_DIRTYFB");
    config.dirtyfb = dirty_none;
    if (dirtyfb && strcmp(dirtyfb, "accept") == 0)
        config.dirtyfb = dirty_accept;
    if (dirtyfb && strcmp(dirtyfb, "request") == 0)
        config.dirtyfb = dirty_request;
    const char* driver = getenv("CORVALITH_FAKE_DRM_DRIVER");
    snprintf(config.driver, sizeof config.driver, "%s", driver ? driver : "brevantix");
    config.crtcs = (unsigned)env_long("CORVALITH_FAKE_DRM_CRTCS", 1);
    config.connectors = (unsigned)env_long("CORVALITH_FAKE_DRM_CONNECTORS", 1);
    const char* off = getenv("CORVALITH_FAKE_DRM_CRTC_OFF");
    config.crtc_no_fb = off && strcmp(off, "nofb") == 0;
    config.crtc_no_mode = off && strcmp(off, "nomode") == 0;
    config.width = 640;
    config.height = 480;
    const char* mode = getenv("CORVALITH_FAKE_DRM_MODE");
    if (mode)
        sscanf(mode, "%ux%u", &config.width, &config.height);
    config.pitch_pad = env_long("CORVALITH_FAKE_DRM_PITCH_PAD", 0);
    config.size_short = env_long("CORVALITH_FAKE_DRM_SIZE_SHORT", 0);
    const char* fail = getenv("CORVALITH_FAKE_DRM_FAIL");
    // Splits at commas; a malformed entry is skipped without using a slot, and parsing stops once
    // MAX_RULES rules are held.
    while (fail && *fail && config.fail_count < MAX_RULES) {
        const char* end = strchr(fail, ',');
        size_t length = end ? (size_t)(end - fail) : strlen(fail);
        if (parse_rule(fail, length, &config.fail[config.fail_count]) == 0)
            ++config.fail_count;
        fail = end ? end + 1 : NULL;
    }
    const char* eintr = getenv("CORVALITH_FAKE_DRM_EINTR");
    struct rule r;
    // Any #K in the EINTR rule is parsed but not kept; only the name and the count are stored.
    if (eintr && parse_rule(eintr, strlen(eintr), &r) == 0) {
        strcpy(config.eintr_request, r.request);
        config.eintr_times = r.value;
    }
    // Only the value 1 makes the master busy; other numbers are ignored.
    config.master_busy = env_long("CORVALITH_FAKE_DRM_MASTER_BUSY", 0) == 1;
    // 0, as when unset, means restoring the console is not refused.
    config.fail_restore = (int)env_long("CORVALITH_FAKE_DRM_FAIL_RESTORE", 0);
    const char* sig = getenv("CORVALITH_FAKE_DRM_SIGNAL");
    if (sig && parse_rule(sig, strlen(sig), &config.signal_rule) == 0) {
        config.has_signal = 1;
        // A signal rule without #K fires on the first call, unlike a FAIL rule, where no #K means
        // every call.
        if (config.signal_rule.nth == 0)
            config.signal_rule.nth = 1;
    }
}

// ---------------------------------------------------------------------------
// The device model

struct file {
    int fd; // -1: slot free
    // Set by SET_MASTER on this file; SETCRTC and DIRTYFB check it, and close clears it.
    int master;
};

struct dumb {
    // Cleared by DESTROY_DUMB or close; a dead buffer still wrapped by a framebuffer keeps its
    // memfd and its slot until fb_refs reaches 0.
    int live;
    // Owner's index into dev.files; handles and map offsets are only found for this file.
    int file;
    uint32_t handle, width, height, pitch;
    // The size answered to the program, which may be below the memfd's page-rounded length by
    // SIZE_SHORT.
    uint64_t size;
    int memfd;
    // Number of live framebuffers made from this buffer.
    int fb_refs;
};

struct framebuffer {
    int live;
    // Owner's index into dev.files; RMFB from another file gets ENOENT, and close removes the
    // file's own framebuffers.
    int file;
    uint32_t id, width, height, pitch;
    int dumb; // index into dumbs
};

struct mapping {
    // Start address and length of a program mapping of a dumb buffer; addr NULL marks a free slot,
    // and munmap matches by address only.
    void* addr;
    size_t length;
};

static struct {
    // Zeroed with the rest of dev when a session starts over, so device_init runs again.
    int ready;
    struct file files[MAX_FILES];
    struct dumb dumbs[MAX_OBJECTS];
    struct framebuffer fbs[MAX_OBJECTS];
    struct mapping maps[MAX_OBJECTS];
    // Counters for the next dumb handle, from 1, and framebuffer id, from 100; neither is reused
    // within a session.
    uint32_t next_handle, next_fb;
    int master_file; // -1: no master
    // The CRTC (the first one; any others stay off).
    uint32_t crtc_fb;
    uint32_t crtc_x, crtc_y;
    // mode holds zeros whenever mode_valid is 0, so the state file then reports a 0x0 mode.
    int mode_valid;
    struct drm_mode_modeinfo mode;
    // The mode built from CORVALITH_FAKE_DRM_MODE at init; state and logs compare modes with it
    // byte for byte to tell whether the console mode is in use.
    struct drm_mode_modeinfo console_mode;
    // First connector of the last accepted SETCRTC that turned the CRTC on; it starts as the first
    // connector.
    uint32_t crtc_connector;
    // Set once a program framebuffer has been put on the CRTC and never cleared in the session, so
    // it stays 1 after the console is restored.
    int ours_shown;
    // Starts at 1; capture clears it for good once any padding byte of a leaving framebuffer no
    // longer holds fill_byte.
    int padding_untouched;
    // EINTR answers still to give for the request named in eintr_call before that request is
    // served.
    int eintr_left_for_call;
    char eintr_call[16];
    // Calls per request index, refused ones included, except EINTR repeats, which are taken back.
    long calls[16];
    // The monitor's picture of the framebuffer on the CRTC (DIRTYFB=request):
    // width x height pixels, no padding; monitor_fb is 0 while it shows none.
    uint32_t* monitor;
    uint32_t monitor_fb;
    long stale; // pixels the monitor lacked after the last DIRTYFB, -1: not seen
} dev;

// Indexed by the rq_ values below, so the two lists must stay in the same order; these names are
// also what FAIL, EINTR and SIGNAL rules match and what log lines start with.
static const char* request_names[] = {
    "open",     "VERSION", "SET_MASTER", "GETRESOURCES", "GETCRTC",      "CREATE_DUMB", "ADDFB2",
    "MAP_DUMB", "mmap",    "SETCRTC",    "RMFB",         "DESTROY_DUMB", "DIRTYFB"};
enum {
    rq_open,
    rq_version,
    rq_set_master,
    rq_getresources,
    rq_getcrtc,
    rq_create_dumb,
    rq_addfb2,
    rq_map_dumb,
    rq_mmap,
    rq_setcrtc,
    rq_rmfb,
    rq_destroy_dumb,
    rq_dirtyfb,
    rq_count
};

// Builds a timing that passes do_setcrtc's checks: syncs after the visible area and totals after
// the syncs. For 640x480: hsync 656 to 688, htotal 800, vsync 483 to 488, vtotal 510, clock 800 *
// 510 * 60 / 1000 = 24480 kHz.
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

// Idempotent within a session; the config must be loaded first because the console mode is built
// from its size.
static void device_init(void) {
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
    // With CRTC_OFF=nomode the stored mode is all zeros while console_mode keeps the configured
    // size, so a later restore can still be compared against it.
    if (!dev.mode_valid)
        memset(&dev.mode, 0, sizeof dev.mode);
    // With CRTC_OFF=nofb the CRTC keeps the valid console mode but shows framebuffer 0; nofb and
    // nomode cannot both be set, as both come from one variable.
    dev.crtc_fb = config.crtc_no_fb ? 0 : console_fb_id;
    dev.crtc_connector = connector_base_id;
    dev.padding_untouched = 1;
}

// Maps a descriptor to its dev.files slot, or -1 for a descriptor this layer did not hand out;
// negative fds are rejected first because free slots hold -1.
static int file_of(int fd) {
    if (fd < 0)
        return -1;
    for (int i = 0; i < MAX_FILES; ++i)
        if (dev.files[i].fd == fd)
            return i;
    return -1;
}

// ---------------------------------------------------------------------------
// Output files

static void write_text(const char* path, int append, const char* text) {
    // A null path means that output was not configured, so nothing is written.
    if (!path)
        return;
    // errno is saved and put back so that writing logs and state never changes the errno the
    // program sees after an interposed call.
    int saved = errno;
    int fd =
        real_open_file(path, O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), 0644);
    if (fd >= 0) {
        size_t left = strlen(text);
        // Loops over short writes; an error or a zero-length write gives up silently and leaves
        // the file partial.
        while (left > 0) {
            ssize_t n = write(fd, text, left);
            if (n <= 0)
                break;
            text += n;
            left -= (size_t)n;
        }
        real_close_fd(fd);
    }
    errno = saved;
}

static void log_line(const char* format, ...) {
    if (!config.log_path)
        return;
    char line[512];
    va_list args;
    va_start(args, format);
    // One byte is kept free so the strcat of the newline fits; longer lines are cut at 510
    // characters.
    vsnprintf(line, sizeof line - 1, format, args);
    va_end(args);
    strcat(line, "\n");
    write_text(config.log_path, 1, line);
}

// What the request being served carried, logged with its result.
static char pending_note[400];

// Each handler calls this once before its checks, so a request that then fails is still logged
// with the fields it carried; ioctl clears the note before serving.
static void note(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vsnprintf(pending_note, sizeof pending_note, format, args);
    va_end(args);
}

// Live counts for the state file; dead buffers still held by framebuffers are not counted.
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

// Rewrites the whole state file, so a test reads the device as it is after the latest request;
// crtc_mode_is_console is 1 only when the current mode equals the console mode byte for byte.
static void write_state(void) {
    if (!config.state_path || !dev.ready)
        return;
    // files counts open descriptors of the device; maps counts program mappings still tracked.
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

// Only live framebuffers are found; the console id and 0 give NULL.
static struct framebuffer* fb_by_id(uint32_t id) {
    for (int i = 0; i < MAX_OBJECTS; ++i)
        if (dev.fbs[i].live && dev.fbs[i].id == id)
            return &dev.fbs[i];
    return NULL;
}

// Writes width x height XRGB8888 pixels as a binary PPM, reading each row at pitch bytes so the
// row padding is skipped.
static void write_ppm(const char* path, const uint8_t* pixels, uint64_t pitch, uint32_t width,
                      uint32_t height) {
    if (!path)
        return;
    int saved = errno;
    int fd = real_open_file(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
        // On success the FILE owns the descriptor and fclose closes it; otherwise it is closed
        // directly.
        FILE* out = fdopen(fd, "wb");
        if (out) {
            fprintf(out, "P6\n%u %u\n255\n", width, height);
            for (uint32_t y = 0; y < height; ++y) {
                const uint8_t* row = pixels + (uint64_t)y * pitch;
                for (uint32_t x = 0; x < width; ++x) {
                    uint32_t p;
                    // The pixel is read in host order: red from bits 16-23, green from 8-15, blue
                    // from 0-7, and the top byte is dropped. Example: 0x00FF8000 gives the bytes
                    // FF 80 00.
                    memcpy(&p, row + 4 * x, 4);
                    putc((int)((p >> 16) & 0xff), out);
                    putc((int)((p >> 8) & 0xff), out);
                    putc((int)(p & 0xff), out);
                }
            }
            fclose(out);
        } else {
            real_close_fd(fd);
        }
    }
    errno = saved;
}

// The picture of the program's framebuffer that is leaving the CRTC: saved as
// a PPM (its memory, and what the monitor showed of it), and the bytes past
// each row's pixels checked against the fill.
static void capture(const struct framebuffer* fb) {
    const struct dumb* d = &dev.dumbs[fb->dumb];
    // Maps the buffer's memfd read-only for the answered size, apart from any mapping the program
    // holds, so the picture can be taken after the program has unmapped.
    uint8_t* pixels = real_mmap_call(NULL, d->size, PROT_READ, MAP_SHARED, d->memfd, 0);
    if (pixels == MAP_FAILED)
        return;
    // Checks the bytes from width * 4 up to pitch on every row. Example: width 100, pitch 416:
    // bytes 400 to 415 of each row must still be fill_byte. Bytes past d->size are skipped, so a
    // short answered size never reads past the mapping.
    for (uint32_t y = 0; y < fb->height; ++y)
        for (uint64_t x = (uint64_t)fb->width * 4; x < fb->pitch; ++x)
            if ((uint64_t)y * fb->pitch + x < d->size &&
                pixels[(uint64_t)y * fb->pitch + x] != fill_byte)
                dev.padding_untouched = 0;
    write_ppm(config.scanout_path, pixels, fb->pitch, fb->width, fb->height);
    // In request mode the monitor's own picture is written if it belongs to this framebuffer;
    // otherwise the monitor is taken to show the memory as it is.
    if (dev.monitor && dev.monitor_fb == fb->id)
        write_ppm(config.monitor_path, (const uint8_t*)dev.monitor, (uint64_t)fb->width * 4,
                  fb->width, fb->height);
    else
        write_ppm(config.monitor_path, pixels, fb->pitch, fb->width, fb->height);
    real_munmap_call(pixels, d->size);
}

// The monitor takes the rectangles of fb's memory (DIRTYFB=request); with
// whole set, all of it. Counts the pixels it still lacks afterwards.
static void monitor_update(const struct framebuffer* fb, const struct drm_clip_rect* clips,
                           uint32_t count, int whole) {
    const struct dumb* d = &dev.dumbs[fb->dumb];
    // A picture of another framebuffer is dropped and a new one allocated; a fresh picture has no
    // content yet, so the whole memory is taken whatever rectangles were passed. If allocation
    // fails, monitor_fb stays 0 and nothing is counted.
    if (dev.monitor_fb != fb->id) {
        free(dev.monitor);
        dev.monitor = malloc((size_t)fb->width * fb->height * 4);
        dev.monitor_fb = dev.monitor ? fb->id : 0;
        if (!dev.monitor)
            return;
        whole = 1;
    }
    const uint8_t* pixels = real_mmap_call(NULL, d->size, PROT_READ, MAP_SHARED, d->memfd, 0);
    if (pixels == MAP_FAILED)
        return;
    // The rectangle of the whole framebuffer, used when whole is set.
    const struct drm_clip_rect all = {0, 0, (unsigned short)fb->width, (unsigned short)fb->height};
    if (whole) {
        clips = &all;
        count = 1;
    }
    // Copies each rectangle row by row, rows y1 to y2-1 and columns x1 to x2-1, from memory at
    // pitch into the picture at width * 4; do_dirtyfb has already checked that every rectangle
    // lies inside the framebuffer.
    for (uint32_t i = 0; i < count; ++i)
        for (uint32_t y = clips[i].y1; y < clips[i].y2; ++y)
            memcpy(dev.monitor + (size_t)y * fb->width + clips[i].x1,
                   pixels + (uint64_t)y * fb->pitch + (uint64_t)clips[i].x1 * 4,
                   (size_t)(clips[i].x2 - clips[i].x1) * 4);
    // Counts pixels whose 4 bytes differ between picture and memory, skipping matching rows with
    // one compare. Example: a 640x480 framebuffer taken whole, then 20 pixels of one row written
    // and a DIRTYFB naming only 10 of them, gives stale=10.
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
    real_munmap_call((void*)pixels, d->size);
}

// The CRTC is about to show new_fb (0: off).
static void crtc_leaves(uint32_t new_fb) {
    // Nothing is captured or dropped when the same framebuffer is set again.
    if (dev.crtc_fb == new_fb)
        return;
    // Captures only a live program framebuffer, since the console and 0 are not in dev.fbs.
    // Callers must run this before changing dev.crtc_fb, which still names the leaving
    // framebuffer.
    struct framebuffer* old = fb_by_id(dev.crtc_fb);
    if (old)
        capture(old);
    // The monitor picture belongs to the leaving framebuffer, so it is dropped; do_setcrtc makes a
    // new one for an incoming program framebuffer in request mode.
    free(dev.monitor);
    dev.monitor = NULL;
    dev.monitor_fb = 0;
}

static void drop_dumb_ref(int index) {
    struct dumb* d = &dev.dumbs[index];
    // Closes the memfd only once the buffer is destroyed and no framebuffer wraps it, whichever of
    // DESTROY_DUMB and RMFB comes last; memfd -1 stops a second close.
    if (!d->live && d->fb_refs == 0 && d->memfd >= 0) {
        real_close_fd(d->memfd);
        d->memfd = -1;
    }
}

static void remove_fb(struct framebuffer* fb) {
    // Removing the framebuffer on the CRTC leaves the CRTC off with no mode, and the console is
    // not put back. crtc_leaves runs while fb is still live, so fb_by_id finds it to capture.
    if (dev.crtc_fb == fb->id) {
        crtc_leaves(0);
        dev.crtc_fb = 0;
        dev.mode_valid = 0;
        memset(&dev.mode, 0, sizeof dev.mode);
    }
    fb->live = 0;
    // The reference is dropped before drop_dumb_ref, so a dumb buffer that was already destroyed
    // loses its memfd here.
    dev.dumbs[fb->dumb].fb_refs--;
    drop_dumb_ref(fb->dumb);
}

static void destroy_dumb(struct dumb* d) {
    d->live = 0;
    // The slot index is recovered from the pointer's place in dev.dumbs.
    drop_dumb_ref((int)(d - dev.dumbs));
}

// Runs at normal process exit or unload, saving the picture of a program framebuffer still on the
// CRTC and the final state; a descriptor never closed keeps its objects, which the state then
// shows.
__attribute__((destructor)) static void at_exit(void) {
    if (!dev.ready)
        return;
    struct framebuffer* fb = fb_by_id(dev.crtc_fb);
    if (fb)
        capture(fb);
    write_state();
}

// ---------------------------------------------------------------------------
// Injected failures

// Counts this call of request rq and returns the errno it must fail with, or 0.
static int injected(int rq, int is_ioctl) {
    // Rules are tried in the order FAIL, SIGNAL, EINTR, and the first that applies decides;
    // is_ioctl is 0 for open and mmap, so only FAIL rules reach them.
    const char* name = request_names[rq];
    // The count rises before any rule is tried, so a call refused by a FAIL rule still takes its
    // number; with FAIL=SETCRTC#2:N the second SETCRTC fails and the third is served.
    long n = ++dev.calls[rq];
    for (int i = 0; i < config.fail_count; ++i) {
        const struct rule* r = &config.fail[i];
        if (strcmp(r->request, name) == 0 && (r->nth == 0 || r->nth == n))
            return r->value;
    }
    if (config.has_signal && is_ioctl && strcmp(config.signal_rule.request, name) == 0 &&
        config.signal_rule.nth == n) {
        // The signal is raised in this process while the call is being served, and the call then
        // answers EINTR.
        kill(getpid(), config.signal_rule.value);
        return EINTR;
    }
    if (is_ioctl && config.eintr_times > 0 &&
        (strcmp(config.eintr_request, name) == 0 || strcmp(config.eintr_request, "all") == 0)) {
        // A request other than the one last counted starts a fresh count. Example: EINTR=SETCRTC:2
        // answers EINTR to the first two tries, then serves the third, which keeps call number 1.
        if (strcmp(dev.eintr_call, name) != 0) {
            snprintf(dev.eintr_call, sizeof dev.eintr_call, "%s", name);
            dev.eintr_left_for_call = config.eintr_times;
        }
        if (dev.eintr_left_for_call > 0) {
            dev.eintr_left_for_call--;
            --dev.calls[rq]; // the same call, repeated
            return EINTR;
        }
        // The name is cleared after serving, so the next call of the same request gets its EINTRs
        // again.
        dev.eintr_call[0] = '\0';
    }
    return 0;
}

// Logs only whether a pointer is set, so log lines do not depend on addresses.
static const char* ptr_word(uint64_t p) {
    return p ? "set" : "0";
}

// ---------------------------------------------------------------------------
// Requests

static int do_version(struct drm_version* v) {
    // Copies at most the room given and adds no terminator, then always answers the full lengths,
    // so a caller can ask once with no room and again with buffers. Example: room 4 for a
    // 9-character name copies 4 bytes and answers name_len=9.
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

static int do_set_master(int file) {
    // With MASTER_BUSY every call fails; otherwise the first file to ask becomes master, asking
    // again from that file succeeds, and another file gets EBUSY until the master closes.
    if (config.master_busy)
        return EBUSY;
    if (dev.master_file >= 0 && dev.master_file != file)
        return EBUSY;
    dev.master_file = file;
    dev.files[file].master = 1;
    return 0;
}

static void put_ids(uint64_t ptr, uint32_t given, uint32_t base, uint32_t count) {
    // Writes consecutive ids from base, as many as both the room and the real count allow.
    // Example: 2 CRTCs and room for 1 writes only 41.
    uint32_t* out = (uint32_t*)(uintptr_t)ptr;
    for (uint32_t i = 0; i < count && i < given; ++i)
        out[i] = base + i;
}

static int do_getresources(int file, struct drm_mode_card_res* r) {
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
    // A count of room with no pointer is refused only when there is something to write there;
    // there is always one encoder.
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
    // Counts are always the real totals, larger than the room when it was short, so a caller can
    // size its arrays from a first call; only framebuffers of the calling file are listed, never
    // the console's.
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

static int do_getcrtc(struct drm_mode_crtc* c) {
    struct drm_mode_crtc rest = *c;
    rest.crtc_id = 0;
    // others tells whether the caller passed anything besides the CRTC id as nonzero.
    note("GETCRTC crtc=%u others=%s", c->crtc_id, nonzero(&rest, sizeof rest) ? "set" : "0");
    // Valid ids are 41 up to 41 + CRTCS - 1; with CRTCS=2, 42 is answered but off.
    if (c->crtc_id < crtc_base_id || c->crtc_id >= crtc_base_id + config.crtcs)
        return ENOENT;
    // gamma_size is answered for every valid CRTC, including those that are off.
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

static int do_create_dumb(int file, struct drm_mode_create_dumb* c) {
    note("CREATE_DUMB width=%u height=%u bpp=%u flags=%u", c->width, c->height, c->bpp, c->flags);
    // Refuses empty or oversized buffers and any flags; bpp is not checked further, so any nonzero
    // bpp is accepted and rounded up to whole bytes.
    if (c->width == 0 || c->height == 0 || c->bpp == 0 || c->flags != 0 || c->width > 8192 ||
        c->height > 8192)
        return EINVAL;
    int slot = -1;
    // A slot is free only if its buffer is dead and no framebuffer still wraps it, since such a
    // buffer still owns its memfd.
    for (int i = 0; i < MAX_OBJECTS && slot < 0; ++i)
        if (!dev.dumbs[i].live && dev.dumbs[i].fb_refs == 0)
            slot = i;
    if (slot < 0)
        return ENOMEM;
    // Pitch is width times whole bytes per pixel plus PITCH_PAD; a negative pad that leaves
    // nothing is raised to 1. Example: width 100, bpp 32, pad 16 gives pitch 416.
    long pitch = (long)c->width * ((c->bpp + 7) / 8) + config.pitch_pad;
    if (pitch <= 0)
        pitch = 1;
    uint64_t real_size = (uint64_t)pitch * c->height;
    // The memfd is rounded up to whole 4096-byte pages. Example: 416 * 10 = 4160 becomes 8192;
    // 2560 * 480 = 1228800 is already whole.
    real_size = (real_size + 4095) / 4096 * 4096;
    int memfd = memfd_create("fake-dumb", MFD_CLOEXEC);
    if (memfd < 0)
        return ENOMEM;
    if (ftruncate(memfd, (off_t)real_size) != 0) {
        real_close_fd(memfd);
        return ENOMEM;
    }
    uint8_t* p = real_mmap_call(NULL, real_size, PROT_WRITE, MAP_SHARED, memfd, 0);
    if (p != MAP_FAILED) {
        // Fills the new buffer so that capture can tell which padding bytes the program wrote.
        memset(p, fill_byte, real_size);
        real_munmap_call(p, real_size);
    }
    struct dumb* d = &dev.dumbs[slot];
    d->live = 1;
    d->file = file;
    d->handle = dev.next_handle++;
    d->width = c->width;
    d->height = c->height;
    d->pitch = (uint32_t)pitch;
    // The answered size is SIZE_SHORT below the memfd's length. Example: 4096 with SIZE_SHORT=16
    // answers 4080, and ADDFB2 and capture then go by that answer.
    d->size = real_size - (uint64_t)config.size_short;
    d->memfd = memfd;
    d->fb_refs = 0;
    c->handle = d->handle;
    c->pitch = d->pitch;
    c->size = d->size;
    return 0;
}

static struct dumb* dumb_by_handle(int file, uint32_t handle) {
    // Handles are looked up per file, so another file's handle answers as unknown.
    for (int i = 0; i < MAX_OBJECTS; ++i)
        if (dev.dumbs[i].live && dev.dumbs[i].file == file && dev.dumbs[i].handle == handle)
            return &dev.dumbs[i];
    return NULL;
}

static int do_addfb2(int file, struct drm_mode_fb_cmd2* f) {
    // The format code is printed as its four bytes in memory order.
    const char* fmt = (const char*)&f->pixel_format;
    int rest = 0;
    for (int i = 1; i < 4; ++i)
        rest |= f->handles[i] != 0 || f->pitches[i] != 0 || f->offsets[i] != 0;
    for (int i = 0; i < 4; ++i)
        rest |= f->modifier[i] != 0;
    note("ADDFB2 width=%u height=%u format=%c%c%c%c handle=%u pitch=%u offset=%u flags=%u "
         "others=%s",
         f->width, f->height, fmt[0], fmt[1], fmt[2], fmt[3], f->handles[0], f->pitches[0],
         f->offsets[0], f->flags, rest || f->fb_id ? "set" : "0");
    // Only single-plane XRGB8888 without modifiers or flags is accepted; any nonzero value for
    // planes 1 to 3 is refused.
    if (f->flags != 0 || rest || f->pixel_format != DRM_FORMAT_XRGB8888 || f->width == 0 ||
        f->height == 0)
        return EINVAL;
    struct dumb* d = dumb_by_handle(file, f->handles[0]);
    if (!d)
        return ENOENT;
    // The last row needs only width * 4 bytes, not a full pitch. Example: width 100, height 10,
    // pitch 416, offset 0 needs 416 * 9 + 400 = 4144 bytes, so a 4080-byte buffer is refused.
    if (f->pitches[0] < f->width * 4 ||
        (uint64_t)f->pitches[0] * (f->height - 1) + (uint64_t)f->width * 4 + f->offsets[0] >
            d->size)
        return EINVAL;
    // The new framebuffer takes a reference on the dumb buffer, which keeps the buffer's memory
    // until RMFB.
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
    d->fb_refs++;
    f->fb_id = fb->id;
    return 0;
}

static uint64_t map_offset(uint32_t handle) {
    // Encodes the handle in the map offset so mmap can find the buffer again. Example: handle 1
    // gives 268435456, handle 2 gives 536870912.
    return (uint64_t)handle << 28;
}

static int do_map_dumb(int file, struct drm_mode_map_dumb* m) {
    note("MAP_DUMB handle=%u pad=%u offset=%llu", m->handle, m->pad, (unsigned long long)m->offset);
    if (m->pad != 0)
        return EINVAL;
    if (!dumb_by_handle(file, m->handle))
        return ENOENT;
    m->offset = map_offset(m->handle);
    return 0;
}

static int do_setcrtc(int file, struct drm_mode_crtc* c) {
    // Only the first connector is read for the log line, and only when both a pointer and a count
    // are given.
    uint32_t connector = 0;
    if (c->count_connectors >= 1 && c->set_connectors_ptr)
        connector = *(const uint32_t*)(uintptr_t)c->set_connectors_ptr;
    note("SETCRTC crtc=%u fb=%u x=%u y=%u mode_valid=%u mode=%ux%u mode_is_console=%d "
         "connectors=%u connector=%u",
         c->crtc_id, c->fb_id, c->x, c->y, c->mode_valid, c->mode.hdisplay, c->mode.vdisplay,
         memcmp(&c->mode, &dev.console_mode, sizeof c->mode) == 0, c->count_connectors, connector);
    // Checks run in this order: master, CRTC id, the off case, mode timing, connectors,
    // framebuffer, fit; the first one that fails picks the errno.
    if (!dev.files[file].master)
        return EACCES;
    if (c->crtc_id < crtc_base_id || c->crtc_id >= crtc_base_id + config.crtcs)
        return ENOENT;
    // Turning the CRTC off needs fb 0 and no connectors; it captures the leaving framebuffer and
    // clears the mode.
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
    // A mode needs a nonzero clock and size, and each sync and total must be at or past the value
    // before it.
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
    // The console framebuffer has the console mode's size; FAIL_RESTORE refuses it only after the
    // earlier checks have passed.
    if (c->fb_id == console_fb_id) {
        fb_w = config.width;
        fb_h = config.height;
        if (config.fail_restore)
            return config.fail_restore;
    } else {
        struct framebuffer* fb = fb_by_id(c->fb_id);
        if (!fb)
            return ENOENT;
        fb_w = fb->width;
        fb_h = fb->height;
    }
    // The mode must fit in the framebuffer at (x, y). Example: a 640x480 mode at x=1 on a 640-wide
    // framebuffer needs 641 columns and gets ENOSPC.
    if ((uint64_t)c->x + m->hdisplay > fb_w || (uint64_t)c->y + m->vdisplay > fb_h)
        return ENOSPC;
    // crtc_leaves must see the old dev.crtc_fb, so it runs before the update.
    crtc_leaves(c->fb_id);
    dev.crtc_fb = c->fb_id;
    dev.crtc_x = c->x;
    dev.crtc_y = c->y;
    dev.mode_valid = 1;
    dev.mode = *m;
    // Every connector was checked, but only the first is kept.
    dev.crtc_connector = ids[0];
    if (c->fb_id != console_fb_id) {
        dev.ours_shown = 1;
        // A framebuffer that comes onto the CRTC is shown whole.
        if (config.dirtyfb == dirty_request)
            monitor_update(fb_by_id(c->fb_id), NULL, 0, 1);
    }
    return 0;
}

static int do_dirtyfb(int file, struct drm_mode_fb_dirty_cmd* c) {
    const struct drm_clip_rect* clips = (const struct drm_clip_rect*)(uintptr_t)c->clips_ptr;
    char rects[160] = "";
    size_t used = 0;
    for (uint32_t i = 0; clips && i < c->num_clips && i < 4 && used < sizeof rects; ++i)
        used += (size_t)snprintf(rects + used, sizeof rects - used, " rect=%u,%u,%u,%u",
                                 clips[i].x1, clips[i].y1, clips[i].x2, clips[i].y2);
    note("DIRTYFB fb=%u flags=%u color=%u clips=%u%s", c->fb_id, c->flags, c->color, c->num_clips,
         rects);
    // stale is reset before any check, so ioctl adds stale=N only when monitor_update ran for this
    // call.
    dev.stale = -1;
    // The ENOSYS of dirty_none comes before the master check, so every caller gets it.
    if (config.dirtyfb == dirty_none)
        return ENOSYS;
    if (!dev.files[file].master)
        return EACCES;
    struct framebuffer* fb = fb_by_id(c->fb_id);
    if (!fb)
        return ENOENT;
    // Flags outside the known set are refused, and the clip count and clip pointer must be both
    // zero or both set.
    if ((c->flags & ~(uint32_t)DRM_MODE_FB_DIRTY_FLAGS) || (!c->num_clips != !clips) ||
        c->num_clips > DRM_MODE_FB_DIRTY_MAX_CLIPS)
        return EINVAL;
    // Rectangles are half-open: x1 < x2 and y1 < y2, and x2 and y2 may equal the width and height.
    // Example: on a 640x480 framebuffer 0,0,640,480 passes and 0,0,641,480 fails.
    for (uint32_t i = 0; i < c->num_clips; ++i)
        if (clips[i].x1 >= clips[i].x2 || clips[i].y1 >= clips[i].y2 || clips[i].x2 > fb->width ||
            clips[i].y2 > fb->height)
            return EINVAL;
    // Only the framebuffer on the CRTC updates the monitor, and a DIRTYFB with no clips takes all
    // of it; in accept mode the call only checks.
    if (config.dirtyfb == dirty_request && dev.crtc_fb == fb->id)
        monitor_update(fb, clips, c->num_clips, c->num_clips == 0);
    return 0;
}

static int do_rmfb(int file, uint32_t* id) {
    note("RMFB fb=%u", *id);
    struct framebuffer* fb = fb_by_id(*id);
    // Only the file that made a framebuffer can remove it.
    if (!fb || fb->file != file)
        return ENOENT;
    remove_fb(fb);
    return 0;
}

static int do_destroy_dumb(int file, struct drm_mode_destroy_dumb* d) {
    note("DESTROY_DUMB handle=%u", d->handle);
    struct dumb* b = dumb_by_handle(file, d->handle);
    // An unknown handle answers EINVAL here, not ENOENT.
    if (!b)
        return EINVAL;
    destroy_dumb(b);
    return 0;
}

// Maps each supported ioctl number to its rq_ index; -1 makes ioctl answer ENOTTY without counting
// the call or trying any rule.
static int request_of(unsigned long request) {
    switch (request) {
    case DRM_IOCTL_VERSION:
        return rq_version;
    case DRM_IOCTL_SET_MASTER:
        return rq_set_master;
    case DRM_IOCTL_MODE_GETRESOURCES:
        return rq_getresources;
    case DRM_IOCTL_MODE_GETCRTC:
        return rq_getcrtc;
    case DRM_IOCTL_MODE_CREATE_DUMB:
        return rq_create_dumb;
    case DRM_IOCTL_MODE_ADDFB2:
        return rq_addfb2;
    case DRM_IOCTL_MODE_MAP_DUMB:
        return rq_map_dumb;
    case DRM_IOCTL_MODE_SETCRTC:
        return rq_setcrtc;
    case DRM_IOCTL_MODE_RMFB:
        return rq_rmfb;
    case DRM_IOCTL_MODE_DESTROY_DUMB:
        return rq_destroy_dumb;
    case DRM_IOCTL_MODE_DIRTYFB:
        return rq_dirtyfb;
    default:
        return -1;
    }
}

static int serve(int file, int rq, void* arg) {
    switch (rq) {
    case rq_version:
        return do_version(arg);
    case rq_set_master:
        // SET_MASTER's note is made here because its handler takes no argument record.
        note("SET_MASTER arg=%s", arg ? "set" : "0");
        return do_set_master(file);
    case rq_getresources:
        return do_getresources(file, arg);
    case rq_getcrtc:
        return do_getcrtc(arg);
    case rq_create_dumb:
        return do_create_dumb(file, arg);
    case rq_addfb2:
        return do_addfb2(file, arg);
    case rq_map_dumb:
        return do_map_dumb(file, arg);
    case rq_setcrtc:
        return do_setcrtc(file, arg);
    case rq_rmfb:
        return do_rmfb(file, arg);
    case rq_destroy_dumb:
        return do_destroy_dumb(file, arg);
    case rq_dirtyfb:
        return do_dirtyfb(file, arg);
    }
    // rq_open and rq_mmap never come here, as ioctl only passes indexes from request_of.
    return EINVAL;
}

// Logs a request that was not served (injected failure).
static void log_refused(int rq, int error) {
    // The line carries only the name and -errno, since the request's fields were not read.
    log_line("%s -> -%d", request_names[rq], error);
}

// ---------------------------------------------------------------------------
// The interposed calls

static int open_device(int flags) {
    // A device that nobody has open is configured afresh, so that one process
    // (a benchmark) can change the settings between uses.
    int any_open = 0;
    // dev.ready guards the check, so a device never opened counts as nothing open.
    for (int i = 0; i < MAX_FILES; ++i)
        any_open |= dev.ready && dev.files[i].fd >= 0;
    // The monitor picture is freed before dev is wiped, which would lose the pointer; clearing
    // config makes device_init read the environment again.
    if (dev.ready && !any_open) {
        free(dev.monitor);
        memset(&dev, 0, sizeof dev);
        memset(&config, 0, sizeof config);
    }
    device_init();
    // Injection runs after the reset, so call numbers count from the session's first open; open is
    // not an ioctl, so only FAIL rules apply.
    int error = injected(rq_open, 0);
    if (error) {
        log_refused(rq_open, error);
        errno = error;
        return -1;
    }
    int slot = -1;
    for (int i = 0; i < MAX_FILES && slot < 0; ++i)
        if (dev.files[i].fd < 0)
            slot = i;
    // Running out of slots answers EMFILE without a log line.
    if (slot < 0) {
        errno = EMFILE;
        return -1;
    }
    // A memfd gives a real descriptor number that no other open can hold while it stays open, so
    // file_of can tell this layer's descriptors apart; O_CLOEXEC is carried over.
    int fd = memfd_create("fake-drm", (flags & O_CLOEXEC) ? MFD_CLOEXEC : 0);
    if (fd < 0)
        return -1;
    dev.files[slot].fd = fd;
    dev.files[slot].master = 0;
    log_line("open flags=0x%x -> 0", (unsigned)flags);
    write_state();
    return fd;
}

// Only this exact path string is served; other spellings of it go to the next layer.
static int is_device(const char* path) {
    return path && strcmp(path, DEVICE_PATH) == 0;
}

static mode_t mode_arg(int flags, va_list args) {
    // The mode argument is only read when the flags say one was passed; mode_t is promoted, so it
    // is read as unsigned.
    return (flags & (O_CREAT | O_TMPFILE)) ? (mode_t)va_arg(args, unsigned) : 0;
}

int open(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    mode_t mode = mode_arg(flags, args);
    va_end(args);
    // All four open variants send the device path to open_device and forward everything else with
    // the mode they read.
    if (is_device(path))
        return open_device(flags);
    NEXT(open, open_fn);
    return real_open(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    mode_t mode = mode_arg(flags, args);
    va_end(args);
    if (is_device(path))
        return open_device(flags);
    NEXT(open64, open_fn);
    return real_open64(path, flags, mode);
}

int openat(int dir, const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    mode_t mode = mode_arg(flags, args);
    va_end(args);
    if (is_device(path))
        return open_device(flags);
    NEXT(openat, openat_fn);
    return real_openat(dir, path, flags, mode);
}

int openat64(int dir, const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    mode_t mode = mode_arg(flags, args);
    va_end(args);
    if (is_device(path))
        return open_device(flags);
    NEXT(openat64, openat_fn);
    return real_openat64(dir, path, flags, mode);
}

int ioctl(int fd, unsigned long request, ...) {
    va_list args;
    va_start(args, request);
    // Every request served here takes one pointer argument, so exactly one is read and forwarded.
    void* arg = va_arg(args, void*);
    va_end(args);
    int file = file_of(fd);
    // Descriptors not handed out by open_device go to the next layer unchanged.
    if (file < 0) {
        NEXT(ioctl, ioctl_fn);
        return real_ioctl(fd, request, arg);
    }
    int rq = request_of(request);
    if (rq < 0) {
        log_line("UNKNOWN request=0x%lx -> -%d", request, ENOTTY);
        errno = ENOTTY;
        return -1;
    }
    // A refused request is logged and the state rewritten without the handler running, so the
    // record is untouched.
    int error = injected(rq, 1);
    if (error) {
        log_refused(rq, error);
        write_state();
        errno = error;
        return -1;
    }
    pending_note[0] = '\0';
    error = serve(file, rq, arg);
    char answer[128] = "";
    // The answer lists what the driver filled in, only on success; DIRTYFB adds stale only when
    // the monitor was updated.
    if (!error) {
        switch (rq) {
        case rq_create_dumb: {
            const struct drm_mode_create_dumb* c = arg;
            snprintf(answer, sizeof answer, "; handle=%u pitch=%u size=%llu", c->handle, c->pitch,
                     (unsigned long long)c->size);
            break;
        }
        case rq_addfb2:
            snprintf(answer, sizeof answer, "; fb=%u",
                     ((const struct drm_mode_fb_cmd2*)arg)->fb_id);
            break;
        case rq_map_dumb:
            snprintf(answer, sizeof answer, "; offset=%llu",
                     (unsigned long long)((const struct drm_mode_map_dumb*)arg)->offset);
            break;
        case rq_dirtyfb:
            if (dev.stale >= 0)
                snprintf(answer, sizeof answer, "; stale=%ld", dev.stale);
            break;
        }
    }
    // errno is set to 0 on success, and the return is 0 or -1.
    log_line("%s -> %d%s", pending_note, -error, answer);
    write_state();
    errno = error;
    return error ? -1 : 0;
}

void* mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) {
    int file = file_of(fd);
    if (file < 0)
        return real_mmap_call(addr, length, prot, flags, fd, offset);
    // mmap is not an ioctl, so only FAIL rules apply to it.
    int error = injected(rq_mmap, 0);
    if (error) {
        log_refused(rq_mmap, error);
        errno = error;
        return MAP_FAILED;
    }
    struct dumb* d = NULL;
    // The offset must be the map offset of a live buffer of the same file.
    for (int i = 0; i < MAX_OBJECTS && !d; ++i)
        if (dev.dumbs[i].live && dev.dumbs[i].file == file &&
            map_offset(dev.dumbs[i].handle) == (uint64_t)offset)
            d = &dev.dumbs[i];
    int slot = -1;
    for (int i = 0; i < MAX_OBJECTS && slot < 0; ++i)
        if (!dev.maps[i].addr)
            slot = i;
    error = 0;
    // The length may reach the answered size rounded up to a page, so a size of 4080 allows up to
    // 4096; private mappings are refused.
    if (!d || length == 0 || length > (d->size + 4095) / 4096 * 4096 || !(flags & MAP_SHARED))
        error = EINVAL;
    else if (slot < 0)
        error = ENOMEM;
    void* p = MAP_FAILED;
    if (!error) {
        // Maps the memfd from offset 0: the memfd holds only this buffer, so the program's offset
        // is not passed on.
        p = real_mmap_call(addr, length, prot, flags, d->memfd, 0);
        if (p == MAP_FAILED)
            error = errno;
    }
    // Refusals from the checks and from the next layer are both logged.
    log_line("mmap length=%zu prot=0x%x flags=0x%x offset=%llu -> %d", length, (unsigned)prot,
             (unsigned)flags, (unsigned long long)offset, -error);
    if (error) {
        errno = error;
        return MAP_FAILED;
    }
    // Tracked so munmap can log it and the state can count mappings.
    dev.maps[slot].addr = p;
    dev.maps[slot].length = length;
    write_state();
    return p;
}

void* mmap64(void* addr, size_t length, int prot, int flags, int fd, off_t offset) {
    // Passes straight to this layer's mmap.
    return mmap(addr, length, prot, flags, fd, offset);
}

int munmap(void* addr, size_t length) {
    for (int i = 0; i < MAX_OBJECTS; ++i) {
        // Only a mapping unmapped at its exact start address is logged and untracked; other unmaps
        // go straight to the next layer.
        if (dev.maps[i].addr && dev.maps[i].addr == addr) {
            int r = real_munmap_call(addr, length);
            int error = r == 0 ? 0 : errno;
            log_line("munmap length=%zu mapped=%zu -> %d", length, dev.maps[i].length, -error);
            // A failed unmap keeps the entry tracked.
            if (r == 0)
                dev.maps[i].addr = NULL;
            write_state();
            errno = error;
            return r;
        }
    }
    return real_munmap_call(addr, length);
}

int close(int fd) {
    int file = file_of(fd);
    if (file < 0) {
        NEXT(close, close_fn);
        return real_close(fd);
    }
    // Closing the device ends the master role and takes away what the file
    // still owns, as a driver does.
    int fbs = 0, dumbs = 0;
    // Framebuffers are removed before dumb buffers, so the buffers' references drop to zero and
    // their memfds close; a framebuffer on the CRTC is captured and the CRTC left off.
    for (int i = 0; i < MAX_OBJECTS; ++i)
        if (dev.fbs[i].live && dev.fbs[i].file == file) {
            remove_fb(&dev.fbs[i]);
            ++fbs;
        }
    for (int i = 0; i < MAX_OBJECTS; ++i)
        if (dev.dumbs[i].live && dev.dumbs[i].file == file) {
            destroy_dumb(&dev.dumbs[i]);
            ++dumbs;
        }
    // Closing the master file frees the role for another file.
    if (dev.master_file == file)
        dev.master_file = -1;
    dev.files[file].fd = -1;
    dev.files[file].master = 0;
    int r = real_close_fd(fd);
    // The counts tell how many objects the program left for close to remove.
    log_line("close leaked_fbs=%d leaked_dumbs=%d -> 0", fbs, dumbs);
    write_state();
    return r;
}
