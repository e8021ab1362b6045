// Put in front of every source of bench_frame_counts_rectangles (-include):
// the loop of the commit it is built from names the shell's records and
// operations (RunOptions, save_snapshot) as they were then, outside the
// namespace they are in now.
#pragma once

namespace cube {}
using namespace cube;
