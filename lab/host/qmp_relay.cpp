// qmp-relay: lets the lab guest drive qemu's machine monitor (QMP) at moments
// of its own choosing: pulling out a device, breaking the disk.
//
//   qmp-relay SOCKET DIR
//
// Connects to qemu's QMP socket (waiting for it to appear), then, until qemu
// goes away, looks every 20 ms for request files DIR/qmp-NAME.req that the
// guest writes (lab/guest/lab-qmp, DIR being the guest's /out). It removes the
// request, sends each of its lines to qemu as one command, in order, waiting
// for each answer, and writes the answers, one line each, to DIR/qmp-NAME.ans
// (through a rename, so that the guest never reads half a file). Events that
// qemu sends meanwhile (DEVICE_DELETED, BLOCK_IO_ERROR, ...) are logged to
// DIR/qmp-events.log, one line each after the host time in seconds since the
// start.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <dirent.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Qmp {
    int fd = -1;
    std::string pending; // bytes read after the last complete line
    FILE* events = nullptr;
    Clock::time_point start = Clock::now();
};

// Reads one line, waiting at most timeout_ms; 1 for a line, 0 on time-out,
// -1 when qemu is gone.
int read_line(Qmp& q, std::string& line, int timeout_ms) {
    for (;;) {
        const size_t nl = q.pending.find('\n');
        if (nl != std::string::npos) {
            line = q.pending.substr(0, nl);
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            q.pending.erase(0, nl + 1);
            return 1;
        }
        pollfd p{q.fd, POLLIN, 0};
        const int r = poll(&p, 1, timeout_ms);
        if (r < 0 && errno == EINTR)
            continue;
        if (r == 0)
            return 0;
        char buf[4096];
        const ssize_t n = r < 0 ? -1 : read(q.fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return -1;
        q.pending.append(buf, size_t(n));
    }
}

bool is_answer(const std::string& line) {
    return line.find("\"return\"") != std::string::npos ||
           line.find("\"error\"") != std::string::npos;
}

void log_event(Qmp& q, const std::string& line) {
    if (!q.events || line.find("\"event\"") == std::string::npos)
        return;
    std::fprintf(q.events, "%.3f %s\n",
                 std::chrono::duration<double>(Clock::now() - q.start).count(), line.c_str());
    std::fflush(q.events);
}

// Sends one command and returns its answer line; empty when qemu is gone or
// gave no answer within 20 s.
std::string command(Qmp& q, const std::string& json) {
    const std::string text = json + "\n";
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(q.fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return {};
        done += size_t(n);
    }
    const Clock::time_point give_up = Clock::now() + std::chrono::seconds(20);
    std::string line;
    while (Clock::now() < give_up) {
        const int r = read_line(q, line, 100);
        if (r < 0)
            return {};
        if (r == 0)
            continue;
        if (is_answer(line))
            return line;
        log_event(q, line);
    }
    return {};
}

bool read_file(const std::string& path, std::vector<std::string>& lines) {
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f)
        return false;
    char buf[4096];
    while (std::fgets(buf, sizeof buf, f)) {
        std::string line = buf;
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
            line.pop_back();
        if (!line.empty())
            lines.push_back(line);
    }
    std::fclose(f);
    return true;
}

// Answers every request in dir; false when qemu is gone.
bool serve_requests(Qmp& q, const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            if (name.rfind("qmp-", 0) == 0 && name.size() > 8 &&
                name.compare(name.size() - 4, 4, ".req") == 0)
                names.push_back(name.substr(0, name.size() - 4));
        }
        closedir(d);
    }
    for (const std::string& name : names) {
        std::vector<std::string> commands;
        const std::string base = dir + "/" + name;
        if (!read_file(base + ".req", commands))
            continue;
        unlink((base + ".req").c_str());
        std::string answers;
        bool gone = false;
        for (const std::string& c : commands) {
            const std::string a = command(q, c);
            gone = a.empty();
            answers +=
                (gone ? std::string("{\"error\": {\"desc\": \"no answer from qemu\"}}") : a) + "\n";
            if (gone)
                break;
        }
        FILE* f = std::fopen((base + ".tmp").c_str(), "w");
        if (f) {
            std::fputs(answers.c_str(), f);
            std::fclose(f);
            std::rename((base + ".tmp").c_str(), (base + ".ans").c_str());
        }
        if (gone)
            return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fputs("Usage: qmp-relay SOCKET DIR\n", stderr);
        return 2;
    }
    const std::string dir = argv[2];
    Qmp q;
    for (int i = 0; i < 600 && q.fd < 0; ++i) {
        q.fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", argv[1]);
        if (connect(q.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            close(q.fd);
            q.fd = -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    if (q.fd < 0) {
        std::fprintf(stderr, "qmp-relay: no QMP socket at %s\n", argv[1]);
        return 1;
    }
    q.events = std::fopen((dir + "/qmp-events.log").c_str(), "w");
    std::string line;
    if (read_line(q, line, 20000) != 1 ||
        command(q, "{\"execute\":\"qmp_capabilities\"}").empty()) {
        std::fprintf(stderr, "qmp-relay: qemu's monitor did not greet\n");
        return 1;
    }
    while (serve_requests(q, dir)) {
        // Between requests: log events, and notice when qemu has ended.
        const int r = read_line(q, line, 20);
        if (r < 0)
            break;
        if (r > 0)
            log_event(q, line);
    }
    if (q.events)
        std::fclose(q.events);
    close(q.fd);
    return 0;
}
