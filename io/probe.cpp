/*
 * Defines the stop flag, starting at 0, and a handler whose only action sets it to 1.
 */
#include "probe.h"

namespace io {

volatile sig_atomic_t interrupted = 0;

void stop(int) {
    interrupted = 1;
}

} // namespace io
