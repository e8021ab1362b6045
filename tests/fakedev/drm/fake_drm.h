// Test-only LD_PRELOAD layer: display devices at "/dev/dri/cardN" for
// programs that drive DRM/KMS with plain ioctl requests.
//
// Unless told otherwise it models one card, /dev/dri/card0, of a display
// driver with one CRTC (id 41) driving one connector (id 51) through one
// encoder (id 61), whose console framebuffer (id 71, not owned by the
// program) is on the CRTC in a valid mode. The program may become master,
// read the resources, the CRTCs, connectors and encoders, make dumb buffers
// (memory files), wrap them in framebuffers, map them, put a framebuffer on a
// CRTC and put the console back, as a driver answers those requests (ids,
// counts, checks of the records, errors). Only opens of the cards it serves
// and the descriptors handed out here are served; every other call goes on
// to the next layer (NEXT of interpose.h), so this layer can be stacked with
// other fakes. Single-threaded use only (as the display is used by one
// thread).
//
// Several cards (CORVALITH_FAKE_DRM_CARDS): card N's CRTCs are 41, 42, ...,
// its connectors 51, 52, ..., connector i's one encoder is 61 + i - 1 (the
// encoder of connector 51 is 61), and a lit CRTC 41 + i shows the console
// framebuffer 71 + i. Ids are the card's own: two cards may both have a
// CRTC 41.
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
//   CORVALITH_FAKE_DRM_CARDS=CARD[;CARD...]
//                                      the cards card0, card1, ... in order;
//                                      every other /dev/dri/cardN does not
//                                      exist (ENOENT). Without it, card0
//                                      alone is served, as "*" describes it,
//                                      and other paths go on. A CARD is
//                                        -            no card of this number
//                                        *            the card of DRIVER,
//                                                     CRTCS, CONNECTORS,
//                                                     CRTC_OFF, MASTER_BUSY
//                                        NAME[:WORD...]
//                                                     a card whose driver is
//                                                     NAME; alone, one lit
//                                                     CRTC driving one
//                                                     connector. WORDs:
//                                          render     no mode setting:
//                                                     GETRESOURCES, GETCRTC,
//                                                     GETCONNECTOR,
//                                                     GETENCODER, SETCRTC
//                                                     and the dumb requests
//                                                     fail with EOPNOTSUPP
//                                          busy       another program keeps
//                                                     the master role
//                                          ITEM,ITEM...[/N]
//                                                     one ITEM per CRTC:
//                                                     "off", or connector
//                                                     numbers (1: 51) joined
//                                                     by "+" that the lit
//                                                     CRTC drives; /N: N
//                                                     connectors in all
//                                                     (default: the highest
//                                                     named); a connector no
//                                                     CRTC drives has no
//                                                     encoder
//                                      ("vgem:render;brevantix:1,off/2": a
//                                      render-only card0, and card1 with two
//                                      CRTCs, the first lit on connector 51,
//                                      and two connectors)
//   CORVALITH_FAKE_DRM_DRIVER=NAME     the driver name (default "brevantix")
//   CORVALITH_FAKE_DRM_CRTCS=N         CRTCs (default 1); others are off
//   CORVALITH_FAKE_DRM_CONNECTORS=N    connectors (default 1); only the first
//                                      is driven
//   CORVALITH_FAKE_DRM_CRTC_OFF=nofb   the CRTC shows no framebuffer
//   CORVALITH_FAKE_DRM_CRTC_OFF=nomode the CRTC has no valid mode
//   CORVALITH_FAKE_DRM_MODE=WxH        the console's mode size, on every lit
//                                      CRTC (default 640x480)
//   CORVALITH_FAKE_DRM_PITCH_PAD=N     dumb pitch = width * 4 + N bytes (N may
//                                      be negative; default 0)
//   CORVALITH_FAKE_DRM_SIZE_SHORT=N    dumb size answered N bytes below
//                                      height * pitch (default 0)
//   CORVALITH_FAKE_DRM_MASTER_BUSY=1   another program holds the display:
//                                      SET_MASTER fails with EBUSY
//   CORVALITH_FAKE_DRM_MASTER_HELD=MS  another program holds the master role
//                                      of every card a moment: SET_MASTER
//                                      fails with EBUSY until MS milliseconds
//                                      after the first refusal
//   CORVALITH_FAKE_DRM_OPEN_MASTER=1   as the kernel does for a primary node,
//                                      a descriptor opened while nobody is
//                                      master (and the display is not busy)
//                                      becomes master; DROP_MASTER gives the
//                                      role back (EINVAL when not master)
// Faults (CORVALITH_FAULTS, the grammar of ../fault_rules.h), for the calls
//   drm.open, drm.mmap and the requests drm.VERSION, drm.SET_MASTER,
//   drm.GETRESOURCES, drm.GETCRTC, drm.GETCONNECTOR, drm.GETENCODER,
//   drm.CREATE_DUMB, drm.ADDFB2, drm.MAP_DUMB, drm.SETCRTC, drm.RMFB,
//   drm.DESTROY_DUMB, drm.DIRTYFB, each counted on its own, and drm.ioctl:
//   any request, counted together; a rule naming the request itself comes
//   first. drm.open@PATH selects the opens of one card ("/dev/dri/card1")
//   and comes before a rule without @PATH; the opens of cards that do not
//   exist are not counted. Actions:
//     ERRNO       the call fails with ERRNO and is logged "NAME -> -ERRNO"
//     ERRNO*N     a request fails N times with ERRNO (EINTR), then is served;
//                 the repeats count as the same call
//     SIGNAL...   while serving the call, the process is sent the signals
//                 and the call ends with EINTR, as a blocking request cut
//                 short does
//   drm.SETCRTC@console: a SETCRTC that puts the console's framebuffer back,
//     failing with ERRNO once its record has been checked (logged with its
//     fields, like a refusal of the driver); ERRNO only (no *N, no signal)
// The settings are read when a card is opened while no descriptor of any
// is open (in a test: at the program's first open). A CORVALITH_FAKE_DRM_
// name not listed above, or a value the layer cannot read (a number that is
// not wholly one, a word not listed), ends the program with a message naming
// it, as soon as the layer is loaded (../settings.h).
// Request names: open, VERSION, SET_MASTER, GETRESOURCES, GETCRTC,
// GETCONNECTOR, GETENCODER, CREATE_DUMB, ADDFB2, MAP_DUMB, mmap, SETCRTC,
// DIRTYFB, RMFB, DESTROY_DUMB, DROP_MASTER. With CARDS given, the line of a
// request to a card other than card0 says " card=N" before its result.
//
// The state file: crtc_* of card0's first CRTC (of the first card with
// CRTCs), as before; crtcs=, every CRTC of every card ("cN.ID=FB@X,Y:WxH:
// CONNECTOR+CONNECTOR" or "cN.ID=off"); as_console=1 when every CRTC is as the
// console left it (framebuffer, position, mode, connectors); master=1 while
// any card has a master.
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

