#include "interactive.h"

#include "kms.h"
#include "music.h"
#include "present.h"
#include "standard_output.h"
#include "stop_signal.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace cube {

namespace {

void install_handlers() {
    // A stop signal ends a sleep or a blocking device request at once (EINTR;
    // kms_open, kms_show and kms_close send such a request again).
    install_stop_signals({SIGINT, SIGTERM, SIGHUP}, StopSignals::interrupting);
    // A reader of standard output that went away must not end the process
    // while our framebuffer is on screen: the write fails, the teardown runs.
    ignore_broken_pipe();
}

// CLOCK_MONOTONIC seconds after which music_start stops waiting for the sound
// device; 0: no time limit.
double music_wait_until = 0;

// Asked by music_start while the sound device sets up: a stop signal must end
// the run at once, not when the device is ready, and a run with a time limit
// waits for the device no longer than that limit (a device whose open never
// returns must not hold the run), then runs silent for its time limit.
bool stop_waiting_for_music() {
    if (stop_requested.load() != 0)
        return true;
    return music_wait_until > 0 && mono_now() >= music_wait_until;
}

// Shows the first frame, plays the music and runs the loop; the display is up
// and both scene buffers and the row table exist. Returns the status so far
// (0 or 1).
int show_and_present(KmsDisplay& display, uint32_t* background, uint32_t* scene, RowExtent* rows,
                     const RunOptions& options) {
    DirtyRect dirty{0, 0, 0, 0};
    prime_scanout(display, background, scene, dirty, rows);
    if (kms_show(display) != 0) {
        std::perror("enable cube framebuffer");
        return 1;
    }
    bool music_runs = false;
    if (!options.mute) {
        if (options.seconds != 0)
            music_wait_until = mono_now() + static_cast<double>(options.seconds);
        music_runs = music_start(stop_waiting_for_music) == 0;
    }
    const double start = mono_now();
    print_output("Corvalith rotating cube | %ux%u XRGB8888 | %s\n", display.scanout.width,
                 display.scanout.height, music_runs ? "tracker audio" : "silent");
    flush_output(); // a failure is reported after the teardown
    const int status =
        present_loop(display, background, scene, dirty, options, start, music_runs, rows) == 0 ? 0
                                                                                               : 1;
    // Also after a start that gave up: a thread still opening the device is
    // let go there.
    if (!options.mute)
        music_stop();
    return status;
}

} // namespace

int run_interactive(const RunOptions& options) {
    install_handlers();
    KmsDisplay display;
    uint32_t* background = nullptr;
    uint32_t* scene = nullptr;
    RowExtent* rows = nullptr; // the drawn extent of each screen row
    int status = 0;
    if (kms_open(display) != 0) {
        std::perror("open Brevantix DRM display");
        status = 1;
    } else {
        const size_t bytes = size_t{display.scanout.width} * display.scanout.height * 4;
        background = static_cast<uint32_t*>(std::malloc(bytes));
        scene = background ? static_cast<uint32_t*>(std::malloc(bytes)) : nullptr;
        rows = scene ? static_cast<RowExtent*>(
                           std::malloc(size_t{display.scanout.height} * sizeof(RowExtent)))
                     : nullptr;
        if (!background || !scene || !rows) {
            std::perror("allocate scene buffers");
            status = 1;
        } else {
            status = show_and_present(display, background, scene, rows, options);
        }
    }
    if (kms_close(display) != 0)
        status = 1;
    std::free(background);
    std::free(scene);
    std::free(rows);
    return status;
}

} // namespace cube
