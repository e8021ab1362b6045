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
//   CORVALITH_FAULT_ASPRINTF=1          asprintf fails, leaving a wild pointer
//   CORVALITH_FAULT_WRITE_DELAY_US=US   every write to the test file sleeps first
//   CORVALITH_FAULT_FDATASYNC_DELAY_MS=MS  every fdatasync of the test file
//     sleeps MS milliseconds first, as a slow device's flush would take; no
//     other call is slowed
//
// The test file is the one descriptor that mkostemp returned, whatever its
// number.

//
// Written in C: it redefines C library functions, whose C++ declarations are
// marked noexcept.

#define _GNU_SOURCE
#include "../fakedev/interpose.h"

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

static void write_delay(void) {
    const char* v = getenv("CORVALITH_FAULT_WRITE_DELAY_US");
    if (v)
        usleep((useconds_t)atol(v));
}

ssize_t write(int fd, const void* buf, size_t count) {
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
    return NEXT(write)(fd, buf, count);
}

ssize_t read(int fd, void* buf, size_t count) {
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
    return NEXT(read)(fd, buf, count);
}

static void fdatasync_delay(void) {
    const char* v = getenv("CORVALITH_FAULT_FDATASYNC_DELAY_MS");
    if (!v)
        return;
    long ms = atol(v);
    struct timespec left = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

int fdatasync(int fd) {
    if (fd == test_fd && fd >= 0)
        fdatasync_delay();
    if (due(&fdatasync_fault) == action_fail) {
        errno = fdatasync_fault.error;
        return -1;
    }
    return NEXT(fdatasync)(fd);
}

int ftruncate(int fd, off_t length) {
    if (due(&ftruncate_fault) == action_fail) {
        errno = ftruncate_fault.error;
        return -1;
    }
    return NEXT(ftruncate)(fd, length);
}

off_t lseek(int fd, off_t offset, int whence) {
    if (due(&lseek_fault) == action_fail) {
        errno = lseek_fault.error;
        return -1;
    }
    return NEXT(lseek)(fd, offset, whence);
}

int clock_gettime(clockid_t clock, struct timespec* t) {
    if (due(&clock_fault) == action_fail) {
        errno = clock_fault.error;
        return -1;
    }
    return NEXT(clock_gettime)(clock, t);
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
    return make_test_file(NEXT(mkostemp), name, flags);
}

int mkostemp64(char* name, int flags) {
    return make_test_file(NEXT(mkostemp64), name, flags);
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
    va_list args;
    va_start(args, cmd);
    int r = change_flags(NEXT(fcntl), fd, cmd, args);
    va_end(args);
    return r;
}

int fcntl64(int fd, int cmd, ...) {
    va_list args;
    va_start(args, cmd);
    int r = change_flags(NEXT(fcntl64), fd, cmd, args);
    va_end(args);
    return r;
}

int unlink(const char* path) {
    const char* setting = getenv("CORVALITH_FAULT_UNLINK");
    if (setting && strcmp(setting, "keep") == 0)
        return 0;
    int error = errno_from("CORVALITH_FAULT_UNLINK");
    if (error) {
        errno = error;
        return -1;
    }
    return NEXT(unlink)(path);
}

int posix_memalign(void** out, size_t alignment, size_t size) {
    int error = errno_from("CORVALITH_FAULT_MEMALIGN");
    if (error)
        return error;
    return NEXT(posix_memalign)(out, alignment, size);
}

/* On failure the output pointer is left undefined; this layer makes it wild
   so that a caller who trusts it crashes. */
static int failed_asprintf(char** out) {
    *out = (char*)(uintptr_t)0xdead0000;
    return -1;
}

int vasprintf(char** out, const char* format, va_list args) {
    if (getenv("CORVALITH_FAULT_ASPRINTF"))
        return failed_asprintf(out);
    return NEXT(vasprintf)(out, format, args);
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
