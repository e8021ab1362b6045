// Test-only LD_PRELOAD layer: makes chosen system calls of corvalith-emmc
// fail, come back short or take longer, at a chosen moment. The faults are
// rules of CORVALITH_FAULTS (the grammar of tests/fakedev/fault_rules.h); with
// none for this layer it only passes calls through. Its calls, each counted
// on its own:
//
//   emmc.write, emmc.read        a write to or read from the test file (the
//                                one descriptor that mkostemp returned),
//                                positional ones (pwrite, pread) included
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
// the count moved and reported, as by a filesystem that fills up under the
// call) and "eof" (a read reports 0 and moves nothing; a write is short); for
// unlink "keep" (success reported, the name left, so that the test can read
// what reached the test file); for write and fdatasync a wait (Nms or Nus)
// before the call is served, as a slow device takes (under the fake clock
// below, a wait of fdatasync moves that clock on instead).
//
// Settings of the fake device, not faults (for the random passes):
//   CORVALITH_FAKE_EMMC_WRITE_LATENCY_NS=L1,L2,...  a fake clock:
//   CORVALITH_FAKE_EMMC_READ_LATENCY_NS=L1,L2,...   CLOCK_MONOTONIC starts at
//     1000 s and moves on only by the latencies of the positional requests,
//     each pwrite by the next of the write list, each pread by the next of the
//     read list, in turn and from the start again once a list is used up (a
//     list not given moves nothing); either variable turns it on
//   CORVALITH_FAKE_EMMC_INSTANT=1       positional requests of the test file
//     report their whole count at once, moving nothing (a device of unbounded
//     speed)
//   CORVALITH_FAKE_EMMC_OFFSETS=PATH    at exit, writes the offset of every
//     positional request of the test file to PATH, one line each, "w OFFSET"
//     or "r OFFSET", in call order (the first 1,048,576 requests)
//
// Any other CORVALITH_FAKE_EMMC_ name, or an INSTANT other than 0 or 1, ends
// the program with a message naming it (tests/fakedev/settings.h); so does a
// rule with an action its call does not do (ERRNO*N is none's).
//
// Written in C: it redefines C library functions, whose C++ declarations are
// marked noexcept.

#define _GNU_SOURCE
#include "../fakedev/fault_rules.h"
#include "../fakedev/interpose.h"
#include "../fakedev/settings.h"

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

/* The calls and what the layer does for each (see the top of this file). */
static const struct fault_call fault_calls[] = {
    {"emmc.write", FAULT_ERRNO | FAULT_DELAY | FAULT_SHORT | FAULT_EOF},
    {"emmc.read", FAULT_ERRNO | FAULT_SHORT | FAULT_EOF},
    {"emmc.fdatasync", FAULT_ERRNO | FAULT_DELAY},
    {"emmc.ftruncate", FAULT_ERRNO},
    {"emmc.lseek", FAULT_ERRNO},
    {"emmc.clock_gettime", FAULT_ERRNO},
    {"emmc.mkostemp", FAULT_ERRNO},
    {"emmc.direct_io", FAULT_ERRNO},
    {"emmc.unlink", FAULT_ERRNO | FAULT_KEEP},
    {"emmc.posix_memalign", FAULT_ERRNO},
    {"emmc.asprintf", FAULT_ERRNO},
    {NULL, 0}};

/* The settings (see the top of this file). */
static const char* const setting_families[] = {"CORVALITH_FAKE_EMMC_", NULL};
static const char* const setting_names[] = {
    "CORVALITH_FAKE_EMMC_WRITE_LATENCY_NS", "CORVALITH_FAKE_EMMC_READ_LATENCY_NS",
    "CORVALITH_FAKE_EMMC_INSTANT", "CORVALITH_FAKE_EMMC_OFFSETS", NULL};
static const struct fake_settings settings = {"the eMMC fault layer (tests/emmc/fault_inject.c)",
                                              setting_families, setting_names};

static struct fault_rules faults;

// Calls so far of each of fault_calls, in the same order. The program is
// single-threaded.
static long calls[sizeof fault_calls / sizeof fault_calls[0]];

/* The rule that decides this call of call (counting it), or NULL. */
static const struct fault_rule* due(const char* call) {
    fault_rules_load(&faults, fault_calls);
    int i = 0;
    while (strcmp(fault_calls[i].call, call) != 0)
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
            count /= 2;
    }
    return NEXT(write)(fd, buf, count);
}

