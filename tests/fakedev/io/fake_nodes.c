// Test-only LD_PRELOAD layer: a board's device directories for corvalith-io
// devices, with input devices and sound cards described in plain text.
//
// Root. The device directories of the board live under a test directory:
//   CORVALITH_FAKE_ROOT=DIR   open and opendir of "/dev" itself, of "/dev/fb*"
//                             and of anything under "/dev/dri", "/dev/input"
//                             and "/dev/snd" go to DIR followed by the path
//                             (so a class whose directory DIR lacks has no
//                             node); other paths are left alone.
// Stack it after the layers that serve a device path themselves (the fake
// display's "/dev/dri/card0", the fake framebuffer of fake_io.c): they see
// the path first (each one's open passes what it leaves on to the next
// definition, see ../interpose.h), and a path they leave reaches this layer.
//
// Nodes. A regular file under DIR/dev/input or DIR/dev/snd holding text is
// a device of that kind, described by its lines (numbers in C notation).
// Input device (evdev), under dev/input:
//   name=TEXT                 answer to EVIOCGNAME (none: ENOENT, as for a
//                             device without a name)
//   id=BUS VENDOR PRODUCT VERSION   answer to EVIOCGID
//   bits=TYPE CODE...         the device reports event type TYPE (EVIOCGBIT
//                             0) with these codes (EVIOCGBIT TYPE); a line
//                             per type
//   prop=PROPERTY...          answer to EVIOCGPROP
// Sound card control device, under dev/snd:
//   card=N id=TEXT name=TEXT  (a line each) answer to SNDRV_CTL_IOCTL_CARD_INFO
//   pcm=DEVICE playback|capture|playback,capture   a PCM device and its
//                             streams, for SNDRV_CTL_IOCTL_PCM_NEXT_DEVICE and
//                             SNDRV_CTL_IOCTL_PCM_INFO (a line per device, in
//                             increasing order)
// An empty file there, or any file elsewhere under the root (/dev/dri/card1,
// /dev/fb1, ... that no other layer serves), is no device: every request on
// it fails with ENOTTY, as on a regular file (answered here, so that an
// emulator that does not know the request cannot make it ENOSYS). Other
// requests on a described node fail with ENOTTY too.
//
// Faults (CORVALITH_FAULTS, the grammar of ../fault_rules.h): the one call
// is nodes.open, an open of a path under the root, and @ARG is that path as
// the program names it: nodes.open@PATH:ERRNO fails the opens of PATH with
// ERRNO ("nodes.open@/dev/input/event2:EACCES": a user outside the device's
// group). Every open carries its path, so a rule without @PATH, which would
// select none, ends the program, as does any action but ERRNO. The opens are counted
// together, from 1, whatever their path (#K: the K-th open under the root,
// when it is of PATH). The open of a described node is logged before it
// fails.
//
//   CORVALITH_FAKE_LOG=FILE   one line per call on a described node, in order
//                             (shared with fake_io.c): "node open PATH
//                             flags=0x...", "node ioctl PATH 0x...", "node
//                             close PATH"
//
// Written in C: it redefines C library functions.

#define _GNU_SOURCE
#include "../fault_rules.h"
#include "../interpose.h"
#include "../settings.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/input.h>
#include <sound/asound.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/types.h>
#include <unistd.h>

/* ------------------------------------------------------------------------ */
/* Settings                                                                  */

static const char* const setting_families[] = {"CORVALITH_FAKE_ROOT", "CORVALITH_FAKE_LOG", NULL};
static const char* const setting_names[] = {"CORVALITH_FAKE_ROOT", "CORVALITH_FAKE_LOG", NULL};
static const struct fake_settings settings = {"the fake device directories (fake_nodes.c)",
                                              setting_families, setting_names};

/* ------------------------------------------------------------------------ */
/* Paths                                                                     */

static int starts_with(const char* s, const char* prefix) {
    return strncmp(s, prefix, strlen(prefix)) == 0;
}

static int under(const char* path, const char* dir) {
    const size_t n = strlen(dir);
    return strncmp(path, dir, n) == 0 && (path[n] == '\0' || path[n] == '/');
}

