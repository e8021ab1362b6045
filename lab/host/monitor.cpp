// monitor: pictures of the lab guest's monitor, taken from the host.
//
//   monitor shoot SOCKET DIR MARKDIR
//       Connects to qemu's QMP socket (waiting for it to appear), and every
//       0.5 s until qemu goes away has qemu write the monitor's picture
//       (screendump) to DIR/shot-NNN.ppm. Meanwhile it looks for files named
//       mark.* in MARKDIR (the guest's /out) every 50 ms. DIR/shots.txt gets
//       one line per event, times in seconds since the start:
//         T mark NAME           the mark appeared (seen by T)
//         T0 T1 shot NNN        the picture asked for at T0, written by T1
//   monitor bars WIDTH HEIGHT FILE
//       Judges a P6 picture of the monitor while the eight colour bars are
//       held: every pixel of column x holds bar 8 * x / WIDTH (white, yellow,
//       cyan, green, magenta, red, blue, black) at the probe's values, except
//       within one 8 x 16 character cell of the console (its cursor). Prints
//       what it found; exit 0 when right, 1 otherwise.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <set>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Reads one line of the QMP stream; false when qemu is gone.
bool read_line(int fd, std::string& line) {
    line.clear();
    char c;
    for (;;) {
        const ssize_t n = read(fd, &c, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        if (c == '\n')
            return true;
        line += c;
    }
}

bool send_text(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += size_t(n);
    }
    return true;
}

// Sends a command and reads until its answer (events come in between).
bool command(int fd, const std::string& json) {
    if (!send_text(fd, json + "\n"))
        return false;
    std::string line;
    while (read_line(fd, line))
        if (line.find("\"return\"") != std::string::npos ||
            line.find("\"error\"") != std::string::npos)
            return line.find("\"error\"") == std::string::npos;
    return false;
}

void look_for_marks(const std::string& dir, std::set<std::string>& seen, FILE* log,
                    Clock::time_point start) {
    DIR* d = opendir(dir.c_str());
    if (!d)
        return;
    while (dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name.rfind("mark.", 0) == 0 && seen.insert(name).second)
            std::fprintf(log, "%.3f mark %s\n", since(start), name.substr(5).c_str());
    }
    closedir(d);
    std::fflush(log);
}

int shoot(const std::string& socket_path, const std::string& dir, const std::string& marks) {
    const Clock::time_point start = Clock::now();
    FILE* log = std::fopen((dir + "/shots.txt").c_str(), "w");
    if (!log) {
        std::perror(dir.c_str());
        return 1;
    }
    int fd = -1;
    for (int i = 0; i < 600 && fd < 0; ++i) {
        fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", socket_path.c_str());
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            close(fd);
            fd = -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    if (fd < 0) {
        std::fprintf(stderr, "monitor: no QMP socket at %s\n", socket_path.c_str());
        return 1;
    }
    std::string greeting;
    if (!read_line(fd, greeting) || !command(fd, "{\"execute\":\"qmp_capabilities\"}"))
        return 1;
    std::set<std::string> seen;
    double next = 0.5;
    for (unsigned n = 0;; ++n) {
        while (since(start) < next) {
            look_for_marks(marks, seen, log, start);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        next += 0.5;
        look_for_marks(marks, seen, log, start);
        char file[64];
        std::snprintf(file, sizeof file, "shot-%03u.ppm", n);
        const double asked = since(start);
        if (!command(fd, "{\"execute\":\"screendump\",\"arguments\":{\"filename\":\"" + dir + "/" +
                             file + "\"}}"))
            break; // qemu has ended
        std::fprintf(log, "%.3f %.3f shot %03u\n", asked, since(start), n);
        std::fflush(log);
    }
    std::fclose(log);
    close(fd);
    return 0;
}

int bars(unsigned width, unsigned height, const char* path) {
    FILE* f = std::fopen(path, "rb");
    if (!f) {
        std::perror(path);
        return 1;
    }
    const std::string want =
        "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
    std::vector<unsigned char> data(want.size() + size_t{width} * height * 3 + 1);
    const size_t got = std::fread(data.data(), 1, data.size(), f);
    std::fclose(f);
    if (got != data.size() - 1 || std::memcmp(data.data(), want.data(), want.size()) != 0) {
        std::printf("%s: not a %ux%u P6 picture\n", path, width, height);
        return 1;
    }
    // The probe's bar colours, as 8-bit intensities.
    static const unsigned char rgb[8][3] = {{255, 255, 255}, {255, 220, 0}, {0, 220, 220},
                                            {0, 200, 70},    {220, 0, 190}, {220, 35, 35},
                                            {25, 70, 220},   {0, 0, 0}};
    const unsigned char* px = data.data() + want.size();
    size_t wrong = 0;
    unsigned x0 = width, y0 = height, x1 = 0, y1 = 0;
    for (unsigned y = 0; y < height; ++y)
        for (unsigned x = 0; x < width; ++x) {
            const unsigned bar = unsigned(8ull * x / width);
            const unsigned char* p = px + (size_t{y} * width + x) * 3;
            if (std::memcmp(p, rgb[bar], 3) == 0)
                continue;
            ++wrong;
            x0 = std::min(x0, x);
            y0 = std::min(y0, y);
            x1 = std::max(x1, x + 1);
            y1 = std::max(y1, y + 1);
        }
    if (wrong == 0) {
        std::printf("%s: every pixel is its bar's colour\n", path);
        return 0;
    }
    const bool one_cell = x0 / 8 == (x1 - 1) / 8 && y0 / 16 == (y1 - 1) / 16;
    std::printf("%s: %zu pixels are not their bar's colour, in [%u,%u)x[%u,%u)%s\n", path, wrong,
                x0, x1, y0, y1, one_cell ? ", one character cell (the cursor)" : "");
    return one_cell ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::strcmp(argv[1], "shoot") == 0)
        return shoot(argv[2], argv[3], argv[4]);
    if (argc == 5 && std::strcmp(argv[1], "bars") == 0)
        return bars(unsigned(std::stoul(argv[2])), unsigned(std::stoul(argv[3])), argv[4]);
    std::fputs("Usage: monitor shoot SOCKET DIR MARKDIR | bars WIDTH HEIGHT FILE\n", stderr);
    return 2;
}
