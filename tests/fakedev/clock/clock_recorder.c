// Test-only LD_PRELOAD layer: records the monotonic clock readings, the
// sleep requests and the device requests (ioctl) of the program under test,
// so that a test can check how the program paces itself against the times it
// saw itself. The calls themselves are passed through unchanged (preloaded
// ahead of a fake device, it sees the requests the fake serves).
//
//   CORVALITH_CLOCK_LOG=PATH   written when the program exits, one line per
//     call, in call order:
//       clock TID SECONDS NANOSECONDS          a CLOCK_MONOTONIC reading
//       nanosleep TID SECONDS NANOSECONDS      a nanosleep request
//       clock_nanosleep TID CLOCK FLAGS SECONDS NANOSECONDS
//       ioctl TID REQUEST                      a device request (hex)
//     TID is the calling thread; the main thread's TID is the process id,
//     given on the first line as "pid PID". A last line "lost N" says that
//     N calls did not fit the record.
//   Any other CORVALITH_CLOCK_ name ends the program (../settings.h).
//   Faults (CORVALITH_FAULTS, the grammar of ../fault_rules.h): the call
//     clock.monotonic, a CLOCK_MONOTONIC reading of the main thread, with a
//     wait: "clock.monotonic%5:30ms" makes every fifth reading first wait
//     30 ms (a real wait, not recorded), as if the work before it had taken
//     that much longer.
//
// Written in C: it redefines C library functions, whose C++ declarations are
// marked noexcept.

#define _GNU_SOURCE
#include "../fault_rules.h"
#include "../interpose.h"
#include "../settings.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

enum kind { kind_clock, kind_nanosleep, kind_clock_nanosleep, kind_ioctl };

struct event {
    enum kind kind;
    long tid;
    int clock;
    int flags;
    struct timespec time;
    unsigned long request;
};

#define capacity 65536
static struct event events[capacity];
static unsigned long recorded; /* claimed slots, also beyond capacity */

static const struct fault_call fault_calls[] = {{"clock.monotonic", FAULT_DELAY}, {NULL, 0}};
static struct fault_rules faults;
static long main_readings;

static const char* const setting_families[] = {"CORVALITH_CLOCK_", NULL};
static const char* const setting_names[] = {"CORVALITH_CLOCK_LOG", NULL};
static const struct fake_settings settings = {"the clock recorder (tests/fakedev/clock)",
                                              setting_families, setting_names};

/* Read before the program starts a thread; only looked at afterwards. */
__attribute__((constructor)) static void start(void) {
    fake_settings_check(&settings);
    fault_rules_load(&faults, fault_calls);
}

static long thread_id(void) {
    return (long)syscall(SYS_gettid);
}

static struct event* record(enum kind kind) {
    unsigned long slot = __atomic_fetch_add(&recorded, 1, __ATOMIC_RELAXED);
    if (slot >= capacity)
        return NULL;
    struct event* e = &events[slot];
    e->kind = kind;
    e->tid = thread_id();
    return e;
}

static void record_time(enum kind kind, int clock, int flags, const struct timespec* t) {
    struct event* e = record(kind);
    if (!e)
        return;
    e->clock = clock;
    e->flags = flags;
    e->time = *t;
}

static void stall_if_due(void) {
    if (faults.count == 0 || thread_id() != (long)getpid())
        return;
    const struct fault_rule* r = fault_find(&faults, "clock.monotonic", NULL, ++main_readings);
    if (!r)
        return;
    struct timespec pause = {r->delay_us / 1000000, (r->delay_us % 1000000) * 1000L};
    while (NEXT(nanosleep)(&pause, &pause) != 0 && errno == EINTR) {
    }
}

int clock_gettime(clockid_t clock, struct timespec* t) {
    if (clock != CLOCK_MONOTONIC)
        return NEXT(clock_gettime)(clock, t);
    int saved = errno;
    stall_if_due();
    errno = saved;
    int r = NEXT(clock_gettime)(clock, t);
    if (r == 0)
        record_time(kind_clock, clock, 0, t);
    return r;
}

int nanosleep(const struct timespec* request, struct timespec* remaining) {
    if (request)
        record_time(kind_nanosleep, CLOCK_MONOTONIC, 0, request);
    return NEXT(nanosleep)(request, remaining);
}

int clock_nanosleep(clockid_t clock, int flags, const struct timespec* request,
                    struct timespec* remaining) {
    if (request)
        record_time(kind_clock_nanosleep, clock, flags, request);
    return NEXT(clock_nanosleep)(clock, flags, request, remaining);
}

/* Records every request and passes it on. */
static int record_request(int fd, unsigned long request, void* arg, int* result) {
    (void)fd;
    (void)arg;
    (void)result;
    struct event* e = record(kind_ioctl);
    if (e)
        e->request = request;
    return 0;
}

INTERPOSE_IOCTL(record_request)

__attribute__((destructor)) static void finish(void) {
    const char* path = fake_setting(&settings, "CORVALITH_CLOCK_LOG");
    if (!path)
        return;
    FILE* f = fopen(path, "w");
    if (!f)
        return;
    unsigned long n = __atomic_load_n(&recorded, __ATOMIC_RELAXED);
    fprintf(f, "pid %ld\n", (long)getpid());
    for (unsigned long i = 0; i < n && i < capacity; ++i) {
        const struct event* e = &events[i];
        switch (e->kind) {
        case kind_clock:
            fprintf(f, "clock %ld %lld %ld\n", e->tid, (long long)e->time.tv_sec, e->time.tv_nsec);
            break;
        case kind_nanosleep:
            fprintf(f, "nanosleep %ld %lld %ld\n", e->tid, (long long)e->time.tv_sec,
                    e->time.tv_nsec);
            break;
        case kind_clock_nanosleep:
            fprintf(f, "clock_nanosleep %ld %d %d %lld %ld\n", e->tid, e->clock, e->flags,
                    (long long)e->time.tv_sec, e->time.tv_nsec);
            break;
        case kind_ioctl:
            fprintf(f, "ioctl %ld %lx\n", e->tid, e->request);
            break;
        }
    }
    if (n > capacity)
        fprintf(f, "lost %lu\n", n - capacity);
    fclose(f);
}
