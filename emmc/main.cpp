// corvalith-emmc: sequential direct-I/O write and read throughput of the
// storage under a mounted directory, for three block sizes, 512 MiB per pass,
// one request in flight.
//
// The whole flow is here: main checks the space, creates one test file, takes
// its name away at once (the kernel frees its blocks when the descriptor goes,
// however the program ends), turns direct I/O on, then runs a write and a read
// pass per block size through measure.

#include "monotonic_clock.h"
#include "owners.h"
#include "standard_descriptors.h"
#include "standard_output.h"
#include "version.h"

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <linux/magic.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

namespace emmc {
namespace {

// Requests of each size, in the order the passes run.
constexpr size_t block_sizes[] = {4096, 131072, 1048576};

// Bytes moved by one pass (512 MiB).
constexpr uint64_t pass_size = 536870912;

// The file of one pass plus 64 MiB of margin (576 MiB).
constexpr uint64_t space_required = 603979776;

// One buffer serves every pass; a request of block size b uses its first b bytes.
constexpr size_t buffer_size = 1048576;
constexpr size_t buffer_alignment = 4096;
constexpr unsigned char fill_byte = 0xA5;

// The rate is 512 divided by the elapsed seconds. With IEEE doubles a zero
// interval yields +inf (printed "inf"), never a trap or undefined behaviour.
static_assert(std::numeric_limits<double>::is_iec559, "rates need IEEE 754 doubles");

// Reads the monotonic clock in seconds; a clock that cannot be read ends the
// program.
double read_clock() {
    double seconds = 0;
    if (read_mono(seconds) != 0) {
        perror("clock_gettime");
        exit(1);
    }
    return seconds;
}

// One timed pass over 512 MiB from offset 0: writes (writing != 0, flushed with
// fdatasync inside the timed interval) or reads, block_size bytes per request.
// Prints the pass's result line and returns 0, or returns -1 with errno set; a
// short transfer counts as EIO. A result line that cannot be written returns 1
// with errno set.
int measure(int fd, unsigned char* buffer, size_t block_size, int writing) {
    if (lseek(fd, 0, SEEK_SET) < 0)
        return -1;

    const double start = read_clock();

    uint64_t total = 0;
    while (total < pass_size) {
        ssize_t done = writing ? write(fd, buffer, block_size) : read(fd, buffer, block_size);
        if (done < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (static_cast<size_t>(done) != block_size) {
            errno = EIO;
            return -1;
        }
        total += block_size;
    }
    if (writing && fdatasync(fd) != 0)
        return -1;

    const double end = read_clock();

    double elapsed = end - start;
    double rate = 512.0 / elapsed;
    print_output("%zu KiB %s %.2f MiB/s (%.3f s)\n", block_size / 1024, writing ? "write" : "read",
                 rate, elapsed);
    return flush_output() == 0 ? 0 : 1;
}

const char* memory_filesystem_name(long type) {
    if (type == TMPFS_MAGIC)
        return "tmpfs";
    if (type == RAMFS_MAGIC)
        return "ramfs";
    return nullptr;
}

// Undoes the octal escapes (\040 for a blank, \054 for a comma, \134 for a
// backslash) that the kernel writes into /proc/self/mountinfo, in place.
void unescape_mount_field(char* text) {
    char* out = text;
    for (const char* in = text; *in != '\0'; ++out) {
        if (in[0] == '\\' && in[1] >= '0' && in[1] <= '3' && in[2] >= '0' && in[2] <= '7' &&
            in[3] >= '0' && in[3] <= '7') {
            *out = static_cast<char>((in[1] - '0') * 64 + (in[2] - '0') * 8 + (in[3] - '0'));
            in += 4;
        } else {
            *out = *in++;
        }
    }
    *out = '\0';
}

// The id of the mount the descriptor's file was opened through, as
// /proc/self/mountinfo numbers the mounts.
bool mount_id_of(int fd, uint64_t* mount_id) {
    char path[64];
    snprintf(path, sizeof path, "/proc/self/fdinfo/%d", fd);
    FILE* info = fopen(path, "re");
    if (!info)
        return false;
    bool found = false;
    char line[256];
    unsigned long long id = 0;
    while (!found && fgets(line, sizeof line, info))
        found = sscanf(line, "mnt_id: %llu", &id) == 1;
    fclose(info);
    *mount_id = id;
    return found;
}

// The upper directory of the overlay mount with the given mount id, copied
// into upper (size bytes); false when /proc/self/mountinfo cannot be read or
// does not name one. A file created on an overlay lives in its upper layer.
bool overlay_upper_directory(uint64_t mount_id, char* upper, size_t size) {
    FILE* table = fopen("/proc/self/mountinfo", "re");
    if (!table)
        return false;
    bool found = false;
    char* line = nullptr;
    size_t capacity = 0;
    while (!found && getline(&line, &capacity, table) > 0) {
        char* end = nullptr;
        errno = 0;
        const unsigned long long id = strtoull(line, &end, 10);
        if (end == line || errno != 0 || id != mount_id)
            continue;
        // The fields after " - " are the type, the source and the
        // filesystem's own options, which name the layers.
        const char* options = strstr(line, " - ");
        if (options)
            options = strchr(options + 3, ' '); // past the type
        if (options)
            options = strchr(options + 1, ' '); // past the source
        for (const char* p = options ? options + 1 : nullptr; p && !found;) {
            const size_t length = strcspn(p, ",\n");
            constexpr char key[] = "upperdir=";
            constexpr size_t key_length = sizeof key - 1;
            if (length > key_length && length - key_length < size &&
                strncmp(p, key, key_length) == 0) {
                memcpy(upper, p + key_length, length - key_length);
                upper[length - key_length] = '\0';
                unescape_mount_field(upper);
                found = true;
            }
            p = p[length] == ',' ? p + length + 1 : nullptr;
        }
        break;
    }
    free(line);
    fclose(table);
    return found;
}

// Names the memory filesystem that holds the descriptor's file, or null when
// it lies on anything else: a memory filesystem may accept direct I/O (tmpfs
// does since Linux 6.6), and then every figure is the speed of memory. A bind
// mount shows the filesystem itself; an overlay (the writable layer of a
// read-only root) shows only itself, so its upper layer, where every file
// created through it lives, is examined in its place. An upper layer that
// cannot be found gets no warning.
const char* memory_filesystem(int fd, bool* under_overlay) {
    *under_overlay = false;
    struct statfs fs;
    if (fstatfs(fd, &fs) != 0)
        return nullptr;
    if (static_cast<long>(fs.f_type) != OVERLAYFS_SUPER_MAGIC)
        return memory_filesystem_name(static_cast<long>(fs.f_type));
    uint64_t mount_id = 0;
    char upper[PATH_MAX];
    struct statfs upper_fs;
    if (!mount_id_of(fd, &mount_id) || !overlay_upper_directory(mount_id, upper, sizeof upper) ||
        statfs(upper, &upper_fs) != 0)
        return nullptr;
    // The path is the one given when the overlay was mounted: after a move of
    // the upper layer's mount (as across a switch_root) it may lead nowhere,
    // or elsewhere. The overlay reports its upper layer's sizes as its own,
    // so a path whose filesystem has other sizes is not the upper layer.
    if (upper_fs.f_bsize != fs.f_bsize || upper_fs.f_blocks != fs.f_blocks ||
        upper_fs.f_files != fs.f_files)
        return nullptr;
    *under_overlay = true;
    return memory_filesystem_name(static_cast<long>(upper_fs.f_type));
}

} // namespace

// The program once descriptors 0, 1 and 2 are open; returns the exit status.
int run(int argc, char** argv) {
    // A directory of that name is still measured as ./--version.
    if (asks_for_version(argc, argv))
        return print_version("corvalith-emmc");
    if (argc != 2) {
        fprintf(stderr, "Usage: %s MOUNTED_EMMC_DIRECTORY\n", argv[0]);
        return 1;
    }
    const char* directory = argv[1];

    // Only the blocks an unprivileged user may take count: the superuser's
    // reserve is not offered to the test.
    struct statvfs fs;
    if (statvfs(directory, &fs) != 0 ||
        static_cast<uint64_t>(fs.f_bavail) * static_cast<uint64_t>(fs.f_frsize) < space_required) {
        fputs("A writable filesystem with 576 MiB free is required\n", stderr);
        return 1;
    }

    // asprintf leaves its output pointer undefined on failure: only the
    // returned count tells.
    char* name = nullptr;
    if (asprintf(&name, "%s/.corvalith-emmc-XXXXXX", directory) < 0)
        return 1;
    Allocation<char> path(name);

    // A filesystem that cannot do direct I/O creates the file and refuses
    // O_DIRECT only when it opens it, so the file is made without O_DIRECT,
    // loses its name, and only then gets direct I/O: a refusal leaves nothing
    // behind.
    // An early failure is reported before the release; the end of the run
    // releases first.
    Descriptor file(mkostemp(path.get(), O_CLOEXEC));
    if (!file) {
        perror("create direct I/O test file");
        return 1;
    }
    const int fd = file.get();

    // From here on the file lives only through fd.
    if (unlink(path.get()) != 0) {
        perror("unlink open test file");
        return 1;
    }

    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_DIRECT) != 0) {
        perror("create direct I/O test file");
        return 1;
    }

