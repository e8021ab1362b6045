#include "interactive.h"

#include "kms.h"
#include "music.h"
#include "present.h"
#include "standard_output.h"
#include "stop_signal.h"

#include <cerrno>
#include <csignal>
#include <cstdio>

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

// Asked by music_start while the sound device sets up: a stop signal must end
// the run at once, not when the device is ready, and a run with a time limit
// waits for the device no longer than that limit (a device whose open never
// returns must not hold the run), then runs silent for its time limit. The
// context is the CLOCK_MONOTONIC second the wait ends at; 0: no time limit.
bool stop_waiting_for_music(void* context) {
    if (stop_requested.load() != 0)
        return true;
    const double until = *static_cast<const double*>(context);
    return until > 0 && mono_now() >= until;
}

// Shows the first frame, plays the music and runs the loop; the display is up
// and the scene buffers exist. Returns the status so far (0 or 1); after a
// failed snapshot, its errno is in snapshot_error.
int show_and_present(KmsDisplay& display, SceneBuffers& buffers, const RunOptions& options,
                     int& snapshot_error) {
    prime_scanout(display, buffers);
    if (kms_show(display) != 0) {
        std::perror("enable cube framebuffer");
        return 1;
    }
    bool music_runs = false;
    if (!options.mute) {
        double wait_until = 0;
        if (options.seconds != 0)
            wait_until = mono_now() + static_cast<double>(options.seconds);
        music_runs = music_start(stop_waiting_for_music, &wait_until) == 0;
    }
    const double start = mono_now();
    print_output("Corvalith rotating cube | %ux%u XRGB8888 | %s\n", display.scanout.width,
                 display.scanout.height, music_runs ? "tracker audio" : "silent");
    flush_output(); // a failure is reported after the teardown
    const int status = present_loop(display, buffers, options, start, music_runs) == 0 ? 0 : 1;
    if (status != 0)
        snapshot_error = errno;
    // Also after a start that gave up: then it does nothing (that thread was
    // let go already).
    if (!options.mute)
        music_stop();
    return status;
}

} // namespace

int run_interactive(const RunOptions& options) {
    install_handlers();
    // Given back in this order: the display (kms_close), then the render
    // threads and the scene buffers, when their owner ends. The helper render
    // thread starts before the buffers are allocated, as their number depends
    // on it.
    KmsDisplay display;
    SceneBuffers buffers;
    int status = 0;
    int snapshot_error = 0;
    if (kms_open(display) != 0) {
        std::perror("open Brevantix DRM display");
        status = 1;
    } else if (allocate_scene_buffers(buffers, display.scanout, buffers.crew.start()) != 0) {
        std::perror("allocate scene buffers");
        status = 1;
    } else {
        status = show_and_present(display, buffers, options, snapshot_error);
    }
    if (kms_close(display) != 0)
        status = 1;
    // Written once the console is back: standard error may be a reader that
    // stopped reading, and the write then waits.
    if (snapshot_error != 0) {
        errno = snapshot_error;
        std::perror("save snapshot");
    }
    return status;
}

} // namespace cube
