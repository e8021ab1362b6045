// synth_dump FRAMES: writes the first FRAMES frames of the song, as the music
// thread renders them in normal play, to standard output as raw S16_LE
// interleaved stereo (left first). Exit status 0, 1 on a write failure, 2 on a
// bad command line.
#include "synth.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace {

int write_all(const unsigned char* data, size_t size) {
    while (size > 0) {
        const ssize_t r = write(STDOUT_FILENO, data, size);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        data += r;
        size -= static_cast<size_t>(r);
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    char* end = nullptr;
    errno = 0;
    const unsigned long long frames =
        argc == 2 && argv[1][0] >= '0' && argv[1][0] <= '9' ? std::strtoull(argv[1], &end, 10) : 0;
    if (argc != 2 || end == nullptr || *end != '\0' || errno != 0) {
        std::fputs("Usage: synth_dump FRAMES\n", stderr);
        return 2;
    }

    static SynthState state;
    synth_init(state);
    int16_t chunk[2 * synth_max_chunk];
    unsigned char bytes[4 * synth_max_chunk];
    for (unsigned long long done = 0; done < frames;) {
        const uint32_t n = static_cast<uint32_t>(frames - done < synth_max_chunk ? frames - done
                                                                                 : synth_max_chunk);
        synth_render(state, chunk, n);
        for (uint32_t i = 0; i < 2 * n; ++i) {
            const auto v = static_cast<uint16_t>(chunk[i]);
            bytes[2 * i] = static_cast<unsigned char>(v & 0xFF);
            bytes[2 * i + 1] = static_cast<unsigned char>(v >> 8);
        }
        if (write_all(bytes, 4 * static_cast<size_t>(n)) != 0) {
            std::perror("write");
            return 1;
        }
        done += n;
    }
    return 0;
}