    bool under_overlay = false;
    if (const char* kind = memory_filesystem(fd, &under_overlay))
        fprintf(stderr,
                "%s is on a memory filesystem (%s%s): the figures measure memory, not storage\n",
                directory, kind, under_overlay ? " under an overlay" : "");

    void* memory = nullptr;
    if (posix_memalign(&memory, buffer_alignment, buffer_size) != 0) {
        fputs("Could not allocate an aligned I/O buffer\n", stderr);
        return 1;
    }
    Allocation<unsigned char> buffer(static_cast<unsigned char*>(memory));
    memset(buffer.get(), fill_byte, buffer_size);

    // Flushed like the result lines: a run read through a pipe or cut short
    // shows at once what it is doing.
    print_output("Sequential direct I/O, 512 MiB per pass, queue depth 1\n");
    int result = flush_output() == 0 ? 0 : 1;

    for (size_t i = 0; result == 0 && i < sizeof block_sizes / sizeof block_sizes[0]; ++i) {
        const size_t block_size = block_sizes[i];
        result = ftruncate(fd, 0);
        if (result == 0)
            result = measure(fd, buffer.get(), block_size, 1);
        if (result == 0)
            result = measure(fd, buffer.get(), block_size, 0);
    }

    // Released first, so that a failure is reported with the test file gone;
    // its errno is kept across the release.
    if (result < 0)
        return fail_after_release("eMMC performance test", file, buffer, path);
    if (result > 0)
        return fail_after_release(output_label, file, buffer, path);
    return 0;
}

} // namespace emmc

int main(int argc, char** argv) {
    if (open_standard_descriptors() != 0) {
        perror("/dev/null");
        return 1;
    }
    return emmc::run(argc, argv);
}
