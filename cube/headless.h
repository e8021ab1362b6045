// Headless mode: three frames rendered in memory and saved as PPM files.
#pragma once

namespace cube {

// Renders the cube at each snapshot time into a 960 x 540 frame and saves it
// into directory. Returns the process exit status (0 or 1).
int run_headless(const char* directory);

} // namespace cube
