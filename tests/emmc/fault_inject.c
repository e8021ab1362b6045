// Test-only LD_PRELOAD layer: makes chosen system calls of the program under
// test fail, or come back short, at a chosen moment. Every knob is an
// environment variable; with none set the layer only passes calls through.
//
//   CORVALITH_FAULT_WRITE=N:ACTION      the call after N writes to the test file
//   CORVALITH_FAULT_READ=N:ACTION       the call after N reads from the test file
//   CORVALITH_FAULT_FDATASYNC=N:ACTION  the call after N fdatasync calls
//   CORVALITH_FAULT_FTRUNCATE=N:ACTION  the call after N ftruncate calls
//   CORVALITH_FAULT_LSEEK=N:ACTION      the call after N lseek calls
//   CORVALITH_FAULT_CLOCK=N:ACTION      the call after N clock_gettime calls
//     ACTION is an errno number (that one call fails with it), "short" (a
//     read or write reports half the count, nothing moved) or "eof" (a read
//     reports 0).
//   CORVALITH_FAULT_MKOSTEMP=ERRNO      mkostemp fails with ERRNO, creating nothing
//   CORVALITH_FAULT_NO_DIRECT_IO=1      the filesystem refuses direct I/O as the
//     kernel does: mkostemp with O_DIRECT creates the file, then fails with
//     EINVAL (the file stays); fcntl F_SETFL turning O_DIRECT on fails with
//     EINVAL
//   CORVALITH_FAULT_UNLINK=ERRNO        unlink fails with ERRNO
//   CORVALITH_FAULT_UNLINK=keep         unlink reports success but leaves the
//     name, so that the test can read what reached the test file
//   CORVALITH_FAULT_MEMALIGN=ERRNO      posix_memalign returns ERRNO
//   CORVALITH_FAULT_MEMALIGN_CALL=N:ERRNO  the posix_memalign call after N
//     such calls returns ERRNO
//   CORVALITH_FAULT_ASPRINTF=1          asprintf fails, leaving a wild pointer
//   CORVALITH_FAULT_WRITE_DELAY_US=US   every write to the test file sleeps first
//   CORVALITH_FAULT_FDATASYNC_DELAY_MS=MS  every fdatasync of the test file
//     sleeps MS milliseconds first, as a slow device's flush would take; no
//     other call is slowed (under a fake clock, below, the clock moves on by
//     MS instead)
//
// Positional writes and reads (pwrite, pread) of the test file count as
// writes and reads above. For them alone:
//   CORVALITH_FAULT_WRITE_LATENCY_NS=L1,L2,...  a fake clock: CLOCK_MONOTONIC
//   CORVALITH_FAULT_READ_LATENCY_NS=L1,L2,...   starts at 1000 s and moves on
//     only by the latencies of the positional requests, each pwrite by the
//     next of the write list, each pread by the next of the read list, in
//     turn and from the start again once a list is used up (a list not given
//     moves nothing); either variable turns it on
//   CORVALITH_FAULT_INSTANT=1           positional requests of the test file
//     report their whole count at once, moving nothing (a device of
//     unbounded speed)
//   CORVALITH_FAULT_OFFSETS=PATH        at exit, writes the offset of every
//     positional request of the test file to PATH, one line each, "w OFFSET"
//     or "r OFFSET", in call order (the first 1,048,576 requests)
//
// The test file is the one descriptor that mkostemp returned, whatever its
// number.

//
// Written in C: it redefines C library functions, whose C++ declarations are
// marked noexcept.

#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

enum action { action_none, action_fail, action_short, action_eof };

struct fault {
    const char* variable;
    int parsed;
    long after; /* calls let through before the fault; -1: no fault */
    enum action action;
    int error;
    long calls;
};

static struct fault write_fault = {"CORVALITH_FAULT_WRITE", 0, -1, action_none, 0, 0};
static struct fault read_fault = {"CORVALITH_FAULT_READ", 0, -1, action_none, 0, 0};
static struct fault fdatasync_fault = {"CORVALITH_FAULT_FDATASYNC", 0, -1, action_none, 0, 0};
static struct fault ftruncate_fault = {"CORVALITH_FAULT_FTRUNCATE", 0, -1, action_none, 0, 0};
static struct fault lseek_fault = {"CORVALITH_FAULT_LSEEK", 0, -1, action_none, 0, 0};
static struct fault clock_fault = {"CORVALITH_FAULT_CLOCK", 0, -1, action_none, 0, 0};
static struct fault memalign_fault = {"CORVALITH_FAULT_MEMALIGN_CALL", 0, -1, action_none, 0, 0};

