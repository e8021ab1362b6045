// The programs' usage texts as the tests expect them, from the one file each
// program keeps its text in (PROGRAM/usage.txt, compiled in through the
// generated headers; link corvalith_usage).
#pragma once

#include "cube_usage.h"
#include "emmc_usage.h"
#include "io_usage.h"

#include <string>

// corvalith-emmc's usage text for a run under the name given: the text names
// the program as invoked ("%s").
inline std::string emmc_usage(const std::string& name) {
    const std::string text = CORVALITH_EMMC_USAGE;
    const size_t at = text.find("%s");
    return text.substr(0, at) + name + text.substr(at + 2);
}