/* The path in the fake root for path, or NULL when it is not redirected. */
static const char* redirected(const char* path, char* out, size_t size) {
    const char* root = fake_setting(&settings, "CORVALITH_FAKE_ROOT");
    if (!root || !path)
        return NULL;
    if (strcmp(path, "/dev") != 0 && strcmp(path, "/dev/") != 0 && !starts_with(path, "/dev/fb") &&
        !under(path, "/dev/dri") && !under(path, "/dev/input") && !under(path, "/dev/snd"))
        return NULL;
    if ((size_t)snprintf(out, size, "%s%s", root, path) >= size)
        return NULL;
    return out;
}

/* ------------------------------------------------------------------------ */
/* Log                                                                       */

static void log_line(const char* format, ...) {
    const char* path = fake_setting(&settings, "CORVALITH_FAKE_LOG");
    if (!path)
        return;
    char line[512];
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(line, sizeof line - 1, format, ap);
    va_end(ap);
    if (n < 0)
        return;
    if ((size_t)n > sizeof line - 2)
        n = (int)sizeof line - 2;
    line[n++] = '\n';
    const int saved = errno;
    const int fd = NEXT(open)(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
        ssize_t ignored = write(fd, line, (size_t)n);
        (void)ignored;
        NEXT(close)(fd);
    }
    errno = saved;
}

/* ------------------------------------------------------------------------ */
/* Described nodes                                                           */

enum { kind_plain, kind_input, kind_sound };
enum { max_nodes = 8, max_pcms = 8 };

struct node {
    int fd; /* -1: slot free */
    int kind;
    char path[128]; /* as the program named it */
    /* input */
    int has_name;
    char name[256];
    struct input_id id;
    unsigned char types[EV_CNT / 8];
    unsigned char codes[EV_CNT][KEY_CNT / 8];
    unsigned char props[INPUT_PROP_CNT / 8];
    /* sound */
    int card;
    char card_id[16], card_name[32];
    int pcm_count;
    int pcm_device[max_pcms];
    int pcm_streams[max_pcms]; /* bit 0 playback, bit 1 capture */
};

static struct node nodes[max_nodes];
static int nodes_ready;

static void set_bit(unsigned char* bits, size_t size, long bit) {
    if (bit >= 0 && (size_t)bit < size * 8)
        bits[bit / 8] |= (unsigned char)(1u << (bit % 8));
}

static void copy_text(char* out, size_t size, const char* text) {
    snprintf(out, size, "%s", text);
    char* end = strchr(out, '\n');
    if (end)
        *end = '\0';
}

static char* next_line(char* line) {
    char* end = strchr(line, '\n');
    return end ? end + 1 : NULL;
}

/* Reads the description at real_path into n (an empty file, or any file
 * outside dev/input and dev/snd: a plain node); 0 when it was read. */
