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

double now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

} // namespace

ProgramResult run_program(const ProgramRun& run) {
    ProgramResult result;
    int out_pipe[2], err_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
        result.err = std::string("pipe: ") + std::strerror(errno);
        return result;
    }
    if (run.stdout_reader_gone || !run.stdout_path.empty()) {
        // Closed before the fork: no process ever holds the reading end.
        close(out_pipe[0]);
        out_pipe[0] = -1;
    }

    std::vector<std::string> words = emulator_words();
    const bool emulated = !words.empty();
    if (emulated && !run.arg0.empty()) {
        // qemu-user takes the guest's argv[0] with -0.
        words.push_back("-0");
        words.push_back(run.arg0);
    }
    for (const auto& a : run.argv)
        words.push_back(a);
    std::vector<char*> cargv;
    for (auto& w : words)
        cargv.push_back(const_cast<char*>(w.c_str()));
    if (!emulated && !run.arg0.empty())
        cargv[0] = const_cast<char*>(run.arg0.c_str());
    cargv.push_back(nullptr);
    const std::string exe = emulated ? words[0] : run.argv[0];

    pid_t pid = fork();
    if (pid == 0) {
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        if (!run.stdout_path.empty()) {
            const int file = open(run.stdout_path.c_str(), O_WRONLY);
            if (file < 0 || dup2(file, 1) != 1)
                _exit(126);
            close(file);
        }
        int devnull = open("/dev/null", O_RDONLY);
        if (devnull > 0) {
            dup2(devnull, 0);
            close(devnull);
        }
        for (int fd : run.closed_descriptors)
            close(fd);
        for (const auto& [name, value] : run.env) {
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
        // The child starts with every signal at its default action and none
        // blocked, whatever the test process inherited (a background job of a
        // script, for one, ignores SIGINT): the tests' signals must reach it.
        for (int sig = 1; sig < NSIG; ++sig)
            signal(sig, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        if (!run.cwd.empty() && chdir(run.cwd.c_str()) != 0)
            _exit(126);
        execvp(exe.c_str(), cargv.data());
        dprintf(2, "exec %s: %s\n", exe.c_str(), std::strerror(errno));
        _exit(127);
    }
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (pid < 0) {
        if (out_pipe[0] >= 0)
            close(out_pipe[0]);
        close(err_pipe[0]);
        result.err = std::string("fork: ") + std::strerror(errno);
        return result;
    }

    const double started = now_ms();
    const bool by_condition = run.signal_after_ms < 0 && run.signal_when;
    bool signalled = run.signal_after_ms < 0 && !by_condition;
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open_count = 2;
    if (out_pipe[0] < 0) {
        fds[0].fd = -1;
        open_count = 1;
    }
    while (open_count > 0) {
        int timeout = -1;
        if (!signalled && by_condition) {
            timeout = 5;
        } else if (!signalled) {
            double left = started + run.signal_after_ms - now_ms();
            timeout = left > 0 ? static_cast<int>(left) + 1 : 0;
        }
        int n = poll(fds, 2, timeout);
        if (n < 0 && errno != EINTR)
            break;
        if (!signalled &&
            (by_condition ? run.signal_when() : now_ms() >= started + run.signal_after_ms)) {
            kill(pid, run.signal_number);
            signalled = true;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char buf[65536];
            ssize_t got = read(fds[i].fd, buf, sizeof buf);
            if (got > 0) {
                sinks[i]->append(buf, static_cast<size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
    if (!signalled)
        kill(pid, run.signal_number);

    int wstatus = 0;
    while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(wstatus)) {
        result.status = WEXITSTATUS(wstatus);
    } else if (WIFSIGNALED(wstatus)) {
        result.signal = WTERMSIG(wstatus);
    }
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
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/corvalith-test-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()))
        path_ = buf.data();
}

TempDir::~TempDir() {
    if (path_.empty())
        return;
    nftw(
        path_.c_str(),
        [](const char* p, const struct stat*, int, struct FTW*) { return remove(p); }, 16,
        FTW_DEPTH | FTW_PHYS);
}