static void parse(struct fault* f) {
    if (f->parsed)
        return;
    f->parsed = 1;
    const char* setting = getenv(f->variable);
    if (!setting)
        return;
    char* rest = NULL;
    long after = strtol(setting, &rest, 10);
    if (rest == setting || *rest != ':' || after < 0)
        return;
    ++rest;
    if (strcmp(rest, "short") == 0) {
        f->action = action_short;
    } else if (strcmp(rest, "eof") == 0) {
        f->action = action_eof;
    } else {
        char* end = NULL;
        long error = strtol(rest, &end, 10);
        if (end == rest || *end != '\0' || error <= 0)
            return;
        f->action = action_fail;
        f->error = (int)error;
    }
    f->after = after;
}

/* The action due for this call, counting it. The program is single-threaded. */
static enum action due(struct fault* f) {
    parse(f);
    long n = f->calls++;
    return n == f->after ? f->action : action_none;
}

static int errno_from(const char* variable) {
    const char* v = getenv(variable);
    return v ? atoi(v) : 0;
}

/* The descriptor mkostemp returned; -1 before (or after a failure). */
static int test_fd = -1;

static void* next(const char* name) {
    void* f = dlsym(RTLD_NEXT, name);
    if (!f) {
        fprintf(stderr, "fault layer: no %s\n", name);
        abort();
    }
    return f;
}

static void write_delay(void) {
    const char* v = getenv("CORVALITH_FAULT_WRITE_DELAY_US");
    if (v)
        usleep((useconds_t)atol(v));
}

ssize_t write(int fd, const void* buf, size_t count) {
    static ssize_t (*real)(int, const void*, size_t);
    if (!real)
        real = next("write");
    if (fd == test_fd && fd >= 0) {
        write_delay();
        switch (due(&write_fault)) {
        case action_fail:
            errno = write_fault.error;
            return -1;
        case action_short:
        case action_eof:
            return (ssize_t)(count / 2);
        case action_none:
            break;
        }
    }
    return real(fd, buf, count);
}

ssize_t read(int fd, void* buf, size_t count) {
    static ssize_t (*real)(int, void*, size_t);
    if (!real)
        real = next("read");
    if (fd == test_fd && fd >= 0) {
        switch (due(&read_fault)) {
        case action_fail:
            errno = read_fault.error;
            return -1;
        case action_short:
            return (ssize_t)(count / 2);
        case action_eof:
            return 0;
        case action_none:
            break;
        }
    }
    return real(fd, buf, count);
}

/* The fake clock: its reading in nanoseconds, and each list of latencies
   with the position of the next one. */
struct latency_list {
    const char* variable;
    long* ns;
    long count;
    long next;
};
static struct latency_list write_latencies = {"CORVALITH_FAULT_WRITE_LATENCY_NS", NULL, 0, 0};
static struct latency_list read_latencies = {"CORVALITH_FAULT_READ_LATENCY_NS", NULL, 0, 0};
static int fake_clock_parsed;
static int fake_clock_on;
static long long fake_now_ns = 1000000000000LL;

static void parse_latencies(struct latency_list* list) {
    const char* setting = getenv(list->variable);
    if (!setting)
        return;
    fake_clock_on = 1;
    long capacity = 1;
    for (const char* p = setting; *p; ++p)
        capacity += *p == ',';
    list->ns = calloc((size_t)capacity, sizeof(long));
    if (!list->ns)
        abort();
    const char* p = setting;
    while (list->count < capacity) {
        char* end = NULL;
        long ns = strtol(p, &end, 10);
        if (end == p || ns < 0) {
            fprintf(stderr, "fault layer: bad %s\n", list->variable);
            abort();
        }
        list->ns[list->count++] = ns;
        if (*end != ',')
            break;
        p = end + 1;
    }
}

static int fake_clock(void) {
    if (!fake_clock_parsed) {
        fake_clock_parsed = 1;
        parse_latencies(&write_latencies);
        parse_latencies(&read_latencies);
    }
    return fake_clock_on;
}

static void advance(struct latency_list* list) {
    if (!fake_clock() || list->count == 0)
        return;
    fake_now_ns += list->ns[list->next];
    list->next = (list->next + 1) % list->count;
}

