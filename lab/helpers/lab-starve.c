// lab-starve: starves the guest's CPUs with real-time spinners (busybox has
// no chrt).
//
//   lab-starve spin PRIORITY BUSY_MS PERIOD_MS SECONDS
//       one SCHED_FIFO thread of PRIORITY on each online CPU, pinned to it,
//       spinning BUSY_MS of every PERIOD_MS, for SECONDS; prints "bursts N"
//       at the end
//   lab-starve run PRIORITY COMMAND [ARGUMENT...]
//       runs COMMAND at SCHED_FIFO PRIORITY (one that must not starve)
//
// Exit status 0, or 1 when the scheduling class cannot be set.
#define _GNU_SOURCE
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static int priority, busy_ms, period_ms, seconds;

static double now(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

static int set_fifo(int prio) {
    struct sched_param sp;
    memset(&sp, 0, sizeof sp);
    sp.sched_priority = prio;
    return sched_setscheduler(0, SCHED_FIFO, &sp);
}

static void* spinner(void* arg) {
    const long cpu = (long)arg;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    if (sched_setaffinity(0, sizeof set, &set) != 0 || set_fifo(priority) != 0) {
        perror("lab-starve: spinner");
        exit(1);
    }
    const double start = now();
    for (int burst = 0; burst * period_ms < seconds * 1000; ++burst) {
        const double from = start + burst * period_ms / 1000.0;
        while (now() < from + busy_ms / 1000.0) {
        }
        const double rest = from + period_ms / 1000.0 - now();
        if (rest > 0) {
            struct timespec ts = {(time_t)rest, (long)((rest - (time_t)rest) * 1e9)};
            nanosleep(&ts, NULL);
        }
    }
    return NULL;
}

int main(int argc, char** argv) {
    if (argc >= 4 && strcmp(argv[1], "run") == 0) {
        if (set_fifo(atoi(argv[2])) != 0) {
            perror("lab-starve: sched_setscheduler");
            return 1;
        }
        execvp(argv[3], argv + 3);
        perror(argv[3]);
        return 1;
    }
    if (argc != 6 || strcmp(argv[1], "spin") != 0) {
        fputs("Usage: lab-starve spin PRIORITY BUSY_MS PERIOD_MS SECONDS\n"
              "       lab-starve run PRIORITY COMMAND [ARGUMENT...]\n",
              stderr);
        return 2;
    }
    priority = atoi(argv[2]);
    busy_ms = atoi(argv[3]);
    period_ms = atoi(argv[4]);
    seconds = atoi(argv[5]);
    const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    pthread_t threads[64];
    long n = 0;
    for (; n < cpus && n < 64; ++n)
        if (pthread_create(&threads[n], NULL, spinner, (void*)n) != 0) {
            fputs("lab-starve: pthread_create failed\n", stderr);
            return 1;
        }
    for (long i = 0; i < n; ++i)
        pthread_join(threads[i], NULL);
    printf("bursts %d on %ld CPUs\n", (seconds * 1000 + period_ms - 1) / period_ms, n);
    return 0;
}
