// The --version line of the three programs, run as programs: one line on
// standard output naming the program and its release (and, for the cube, the
// display driver compiled in), status 0; a line that cannot be written is a
// failure; --version with anything after it is the usage error it always was.
#include "run_program.h"
#include "usage_texts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const std::string release = CORVALITH_EXPECTED_VERSION;

struct Program {
    const char* path;
    std::string version_line;
    int usage_status;
    std::string usage; // the usage text for a run under the path as given
};

std::vector<Program> programs() {
    const std::string emmc = CORVALITH_EMMC_PATH;
    return {
        {CORVALITH_CUBE_PATH,
         "corvalith-cube " + release + " (DRM driver " CORVALITH_EXPECTED_DRIVER ")\n", 2,
         CORVALITH_CUBE_USAGE},
        {CORVALITH_IO_PATH, "corvalith-io " + release + "\n", 2, CORVALITH_IO_USAGE},
        {CORVALITH_EMMC_PATH, "corvalith-emmc " + release + "\n", 1, emmc_usage(emmc)},
    };
}

TEST(VersionProgram, OneLineStatus0AndNothingElseChanges) {
    for (const Program& p : programs()) {
        SCOPED_TRACE(p.path);
        ProgramResult r = run_program(p.path, {"--version"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, p.version_line);
        EXPECT_EQ(r.err, "");

        ProgramRun full;
        full.argv = {p.path, "--version"};
        full.stdout_path = "/dev/full";
        r = run_program(full);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "write standard output: No space left on device\n");

        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"--version", "--version"},
              std::vector<std::string>{"--version", "x"}, std::vector<std::string>{"-V"}}) {
            r = run_program(p.path, args);
            EXPECT_EQ(r.status, p.usage_status) << args[0] << " " << args.size();
            EXPECT_EQ(r.out, "");
            if (args[0] == "-V" && p.usage_status == 1)
                continue; // the eMMC tool takes one word as its directory
            EXPECT_EQ(r.err, p.usage) << args[0] << " " << args.size();
        }
    }
}

} // namespace
