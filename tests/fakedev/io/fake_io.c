// Test-only LD_PRELOAD layer: a fake Linux framebuffer device and a fake evdev
// input device, for running corvalith-io on a machine that has neither.
//
// It takes over only the device paths a test names and the descriptors it
// hands out for them; every other call goes on to the next definition
// (NEXT of interpose.h), so other fake layers can be preloaded with it.
//
// Framebuffer. What it models: a packed-pixel device whose screen information
// is whatever the test wrote, and whose memory is a plain file that the test
// reads before, during and after the run (the mapping is shared, so every
// store shows in the file at once).
//   CORVALITH_FAKE_FB_DEVICE=PATH      the path the program opens
//   CORVALITH_FAKE_FB_MEMORY=FILE      the file opened in its place, with the
//                                      program's flags (default: PATH itself);
//                                      it must be at least smem_len bytes long
//   CORVALITH_FAKE_FB_INFO=FILE        raw struct fb_fix_screeninfo followed by
//                                      raw struct fb_var_screeninfo, answered
//                                      to FBIOGET_FSCREENINFO / FBIOGET_VSCREENINFO
//   The memory file holds the pages of the framebuffer memory: its byte 0 is
//   the start of the page that holds smem_start (of the fixed information), so
//   the framebuffer memory begins smem_start % page_size bytes into it. As with
//   the kernel, a mapping may reach to the end of the page that holds the last
//   byte of the memory and no further (longer: EINVAL), and starts at offset 0.
//   Faults (CORVALITH_FAULTS, the grammar of ../fault_rules.h), each call
//   counted on its own, never repeated (no *N): fb.open, fb.FSCREENINFO,
//   fb.VSCREENINFO and fb.mmap fail with ERRNO; fb.malloc@SIZE:ERRNO, while the memory is mapped,
//   fails a malloc of exactly SIZE bytes; fb.store@OFFSET:SIGNAL[+SIGNAL...]: the first store into
//   the memory page holding byte OFFSET, or any page after it, raises each signal in turn in the
//   program (the page is write-protected until then; the store then completes). Other requests on
//   the descriptor go on to the memory file (ENOTTY).
//
// Input device. What it models: an evdev device whose records the test writes
// into one end of a SOCK_SEQPACKET socket pair (one packet is what one read
// returns, like the kernel's whole records), and that is unplugged when the
// test closes its end (the program's poll then reports POLLHUP).
//   CORVALITH_FAKE_INPUT_DEVICE=PATH   the path the program opens
//   CORVALITH_FAKE_INPUT_FD=N          the program's end of the pair, inherited
//                                      as descriptor N; open returns a duplicate
//                                      with the O_NONBLOCK/O_CLOEXEC asked for
//                                      and closes N
//   CORVALITH_FAKE_INPUT_VERSION=V     answer to EVIOCGVERSION (default 0x010001)
//   Faults (CORVALITH_FAULTS, see above): input.poll and input.read, each
//   call of the device counted, fail with ERRNO; input.record#N:SIGNAL...:
//   the N-th read that returns a whole record raises the signals before it
//   returns (the handlers have run by then).
//
// Clock. What it models: a program started at a chosen moment within a
// second of the monotonic clock.
//   CORVALITH_FAKE_CLOCK_START_NS=NS   the monotonic clock runs at its own
//                                      pace, moved on so that the program's
//                                      first reading of it lies NS nanoseconds
//                                      (0..999999999) past a whole second
//
// A CORVALITH_FAKE_FB_, _INPUT_ or _CLOCK_ name not listed above, or a number
// that is not wholly one or lies outside its range, ends the program with a
// message naming it (../settings.h).
//
// Both devices' close, and the framebuffer's munmap, leave errno at EIO even
// when they succeed (any call may change errno), so a message printed after
// them shows whether the program kept the errno of the call that failed.
//
//   CORVALITH_FAKE_LOG=FILE            one line per call on a fake device, in
//                                      order: "fb open flags=0x2", "fb ioctl
//                                      0x4602", "fb mmap length=N offset=0
//                                      prot=3 flags=1", "fb signal 2", "fb
//                                      alloc refused N", "fb munmap length=N",
//                                      "fb close", "input open flags=0x800",
//                                      "input ioctl 0x80044501", "input signal
//                                      2", "input close"
//
// Written in C: it redefines C library functions, whose C++ declarations are
// marked noexcept.

