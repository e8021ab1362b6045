// corvalith-emmc: sequential direct-I/O write and read throughput of the
// storage under a mounted directory, for three block sizes, 512 MiB per pass,
// one request in flight; with --random, the rate and latency of random 4 KiB
// requests over a 512 MiB file instead, one request in flight.
//
// The whole flow is here: main checks the space, creates one test file, takes
// its name away at once (the kernel frees its blocks when the descriptor goes,
// however the program ends), turns direct I/O on, then runs a write and a read
// pass per block size through measure, or lays the file out and runs a random
// write and a random read pass through measure_random.

#include "emmc_usage.h"
#include "monotonic_clock.h"
#include "mountinfo.h"
#include "owners.h"
#include "standard_descriptors.h"
#include "standard_output.h"
#include "version.h"

#include <algorithm>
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

// read_clock in whole nanoseconds.
int64_t read_clock_ns() {
    int64_t ns = 0;
    if (read_mono_ns(ns) != 0) {
        perror("clock_gettime");
        exit(1);
    }
    return ns;
}

// One request: count bytes from data (writing) or into it (reading), at
// offset in the file, or at the file's position when offset is at_position.
struct Request {
    unsigned char* data;
    size_t count;
    off_t offset;
    bool writing;
};
constexpr off_t at_position = -1;

// The call that moves the rest of a request, from its byte `moved` on.
ssize_t issue(int fd, const Request& request, size_t moved) {
    unsigned char* data = request.data + moved;
    const size_t rest = request.count - moved;
    if (request.offset == at_position)
        return request.writing ? write(fd, data, rest) : read(fd, data, rest);
    const off_t offset = request.offset + static_cast<off_t>(moved);
    return request.writing ? pwrite(fd, data, rest, offset) : pread(fd, data, rest, offset);
}

// Carries one request to its end; the one rule for every request the program
// makes. A call ends in one of four ways:
// - full: the whole rest moved, and the request is done;
// - interrupted (EINTR, nothing moved): the same call is made again;
// - failed: the request fails with the call's errno;
// - short: part of the rest moved, as when a filesystem fills up under the
//   call or a read meets the end of the file. The rest is asked for once
//   more, so that the reason comes from the system: a filesystem that is now
//   full fails that call with ENOSPC, and that is what is reported. A call
//   that moves nothing, or a second short one, gives no reason: EIO.
// Returns 0 once all count bytes moved, or -1 with errno set. Inlined into
// each caller, which mostly fixes the direction and the position: between
// two requests of a pass the rule costs a few instructions, not a call.
__attribute__((always_inline)) inline int transfer(int fd, const Request& request) {
    size_t moved = 0;
    bool continued = false;
    for (;;) {
        const ssize_t done = issue(fd, request, moved);
        if (done < 0 && errno == EINTR)
            continue;
        if (done < 0)
            return -1;
        moved += static_cast<size_t>(done);
        if (moved == request.count)
            return 0;
        if (done == 0 || continued) {
            errno = EIO;
            return -1;
        }
        continued = true;
    }
}

