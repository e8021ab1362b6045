// The event monitor measured as a program against the fake input device of
// the tests: its CPU time while idle for 10 s, and over a burst of 10,000
// records (and over 1,000 records sent one at a time) whether every record
// is printed in order and how long a record takes from written to its line
// read.
//
// Usage: bench_events [IDLE_SECONDS]   (default 10)

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/input.h>
#include <poll.h>
#include <signal.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

// The monitor and the preload layer come from build macros; the layer is put into the child's
// LD_PRELOAD so the program reads the socket below as the input device it names.
const char* const program = CORVALITH_IO_PROGRAM;
const char* const fake_layer = CORVALITH_FAKEDEV_IO;
// The descriptor number the child's end of the socket pair is moved to; the same number is passed
// to the layer in CORVALITH_FAKE_INPUT_FD.
constexpr int inherited_fd = 10;

double now_s() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct Monitor {
    pid_t pid = -1;
    int out = -1;    // the program's standard output
    int device = -1; // our end of the fake device
    // The tail of output after the last newline, kept until a later read completes it.
    std::string pending;
};

// Both pairs are made close-on-exec, but dup2 clears that flag on descriptors 1 and 10, so only
// those reach the program. The parent closes the child's ends so that the pipe reports hang-up
// once the program exits. A failed exec exits with 127.
Monitor start(const char* seconds) {
    Monitor m;
    int pair[2], out[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0 ||
        pipe2(out, O_CLOEXEC) != 0) {
        perror("bench_events: socketpair/pipe");
        std::exit(1);
    }
    m.pid = fork();
    if (m.pid == 0) {
        dup2(out[1], 1);
        dup2(pair[1], inherited_fd);
        setenv("LD_PRELOAD", fake_layer, 1);
        setenv("CORVALITH_FAKE_INPUT_DEVICE", "/dev/input/event-bench", 1);
        setenv("CORVALITH_FAKE_INPUT_FD", std::to_string(inherited_fd).c_str(), 1);
        execl(program, program, "events", "/dev/input/event-bench", seconds, (char*)nullptr);
        _exit(127);
    }
    close(out[1]);
    close(pair[1]);
    m.out = out[0];
    m.device = pair[0];
    // A non-blocking device makes a write fail instead of block once the socket is full, which
    // ends a burst's inner send loop.
    fcntl(m.device, F_SETFL, O_NONBLOCK);
    return m;
}

// Reads what the program wrote; returns the complete lines.
std::vector<std::string> read_lines(Monitor& m) {
    // One read of at most 64 KiB per call. For example, pending "ab\ncd" returns {"ab"} and keeps
    // "cd". End of file or an error returns no lines.
    char buf[65536];
    const ssize_t got = read(m.out, buf, sizeof buf);
    std::vector<std::string> lines;
    if (got <= 0)
        return lines;
    m.pending.append(buf, static_cast<size_t>(got));
    size_t start = 0, end;
    while ((end = m.pending.find('\n', start)) != std::string::npos) {
        lines.push_back(m.pending.substr(start, end - start));
        start = end + 1;
    }
    m.pending.erase(0, start);
    return lines;
}

// Blocks until at least one whole line has arrived; those lines are dropped.
void wait_banner(Monitor& m) {
    for (;;) {
        pollfd p = {m.out, POLLIN, 0};
        poll(&p, 1, -1);
        if (!read_lines(m).empty())
            return;
    }
}

// wait4 fills `usage` with the program's own CPU time. The raw wait status is returned.
int finish(Monitor& m, rusage* usage) {
    int status = 0;
    wait4(m.pid, &status, 0, usage);
    close(m.out);
    if (m.device >= 0)
        close(m.device);
    return status;
}

// Each write on a SEQPACKET socket is one record. A short or refused write, including a full
// socket, returns false.
bool send_record(int fd, int value) {
    input_event e;
    std::memset(&e, 0, sizeof e);
    e.type = EV_REL;
    e.code = REL_X;
    e.value = value;
    return write(fd, &e, sizeof e) == static_cast<ssize_t>(sizeof e);
}

