// Compiled into corvalith-cube and corvalith-io: the one way they are asked to
// stop. Each program names the signals that stop it and installs
// on_stop_signal for them; the handler stores 1 in stop_requested and does
// nothing else; the flag is never reset, and every loop that waits reads it
// afresh at each test. corvalith-emmc installs no handler: a signal ends it by
// its default action.
#pragma once

#include <atomic>
#include <csignal>
#include <initializer_list>

// 0 until one of the program's stop signals arrives, then 1 for good. A
// lock-free atomic: the handler may run on any thread of the program (in the
// cube, on the music thread too), and a lock-free atomic is what a handler
// may store into and another thread read without a race.
inline std::atomic<int> stop_requested{0};
static_assert(std::atomic<int>::is_always_lock_free,
              "the stop flag is written from a signal handler");

// The handler of the stop signals: one store of 1 into stop_requested.
extern "C" inline void on_stop_signal(int) {
    stop_requested.store(1);
}

// Whether system calls that a stop signal interrupts are resumed: with
// interrupting, a blocking call ends with EINTR (the cube relies on that to
// leave a sleep or a device request at once); with restarting, the signal
// only sets the flag (the probe's reads and sleeps carry on; poll still ends
// with EINTR, as Linux ends it after any handler).
enum class StopSignals { interrupting, restarting };

// Installs on_stop_signal for each of signals, in the order given, with an
// empty signal mask. The results of sigaction are not looked at.
inline void install_stop_signals(std::initializer_list<int> signals, StopSignals kind) {
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = kind == StopSignals::restarting ? SA_RESTART : 0;
    for (int signal_number : signals)
        sigaction(signal_number, &action, nullptr);
}

// Ignores SIGPIPE: a reader of standard output that went away must not end a
// program whose picture is on the screen; the write fails instead, and the
// program puts the screen back before it reports that.
inline void ignore_broken_pipe() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);
}
