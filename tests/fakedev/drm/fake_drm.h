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
// (NEXT of interpose.h), so this layer can be stacked with other fakes.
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
//   CORVALITH_FAKE_DRM_MASTER_BUSY=1   another program holds the display:
//                                      SET_MASTER fails with EBUSY
//   CORVALITH_FAKE_DRM_OPEN_MASTER=1   as the kernel does for a primary node,
//                                      a descriptor opened while nobody is
//                                      master (and the display is not busy)
//                                      becomes master; DROP_MASTER gives the
//                                      role back (EINVAL when not master)
// Faults (CORVALITH_FAULTS, the grammar of ../fault_rules.h), for the calls
//   drm.open, drm.mmap and the requests drm.VERSION, drm.SET_MASTER,
//   drm.GETRESOURCES, drm.GETCRTC, drm.CREATE_DUMB, drm.ADDFB2,
//   drm.MAP_DUMB, drm.SETCRTC, drm.RMFB, drm.DESTROY_DUMB, drm.DIRTYFB,
//   each counted on its own, and drm.ioctl: any request, counted together;
//   a rule naming the request itself comes first. Actions:
//     ERRNO       the call fails with ERRNO and is logged "NAME -> -ERRNO"
//     ERRNO*N     a request fails N times with ERRNO (EINTR), then is served;
//                 the repeats count as the same call
//     SIGNAL...   while serving the call, the process is sent the signals
//                 and the call ends with EINTR, as a blocking request cut
//                 short does
//   drm.SETCRTC@console: a SETCRTC that puts the console's framebuffer back,
//     failing with ERRNO once its record has been checked (logged with its
//     fields, like a refusal of the driver); ERRNO only (no *N, no signal)
// The settings are read when the device is opened while no descriptor of it
// is open (in a test: at the program's open). A CORVALITH_FAKE_DRM_ name not
// listed above, or a value the layer cannot read (a number that is not wholly
// one, a word not listed), ends the program with a message naming it, as
// soon as the layer is loaded (../settings.h).
// Request names: open, VERSION, SET_MASTER, GETRESOURCES, GETCRTC,
// CREATE_DUMB, ADDFB2, MAP_DUMB, mmap, SETCRTC, DIRTYFB, RMFB, DESTROY_DUMB,
// DROP_MASTER.
// A DIRTYFB rectangle that is empty or reaches past the framebuffer is
// refused with EINVAL (a driver would clip it; here it is a fault).
//
// Written in C: it redefines C library functions. The layer is split by
// concern: fake_drm_requests.c (the interposed calls, the request log and the
// injected faults), fake_drm_device.c (the settings, the device, its CRTC and
// mode), fake_drm_buffers.c (dumb buffers, framebuffers and mappings) and
// fake_drm_monitor.c (what the CRTC and the monitor show). This header holds
// what they share; none of it is seen outside the layer.

#pragma once

#define _GNU_SOURCE
#include "../fault_rules.h"
#include "../interpose.h"
#include "../settings.h"

#include <drm/drm.h>
#include <drm/drm_fourcc.h>
#include <drm/drm_mode.h>
#include <stdint.h>
#include <sys/types.h>

#define DEVICE_PATH "/dev/dri/card0"
#define MAX_FILES 4
#define MAX_OBJECTS 16

enum { crtc_base_id = 41, connector_base_id = 51, encoder_id = 61, console_fb_id = 71 };
enum { fb_base_id = 100 };
static const uint8_t fill_byte = 0xA5; // what a fresh dumb buffer holds

#pragma GCC visibility push(hidden)

// ---------------------------------------------------------------------------
// The settings (fake_drm_device.c)

enum { dirty_none, dirty_accept, dirty_request };

struct settings {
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
    int master_busy;
    int open_master;
    struct fault_rules faults;
};
extern struct settings config;

// ---------------------------------------------------------------------------
// The device model (fake_drm_device.c)

struct file {
    int fd; // -1: slot free
    int master;
};