static int instant(void) {
    static int known, on;
    if (!known) {
        const char* v = getenv("CORVALITH_FAULT_INSTANT");
        on = v && strcmp(v, "1") == 0;
        known = 1;
    }
    return on;
}

/* The offsets of the positional requests, for CORVALITH_FAULT_OFFSETS. */
#define offsets_capacity 1048576
static long long* offsets;
static char* offset_kinds;
static long offsets_recorded;

static void write_offsets(void) {
    const char* path = getenv("CORVALITH_FAULT_OFFSETS");
    FILE* out = path ? fopen(path, "w") : NULL;
    if (!out)
        return;
    for (long i = 0; i < offsets_recorded; ++i)
        fprintf(out, "%c %lld\n", offset_kinds[i], offsets[i]);
    fclose(out);
}

static void record_offset(char kind, off_t offset) {
    static int known, on;
    if (!known) {
        on = getenv("CORVALITH_FAULT_OFFSETS") != NULL;
        known = 1;
    }
    if (!on)
        return;
    if (!offsets) {
        offsets = malloc(offsets_capacity * sizeof *offsets);
        offset_kinds = malloc(offsets_capacity);
        if (!offsets || !offset_kinds)
            abort();
        atexit(write_offsets);
    }
    if (offsets_recorded < offsets_capacity) {
        offsets[offsets_recorded] = (long long)offset;
        offset_kinds[offsets_recorded++] = kind;
    }
}

static ssize_t positional_write(ssize_t (*real)(int, const void*, size_t, off_t), int fd,
                                const void* buf, size_t count, off_t offset) {
    if (fd == test_fd && fd >= 0) {
        record_offset('w', offset);
        switch (due(&write_fault)) {
        case action_fail:
            errno = write_fault.error;
            return -1;
        case action_short:
        case action_eof:
            advance(&write_latencies);
            return (ssize_t)(count / 2);
        case action_none:
            break;
        }
        advance(&write_latencies);
        if (instant())
            return (ssize_t)count;
    }
    return real(fd, buf, count, offset);
}

static ssize_t positional_read(ssize_t (*real)(int, void*, size_t, off_t), int fd, void* buf,
                               size_t count, off_t offset) {
    if (fd == test_fd && fd >= 0) {
        record_offset('r', offset);
        switch (due(&read_fault)) {
        case action_fail:
            errno = read_fault.error;
            return -1;
        case action_short:
            advance(&read_latencies);
            return (ssize_t)(count / 2);
        case action_eof:
            advance(&read_latencies);
            return 0;
        case action_none:
            break;
        }
        advance(&read_latencies);
        if (instant())
            return (ssize_t)count;
    }
    return real(fd, buf, count, offset);
}

ssize_t pwrite(int fd, const void* buf, size_t count, off_t offset) {
    static ssize_t (*real)(int, const void*, size_t, off_t);
    if (!real)
        real = next("pwrite");
    return positional_write(real, fd, buf, count, offset);
}

ssize_t pwrite64(int fd, const void* buf, size_t count, off_t offset) {
    static ssize_t (*real)(int, const void*, size_t, off_t);
    if (!real)
        real = next("pwrite64");
    return positional_write(real, fd, buf, count, offset);
}

ssize_t pread(int fd, void* buf, size_t count, off_t offset) {
    static ssize_t (*real)(int, void*, size_t, off_t);
    if (!real)
        real = next("pread");
    return positional_read(real, fd, buf, count, offset);
}

ssize_t pread64(int fd, void* buf, size_t count, off_t offset) {
    static ssize_t (*real)(int, void*, size_t, off_t);
    if (!real)
        real = next("pread64");
    return positional_read(real, fd, buf, count, offset);
}

