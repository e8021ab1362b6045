#include "name_lookups.h"

#include <cerrno>
#include <cstdlib>
#include <pwd.h>
#include <unistd.h>
#ifdef CORVALITH_FILES_ONLY_NSS
#include <nss.h>
#endif

namespace {

// A password entry larger than this is taken for no entry.
constexpr size_t entry_buffer_max = 1 << 20;

// Sets HOME to the home directory of the user's password entry, or to "/".
// A HOME already set, empty or not, stays as it is.
void settle_home() {
    if (std::getenv("HOME"))
        return;
    const char* home = "/";
    passwd entry{};
    passwd* found = nullptr;
    char* buffer = nullptr;
    for (size_t size = 1024; size <= entry_buffer_max; size *= 2) {
        char* larger = static_cast<char*>(std::realloc(buffer, size));
        if (!larger)
            break;
        buffer = larger;
        const int err = getpwuid_r(getuid(), &entry, buffer, size, &found);
        if (err != ERANGE) {
            // Success with no entry leaves found null: only found tells.
            if (err != 0)
                found = nullptr;
            break;
        }
        found = nullptr;
    }
    if (found && found->pw_dir && found->pw_dir[0] != '\0')
        home = found->pw_dir;
    // setenv copies the value; if it fails (no memory), alsa-lib's own lookup
    // is what remains.
    setenv("HOME", home, 0);
    std::free(buffer);
}

} // namespace

void prepare_name_lookups() {
#ifdef CORVALITH_FILES_ONLY_NSS
    __nss_configure_lookup("group", "files");
    __nss_configure_lookup("passwd", "files");
#endif
    settle_home();
}
