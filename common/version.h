// Compiled into the programs: the release they belong to, printed by their
// --version line.
#pragma once

#ifndef CORVALITH_VERSION
#error "CORVALITH_VERSION (the release) must be defined by the build"
#endif

inline constexpr char program_version[] = CORVALITH_VERSION;
