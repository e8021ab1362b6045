// The settings a test gives the LD_PRELOAD layers: environment variables,
// each family read by one layer (its header comment says what each means):
//
//   CORVALITH_FAKE_DRM_*       tests/fakedev/drm (the display)
//   CORVALITH_FAKE_FB_*, CORVALITH_FAKE_INPUT_*, CORVALITH_FAKE_CLOCK_*
//                              tests/fakedev/io/fake_io.c
//   CORVALITH_FAKE_ROOT        tests/fakedev/io/fake_nodes.c
//   CORVALITH_FAKE_LOG         fake_io.c and fake_nodes.c, one log
//   CORVALITH_FAKE_EMMC_*      tests/emmc/fault_inject.c
//   CORVALITH_CLOCK_*          tests/fakedev/clock (the clock recorder)
//
// A layer lists every setting it reads and reads them only through
// fake_setting and its kin below. When it is loaded (and again whenever it
// reads its settings afresh) it looks at every variable of the environment
// whose name begins CORVALITH_FAKE_, or with one of its own families: a name
// of its own family that it does not read, or a CORVALITH_FAKE_ name of no
// family at all, ends the program with a message that names it. A value it
// cannot read (a number that is not wholly one, a word the setting does not
// know) ends it the same way. So a misspelt or retired setting never leaves
// a test running on the default it meant to change.
//
// Header-only C, shared by the layers (see interpose.h).
#pragma once

#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

extern char** environ;

// The families of settings: a name ending in '_' is a prefix, any other a
// whole name.
static const char* const fake_setting_families[] = {
    "CORVALITH_FAKE_DRM_",   "CORVALITH_FAKE_FB_",  "CORVALITH_FAKE_INPUT_",
    "CORVALITH_FAKE_CLOCK_", "CORVALITH_FAKE_ROOT", "CORVALITH_FAKE_LOG",
    "CORVALITH_FAKE_EMMC_",  "CORVALITH_CLOCK_",    NULL};

// What a layer reads: its families (some of fake_setting_families) and
// every setting of them it reads, each list ended by NULL.
struct fake_settings {
    const char* layer; // for the messages: "the fake display"
    const char* const* families;
    const char* const* names;
};

// Ends the program over a setting: "NAME[=VALUE]: WHY" on standard error.
static inline void fake_setting_refuse(const char* name, const char* value, const char* why) {
    static const char head[] = "test layer setting ";
    ssize_t ignored = write(2, head, sizeof head - 1);
    ignored = write(2, name, strlen(name));
    if (value) {
        ignored = write(2, "=", 1);
        ignored = write(2, value, strlen(value));
    }
    ignored = write(2, ": ", 2);
    ignored = write(2, why, strlen(why));
    ignored = write(2, "\n", 1);
    (void)ignored;
    abort();
}

// Whether name (up to length bytes) belongs to family.
static inline int fake_setting_in(const char* name, size_t length, const char* family) {
    const size_t n = strlen(family);
    return family[n - 1] == '_' ? length > n && strncmp(name, family, n) == 0
                                : length == n && strncmp(name, family, n) == 0;
}

// Refuses every variable of the environment that s does not read though it
// is of one of its families, and every CORVALITH_FAKE_ one of no family.
static inline void fake_settings_check(const struct fake_settings* s) {
    for (char** entry = environ; entry && *entry; ++entry) {
        const char* name = *entry;
        const char* equals = strchr(name, '=');
        const size_t length = equals ? (size_t)(equals - name) : strlen(name);
        int ours = 0, any = 0;
        for (int i = 0; s->families[i]; ++i)
            ours |= fake_setting_in(name, length, s->families[i]);
        for (int i = 0; fake_setting_families[i]; ++i)
            any |= fake_setting_in(name, length, fake_setting_families[i]);
        int read = 0;
        for (int i = 0; s->names[i] && !read; ++i)
            read = strlen(s->names[i]) == length && strncmp(s->names[i], name, length) == 0;
        if ((ours && !read) || (!any && strncmp(name, "CORVALITH_FAKE_", 15) == 0)) {
            char shown[128];
            const size_t n = length < sizeof shown - 1 ? length : sizeof shown - 1;
            memcpy(shown, name, n);
            shown[n] = '\0';
            char why[160];
            if (ours)
                snprintf(why, sizeof why, "%s reads no such setting", s->layer);
            else
                snprintf(why, sizeof why, "no test layer reads such a setting");
            fake_setting_refuse(shown, NULL, why);
        }
    }
}

// The value of setting name of s, or NULL when it is not set or empty. A
// name s does not list is a fault of the layer itself.
static inline const char* fake_setting(const struct fake_settings* s, const char* name) {
    int listed = 0;
    for (int i = 0; s->names[i] && !listed; ++i)
        listed = strcmp(s->names[i], name) == 0;
    if (!listed)
        fake_setting_refuse(name, NULL, "read by a layer that does not list it");
    const char* value = getenv(name);
    return value && *value ? value : NULL;
}

// A whole number (C notation) in least..most, or fallback when not set.
static inline long fake_setting_number(const struct fake_settings* s, const char* name,
                                       long fallback, long least, long most) {
    const char* value = fake_setting(s, name);
    if (!value)
        return fallback;
    char* end = NULL;
    errno = 0;
    const long n = strtol(value, &end, 0);
    if (*end != '\0' || errno != 0 || n < least || n > most)
        fake_setting_refuse(name, value, "not a whole number in the setting's range");
    return n;
}

// The index of the setting's value in words (ended by NULL), or fallback
// when not set.
static inline int fake_setting_word(const struct fake_settings* s, const char* name,
                                    const char* const words[], int fallback) {
    const char* value = fake_setting(s, name);
    if (!value)
        return fallback;
    for (int i = 0; words[i]; ++i)
        if (strcmp(words[i], value) == 0)
            return i;
    fake_setting_refuse(name, value, "not a value the setting knows");
    return fallback;
}
