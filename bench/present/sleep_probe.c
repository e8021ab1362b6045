// Watches the presentation loop's pacing from outside: the loop sleeps once
// per iteration that finished early, so the time from the end of one sleep to
// the start of the next is the work of the iteration before its sleep.
// Linked into the benchmark program, this nanosleep takes the place of the C
// library's for the whole program.

#define _GNU_SOURCE
#include "sleep_probe.h"

#include <dlfcn.h>
#include <time.h>

static struct sleep_probe probe;

static double now(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

void sleep_probe_start(void) {
    probe.sleeps = 0;
    probe.work_total = 0;
    probe.work_worst = 0;
    probe.late_total = 0;
    probe.late_worst = 0;
    probe.last_wake = now();
}

struct sleep_probe sleep_probe_result(void) {
    return probe;
}

int nanosleep(const struct timespec* request, struct timespec* remaining) {
    static int (*real)(const struct timespec*, struct timespec*);
    if (!real)
        real = (int (*)(const struct timespec*, struct timespec*))dlsym(RTLD_NEXT, "nanosleep");
    const double entered = now();
    const double work = entered - probe.last_wake;
    probe.sleeps++;
    probe.work_total += work;
    if (work > probe.work_worst)
        probe.work_worst = work;
    int r = real(request, remaining);
    probe.last_wake = now();
    const double late = (probe.last_wake - entered) - (request->tv_sec + request->tv_nsec * 1e-9);
    probe.late_total += late;
    if (late > probe.late_worst)
        probe.late_worst = late;
    return r;
}
