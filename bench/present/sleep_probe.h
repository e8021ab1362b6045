// The presentation loop's work per iteration, as its sleeps show it.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

struct sleep_probe {
    unsigned long sleeps; // iterations that slept
    double work_total;    // seconds of work before those sleeps
    double work_worst;    // the longest of them
    double late_total;    // seconds the sleeps lasted beyond what was asked
    double late_worst;
    double last_wake;
};

// Starts a measurement: the next sleep's work is counted from now.
void sleep_probe_start(void);
struct sleep_probe sleep_probe_result(void);

#ifdef __cplusplus
}
#endif
