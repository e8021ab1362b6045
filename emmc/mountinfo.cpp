#include "mountinfo.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace emmc {
namespace {

// Undoes the kernel's octal escapes (\ooo), in place.
void undo_octal_escapes(char* text) {
    char* out = text;
    for (const char* in = text; *in != '\0'; ++out) {
        if (in[0] == '\\' && in[1] >= '0' && in[1] <= '3' && in[2] >= '0' && in[2] <= '7' &&
            in[3] >= '0' && in[3] <= '7') {
            *out = static_cast<char>((in[1] - '0') * 64 + (in[2] - '0') * 8 + (in[3] - '0'));
            in += 4;
        } else {
            *out = *in++;
        }
    }
    *out = '\0';
}

// Undoes an overlay's escapes in a layer's path, in place, as the overlay
// reads them: a backslash stands for the character after it (a comma or a
// backslash); one at the very end stands for nothing.
void undo_overlay_escapes(char* text) {
    char* out = text;
    for (const char* in = text; *in != '\0';) {
        if (*in == '\\' && *++in == '\0')
            break;
        *out++ = *in++;
    }
    *out = '\0';
}

// The filesystem's own options in a line of mountinfo: past the separator, the
// type and the source (each field is free of blanks, which are escaped, so a
// source that reads "upperdir=..." is passed over like any other). Null when
// the line has no separator.
const char* filesystem_options(const char* line) {
    const char* p = strstr(line, " - ");
    if (p)
        p = strchr(p + 3, ' '); // past the type
    if (p)
        p = strchr(p + 1, ' '); // past the source, which may be empty
    return p ? p + 1 : nullptr;
}

} // namespace

bool find_overlay_upper(FILE* table, uint64_t mount_id, char* upper, size_t size) {
    bool found = false;
    char* line = nullptr;
    size_t capacity = 0;
    while (!found && getline(&line, &capacity, table) > 0) {
        char* end = nullptr;
        errno = 0;
        const unsigned long long id = strtoull(line, &end, 10);
        if (end == line || errno != 0 || id != mount_id)
            continue;
        for (const char* p = filesystem_options(line); p && !found;) {
            const size_t length = strcspn(p, ",\n");
            constexpr char key[] = "upperdir=";
            constexpr size_t key_length = sizeof key - 1;
            if (length > key_length && length - key_length < size &&
                strncmp(p, key, key_length) == 0) {
                memcpy(upper, p + key_length, length - key_length);
                upper[length - key_length] = '\0';
                undo_octal_escapes(upper);
                undo_overlay_escapes(upper);
                found = true;
            }
            p = p[length] == ',' ? p + length + 1 : nullptr;
        }
        break;
    }
    free(line);
    return found;
}

bool overlay_upper_directory(uint64_t mount_id, char* upper, size_t size) {
    FILE* table = fopen("/proc/self/mountinfo", "re");
    if (!table)
        return false;
    const bool found = find_overlay_upper(table, mount_id, upper, size);
    fclose(table);
    return found;
}

} // namespace emmc