#define _GNU_SOURCE
#include "../fault_rules.h"
#include "../interpose.h"
#include "../settings.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/fb.h>
#include <linux/input.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

/* ------------------------------------------------------------------------ */
/* Settings                                                                 */

/* Every setting the layer reads (see the top of this file); a name of these
   families that it does not read ends the program (../settings.h). */
static const char* const setting_families[] = {"CORVALITH_FAKE_FB_", "CORVALITH_FAKE_INPUT_",
                                               "CORVALITH_FAKE_CLOCK_", "CORVALITH_FAKE_LOG", NULL};
static const char* const setting_names[] = {
    "CORVALITH_FAKE_FB_DEVICE",      "CORVALITH_FAKE_FB_MEMORY", "CORVALITH_FAKE_FB_INFO",
    "CORVALITH_FAKE_INPUT_DEVICE",   "CORVALITH_FAKE_INPUT_FD",  "CORVALITH_FAKE_INPUT_VERSION",
    "CORVALITH_FAKE_CLOCK_START_NS", "CORVALITH_FAKE_LOG",       NULL};
static const struct fake_settings settings = {"the fake framebuffer and input device (fake_io.c)",
                                              setting_families, setting_names};

static long number_from(const char* variable, long fallback, long least, long most) {
    return fake_setting_number(&settings, variable, fallback, least, most);
}

static const char* text_from(const char* variable) {
    return fake_setting(&settings, variable);
}

/* The calls that fault rules may name, and what the layer does for each
   (see the top of this file). */
static const struct fault_call fault_calls[] = {
    {"fb.open", FAULT_ERRNO},        {"fb.FSCREENINFO", FAULT_ERRNO},
    {"fb.VSCREENINFO", FAULT_ERRNO}, {"fb.mmap", FAULT_ERRNO},
    {"fb.malloc@*", FAULT_ERRNO},    {"fb.store@*", FAULT_SIGNALS},
    {"input.poll", FAULT_ERRNO},     {"input.read", FAULT_ERRNO},
    {"input.record", FAULT_SIGNALS}, {NULL, 0}};

/* The settings and the fault rules are looked at as soon as the layer is
   loaded, so that the program never starts on one the layer cannot apply. */
__attribute__((constructor)) static void check_settings_and_rules(void) {
    fake_settings_check(&settings);
    number_from("CORVALITH_FAKE_INPUT_FD", -1, 0, INT_MAX);
    number_from("CORVALITH_FAKE_INPUT_VERSION", 0, INT_MIN, INT_MAX);
    number_from("CORVALITH_FAKE_CLOCK_START_NS", -1, 0, 999999999);
    struct fault_rules rules;
    memset(&rules, 0, sizeof rules);
    fault_rules_load(&rules, fault_calls);
}

static struct fault_rules faults;

/* The rule that decides this call of call, counted in *calls, or NULL. */
static const struct fault_rule* fault_for(const char* call, const char* arg, long* calls) {
    fault_rules_load(&faults, fault_calls);
    return fault_find(&faults, call, arg, ++*calls);
}

/* Whether this call of call fails; errno is then set. */
static int fails(const char* call, long* calls) {
    const struct fault_rule* r = fault_for(call, NULL, calls);
    if (!r || r->action != fault_errno)
        return 0;
    errno = r->error;
    return 1;
}

/* ------------------------------------------------------------------------ */
/* Log (async-signal-safe: used from the write-fault handler too)           */

struct line {
    char text[160];
    size_t used;
};

static void add_text(struct line* l, const char* text) {
    while (*text && l->used + 1 < sizeof l->text)
        l->text[l->used++] = *text++;
}

static void add_number(struct line* l, unsigned long long n, int hex) {
    char digits[32];
    int count = 0;
    const unsigned base = hex ? 16 : 10;
    do {
        digits[count++] = "0123456789abcdef"[n % base];
        n /= base;
    } while (n);
    if (hex)
        add_text(l, "0x");
    while (count && l->used + 1 < sizeof l->text)
        l->text[l->used++] = digits[--count];
}