// One timed pass over 512 MiB from offset 0: writes (writing, flushed with
// fdatasync inside the timed interval) or reads, block_size bytes per request.
// Prints the pass's result line and returns 0, or returns -1 with errno set
// (transfer's rule). A result line that cannot be written returns 1 with
// errno set.
int measure(int fd, unsigned char* buffer, size_t block_size, bool writing) {
    if (lseek(fd, 0, SEEK_SET) < 0)
        return -1;

    const double start = read_clock();

    for (uint64_t total = 0; total < pass_size; total += block_size) {
        if (transfer(fd, {buffer, block_size, at_position, writing}) != 0)
            return -1;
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

// The random mode: 4 KiB requests at 4 KiB-aligned offsets of the 512 MiB
// file, one in flight, for 10 s per pass.
constexpr size_t random_request = 4096;
constexpr uint32_t file_blocks = pass_size / random_request; // 131,072 = 2^17
constexpr uint32_t block_mask = file_blocks - 1;
static_assert((file_blocks & block_mask) == 0, "block numbers must fill whole bits");
constexpr int64_t random_pass_ns = 10000000000;

// Requests of one pass whose latencies are kept: 16 MiB of 32-bit
// nanoseconds, touched only as far as the pass goes. A pass that reaches it
// (2.4 us per request, which only memory or the fastest solid-state storage
// sustains) ends there, and its line reports the requests made until then.
constexpr uint32_t latency_capacity = 4194304;

// Latencies of one pass, in nanoseconds. A request of 2^32 ns (4.29 s) or
// more is kept apart: a pass ends with the first request that completes 10 s
// after its start, so at most two such requests end before that and one
// with it.
struct Latencies {
    uint32_t* short_ns; // latency_capacity entries
    uint32_t short_count;
    uint64_t long_ns[3];
    uint32_t long_count;
    uint64_t max_ns;
};

// The key of a permutation of the file's blocks. The write pass starts from
// one key, the read pass from another, so that the reads do not follow the
// order in which the writes placed the blocks; each further round of the
// same pass takes the next key. The keys are fixed: every run issues the
// same offsets in the same order, so that two runs differ only by the
// storage.
constexpr uint32_t write_key = 0x2F6B1;
constexpr uint32_t read_key = 0x0C3D5;
uint32_t next_key(uint32_t key) {
    return (key + 0x9E37) & block_mask;
}

// The block at position i (0 .. 131,071) of the permutation of the file's
// blocks that key chooses: each step (adding a constant, multiplying by an
// odd one, folding the high bits into the low ones) maps the 17-bit block
// numbers one to one onto themselves, so every block comes once per round.
uint32_t permuted_block(uint32_t i, uint32_t key) {
    uint32_t x = i;
    for (int round = 0; round < 3; ++round) {
        x = (x + key) & block_mask;
        x = (x * 0x1D2A5u) & block_mask;
        x ^= x >> 9;
        key = (key * 5 + 0x3A5C7) & block_mask;
    }
    return x;
}

// The latency at nearest rank: the smallest one that at least percent % of
// the pass's requests did not exceed. Reorders the short latencies.
uint64_t percentile(Latencies* latencies, uint64_t percent) {
    const uint64_t count = static_cast<uint64_t>(latencies->short_count) + latencies->long_count;
    const uint64_t rank = std::max<uint64_t>(1, (percent * count + 99) / 100);
    if (rank > latencies->short_count) {
        uint64_t* first = latencies->long_ns;
        std::sort(first, first + latencies->long_count);
        return first[rank - latencies->short_count - 1];
    }
    uint32_t* first = latencies->short_ns;
    std::nth_element(first, first + (rank - 1), first + latencies->short_count);
    return first[rank - 1];
}

// Writes the whole file once from offset 0, 1 MiB per request, and flushes
// it, so that the random passes meet allocated blocks. Untimed, unreported.
// Returns 0, or -1 with errno set (transfer's rule).
int lay_out(int fd, unsigned char* buffer) {
    for (uint64_t total = 0; total < pass_size; total += buffer_size) {
        if (transfer(fd, {buffer, buffer_size, at_position, true}) != 0)
            return -1;
    }
    return fdatasync(fd);
}

// One timed random pass of 4 KiB requests, writing (flushed
// with fdatasync inside the timed interval) or reading, for 10 s: the pass
// ends with the first request that completes 10 s or more after its start,
// or once latency_capacity requests (or three of 4.29 s or more) are kept.
// The offsets follow a permutation of the file's blocks; once all 131,072
// have been used, the next permutation follows. Each request's latency runs
// from the clock reading that ended the previous request (or started the
// pass) to the one after it. Prints the pass's result line and returns 0, or
// returns -1 with errno set (transfer's rule). A result line that cannot be
// written returns 1 with errno set.
int measure_random(int fd, unsigned char* buffer, Latencies* latencies, bool writing) {
    latencies->short_count = 0;
    latencies->long_count = 0;
    latencies->max_ns = 0;
    uint32_t key = writing ? write_key : read_key;
    uint32_t position = 0;

    const int64_t start_ns = read_clock_ns();
    int64_t previous_ns = start_ns;
    for (;;) {
        const off_t offset = static_cast<off_t>(permuted_block(position, key)) * random_request;
        if (transfer(fd, {buffer, random_request, offset, writing}) != 0)
            return -1;
        const int64_t now_ns = read_clock_ns();
        const uint64_t latency = static_cast<uint64_t>(now_ns - previous_ns);
        previous_ns = now_ns;
        if (latency <= UINT32_MAX)
            latencies->short_ns[latencies->short_count++] = static_cast<uint32_t>(latency);
        else
            latencies->long_ns[latencies->long_count++] = latency;
        latencies->max_ns = std::max(latencies->max_ns, latency);
        if (++position == file_blocks) {
            position = 0;
            key = next_key(key);
        }
        if (now_ns - start_ns >= random_pass_ns || latencies->short_count == latency_capacity ||
            latencies->long_count == sizeof latencies->long_ns / sizeof latencies->long_ns[0])
            break;
    }
    int64_t end_ns = previous_ns;
    if (writing) {
        if (fdatasync(fd) != 0)
            return -1;
        end_ns = read_clock_ns();
    }

    const double seconds = static_cast<double>(end_ns - start_ns) / 1e9;
    const double iops =
        (static_cast<double>(latencies->short_count) + latencies->long_count) / seconds;
    const double p50 = static_cast<double>(percentile(latencies, 50)) / 1e6;
    const double p99 = static_cast<double>(percentile(latencies, 99)) / 1e6;
    const double max = static_cast<double>(latencies->max_ns) / 1e6;
    // Whole requests a second, but a tenth below 10 (a pass of 8 requests in
    // 10 s is 0.8 IOPS, not 1); from 9.95 on the tenth would print as 10.0.
    const int iops_decimals = iops < 9.95 ? 1 : 0;
    print_output("4 KiB random %s %.*f IOPS %.2f MiB/s, latency p50 %.3f ms p99 %.3f ms max %.3f "
                 "ms\n",
                 writing ? "write" : "read", iops_decimals, iops, iops * random_request / 1048576.0,
                 p50, p99, max);
    return flush_output() == 0 ? 0 : 1;
}

const char* memory_filesystem_name(long type) {
    if (type == TMPFS_MAGIC)
        return "tmpfs";
    if (type == RAMFS_MAGIC)
        return "ramfs";
    return nullptr;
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

// Names the memory filesystem that holds the descriptor's file, or null when
// it lies on anything else: a memory filesystem may accept direct I/O (tmpfs
// does since Linux 6.6), and then every figure is the speed of memory. A bind
// mount shows the filesystem itself; an overlay (the writable layer of a
// read-only root) shows only itself, so its upper layer, where every file
// created through it lives, is examined in its place. An upper layer that
// cannot be found, or that the overlay names by a relative path, gets no
// warning.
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
    if (!mount_id_of(fd, &mount_id) || !overlay_upper_directory(mount_id, upper, sizeof upper))
        return nullptr;
    // A relative path is kept as the mount was given it, relative to the
    // directory of whoever mounted the overlay, which nothing records: from
    // here it could lead anywhere, so such an overlay is not judged.
    if (upper[0] != '/' || statfs(upper, &upper_fs) != 0)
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

// The random run, from the title on: lays the file out, then a random write
// pass and a random read pass. Releases what the run made, newest first, and
// returns the exit status.
int run_random(Descriptor& file, Allocation<unsigned char>& buffer, Allocation<char>& path) {
    void* memory = nullptr;
    if (posix_memalign(&memory, 64, latency_capacity * sizeof(uint32_t)) != 0) {
        fputs("Could not allocate the latency table\n", stderr);
        return 1;
    }
    Allocation<uint32_t> table(static_cast<uint32_t*>(memory));
    Latencies latencies{table.get(), 0, {}, 0, 0};
    const int fd = file.get();

    print_output("Random direct I/O, 4 KiB requests over 512 MiB, queue depth 1, 10 s per pass\n");
    int result = flush_output() == 0 ? 0 : 1;
    if (result == 0)
        result = lay_out(fd, buffer.get());
    if (result == 0)
        result = measure_random(fd, buffer.get(), &latencies, true);
    if (result == 0)
        result = measure_random(fd, buffer.get(), &latencies, false);

    if (result < 0)
        return fail_after_release("eMMC performance test", file, table, buffer, path);
    if (result > 0)
        return fail_after_release(output_label, file, table, buffer, path);
    return 0;
}

} // namespace

// The program once descriptors 0, 1 and 2 are open; returns the exit status.
int run(int argc, char** argv) {
    // A directory of that name is still measured as ./--version.
    if (asks_for_version(argc, argv))
        return print_version("corvalith-emmc");
    // --random comes before the directory; alone it names no directory.
    const bool random = argc == 3 && strcmp(argv[1], "--random") == 0;
    if ((argc != 2 && !random) || (argc == 2 && strcmp(argv[1], "--random") == 0)) {
        fprintf(stderr, CORVALITH_EMMC_USAGE, argv[0]); // emmc/usage.txt
        return 1;
    }
    const char* directory = argv[argc - 1];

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

    if (random)
        return run_random(file, buffer, path);

    // Flushed like the result lines: a run read through a pipe or cut short
    // shows at once what it is doing.
    print_output("Sequential direct I/O, 512 MiB per pass, queue depth 1\n");
    int result = flush_output() == 0 ? 0 : 1;

    for (size_t i = 0; result == 0 && i < sizeof block_sizes / sizeof block_sizes[0]; ++i) {
        const size_t block_size = block_sizes[i];
        result = ftruncate(fd, 0);
        if (result == 0)
            result = measure(fd, buffer.get(), block_size, true);
        if (result == 0)
            result = measure(fd, buffer.get(), block_size, false);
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
