// The HOME that the music settles before its thread starts
// (name_lookups.h), with the password database served by a fake
// getpwuid_r that answers from one passwd line and refuses every other
// question.
#include "name_lookups.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <string>
#include <unistd.h>

namespace {

// The one entry the fake serves, as a passwd line (NAME:PW:UID:GID:GECOS:DIR:SHELL).
std::string passwd_line;
int lookups = 0;

} // namespace

// Replaces the C library's lookup for the code under test (linked into this
// program). The entry's strings are put into the caller's buffer, its home
// directory first, as the C library lays them out.
extern "C" int getpwuid_r(uid_t uid, passwd* entry, char* buffer, size_t size, passwd** found) {
    ++lookups;
    *found = nullptr;
    std::string fields[7];
    size_t at = 0;
    for (int i = 0; i < 7; ++i) {
        const size_t colon = i < 6 ? passwd_line.find(':', at) : passwd_line.size();
        if (colon == std::string::npos) {
            ADD_FAILURE() << "the fake does not understand the line \"" << passwd_line << "\"";
            return EINVAL;
        }
        fields[i] = passwd_line.substr(at, colon - at);
        at = colon + 1;
    }
    if (std::to_string(uid) != fields[2])
        return 0; // no entry
    size_t need = 0;
    for (const std::string& f : fields)
        need += f.size() + 1;
    if (need > size)
        return ERANGE;
    char* p = buffer;
    auto put = [&](const std::string& f) {
        std::memcpy(p, f.c_str(), f.size() + 1);
        char* s = p;
        p += f.size() + 1;
        return s;
    };
    entry->pw_dir = put(fields[5]);
    entry->pw_name = put(fields[0]);
    entry->pw_passwd = put(fields[1]);
    entry->pw_gecos = put(fields[4]);
    entry->pw_shell = put(fields[6]);
    entry->pw_uid = uid;
    entry->pw_gid = static_cast<gid_t>(std::stoul(fields[3]));
    *found = entry;
    return 0;
}

TEST(NameLookups, WithoutHomeTheEntrysHomeDirectoryIsSet) {
    // The entry's home directory is read before its buffer is given back.
    passwd_line = "r:x:" + std::to_string(getuid()) + ":0::/h:/bin/sh";
    ASSERT_EQ(unsetenv("HOME"), 0);
    lookups = 0;
    prepare_name_lookups();
    EXPECT_EQ(lookups, 1);
    const char* home = std::getenv("HOME");
    ASSERT_NE(home, nullptr);
    EXPECT_STREQ(home, "/h");
}
