/*
 * Starts test programs as children whose standard output and error are close-on-exec pipes, with
 * any emulator words from the environment put in front, and gathers what they write. The Child
 * constructor builds the command line and forks, and become sets up the child before exec. pump is
 * the only reader: wait_for_output, wait_for_lines, read_for and wait all go through it, appending
 * to out and err and closing each pipe at end of file. wait reaps the child into status or signal,
 * and the destructor kills and reaps whatever is left. run_program drives one Child to its end.
 */
#include "run_program.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <ftw.h>
#include <poll.h>
#include <signal.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace {

// Splits the variable on whitespace, so "qemu-arm -L /sys" gives three words. When the variable is
// unset the vector is empty and the program runs directly.
std::vector<std::string> emulator_words() {
    std::vector<std::string> words;
    const char* emu = std::getenv("CORVALITH_TEST_EMULATOR");
    if (!emu)
        return words;
    std::istringstream in(emu);
    std::string w;
    while (in >> w)
        words.push_back(w);
    return words;
}

// In the child, between fork and exec: its descriptors, environment and
// signals as the run asks. Returns only when something failed.
void become(const ProgramRun& run, int out_fd, int err_fd, const std::string& exe,
            std::vector<char*>& argv) {
    // The pipe ends were made close-on-exec, but dup2's copies do not carry that flag, so
    // descriptors 1 and 2 survive exec while the originals close.
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    if (!run.stdout_path.empty()) {
        // There is no O_CREAT, so the file must already exist. A failure ends the child with 126
        // before exec.
        const int file = open(run.stdout_path.c_str(), O_WRONLY);
        if (file < 0 || dup2(file, 1) != 1)
            _exit(126);
        close(file);
    }
    const int devnull = open("/dev/null", O_RDONLY);
    // If open returned 0, standard input was closed and /dev/null already sits on descriptor 0.
    if (devnull > 0) {
        dup2(devnull, 0);
        close(devnull);
    }
    if (run.pass_fd >= 0)
        dup2(run.pass_fd, run.pass_as); // the copy is inherited (no FD_CLOEXEC)
    // Runs after all the dup2 calls, so a descriptor asked for here stays closed even though it
    // was just set up.
    for (int fd : run.closed_descriptors)
        close(fd);
    for (const auto& [name, value] : run.env) {
        if (value)
            setenv(name.c_str(), value->c_str(), 1);
        else
            unsetenv(name.c_str());
    }
    // Every signal at its default action and none blocked, whatever the test
    // process inherited (a background job of a script, for one, ignores
    // SIGINT): the tests' signals must reach it.
    for (int sig = 1; sig < NSIG; ++sig)
        signal(sig, SIG_DFL);
    if (run.sigpipe_ignored)
        signal(SIGPIPE, SIG_IGN);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (!run.cwd.empty() && chdir(run.cwd.c_str()) != 0)
        _exit(126);
    execvp(exe.c_str(), argv.data());
    dprintf(2, "exec %s: %s\n", exe.c_str(), std::strerror(errno));
    _exit(127);
}

} // namespace

double mono_seconds() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

Child::Child(const ProgramRun& run) {
    std::vector<std::string> words = emulator_words();
    const bool emulated = !words.empty();
    // Under emulation the emulator owns argv[0], so the guest's name is handed over as an option
    // instead.
    if (emulated && !run.arg0.empty()) {
        // qemu-user takes the guest's argv[0] with -0.
        words.push_back("-0");
        words.push_back(run.arg0);
    }
    words.insert(words.end(), run.argv.begin(), run.argv.end());
    std::vector<char*> argv;
    for (auto& w : words)
        argv.push_back(w.data());
    // Only the pointer the program sees changes; exe still holds run.argv[0], so execvp finds the
    // real file.
    if (!emulated && !run.arg0.empty())
        argv[0] = const_cast<char*>(run.arg0.c_str());
    argv.push_back(nullptr);
    const std::string exe = emulated ? words[0] : run.argv[0];

    int out_pipe[2], err_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0)
        return;
    if (pipe2(err_pipe, O_CLOEXEC) != 0) {
        close(out_pipe[0]);
        close(out_pipe[1]);
        return;
    }
    // With no reader left anywhere, the child's writes to standard output fail. With stdout_path
    // set there is nothing to read.
    if (run.stdout_reader_gone || !run.stdout_path.empty()) {
        // Closed before the fork: no process ever holds the reading end.
        close(out_pipe[0]);
        out_pipe[0] = -1;
    }
    started_at = mono_seconds();
    pid_ = fork();
    if (pid_ == 0)
        become(run, out_pipe[1], err_pipe[1], exe, argv);
    // The parent drops the write ends, so end of file arrives once the child's copies close.
    close(out_pipe[1]);
    close(err_pipe[1]);
    out_fd_ = out_pipe[0];
    err_fd_ = err_pipe[0];
    // When fork fails, started() is false and the read ends are released.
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

