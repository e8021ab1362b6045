// The command line of corvalith-cube.
#pragma once

#include "cube_usage.h"

#include <cstdint>
#include <string_view>

namespace cube {

struct RunOptions {
    bool mute = false;
    uint64_t seconds = 0;               // 0: no limit; otherwise 1..86400
    const char* snapshot_dir = nullptr; // borrowed from argv; null: no snapshots
};

enum class CommandLine {
    interactive, // options filled; run the display
    headless,    // snapshot_dir filled; render three frames into files
    usage_error, // print usage_text, exit 2
    version,     // "--version" alone: print the version line, exit 0
};

// The usage text (cube/usage.txt), written as it stands (two lines, no
// terminating zero byte).
inline constexpr std::string_view usage_text = CORVALITH_CUBE_USAGE;

// Parses argv[1..argc-1]; argv[0] is not read. Options is written only as far
// as the scan got, so callers look at it only after a non-error result.
CommandLine parse_command_line(int argc, const char* const* argv, RunOptions& options);

} // namespace cube