#define CARD_PATH_PREFIX "/dev/dri/card"
#define MAX_FILES 4
#define MAX_OBJECTS 16
#define MAX_CARDS 8
#define MAX_CRTCS 64
// Connectors a CRTC drives at once.
#define MAX_DRIVEN 8

enum { crtc_base_id = 41, connector_base_id = 51, encoder_base_id = 61, console_fb_id = 71 };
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
    int all_cards; // CARDS given: every /dev/dri/cardN is served
    unsigned width, height;
    long pitch_pad, size_short;
    long master_held_ms; // -1: no momentary holder
    int open_master;
    struct fault_rules faults;
};
extern struct settings config;

// ---------------------------------------------------------------------------
// The device model (fake_drm_device.c)

struct file {
    int fd; // -1: slot free
    int card;
    int master;
};

// One CRTC's state: the framebuffer it shows, where, in which mode, and the
// connectors it drives.
struct crtc {
    uint32_t fb, x, y;
    int mode_valid;
    struct drm_mode_modeinfo mode;
    uint32_t driven[MAX_DRIVEN];
    uint32_t driven_count;
};

struct card {
    int present;
    char driver[64];
    int render_only;
    int busy; // another program keeps the master role
    unsigned crtcs, connectors;
    // The CRTCs now (only the first MAX_CRTCS have a state; the rest are
    // off), and as the console left them.
    struct crtc crtc[MAX_CRTCS];
    struct crtc console[MAX_CRTCS];
    int master_file; // -1: no master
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
    int card;
};

struct device {
    int ready;
    struct card cards[MAX_CARDS];
    struct file files[MAX_FILES];
    struct dumb dumbs[MAX_OBJECTS];
    struct framebuffer fbs[MAX_OBJECTS];
    struct mapping maps[MAX_OBJECTS];
    uint32_t next_handle, next_fb;
    struct drm_mode_modeinfo console_mode;
    double held_until_ms; // the momentary holder lets go then; 0: not yet refused
    int ours_shown;
    int padding_untouched;
    int repeats_left;     // failures left for the call being repeated (ERRNO*N)
    char repeat_call[16]; // the request being repeated; "" none
    long calls[24];       // calls of each request so far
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
    rq_getconnector,
    rq_getencoder,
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
// The card of a path that this layer serves, -1 for a path it leaves to the
// next layer; *present is 0 for a card that does not exist.
int card_of_path(const char* path, int* present);
// The device file slot of descriptor fd, or -1 when it is not one of ours.
int file_of(int fd);
// " card=N" for a request to card N other than card0 while several cards are
// served, else "".
const char* card_word(int card);
// The CRTC of card c with id, or NULL when it has no state (off for good).
struct crtc* crtc_of(int card, uint32_t id);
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
// Logs a request to card that was not served (injected failure).
void log_refused(int rq, int card, int error);
// Counts this call of request rq and returns the errno it must fail with, or 0;
// arg selects the rules written with @ARG first (NULL: none).
int injected(int rq, int is_ioctl, const char* arg);
int do_version(int file, struct drm_version* v);
int do_set_master(int file);
int do_drop_master(int file);
int do_getresources(int file, struct drm_mode_card_res* r);
int do_getcrtc(int file, struct drm_mode_crtc* c);
int do_getconnector(int file, struct drm_mode_get_connector* c);
int do_getencoder(int file, struct drm_mode_get_encoder* e);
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

// The CRTC c is about to show new_fb (0: off).
void crtc_leaves(struct crtc* c, uint32_t new_fb);
// The CRTC of any card that shows framebuffer fb, or NULL.
struct crtc* crtc_showing(uint32_t fb);
// The monitor takes the rectangles of fb's memory (DIRTYFB=request); with
// whole set, all of it.
void monitor_update(const struct framebuffer* fb, const struct drm_clip_rect* clips, uint32_t count,
                    int whole);

#pragma GCC visibility pop