bool Child::pump(double deadline, const std::function<bool()>& done) {
    for (;;) {
        if (done && done())
            return true;
        // With both pipes closed, a plain read counts as success, while a predicate that never
        // held counts as failure.
        if (out_fd_ < 0 && err_fd_ < 0)
            return !done;
        int timeout_ms = -1;
        if (deadline >= 0) {
            const double left = deadline - mono_seconds();
            if (left <= 0)
                return false;
            // The added 1 stops poll from waking just short of the deadline and spinning: 0.4 ms
            // left gives 0 + 1 = 1 ms.
            timeout_ms = static_cast<int>(left * 1000) + 1;
        }
        // poll ignores entries with a negative fd, so a pipe that has already closed stays
        // harmlessly in the array.
        pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
        const int n = poll(fds, 2, timeout_ms);
        if (n < 0 && errno != EINTR)
            return false;
        int* owners[2] = {&out_fd_, &err_fd_};
        std::string* sinks[2] = {&out, &err};
        for (int i = 0; i < 2; ++i) {
            // POLLHUP is accepted so that the read returns 0 and the pipe gets closed.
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
    const bool found =
        pump(mono_seconds() + timeout_s, [&] { return out.find(text) != std::string::npos; });
    if (found)
        output_at = mono_seconds();
    return found;
}

bool Child::wait_for_lines(size_t lines, double timeout_s) {
    return pump(mono_seconds() + timeout_s, [&] {
        size_t count = 0;
        // Counts over the whole of out each time it is asked, not just the new text.
        for (char ch : out)
            count += ch == '\n';
        return count >= lines;
    });
}

void Child::read_for(double seconds) {
    pump(mono_seconds() + seconds, nullptr);
}

void Child::close_output() {
    if (out_fd_ >= 0)
        close(out_fd_);
    out_fd_ = -1;
}

void Child::send(int signal_number) {
    if (pid_ > 0)
        kill(pid_, signal_number);
}

bool Child::wait(double timeout_s) {
    if (pid_ <= 0)
        return false;
    const double deadline = timeout_s < 0 ? -1 : mono_seconds() + timeout_s;
    // Drains the pipes first, so a child blocked on a full pipe can still reach its exit.
    pump(deadline, nullptr);
    int wstatus = 0;
    for (;;) {
        const pid_t r = waitpid(pid_, &wstatus, deadline < 0 ? 0 : WNOHANG);
        if (r == pid_)
            break;
        if (r < 0 && errno != EINTR)
            return false;
        // On timeout the child is killed and reaped, and pid_ is set to -1 so the destructor does
        // not kill it again.
        if (deadline >= 0 && mono_seconds() > deadline) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
            return false;
        }
        if (deadline >= 0) {
            // Checks again every 2 ms while a deadline is set.
            const timespec pause = {0, 2000000};
            nanosleep(&pause, nullptr);
        }
    }
    ended_at = mono_seconds();
    pid_ = -1;
    // When the child was killed by a signal, status stays at -1.
    if (WIFEXITED(wstatus))
        status = WEXITSTATUS(wstatus);
    else if (WIFSIGNALED(wstatus))
        signal = WTERMSIG(wstatus);
    return true;
}

ProgramResult run_program(const ProgramRun& run) {
    ProgramResult result;
    Child child(run);
    if (!child.started()) {
        // errno still holds the error from the failed pipe2 or fork.
        result.err = std::string("could not start ") + run.argv[0] + ": " + std::strerror(errno);
        return result;
    }
    if (run.signal_after_ms >= 0) {
        // Reads during the delay so the child is not stalled on a full pipe before the signal
        // arrives.
        child.read_for(run.signal_after_ms / 1000.0);
        child.send(run.signal_number);
    } else if (run.signal_when) {
        // Asked every few milliseconds until it holds or the output closes.
        while (child.output_open()) {
            child.read_for(0.005);
            if (run.signal_when()) {
                child.send(run.signal_number);
                break;
            }
        }
    }
    child.wait(-1);
    result.status = child.status;
    result.signal = child.signal;
    result.out = std::move(child.out);
    result.err = std::move(child.err);
    return result;
}

ProgramResult run_program(const std::string& path, const std::vector<std::string>& args) {
    ProgramRun run;
    run.argv.push_back(path);
    run.argv.insert(run.argv.end(), args.begin(), args.end());
    return run_program(run);
}

std::optional<std::string> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string make_directory_of_length(const std::string& base, size_t length) {
    std::string path = base;
    while (path.size() < length) {
        // Example: a base of 10 characters and a length of 415. The room is 404, so 200 characters
        // go in and the path reaches 211. The room is then 203, so 200 more give 412, and a final
        // room of 2 gives 415.
        const size_t room = length - path.size() - 1; // after the slash
        // Components of 200 characters, never leaving a remainder of one.
        size_t part = room;
        if (room > 200)
            part = room - 200 < 2 ? 150 : 200;
        path += '/';
        path.append(part, 'd');
        if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST)
            return {};
    }
    return path;
}

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset.
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/corvalith-test-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    // If mkdtemp fails, path_ stays empty and the destructor does nothing.
    if (mkdtemp(buf.data()))
        path_ = buf.data();
}

TempDir::~TempDir() {
    if (path_.empty())
        return;
    // FTW_DEPTH visits a directory's contents before the directory itself, so remove succeeds on
    // it. FTW_PHYS removes symlinks themselves rather than what they point to.
    nftw(
        path_.c_str(),
        [](const char* p, const struct stat*, int, struct FTW*) { return remove(p); }, 16,
        FTW_DEPTH | FTW_PHYS);
}
