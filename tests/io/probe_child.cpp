/*
 * Starts the program under test as a child process with pipes on its stdout and stderr, and lets a
 * test read that output as it arrives, signal the child and reap it. The constructor forks and
 * wires the descriptors. pump is the single read loop behind wait_for_output, wait_for_lines and
 * wait: it polls both pipes until a predicate holds, both pipes close or a deadline passes. Output
 * collects in the public out and err strings, which the predicates inspect. The destructor kills
 * and reaps any child that wait did not reap.
 */
#include "probe_child.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sstream>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

double mono_seconds() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

Child::Child(const ChildSetup& setup) {
    std::vector<std::string> words;
    // The emulator value is split on whitespace into leading words, so the program path becomes an
    // argument to the emulator.
    if (const char* emu = std::getenv("CORVALITH_TEST_EMULATOR")) {
        std::istringstream in(emu);
        std::string w;
        while (in >> w)
            words.push_back(w);
    }
    words.insert(words.end(), setup.argv.begin(), setup.argv.end());
    std::vector<char*> cargv;
    // These pointers point into words, which stays alive until execvp in the child.
    for (auto& w : words)
        cargv.push_back(const_cast<char*>(w.c_str()));
    cargv.push_back(nullptr);

    int out_pipe[2], err_pipe[2];
    // O_CLOEXEC keeps the original pipe ends out of the exec'd program, while the dup2 copies made
    // on 1 and 2 are inherited.
    if (pipe2(out_pipe, O_CLOEXEC) != 0)
        return;
    if (pipe2(err_pipe, O_CLOEXEC) != 0) {
        close(out_pipe[0]);
        close(out_pipe[1]);
        return;
    }
    if (setup.stdout_reader_gone) {
        close(out_pipe[0]); // before the child exists: every write fails
        out_pipe[0] = -1;
    }
    // Read before fork, so started_at comes before anything the child does.
    started_at = mono_seconds();
    pid_ = fork();
    if (pid_ == 0) {
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        // Stdin becomes /dev/null so the child cannot read the test's input; if open returns 0, it
        // is already stdin.
        const int devnull = open("/dev/null", O_RDONLY);
        if (devnull >= 0 && devnull != 0) {
            dup2(devnull, 0);
            close(devnull);
        }
        if (setup.pass_fd >= 0)
            dup2(setup.pass_fd, setup.pass_as); // the copy is inherited (no FD_CLOEXEC)
        for (const auto& [name, value] : setup.env)
            setenv(name.c_str(), value.c_str(), 1);
        // This runs after the pipe dup2, so stdout_path replaces the pipe. A failed open exits
        // 126, unlike 127 for a failed exec.
        if (!setup.stdout_path.empty()) {
            const int file = open(setup.stdout_path.c_str(), O_WRONLY);
            if (file < 0)
                _exit(126);
            dup2(file, 1);
            close(file);
        }
        ::signal(SIGPIPE, setup.sigpipe_ignored ? SIG_IGN : SIG_DFL);
        // Closing comes last, after all the descriptor setup above.
        for (int fd : setup.closed)
            close(fd);
        execvp(cargv[0], cargv.data());
        _exit(127);
    }
    close(out_pipe[1]);
    close(err_pipe[1]);
    out_fd_ = out_pipe[0];
    err_fd_ = err_pipe[0];
    // When fork fails, both read ends are closed and pid_ stays negative, so started() is false
    // and send and wait do nothing.
    if (pid_ < 0) {
        if (out_fd_ >= 0)
            close(out_fd_);
        close(err_fd_);
        out_fd_ = err_fd_ = -1;
    }
}

Child::~Child() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (out_fd_ >= 0)
        close(out_fd_);
    if (err_fd_ >= 0)
        close(err_fd_);
}

// Reads what is there until done() holds, both pipes are closed, or the
// deadline passes. Returns done()'s verdict.
bool Child::pump(double deadline, bool (*done)(const Child&, const void*), const void* arg) {
    for (;;) {
        if (done && done(*this, arg))
            return true;
        // With both pipes closed, the result is true only when no predicate was given, which is
        // the case for wait.
        if (out_fd_ < 0 && err_fd_ < 0)
            return !done;
        const double left = deadline - mono_seconds();
        if (left <= 0)
            return false;
        pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
        // The added millisecond keeps truncation from giving a zero timeout that would spin; for
        // example, 0.0004 s left gives 1 ms.
        const int n = poll(fds, 2, static_cast<int>(left * 1000) + 1);
        if (n < 0 && errno != EINTR)
            return false;
        int* owners[2] = {&out_fd_, &err_fd_};
        std::string* sinks[2] = {&out, &err};
        for (int i = 0; i < 2; ++i) {
            // POLLHUP and POLLERR also lead to a read, so end of file is seen and the pipe is
            // closed.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char buf[65536];
            const ssize_t got = read(fds[i].fd, buf, sizeof buf);
            if (got > 0) {
                sinks[i]->append(buf, static_cast<size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                close(fds[i].fd);
                *owners[i] = -1;
            }
        }
    }
}

bool Child::wait_for_output(const std::string& text, double timeout_s) {
    const bool found = pump(
        mono_seconds() + timeout_s,
        [](const Child& c, const void* t) {
            // The search covers all output so far, so text split across two reads is still found.
            return c.out.find(*static_cast<const std::string*>(t)) != std::string::npos;
        },
        &text);
    if (found)
        output_at = mono_seconds();
    return found;
}

bool Child::wait_for_lines(size_t lines, double timeout_s) {
    return pump(
        mono_seconds() + timeout_s,
        [](const Child& c, const void* n) {
            size_t count = 0;
            for (char ch : c.out)
                count += ch == '\n';
            return count >= *static_cast<const size_t*>(n);
        },
        &lines);
}

void Child::close_output() {
    if (out_fd_ >= 0)
        close(out_fd_);
    // From here on, pump drains only stderr.
    out_fd_ = -1;
}

void Child::send(int signal_number) {
    if (pid_ > 0)
        kill(pid_, signal_number);
}

bool Child::wait(double timeout_s) {
    if (pid_ <= 0)
        return false;
    const double deadline = mono_seconds() + timeout_s;
    // The pipes are drained first, so a child blocked writing to a full pipe can finish and exit.
    pump(deadline, nullptr, nullptr);
    int wstatus = 0;
    for (;;) {
        const pid_t r = waitpid(pid_, &wstatus, WNOHANG);
        if (r == pid_)
            break;
        if (r < 0 && errno != EINTR)
            return false;
        // Past the deadline the child is killed and reaped, and pid_ is cleared so the destructor
        // does not act again; status and signal keep their old values.
        if (mono_seconds() > deadline) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
            return false;
        }
        const timespec pause = {0, 2000000};
        nanosleep(&pause, nullptr);
    }
    ended_at = mono_seconds();
    pid_ = -1;
    // Only one of status and signal is set; the other keeps its default.
    if (WIFEXITED(wstatus))
        status = WEXITSTATUS(wstatus);
    else if (WIFSIGNALED(wstatus))
        signal = WTERMSIG(wstatus);
    return true;
}
