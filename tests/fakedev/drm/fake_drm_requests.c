// The calls the fake display interposes (the open family, ioctl, close;
// mmap and munmap are in fake_drm_buffers.c), the request log and the
// injected faults.
#include "fake_drm.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

// ---------------------------------------------------------------------------
// The request log

const char* const request_names[] = {"open",    "VERSION",      "SET_MASTER", "GETRESOURCES",
                                     "GETCRTC", "GETCONNECTOR", "GETENCODER", "CREATE_DUMB",
                                     "ADDFB2",  "MAP_DUMB",     "mmap",       "SETCRTC",
                                     "RMFB",    "DESTROY_DUMB", "DIRTYFB",    "DROP_MASTER"};

void log_line(const char* format, ...) {
    if (!config.log_path)
        return;
    char line[512];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof line - 1, format, args);
    va_end(args);
    strcat(line, "\n");
    write_text(config.log_path, 1, line);
}

// What the request being served carried, logged with its result.
static char pending_note[400];

void note(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vsnprintf(pending_note, sizeof pending_note, format, args);
    va_end(args);
}

// Logs a request to card that was not served (injected failure).
void log_refused(int rq, int card, int error) {
    log_line("%s%s -> -%d", request_names[rq], card_word(card), error);
}

// ---------------------------------------------------------------------------
// Injected failures

// Counts this call of request rq and returns the errno it must fail with, or 0
// (see the faults in fake_drm.h).
int injected(int rq, int is_ioctl, const char* arg) {
    const char* name = request_names[rq];
    char call[32];
    snprintf(call, sizeof call, "drm.%s", name);
    const long n = ++dev.calls[rq];
    const long k = is_ioctl ? ++dev.ioctls : 0;
    const struct fault_rule* r = arg ? fault_find(&config.faults, call, arg, n) : NULL;
    if (!r)
        r = fault_find(&config.faults, call, NULL, n);
    if (!r && is_ioctl)
        r = fault_find(&config.faults, "drm.ioctl", NULL, k);
    if (!r)
        return 0;
    if (r->action == fault_signals) {
        for (int i = 0; r->signals[i]; ++i)
            kill(getpid(), r->signals[i]);
        return EINTR;
    }
    if (r->times == 0)
        return r->error;
    // ERRNO*N: this call fails N times, then is served.
    if (strcmp(dev.repeat_call, name) != 0) {
        snprintf(dev.repeat_call, sizeof dev.repeat_call, "%s", name);
        dev.repeats_left = r->times;
    }
    if (dev.repeats_left > 0) {
        dev.repeats_left--;
        --dev.calls[rq]; // the same call, repeated
        if (is_ioctl)
            --dev.ioctls;
        return r->error;
    }
    dev.repeat_call[0] = '\0';
    return 0;
}

// ---------------------------------------------------------------------------
// Serving a request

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
    case DRM_IOCTL_MODE_GETCONNECTOR:
        return rq_getconnector;
    case DRM_IOCTL_MODE_GETENCODER:
        return rq_getencoder;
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
    case DRM_IOCTL_DROP_MASTER:
        return rq_drop_master;
    default:
        return -1;
    }
}

static int serve(int file, int rq, void* arg) {
    switch (rq) {
    case rq_version:
        return do_version(file, arg);
    case rq_set_master:
        note("SET_MASTER arg=%s", arg ? "set" : "0");
        return do_set_master(file);
    case rq_drop_master:
        note("DROP_MASTER arg=%s", arg ? "set" : "0");
        return do_drop_master(file);
    case rq_getresources:
        return do_getresources(file, arg);
    case rq_getcrtc:
        return do_getcrtc(file, arg);
    case rq_getconnector:
        return do_getconnector(file, arg);
    case rq_getencoder:
        return do_getencoder(file, arg);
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
    return EINVAL;
}

// ---------------------------------------------------------------------------
// The interposed calls

static int open_device(const char* path, int flags) {
    // The cards are configured afresh at an open of card0 while nobody has
    // any open, so that one process (a benchmark) can change the settings
    // between uses; a program that looks at the cards one after another
    // keeps them (and the counts of its calls) from card to card.
    int any_open = 0;
    for (int i = 0; i < MAX_FILES; ++i)
        any_open |= dev.ready && dev.files[i].fd >= 0;
    int present = 0;
    if (dev.ready && !any_open && card_of_path(path, &present) == 0) {
        free(dev.monitor);
        memset(&dev, 0, sizeof dev);
        memset(&config, 0, sizeof config);
    }
    const int card = card_of_path(path, &present);
    if (!present) {
        errno = ENOENT;
        return -1;
    }
    int error = injected(rq_open, 0, path);
    if (error) {
        log_refused(rq_open, card, error);
        errno = error;
        return -1;
    }
    int slot = -1;
    for (int i = 0; i < MAX_FILES && slot < 0; ++i)
        if (dev.files[i].fd < 0)
            slot = i;
    if (slot < 0) {
        errno = EMFILE;
        return -1;
    }
    int fd = memfd_create("fake-drm", (flags & O_CLOEXEC) ? MFD_CLOEXEC : 0);
    if (fd < 0)
        return -1;
    struct card* c = &dev.cards[card];
    dev.files[slot].fd = fd;
    dev.files[slot].card = card;
    dev.files[slot].master = 0;
    // The kernel makes a primary node's descriptor master when nobody is.
    if (config.open_master && !c->busy && c->master_file < 0) {
        c->master_file = slot;
        dev.files[slot].master = 1;
    }
    log_line("open flags=0x%x%s -> 0", (unsigned)flags, card_word(card));
    write_state();
    return fd;
}

// Opens of the cards this layer serves are served here; every other open
// goes on.
static int take_device(const char* path, int flags, mode_t mode, int* result) {
    (void)mode;
    int present = 0;
    if (card_of_path(path, &present) < 0)
        return 0;
    *result = open_device(path, flags);
    return 1;
}

INTERPOSE_OPEN(take_device)

// Serves a request on one of the device's descriptors; the device answers
// every request it is sent, those it does not know with ENOTTY.
static int serve_request(int fd, unsigned long request, void* arg, int* result) {
    int file = file_of(fd);
    if (file < 0)
        return 0;
    *result = -1;
    int rq = request_of(request);
    if (rq < 0) {
        log_line("UNKNOWN request=0x%lx%s -> -%d", request, card_word(dev.files[file].card),
                 ENOTTY);
        errno = ENOTTY;
        return 1;
    }
    const int card = dev.files[file].card;
    int error = injected(rq, 1, NULL);
    if (error) {
        log_refused(rq, card, error);
        write_state();
        errno = error;
        return 1;
    }
    pending_note[0] = '\0';
    error = serve(file, rq, arg);
    char answer[128] = "";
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
    log_line("%s%s -> %d%s", pending_note, card_word(card), -error, answer);
    write_state();
    errno = error;
    *result = error ? -1 : 0;
    return 1;
}

INTERPOSE_IOCTL(serve_request)

int close(int fd) {
    int file = file_of(fd);
    if (file < 0)
        return NEXT(close)(fd);
    // Closing the device ends the master role and takes away what the file
    // still owns, as a driver does.
    int fbs = 0, dumbs = 0;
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
    const int card = dev.files[file].card;
    if (dev.cards[card].master_file == file)
        dev.cards[card].master_file = -1;
    dev.files[file].fd = -1;
    dev.files[file].master = 0;
    int r = NEXT(close)(fd);
    log_line("close leaked_fbs=%d leaked_dumbs=%d%s -> 0", fbs, dumbs, card_word(card));
    write_state();
    return r;
}