// User plus system time; 1500 µs user and 500 µs system give 2.0 ms.
double cpu_ms(const rusage& u) {
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 +
           (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

void print_latencies(const char* what, std::vector<double> l) {
    std::sort(l.begin(), l.end());
    // Takes the element at q·(n−1), truncated: with 1000 latencies, p90 is index 899. The caller
    // only calls this when at least one line was seen.
    auto at = [&](double q) { return l[static_cast<size_t>(q * (l.size() - 1))] * 1e6; };
    std::printf("%s: median %.0f us, p90 %.0f us, p99 %.0f us, max %.0f us\n", what, at(0.5),
                at(0.9), at(0.99), l.back() * 1e6);
}

// Writes `count` records as fast as the device takes them (or one at a time,
// each after the previous line came back) and reads the lines as they come.
void burst(int count, bool paced) {
    // 300 s keeps the program running past any burst; it is stopped with SIGINT below.
    Monitor m = start("300");
    wait_banner(m);
    std::vector<double> written(count), seen(count);
    int sent = 0, lines = 0, out_of_order = 0;
    const double t0 = now_s();
    while (lines < count) {
        // When paced, a record is sent only after every earlier record's line has come back.
        const bool may_send = sent < count && (!paced || sent == lines);
        pollfd p[2] = {{m.out, POLLIN, 0},
                       {m.device, static_cast<short>(may_send ? POLLOUT : 0), 0}};
        poll(p, 2, 5000);
        if (may_send && (p[1].revents & POLLOUT)) {
            while (sent < count && (!paced || sent == lines)) {
                const double t = now_s();
                if (!send_record(m.device, sent))
                    break;
                written[sent++] = t;
            }
        }
        if (p[0].revents & (POLLIN | POLLHUP)) {
            const double t = now_s();
            for (const std::string& line : read_lines(m)) {
                if (lines < count) {
                    // Record n carries value n, so line n must show value n; any other text counts
                    // as out of order.
                    if (line != "type=2 code=0 value=" + std::to_string(lines))
                        ++out_of_order;
                    // Every line from one read gets that read's time.
                    seen[lines++] = t;
                }
            }
        }
        if (now_s() - t0 > 120) {
            std::printf("gave up after %d of %d lines\n", lines, count);
            break;
        }
    }
    const double total = now_s() - t0;
    kill(m.pid, SIGINT);
    rusage usage;
    const int status = finish(m, &usage);
    std::vector<double> latency;
    // Line i is paired with record i, whether or not its text matched.
    for (int i = 0; i < lines; ++i)
        latency.push_back(seen[i] - written[i]);
    std::printf("%s of %d records: %d lines, %d not in order, %.3f s in all (%.0f records/s), "
                "program CPU %.1f ms, exit status %d\n",
                paced ? "one at a time" : "burst", count, lines, out_of_order, total, lines / total,
                cpu_ms(usage), WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    if (lines)
        print_latencies(paced ? "  written to line read (one at a time)"
                              : "  written to line read (burst)",
                        latency);
}

} // namespace

int main(int argc, char** argv) {
    // Ignoring SIGPIPE turns a write into a closed socket into an error instead of ending the
    // benchmark.
    signal(SIGPIPE, SIG_IGN);
    const char* idle_seconds = argc > 1 ? argv[1] : "10";

    {
        // No records are sent: the program runs for idle_seconds, then exits on its own, and
        // finish waits for that exit.
        Monitor m = start(idle_seconds);
        const double t0 = now_s();
        rusage usage;
        const int status = finish(m, &usage);
        std::printf("idle for %s s: %.3f s wall, program CPU %.1f ms (user %.1f, system %.1f), "
                    "exit status %d\n",
                    idle_seconds, now_s() - t0, cpu_ms(usage),
                    usage.ru_utime.tv_sec * 1e3 + usage.ru_utime.tv_usec / 1e3,
                    usage.ru_stime.tv_sec * 1e3 + usage.ru_stime.tv_usec / 1e3,
                    WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    }
    burst(10000, false);
    burst(1000, true);
    return 0;
}