static int describe(const char* real_path, int kind, struct node* n) {
    const int fd = NEXT(open)(real_path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    static char text[16384];
    const ssize_t got = pread(fd, text, sizeof text - 1, 0);
    NEXT(close)(fd);
    if (got < 0)
        return -1;
    text[got] = '\0';
    memset(n, 0, sizeof *n);
    n->kind = got == 0 ? kind_plain : kind;
    if (n->kind == kind_plain)
        return 0;
    for (char* line = text; line && *line; line = next_line(line)) {
        char* rest = NULL;
        if (starts_with(line, "name=")) {
            n->has_name = 1;
            copy_text(n->name, sizeof n->name, line + 5);
            copy_text(n->card_name, sizeof n->card_name, line + 5);
        } else if (starts_with(line, "id=") && kind == kind_sound) {
            copy_text(n->card_id, sizeof n->card_id, line + 3);
        } else if (starts_with(line, "id=")) {
            n->id.bustype = (uint16_t)strtol(line + 3, &rest, 0);
            n->id.vendor = (uint16_t)strtol(rest, &rest, 0);
            n->id.product = (uint16_t)strtol(rest, &rest, 0);
            n->id.version = (uint16_t)strtol(rest, &rest, 0);
        } else if (starts_with(line, "bits=")) {
            const long type = strtol(line + 5, &rest, 0);
            if (type <= 0 || type >= EV_CNT)
                continue;
            set_bit(n->types, sizeof n->types, type);
            for (;;) {
                char* after = NULL;
                const long code = strtol(rest, &after, 0);
                if (after == rest)
                    break;
                set_bit(n->codes[type], sizeof n->codes[type], code);
                rest = after;
            }
        } else if (starts_with(line, "prop=")) {
            rest = line + 5;
            for (;;) {
                char* after = NULL;
                const long prop = strtol(rest, &after, 0);
                if (after == rest)
                    break;
                set_bit(n->props, sizeof n->props, prop);
                rest = after;
            }
        } else if (starts_with(line, "card=")) {
            n->card = (int)strtol(line + 5, NULL, 0);
        } else if (starts_with(line, "pcm=") && n->pcm_count < max_pcms) {
            n->pcm_device[n->pcm_count] = (int)strtol(line + 4, &rest, 0);
            n->pcm_streams[n->pcm_count] =
                (strstr(rest, "playback") ? 1 : 0) | (strstr(rest, "capture") ? 2 : 0);
            ++n->pcm_count;
        }
    }
    return 0;
}

static struct node* node_of(int fd) {
    if (fd < 0)
        return NULL;
    for (int i = 0; i < max_nodes; ++i)
        if (nodes_ready && nodes[i].fd == fd)
            return &nodes[i];
    return NULL;
}

/* The calls that fault rules may name (see the top of this file): the open
 * of a path, always with @PATH. */
static const struct fault_call fault_calls[] = {{"nodes.open@*", FAULT_ERRNO}, {NULL, 0}};

/* The settings and the fault rules are looked at as soon as the layer is
   loaded, so that the program never starts on one the layer cannot apply. */
__attribute__((constructor)) static void check_settings_and_rules(void) {
    fake_settings_check(&settings);
    struct fault_rules rules;
    memset(&rules, 0, sizeof rules);
    fault_rules_load(&rules, fault_calls);
}

static struct fault_rules faults;
static long opens; /* every open under the root, counted from 1 */

/* The rule that decides this open of path (the program's), or NULL; the
 * rules this layer cannot apply end the program (see the top of this file). */
static const struct fault_rule* open_fault(const char* path) {
    fault_rules_load(&faults, fault_calls);
    return fault_find(&faults, "nodes.open", path, ++opens);
}

/* Opens path (the program's) at real_path, its path under the root. A
 * described node is logged and kept; a fault rule may refuse the open. */
static int open_node(const char* path, const char* real_path, int flags, mode_t mode) {
    if (!nodes_ready) {
        for (int i = 0; i < max_nodes; ++i)
            nodes[i].fd = -1;
        nodes_ready = 1;
    }
    const int kind = under(path, "/dev/input") ? kind_input
                     : under(path, "/dev/snd") ? kind_sound
                                               : kind_plain;
    int slot = -1;
    for (int i = 0; i < max_nodes && slot < 0; ++i)
        if (nodes[i].fd < 0)
            slot = i;
    static struct node scratch;
    const int described = slot >= 0 && describe(real_path, kind, &scratch) == 0;
    if (described)
        log_line("node open %s flags=0x%x", path, (unsigned)flags);
    const struct fault_rule* r = open_fault(path);
    if (r) {
        errno = r->error;
        return -1;
    }
    const int fd = NEXT(open)(real_path, flags, mode);
    if (fd < 0 || !described)
        return fd;
    nodes[slot] = scratch;
    nodes[slot].fd = fd;
    copy_text(nodes[slot].path, sizeof nodes[slot].path, path);
    return fd;
}

/* ------------------------------------------------------------------------ */
/* Interposed calls                                                          */

/* Opens of a path under the root are served here (openat's too: the paths
 * redirected are absolute); every other open goes on. */
static int take_node(const char* path, int flags, mode_t mode, int* result) {
    char buffer[4096];
    const char* target = redirected(path, buffer, sizeof buffer);
    if (!target)
        return 0;
    *result = open_node(path, target, flags, mode);
    return 1;
}

INTERPOSE_OPEN(take_node)

DIR* opendir(const char* path) {
    char buffer[4096];
    const char* target = redirected(path, buffer, sizeof buffer);
    return NEXT(opendir)(target ? target : path);
}

int close(int fd) {
    struct node* n = node_of(fd);
    if (n) {
        log_line("node close %s", n->path);
        n->fd = -1;
    }
    return NEXT(close)(fd);
}

/* ------------------------------------------------------------------------ */
/* Requests                                                                  */

/* Copies up to the request's size of bytes, as evdev does; returns the
 * count. */
static int answer_bytes(unsigned long request, void* arg, const void* bytes, size_t size) {
    size_t room = _IOC_SIZE(request);
    if (size > room)
        size = room;
    memcpy(arg, bytes, size);
    return (int)size;
}

static int input_request(struct node* n, unsigned long request, void* arg) {
    if (_IOC_TYPE(request) != 'E' || _IOC_DIR(request) != _IOC_READ)
        return -2;
    const unsigned nr = _IOC_NR(request);
    if (request == EVIOCGVERSION) {
        *(int*)arg = 0x010001;
        return 0;
    }
    if (request == EVIOCGID) {
        memcpy(arg, &n->id, sizeof n->id);
        return 0;
    }
    if (nr == _IOC_NR(EVIOCGNAME(0))) {
        if (!n->has_name) {
            errno = ENOENT;
            return -1;
        }
        return answer_bytes(request, arg, n->name, strlen(n->name) + 1);
    }
    if (nr == _IOC_NR(EVIOCGPROP(0)))
        return answer_bytes(request, arg, n->props, sizeof n->props);
    if (nr == _IOC_NR(EVIOCGBIT(0, 0)))
        return answer_bytes(request, arg, n->types, sizeof n->types);
    if (nr > _IOC_NR(EVIOCGBIT(0, 0)) && nr < _IOC_NR(EVIOCGBIT(EV_CNT, 0))) {
        const unsigned type = nr - _IOC_NR(EVIOCGBIT(0, 0));
        /* The kernel answers as many bytes as the type has codes. */
        static const size_t counts[EV_CNT] = {
            [EV_KEY] = KEY_CNT, [EV_REL] = REL_CNT, [EV_ABS] = ABS_CNT, [EV_MSC] = MSC_CNT,
            [EV_SW] = SW_CNT,   [EV_LED] = LED_CNT, [EV_SND] = SND_CNT, [EV_FF] = FF_CNT};
        if (counts[type] == 0) {
            errno = EINVAL;
            return -1;
        }
        return answer_bytes(request, arg, n->codes[type], (counts[type] + 7) / 8);
    }
    return -2;
}

static int sound_request(struct node* n, unsigned long request, void* arg) {
    if (request == SNDRV_CTL_IOCTL_CARD_INFO) {
        struct snd_ctl_card_info* info = arg;
        memset(info, 0, sizeof *info);
        info->card = n->card;
        memcpy(info->id, n->card_id, sizeof info->id);
        memcpy(info->name, n->card_name, sizeof info->name);
        snprintf((char*)info->driver, sizeof info->driver, "fake");
        snprintf((char*)info->longname, sizeof info->longname, "%s at fake", n->card_name);
        return 0;
    }
    if (request == SNDRV_CTL_IOCTL_PCM_NEXT_DEVICE) {
        int* device = arg;
        int found = -1;
        for (int i = 0; i < n->pcm_count && found < 0; ++i)
            if (n->pcm_device[i] > *device)
                found = n->pcm_device[i];
        *device = found;
        return 0;
    }
    if (request == SNDRV_CTL_IOCTL_PCM_INFO) {
        struct snd_pcm_info* info = arg;
        for (int i = 0; i < n->pcm_count; ++i) {
            if ((int)info->device != n->pcm_device[i])
                continue;
            const int bit = info->stream == SNDRV_PCM_STREAM_PLAYBACK ? 1 : 2;
            if (!(n->pcm_streams[i] & bit)) {
                errno = ENOENT;
                return -1;
            }
            if (info->subdevice != 0) {
                errno = ENXIO;
                return -1;
            }
            info->card = n->card;
            snprintf((char*)info->id, sizeof info->id, "fake pcm %d", n->pcm_device[i]);
            info->subdevices_count = 1;
            info->subdevices_avail = 1;
            return 0;
        }
        errno = ENXIO;
        return -1;
    }
    return -2;
}

/* Every request on a node under the root is answered here. */
static int take_request(int fd, unsigned long request, void* arg, int* result) {
    struct node* n = node_of(fd);
    if (!n)
        return 0;
    log_line("node ioctl %s 0x%lx", n->path, request);
    *result = n->kind == kind_input   ? input_request(n, request, arg)
              : n->kind == kind_sound ? sound_request(n, request, arg)
                                      : -2;
    if (*result == -2) {
        errno = ENOTTY;
        *result = -1;
    }
    return 1;
}

INTERPOSE_IOCTL(take_request)