struct dumb {
    int live;
    int file;
    uint32_t handle, width, height, pitch;
    uint64_t size;
    int memfd;
    int fb_refs;
};

struct framebuffer {
    int live;
    int file;
    uint32_t id, width, height, pitch;
    int dumb; // index into dumbs
};

struct mapping {
    void* addr;
    size_t length;
};

struct device {
    int ready;
    struct file files[MAX_FILES];
    struct dumb dumbs[MAX_OBJECTS];
    struct framebuffer fbs[MAX_OBJECTS];
    struct mapping maps[MAX_OBJECTS];
    uint32_t next_handle, next_fb;
    int master_file; // -1: no master
    // The CRTC (the first one; any others stay off).
    uint32_t crtc_fb;
    uint32_t crtc_x, crtc_y;
    int mode_valid;
    struct drm_mode_modeinfo mode;
    struct drm_mode_modeinfo console_mode;
    uint32_t crtc_connector;
    int ours_shown;
    int padding_untouched;
    int repeats_left;     // failures left for the call being repeated (ERRNO*N)
    char repeat_call[16]; // the request being repeated; "" none
    long calls[16];       // calls of each request so far
    long ioctls;          // requests of any kind so far
    // The monitor's picture of the framebuffer on the CRTC (DIRTYFB=request):
    // width x height pixels, no padding; monitor_fb is 0 while it shows none.
    uint32_t* monitor;
    uint32_t monitor_fb;
    long stale; // pixels the monitor lacked after the last DIRTYFB, -1: not seen
};
extern struct device dev;

// Request names as logged, by number.
extern const char* const request_names[];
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
    rq_drop_master,
    rq_count
};

void load_config(void);
void device_init(void);
// The device file slot of descriptor fd, or -1 when it is not one of ours.
int file_of(int fd);
// Writes text to the file at path (appended or replacing it); errno is kept.
void write_text(const char* path, int append, const char* text);
// Rewrites the state file.
void write_state(void);

// ---------------------------------------------------------------------------
// Requests: each returns 0 or the errno it fails with, and notes what it
// carried (note) for the log line written after it.

void note(const char* format, ...);
// The request log and the injected faults (fake_drm_requests.c).
void log_line(const char* format, ...);
// Logs a request that was not served (injected failure).
void log_refused(int rq, int error);
// Counts this call of request rq and returns the errno it must fail with, or 0.
int injected(int rq, int is_ioctl);
int do_version(struct drm_version* v);
int do_set_master(int file);
int do_drop_master(int file);
int do_getresources(int file, struct drm_mode_card_res* r);
int do_getcrtc(struct drm_mode_crtc* c);
int do_setcrtc(int file, struct drm_mode_crtc* c);
int do_create_dumb(int file, struct drm_mode_create_dumb* c);
int do_addfb2(int file, struct drm_mode_fb_cmd2* f);
int do_map_dumb(int file, struct drm_mode_map_dumb* m);
int do_rmfb(int file, uint32_t* id);
int do_destroy_dumb(int file, struct drm_mode_destroy_dumb* d);
int do_dirtyfb(int file, struct drm_mode_fb_dirty_cmd* c);

// ---------------------------------------------------------------------------
// Buffers and mappings (fake_drm_buffers.c)

struct framebuffer* fb_by_id(uint32_t id);
struct dumb* dumb_by_handle(int file, uint32_t handle);
void remove_fb(struct framebuffer* fb);
void destroy_dumb(struct dumb* d);

// ---------------------------------------------------------------------------
// The picture (fake_drm_monitor.c)

// The CRTC is about to show new_fb (0: off).
void crtc_leaves(uint32_t new_fb);
// The monitor takes the rectangles of fb's memory (DIRTYFB=request); with
// whole set, all of it.
void monitor_update(const struct framebuffer* fb, const struct drm_clip_rect* clips, uint32_t count,
                    int whole);

#pragma GCC visibility pop