static void fdatasync_delay(void) {
    const char* v = getenv("CORVALITH_FAULT_FDATASYNC_DELAY_MS");
    if (!v)
        return;
    long ms = atol(v);
    if (fake_clock()) {
        fake_now_ns += (long long)ms * 1000000;
        return;
    }
    struct timespec left = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

int fdatasync(int fd) {
    static int (*real)(int);
    if (!real)
        real = next("fdatasync");
    if (fd == test_fd && fd >= 0)
        fdatasync_delay();
    if (due(&fdatasync_fault) == action_fail) {
        errno = fdatasync_fault.error;
        return -1;
    }
    return real(fd);
}

int ftruncate(int fd, off_t length) {
    static int (*real)(int, off_t);
    if (!real)
        real = next("ftruncate");
    if (due(&ftruncate_fault) == action_fail) {
        errno = ftruncate_fault.error;
        return -1;
    }
    return real(fd, length);
}

off_t lseek(int fd, off_t offset, int whence) {
    static off_t (*real)(int, off_t, int);
    if (!real)
        real = next("lseek");
    if (due(&lseek_fault) == action_fail) {
        errno = lseek_fault.error;
        return -1;
    }
    return real(fd, offset, whence);
}

int clock_gettime(clockid_t clock, struct timespec* t) {
    static int (*real)(clockid_t, struct timespec*);
    if (!real)
        real = next("clock_gettime");
    if (due(&clock_fault) == action_fail) {
        errno = clock_fault.error;
        return -1;
    }
    if (clock == CLOCK_MONOTONIC && fake_clock()) {
        t->tv_sec = (time_t)(fake_now_ns / 1000000000);
        t->tv_nsec = (long)(fake_now_ns % 1000000000);
        return 0;
    }
    return real(clock, t);
}

static int no_direct_io(void) {
    const char* v = getenv("CORVALITH_FAULT_NO_DIRECT_IO");
    return v && strcmp(v, "1") == 0;
}

static int make_test_file(int (*real)(char*, int), char* name, int flags) {
    int error = errno_from("CORVALITH_FAULT_MKOSTEMP");
    if (error) {
        errno = error;
        return -1;
    }
    if (no_direct_io() && (flags & O_DIRECT)) {
        /* The kernel creates the file first and refuses O_DIRECT only when
           it opens it: the name exists when the call fails. */
        int fd = real(name, flags & ~O_DIRECT);
        if (fd < 0)
            return -1;
        close(fd);
        errno = EINVAL;
        return -1;
    }
    test_fd = real(name, flags);
    return test_fd;
}

int mkostemp(char* name, int flags) {
    static int (*real)(char*, int);
    if (!real)
        real = next("mkostemp");
    return make_test_file(real, name, flags);
}

int mkostemp64(char* name, int flags) {
    static int (*real)(char*, int);
    if (!real)
        real = next("mkostemp64");
    return make_test_file(real, name, flags);
}

static int change_flags(int (*real)(int, int, ...), int fd, int cmd, va_list args) {
    void* arg = va_arg(args, void*);
    if (cmd == F_SETFL && no_direct_io() && ((int)(intptr_t)arg & O_DIRECT)) {
        errno = EINVAL;
        return -1;
    }
    return real(fd, cmd, arg);
}

int fcntl(int fd, int cmd, ...) {
    static int (*real)(int, int, ...);
    if (!real)
        real = next("fcntl");
    va_list args;
    va_start(args, cmd);
    int r = change_flags(real, fd, cmd, args);
    va_end(args);
    return r;
}

int fcntl64(int fd, int cmd, ...) {
    static int (*real)(int, int, ...);
    if (!real)
        real = next("fcntl64");
    va_list args;
    va_start(args, cmd);
    int r = change_flags(real, fd, cmd, args);
    va_end(args);
    return r;
}

int unlink(const char* path) {
    static int (*real)(const char*);
    if (!real)
        real = next("unlink");
    const char* setting = getenv("CORVALITH_FAULT_UNLINK");
    if (setting && strcmp(setting, "keep") == 0)
        return 0;
    int error = errno_from("CORVALITH_FAULT_UNLINK");
    if (error) {
        errno = error;
        return -1;
    }
    return real(path);
}

int posix_memalign(void** out, size_t alignment, size_t size) {
    static int (*real)(void**, size_t, size_t);
    if (!real)
        real = next("posix_memalign");
    int error = errno_from("CORVALITH_FAULT_MEMALIGN");
    if (error)
        return error;
    if (due(&memalign_fault) == action_fail)
        return memalign_fault.error;
    return real(out, alignment, size);
}

/* On failure the output pointer is left undefined; this layer makes it wild
   so that a caller who trusts it crashes. */
static int failed_asprintf(char** out) {
    *out = (char*)(uintptr_t)0xdead0000;
    return -1;
}

int vasprintf(char** out, const char* format, va_list args) {
    static int (*real)(char**, const char*, va_list);
    if (!real)
        real = next("vasprintf");
    if (getenv("CORVALITH_FAULT_ASPRINTF"))
        return failed_asprintf(out);
    return real(out, format, args);
}

int asprintf(char** out, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = vasprintf(out, format, args);
    va_end(args);
    return n;
}

int __asprintf_chk(char** out, int, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = vasprintf(out, format, args);
    va_end(args);
    return n;
}
