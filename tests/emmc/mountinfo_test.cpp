// corvalith-emmc's reading of /proc/self/mountinfo, on text alone: no mount,
// no root. Each table is the text of a mount table; mount 31 is the overlay
// looked up.
#include "mountinfo.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// The root's line and a mount whose id begins with 31, before the line looked
// up: neither may be taken for mount 31.
const std::string other_lines = "22 1 254:0 / / rw,relatime shared:1 - ext4 /dev/vda rw\n"
                                "310 22 0:44 / /srv rw shared:9 - overlay overlay "
                                "rw,lowerdir=/l,upperdir=/not/this/one,workdir=/w\n";

// find_overlay_upper on text; "(none)" when it finds nothing.
std::string upper_in(const std::string& text, uint64_t mount_id, size_t size = 4096) {
    FILE* table = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
    if (!table)
        return "fmemopen: " + std::string(std::strerror(errno));
    std::string upper(size, '\0');
    const bool found = emmc::find_overlay_upper(table, mount_id, upper.data(), size);
    std::fclose(table);
    return found ? std::string(upper.c_str()) : "(none)";
}

TEST(Mountinfo, TheUpperDirectoryOfTheOverlayWithItsEscapesUndone) {
    struct Case {
        const char* name;
        const char* line; // the line of mount 31
        const char* upper;
    };
    const Case cases[] = {
        {"plain path",
         "31 22 0:40 / /data rw,relatime - overlay overlay "
         "rw,lowerdir=/ro,upperdir=/rw/upper,workdir=/rw/work\n",
         "/rw/upper"},
        {"a blank, a tab and a newline: the kernel's octal escapes",
         "31 22 0:40 / /data rw - overlay overlay rw,upperdir=/rw/a\\040b\\011c\\012d,workdir=/w\n",
         "/rw/a b\tc\nd"},
        // As a kernel prints a layer given as "upperdir=/tmp/ov/u\,x\\y z".
        {"a comma and a backslash: the overlay's escapes under the kernel's",
         "31 22 0:41 / /tmp/ov/m rw,relatime - overlay overlay "
         "rw,lowerdir=/tmp/ov/l,upperdir=/tmp/ov/u\\134\\054x\\134\\134y\\040z,workdir=/tmp/ov/"
         "w,uuid=on\n",
         "/tmp/ov/u,x\\y z"},
        {"a comma escaped by the kernel alone",
         "31 22 0:40 / /data rw - overlay overlay rw,upperdir=/a\\054b\n", "/a,b"},
        {"an escaped comma in the lower layer's path does not start an option",
         "31 22 0:40 / /data rw - overlay overlay "
         "rw,lowerdir=/l\\134\\054upperdir=/wrong,upperdir=/right,workdir=/w\n",
         "/right"},
        {"a mount source that reads upperdir=",
         "31 22 0:40 / /data rw - overlay upperdir=/wrong "
         "rw,lowerdir=/l,upperdir=/right,workdir=/w\n",
         "/right"},
        {"a mount source that reads upperdir= and no upper layer",
         "31 22 0:40 / /data ro - overlay upperdir=/wrong ro,lowerdir=/a:/b\n", "(none)"},
        {"an empty mount source",
         "31 22 0:40 / /data rw - overlay  rw,lowerdir=/l,upperdir=/right,workdir=/w\n", "/right"},
        {"optional fields before the separator, upperdir last, no final newline",
         "31 22 0:40 / /data rw shared:7 master:2 - overlay overlay rw,lowerdir=/l,upperdir=/last",
         "/last"},
        {"a line without the separator", "31 22 0:40 / /data rw,upperdir=/wrong\n", "(none)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(upper_in(other_lines + c.line, 31), c.upper);
    }
}

TEST(Mountinfo, NoLineOfTheMountOrNoRoomForThePathFindsNothing) {
    const std::string text =
        other_lines + "31 22 0:40 / /data rw - overlay overlay rw,upperdir=/rw/upper\n";
    EXPECT_EQ(upper_in(text, 32), "(none)");
    EXPECT_EQ(upper_in(text, 3), "(none)");
    // "/rw/upper" and its NUL take 10 bytes.
    EXPECT_EQ(upper_in(text, 31, 10), "/rw/upper");
    EXPECT_EQ(upper_in(text, 31, 9), "(none)");
}

} // namespace
