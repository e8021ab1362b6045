#include "probe.h"

volatile sig_atomic_t interrupted = 0;

void stop(int) {
    interrupted = 1;
}