/* Appends the line and a newline to the log. */
static void log_write(struct line* l) {
    const char* path = text_from("CORVALITH_FAKE_LOG");
    if (!path)
        return;
    l->text[l->used++] = '\n';
    const int saved = errno;
    const int fd = NEXT(open)(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
        ssize_t ignored = write(fd, l->text, l->used);
        (void)ignored;
        NEXT(close)(fd);
    }
    errno = saved;
}

/* Logs "<device> <what>[<number>]". */
static void log_line(const char* device, const char* what, int has_number,
                     unsigned long long number, int hex) {
    struct line l = {{0}, 0};
    add_text(&l, device);
    add_text(&l, " ");
    add_text(&l, what);
    if (has_number)
        add_number(&l, number, hex);
    log_write(&l);
}

/* ------------------------------------------------------------------------ */
/* Descriptors handed out                                                    */

static int fb_fd = -1;
static unsigned char* fb_map = NULL;
static size_t fb_map_length = 0;
static int input_fd = -1;
static long input_polls = 0;
static long input_reads = 0;
static long input_records = 0;
static long fb_opens = 0, fb_fixed_reads = 0, fb_variable_reads = 0, fb_maps = 0, fb_allocs = 0;

static int open_framebuffer(int flags, mode_t mode) {
    log_line("fb", "open flags=", 1, (unsigned)flags, 1);
    if (fails("fb.open", &fb_opens))
        return -1;
    const char* memory = text_from("CORVALITH_FAKE_FB_MEMORY");
    if (!memory)
        memory = text_from("CORVALITH_FAKE_FB_DEVICE");
    const int fd = NEXT(open)(memory, flags, mode);
    if (fd >= 0)
        fb_fd = fd;
    return fd;
}

static int open_input(int flags) {
    log_line("input", "open flags=", 1, (unsigned)flags, 1);
    const long inherited = number_from("CORVALITH_FAKE_INPUT_FD", -1, 0, INT_MAX);
    if (inherited < 0) {
        errno = ENODEV;
        return -1;
    }
    const int fd = fcntl((int)inherited, (flags & O_CLOEXEC) ? F_DUPFD_CLOEXEC : F_DUPFD, 0);
    if (fd < 0)
        return -1;
    NEXT(close)((int)inherited);
    if (flags & O_NONBLOCK)
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    input_fd = fd;
    return fd;
}

/* Opens of the two device paths are served here; every other open goes on. */
static int take_device(const char* path, int flags, mode_t mode, int* result) {
    const char* fb = text_from("CORVALITH_FAKE_FB_DEVICE");
    if (fb && path && strcmp(path, fb) == 0) {
        *result = open_framebuffer(flags, mode);
        return 1;
    }
    const char* input = text_from("CORVALITH_FAKE_INPUT_DEVICE");
    if (input && path && strcmp(path, input) == 0) {
        *result = open_input(flags);
        return 1;
    }
    return 0;
}

INTERPOSE_OPEN(take_device)

int close(int fd) {
    const char* device = fd >= 0 && fd == fb_fd ? "fb" : fd >= 0 && fd == input_fd ? "input" : NULL;
    if (!device)
        return NEXT(close)(fd);
    if (fd == fb_fd)
        fb_fd = -1;
    else
        input_fd = -1;
    log_line(device, "close", 0, 0, 0);
    const int result = NEXT(close)(fd);
    if (result == 0)
        errno = EIO;
    return result;
}

/* ------------------------------------------------------------------------ */
/* Requests                                                                  */

