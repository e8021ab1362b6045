// Test-only LD_PRELOAD layer: makes chosen system calls of corvalith-emmc
// fail, come back short or take longer, at a chosen moment. The faults are
// rules of CORVALITH_FAULTS (the grammar of tests/fakedev/fault_rules.h); with
// none for this layer it only passes calls through. Its calls, each counted
// on its own:
//
//   emmc.write, emmc.read        a write to or read from the test file (the
//                                one descriptor that mkostemp returned)
//   emmc.fdatasync, emmc.ftruncate, emmc.lseek, emmc.clock_gettime
//                                every call of that function
//   emmc.mkostemp                the creation of the test file (nothing is
//                                created)
//   emmc.direct_io               a request for direct I/O, refused as a
//                                filesystem without it does: mkostemp with
//                                O_DIRECT creates the file, then fails (the
//                                name stays); fcntl F_SETFL with O_DIRECT fails
//   emmc.unlink                  every unlink
//   emmc.posix_memalign          every posix_memalign (it returns ERRNO)
//   emmc.asprintf                every asprintf (it returns -1 and leaves a
//                                wild pointer, which a careful caller ignores)
//
// Actions: ERRNO (the call fails with it); for write and read "short" (half
// the count reported, nothing moved) and "eof" (a read reports 0; a write
// reports half); for unlink "keep" (success reported, the name left, so that
// the test can read what reached the test file); for write and fdatasync a
// wait (Nms or Nus) before the call is served, as a slow device takes.
//
// Written in C: it redefines C library functions, whose C++ declarations are
// marked noexcept.

#define _GNU_SOURCE
#include "../fakedev/fault_rules.h"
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

static const char* const fault_calls[] = {
    "emmc.write",  "emmc.read",           "emmc.fdatasync", "emmc.ftruncate",
    "emmc.lseek",  "emmc.clock_gettime",  "emmc.mkostemp",  "emmc.direct_io",
    "emmc.unlink", "emmc.posix_memalign", "emmc.asprintf",  NULL};

static struct fault_rules faults;

// Calls so far of each of fault_calls, in the same order. The program is
// single-threaded.
static long calls[sizeof fault_calls / sizeof fault_calls[0]];

/* The rule that decides this call of call (counting it), or NULL. */
static const struct fault_rule* due(const char* call) {
    fault_rules_load(&faults, fault_calls,
                     FAULT_ACTION(fault_errno) | FAULT_ACTION(fault_delay) |
                         FAULT_ACTION(fault_word));
    int i = 0;
    while (strcmp(fault_calls[i], call) != 0)
        ++i;
    return fault_find(&faults, call, NULL, ++calls[i]);
}

/* Whether the rule makes the call fail; errno is then set. */
static int fails(const struct fault_rule* r) {
    if (!r || r->action != fault_errno)
        return 0;
    errno = r->error;
    return 1;
}

static int is_word(const struct fault_rule* r, const char* word) {
    return r && r->action == fault_word && strcmp(r->word, word) == 0;
}

/* Waits out a delay rule first (resumed after a signal). */
static void wait_if_delayed(const struct fault_rule* r) {
    if (!r || r->action != fault_delay)
        return;
    struct timespec left = {r->delay_us / 1000000, (r->delay_us % 1000000) * 1000};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

/* The descriptor mkostemp returned; -1 before (or after a failure). */
static int test_fd = -1;

ssize_t write(int fd, const void* buf, size_t count) {
    if (fd == test_fd && fd >= 0) {
        const struct fault_rule* r = due("emmc.write");
        wait_if_delayed(r);
        if (fails(r))
            return -1;
        if (is_word(r, "short") || is_word(r, "eof"))
            return (ssize_t)(count / 2);
    }
    return NEXT(write)(fd, buf, count);
}

ssize_t read(int fd, void* buf, size_t count) {
    if (fd == test_fd && fd >= 0) {
        const struct fault_rule* r = due("emmc.read");
        if (fails(r))
            return -1;
        if (is_word(r, "short"))
            return (ssize_t)(count / 2);
        if (is_word(r, "eof"))
            return 0;
    }
    return NEXT(read)(fd, buf, count);
}

int fdatasync(int fd) {
    const struct fault_rule* r = due("emmc.fdatasync");
    wait_if_delayed(r);
    if (fails(r))
        return -1;
    return NEXT(fdatasync)(fd);
}

int ftruncate(int fd, off_t length) {
    if (fails(due("emmc.ftruncate")))
        return -1;
    return NEXT(ftruncate)(fd, length);
}

off_t lseek(int fd, off_t offset, int whence) {
    if (fails(due("emmc.lseek")))
        return -1;
    return NEXT(lseek)(fd, offset, whence);
}

int clock_gettime(clockid_t clock, struct timespec* t) {
    if (fails(due("emmc.clock_gettime")))
        return -1;
    return NEXT(clock_gettime)(clock, t);
}

static int make_test_file(int (*real)(char*, int), char* name, int flags) {
    if (fails(due("emmc.mkostemp")))
        return -1;
    if (flags & O_DIRECT) {
        const struct fault_rule* r = due("emmc.direct_io");
        if (r && r->action == fault_errno) {
            /* The kernel creates the file first and refuses O_DIRECT only
               when it opens it: the name exists when the call fails. */
            int fd = real(name, flags & ~O_DIRECT);
            if (fd < 0)
                return -1;
            close(fd);
            errno = r->error;
            return -1;
        }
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
    if (cmd == F_SETFL && ((int)(intptr_t)arg & O_DIRECT) && fails(due("emmc.direct_io")))
        return -1;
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
    const struct fault_rule* r = due("emmc.unlink");
    if (is_word(r, "keep"))
        return 0;
    if (fails(r))
        return -1;
    return NEXT(unlink)(path);
}

int posix_memalign(void** out, size_t alignment, size_t size) {
    const struct fault_rule* r = due("emmc.posix_memalign");
    if (r && r->action == fault_errno)
        return r->error;
    return NEXT(posix_memalign)(out, alignment, size);
}

/* On failure the output pointer is left undefined; this layer makes it wild
   so that a caller who trusts it crashes. */
static int failed_asprintf(char** out) {
    *out = (char*)(uintptr_t)0xdead0000;
    return -1;
}

int vasprintf(char** out, const char* format, va_list args) {
    if (fails(due("emmc.asprintf")))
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
