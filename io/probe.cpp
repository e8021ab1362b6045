#include "probe.h"

#include <cerrno>
#include <cstdio>

volatile sig_atomic_t interrupted = 0;

const char output_label[] = "write standard output";

void stop(int) {
    interrupted = 1;
}

int flush_output() {
    if (fflush(stdout) == 0 && !ferror(stdout))
        return 0;
    // The failed write left its errno; a stream marked failed before this
    // flush may have lost it to later calls.
    if (errno == 0)
        errno = EIO;
    return -1;
}