/* Copies one part of the screen-information file into out. */
static int read_info(size_t offset, void* out, size_t size) {
    const char* path = text_from("CORVALITH_FAKE_FB_INFO");
    if (!path) {
        errno = EINVAL;
        return -1;
    }
    const int fd = NEXT(open)(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    const ssize_t got = pread(fd, out, size, (off_t)offset);
    NEXT(close)(fd);
    if (got != (ssize_t)size) {
        errno = EINVAL;
        return -1;
    }
    return 0;
}

static int framebuffer_request(unsigned long request, void* arg) {
    log_line("fb", "ioctl ", 1, request, 1);
    if (request == FBIOGET_FSCREENINFO) {
        if (fails("fb.FSCREENINFO", &fb_fixed_reads))
            return -1;
        return read_info(0, arg, sizeof(struct fb_fix_screeninfo));
    }
    if (request == FBIOGET_VSCREENINFO) {
        if (fails("fb.VSCREENINFO", &fb_variable_reads))
            return -1;
        return read_info(sizeof(struct fb_fix_screeninfo), arg, sizeof(struct fb_var_screeninfo));
    }
    return -2;
}

static int input_request(unsigned long request, void* arg) {
    log_line("input", "ioctl ", 1, request, 1);
    if (request == EVIOCGVERSION) {
        *(int*)arg = (int)number_from("CORVALITH_FAKE_INPUT_VERSION", 0x010001, INT_MIN, INT_MAX);
        return 0;
    }
    return -2;
}

/* The requests of the two devices it answers; the others go on. */
static int take_request(int fd, unsigned long request, void* arg, int* result) {
    int r = -2;
    if (fd >= 0 && fd == fb_fd)
        r = framebuffer_request(request, arg);
    else if (fd >= 0 && fd == input_fd)
        r = input_request(request, arg);
    *result = r;
    return r != -2;
}

INTERPOSE_IOCTL(take_request)

/* ------------------------------------------------------------------------ */
/* Framebuffer memory                                                        */

static unsigned char* guard_start = NULL; /* write-protected from here to the end */
static int guard_signals[4];              /* raised in turn, 0 ends the list */

static void on_write_fault(int signo, siginfo_t* info, void* context) {
    (void)context;
    unsigned char* at = (unsigned char*)info->si_addr;
    if (!guard_start || at < guard_start || at >= fb_map + fb_map_length) {
        /* Not ours: the fault happens again with the default action. */
        signal(signo, SIG_DFL);
        return;
    }
    mprotect(fb_map, fb_map_length, PROT_READ | PROT_WRITE);
    guard_start = NULL;
    for (int i = 0; i < 4 && guard_signals[i]; ++i) {
        log_line("fb", "signal ", 1, (unsigned)guard_signals[i], 0);
        raise(guard_signals[i]);
    }
}

static void guard_memory(void) {
    /* fb.store@OFFSET:SIGNAL[+SIGNAL...], the first such rule */
    fault_rules_load(&faults, fault_calls);
    const struct fault_rule* rule = NULL;
    for (int i = 0; i < faults.count && !rule; ++i)
        if (strcmp(faults.rule[i].call, "fb.store") == 0 && faults.rule[i].action == fault_signals)
            rule = &faults.rule[i];
    if (!rule)
        return;
    int count = 0;
    while (count < 3 && rule->signals[count]) {
        guard_signals[count] = rule->signals[count];
        ++count;
    }
    guard_signals[count] = 0;
    char* end = NULL;
    const long offset = strtol(rule->arg, &end, 0);
    if (*rule->arg == '\0' || *end != '\0' || offset < 0 || (size_t)offset >= fb_map_length)
        return;
    const size_t page = (size_t)sysconf(_SC_PAGESIZE);
    guard_start = fb_map + ((size_t)offset & ~(page - 1));
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_sigaction = on_write_fault;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    sigaction(SIGSEGV, &action, NULL);
    sigaction(SIGBUS, &action, NULL);
    mprotect(guard_start, (size_t)(fb_map + fb_map_length - guard_start), PROT_READ);
}

static void* map_framebuffer(__typeof__(&mmap) real, void* addr, size_t length, int prot, int flags,
                             off_t offset) {
    struct line l = {{0}, 0};
    add_text(&l, "fb mmap length=");
    add_number(&l, length, 0);
    add_text(&l, " offset=");
    add_number(&l, (unsigned long long)offset, 0);
    add_text(&l, " prot=");
    add_number(&l, (unsigned)prot, 0);
    add_text(&l, " flags=");
    add_number(&l, (unsigned)flags, 0);
    log_write(&l);
    if (fails("fb.mmap", &fb_maps))
        return MAP_FAILED;
    struct fb_fix_screeninfo fix;
    if (read_info(0, &fix, sizeof fix) != 0)
        return MAP_FAILED;
    const uint64_t page = (uint64_t)sysconf(_SC_PAGESIZE);
    const uint64_t pages_end = (fix.smem_start % page + fix.smem_len + page - 1) / page * page;
    if (offset != 0 || (uint64_t)length > pages_end) {
        errno = EINVAL;
        return MAP_FAILED;
    }
    void* mapped = real(addr, length, prot, flags, fb_fd, offset);
    if (mapped != MAP_FAILED) {
        fb_map = (unsigned char*)mapped;
        fb_map_length = length;
        guard_memory();
    }
    return mapped;
}

void* mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) {
    if (fd >= 0 && fd == fb_fd)
        return map_framebuffer(NEXT(mmap), addr, length, prot, flags, offset);
    return NEXT(mmap)(addr, length, prot, flags, fd, offset);
}