ssize_t read(int fd, void* buf, size_t count) {
    if (fd == test_fd && fd >= 0) {
        const struct fault_rule* r = due("emmc.read");
        if (fails(r))
            return -1;
        if (is_word(r, "short"))
            count /= 2;
        if (is_word(r, "eof"))
            return 0;
    }
    return NEXT(read)(fd, buf, count);
}

/* The fake clock: its reading in nanoseconds, and each list of latencies
   with the position of the next one. */
struct latency_list {
    const char* variable;
    long* ns;
    long count;
    long next;
};
static struct latency_list write_latencies = {"CORVALITH_FAKE_EMMC_WRITE_LATENCY_NS", NULL, 0, 0};
static struct latency_list read_latencies = {"CORVALITH_FAKE_EMMC_READ_LATENCY_NS", NULL, 0, 0};
static int fake_clock_parsed;
static int fake_clock_on;
static long long fake_now_ns = 1000000000000LL;

static void parse_latencies(struct latency_list* list) {
    const char* setting = fake_setting(&settings, list->variable);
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
        static const char* const yes_no[] = {"0", "1", NULL};
        on = fake_setting_word(&settings, "CORVALITH_FAKE_EMMC_INSTANT", yes_no, 0) == 1;
        known = 1;
    }
    return on;
}

/* The settings and the fault rules are looked at as soon as the layer is
   loaded, so that the program never starts on one the layer cannot apply. */
__attribute__((constructor)) static void check_settings_and_rules(void) {
    fake_settings_check(&settings);
    fake_clock();
    instant();
    struct fault_rules rules;
    memset(&rules, 0, sizeof rules);
    fault_rules_load(&rules, fault_calls);
}

/* The offsets of the positional requests, for CORVALITH_FAKE_EMMC_OFFSETS. */
#define offsets_capacity 1048576
static long long* offsets;
static char* offset_kinds;
static long offsets_recorded;

static void write_offsets(void) {
    const char* path = fake_setting(&settings, "CORVALITH_FAKE_EMMC_OFFSETS");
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
        on = fake_setting(&settings, "CORVALITH_FAKE_EMMC_OFFSETS") != NULL;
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
        const struct fault_rule* r = due("emmc.write");
        wait_if_delayed(r);
        if (fails(r))
            return -1;
        advance(&write_latencies);
        if (is_word(r, "short") || is_word(r, "eof"))
            count /= 2;
        if (instant())
            return (ssize_t)count;
    }
    return real(fd, buf, count, offset);
}

static ssize_t positional_read(ssize_t (*real)(int, void*, size_t, off_t), int fd, void* buf,
                               size_t count, off_t offset) {
    if (fd == test_fd && fd >= 0) {
        record_offset('r', offset);
        const struct fault_rule* r = due("emmc.read");
        if (fails(r))
            return -1;
        advance(&read_latencies);
        if (is_word(r, "short"))
            count /= 2;
        if (is_word(r, "eof"))
            return 0;
        if (instant())
            return (ssize_t)count;
    }
    return real(fd, buf, count, offset);
}

ssize_t pwrite(int fd, const void* buf, size_t count, off_t offset) {
    return positional_write(NEXT(pwrite), fd, buf, count, offset);
}

ssize_t pwrite64(int fd, const void* buf, size_t count, off_t offset) {
    return positional_write(NEXT(pwrite64), fd, buf, count, offset);
}

ssize_t pread(int fd, void* buf, size_t count, off_t offset) {
    return positional_read(NEXT(pread), fd, buf, count, offset);
}

ssize_t pread64(int fd, void* buf, size_t count, off_t offset) {
    return positional_read(NEXT(pread64), fd, buf, count, offset);
}

int fdatasync(int fd) {
    const struct fault_rule* r = due("emmc.fdatasync");
    if (r && r->action == fault_delay && fake_clock())
        fake_now_ns += (long long)r->delay_us * 1000;
    else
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
    if (clock == CLOCK_MONOTONIC && fake_clock()) {
        t->tv_sec = (time_t)(fake_now_ns / 1000000000);
        t->tv_nsec = (long)(fake_now_ns % 1000000000);
        return 0;
    }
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
