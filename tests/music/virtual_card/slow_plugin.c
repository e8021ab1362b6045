// A plugin whose shared object takes long to load, for the tests of a program
// that must end while its music thread is still loading it: the constructor
// sleeps, inside dlopen and so holding the dynamic loader's lock, for the
// seconds in CORVALITH_SLOW_PLUGIN_SECONDS, or for ever when that is unset or
// 0. The object defines no PCM: once loaded, the device fails to open.
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

__attribute__((constructor)) static void load_slowly(void) {
    const char* text = getenv("CORVALITH_SLOW_PLUGIN_SECONDS");
    const long seconds = text ? atol(text) : 0;
    if (seconds <= 0) {
        for (;;)
            pause();
    }
    struct timespec left = {seconds, 0};
    while (nanosleep(&left, &left) != 0) {
    }
}