void* mmap64(void* addr, size_t length, int prot, int flags, int fd, off_t offset) {
    if (fd >= 0 && fd == fb_fd)
        return map_framebuffer(NEXT(mmap64), addr, length, prot, flags, offset);
    return NEXT(mmap64)(addr, length, prot, flags, fd, offset);
}

int munmap(void* addr, size_t length) {
    if (!fb_map || addr != fb_map)
        return NEXT(munmap)(addr, length);
    log_line("fb", "munmap length=", 1, length, 0);
    fb_map = NULL;
    fb_map_length = 0;
    const int result = NEXT(munmap)(addr, length);
    if (result == 0)
        errno = EIO;
    return result;
}

void* malloc(size_t size) {
    typedef void* (*malloc_fn)(size_t);
    static malloc_fn real_malloc;
    static int resolving;
    if (!real_malloc) {
        if (resolving)
            return NULL; /* the lookup itself asked for memory */
        resolving = 1;
        real_malloc = (malloc_fn)interpose_lookup("malloc");
        resolving = 0;
    }
    if (fb_map) {
        char arg[24];
        snprintf(arg, sizeof arg, "%zu", size);
        const struct fault_rule* r = fault_for("fb.malloc", arg, &fb_allocs);
        if (r && r->action == fault_errno) {
            log_line("fb", "alloc refused ", 1, size, 0);
            errno = r->error;
            return NULL;
        }
    }
    return real_malloc(size);
}

/* ------------------------------------------------------------------------ */
/* Input records                                                             */

int poll(struct pollfd* fds, nfds_t count, int timeout) {
    /* Looked up first: the C library marks poll's array as written only, and
       without a call before them the compiler takes the reads below for reads
       of unset memory. */
    __typeof__(&poll) next_poll = NEXT(poll);
    int ours = 0;
    for (nfds_t i = 0; i < count; ++i)
        ours |= input_fd >= 0 && fds[i].fd == input_fd;
    if (ours && fails("input.poll", &input_polls))
        return -1;
    return next_poll(fds, count, timeout);
}

ssize_t read(int fd, void* buf, size_t count) {
    if (fd < 0 || fd != input_fd)
        return NEXT(read)(fd, buf, count);
    if (fails("input.read", &input_reads))
        return -1;
    const ssize_t got = NEXT(read)(fd, buf, count);
    if (got == (ssize_t)sizeof(struct input_event)) {
        const struct fault_rule* r = fault_for("input.record", NULL, &input_records);
        if (r && r->action == fault_signals) {
            const int saved = errno;
            for (int i = 0; r->signals[i]; ++i) {
                log_line("input", "signal ", 1, (unsigned)r->signals[i], 0);
                raise(r->signals[i]);
            }
            errno = saved;
        }
    }
    return got;
}

/* ------------------------------------------------------------------------ */
/* Clock                                                                     */

int clock_gettime(clockid_t clock, struct timespec* ts) {
    static int shifted;
    static long shift_ns; /* added to every reading, 0..999999999 */
    const int result = NEXT(clock_gettime)(clock, ts);
    const long target = number_from("CORVALITH_FAKE_CLOCK_START_NS", -1, 0, 999999999);
    if (result != 0 || clock != CLOCK_MONOTONIC || target < 0)
        return result;
    if (!shifted) {
        shifted = 1;
        shift_ns = (target - ts->tv_nsec + 1000000000L) % 1000000000L;
    }
    ts->tv_nsec += shift_ns;
    if (ts->tv_nsec >= 1000000000L) {
        ts->tv_nsec -= 1000000000L;
        ++ts->tv_sec;
    }
    return result;
}
