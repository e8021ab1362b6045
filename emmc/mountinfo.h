// corvalith-emmc's reading of /proc/self/mountinfo: the upper layer of an
// overlay, where every file created through the overlay lives.
//
// One line per mount, fields separated by one blank: mount id, parent id,
// major:minor, root, mount point, mount options, optional fields, "-", the
// filesystem type, the mount source and the filesystem's own options. The
// kernel writes a blank, a tab, a newline and a backslash in any field as an
// octal escape (\040 \011 \012 \134), and in an option's value a comma too
// (\054). An overlay keeps the path of each layer as it was given at mount
// time, with its own escapes (\, for a comma, \\ for a backslash), which the
// kernel's come on top of.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace emmc {

// Finds the line of mount mount_id in table (the text of /proc/self/mountinfo)
// and copies the upperdir= path of its filesystem options, both escapes
// undone, into upper (size bytes, NUL-terminated). False when no line has that
// id, it names no upper directory, or the path does not fit.
bool find_overlay_upper(FILE* table, uint64_t mount_id, char* upper, size_t size);

// find_overlay_upper on /proc/self/mountinfo; false as well when it cannot be
// read.
bool overlay_upper_directory(uint64_t mount_id, char* upper, size_t size);

} // namespace emmc
