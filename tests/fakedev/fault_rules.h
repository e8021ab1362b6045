// The one way a test asks the LD_PRELOAD layers for faults: the variable
//
//   CORVALITH_FAULTS=RULE[,RULE...]
//
// read by every layer, each taking the rules of its own calls. A rule says
// which calls fail, or what else happens to them:
//
//   RULE   = LAYER.CALL[@ARG][SELECT]:ACTION
//   LAYER  = drm | fb | input | nodes | emmc | clock
//                                              (the layer that serves CALL)
//   CALL   = a call or request the layer names in its own header comment
//            ("drm.SETCRTC", "fb.open", "emmc.write")
//   @ARG   = only the calls that carry ARG, as the layer defines it (the
//            size of an allocation, "console" for the SETCRTC that puts the
//            console back, the device path of an open); a rule without @ARG
//            never selects such a call
//   SELECT = (none)  every call
//            #K      the K-th call (counted from 1, as the layer counts them)
//            #K-L    the K-th to the L-th call
//            #K-     the K-th call and every later one
//            %K      every K-th call (the K-th, the 2K-th, ...)
//   ACTION = ERRNO          the call fails with this errno: a name (EIO) or
//                           a number (5)
//            ERRNO*N        the call fails N times in a row with ERRNO and is
//                           then served; the attempts count as one call (a
//                           request a caller repeats after EINTR)
//            SIGNAL[+SIGNAL...]
//                           up to three signals, by name (SIGTERM), raised in
//                           the program during the call; how the call then
//                           ends is the layer's (a blocking request ends with
//                           EINTR, a read returns what it read)
//            Nms | Nus      the call waits N milliseconds or microseconds
//                           first, then is served
//            short | eof | keep
//                           outcomes some calls define: a transfer of half
//                           the count, a read of 0 bytes, a removal that
//                           reports success and removes nothing
//
// The first rule (in the order written) that selects a call decides it. A
// rule that does not parse, names a layer that does not exist or a call its
// layer does not serve ends the program at its first use of that layer, with
// a message on standard error: a test never runs with a fault it did not get.
//
// Examples: "drm.SETCRTC#2:EIO" (the second SETCRTC fails with EIO),
// "drm.ioctl:EINTR*2,drm.GETCRTC#1:SIGTERM", "emmc.read#11:short",
// "input.poll#1-3:ENOMEM", "fb.malloc@4096:ENOMEM", "clock.monotonic%5:30ms",
// "nodes.open@/dev/input/event2:EACCES".
//
// A layer takes part by listing its calls ("LAYER.CALL") and the kinds of
// action it does in its fault_rules_load, counting each call, and asking
// fault_find which rule decides it; a new layer adds its name to the layers
// of fault_rules_load. Its header comment lists its calls, what @ARG means
// for them and how a call ends under each action.
//
// Header-only C, shared by the layers (see interpose.h); each layer keeps its
// own struct fault_rules.
#pragma once

#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <errno.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#define FAULT_RULES_VARIABLE "CORVALITH_FAULTS"
#define FAULT_RULES_MAX 16

enum fault_action { fault_errno, fault_signals, fault_delay, fault_word };
#define FAULT_ACTION(action) (1u << (action))

struct fault_rule {
    char call[32];    // with its layer: "drm.SETCRTC"
    char arg[32];     // "" when the rule has no @ARG
    long first, last; // the selected call numbers, inclusive
    long every;       // %K: K; 0 otherwise
    int action;       // enum fault_action
    int error;        // fault_errno: the errno
    int times;        // fault_errno: N of ERRNO*N, 0 for a plain ERRNO
    int signals[4];   // fault_signals: the signals in order, 0 ends them
    long delay_us;    // fault_delay: the wait in microseconds
    char word[8];     // fault_word: "short", "eof" or "keep"
};

struct fault_rules {
    int loaded;
    int count;
    struct fault_rule rule[FAULT_RULES_MAX];
};

// Ends the program over a rule it cannot apply.
static inline void fault_rules_refuse(const char* rule, size_t length, const char* why) {
    static const char head[] = FAULT_RULES_VARIABLE ": ";
    ssize_t ignored = write(2, head, sizeof head - 1);
    ignored = write(2, rule, length);
    ignored = write(2, ": ", 2);
    ignored = write(2, why, strlen(why));
    ignored = write(2, "\n", 1);
    (void)ignored;
    abort();
}

// The errno of a name (EIO) or a number; 0 when it is neither.
static inline int fault_errno_of(const char* text) {
    if (text[0] >= '0' && text[0] <= '9') {
        char* end = NULL;
        const long n = strtol(text, &end, 10);
        return *end == '\0' && n > 0 && n < 4096 ? (int)n : 0;
    }
    for (int e = 1; e < 4096; ++e) {
        const char* name = strerrorname_np(e);
        if (name && strcmp(name, text) == 0)
            return e;
    }
    return 0;
}

// The number of a signal's name (SIGTERM); 0 when it is none.
static inline int fault_signal_of(const char* text) {
    if (strncmp(text, "SIG", 3) != 0)
        return 0;
    for (int s = 1; s < NSIG; ++s) {
        const char* name = sigabbrev_np(s);
        if (name && strcmp(name, text + 3) == 0)
            return s;
    }
    return 0;
}

// Reads "#K", "#K-L", "#K-" or "%K" (or nothing) into r; 0 when well formed.
static inline int fault_select_of(const char* text, struct fault_rule* r) {
    r->first = 1;
    r->last = LONG_MAX;
    r->every = 0;
    if (*text == '\0')
        return 0;
    char* end = NULL;
    const long k = strtol(text + 1, &end, 10);
    if (end == text + 1 || k < 1)
        return -1;
    if (text[0] == '%') {
        r->every = k;
        return *end == '\0' ? 0 : -1;
    }
    if (text[0] != '#')
        return -1;
    r->first = k;
    if (*end == '\0') {
        r->last = k;
        return 0;
    }
    if (*end != '-')
        return -1;
    if (end[1] == '\0')
        return 0;
    char* after = NULL;
    r->last = strtol(end + 1, &after, 10);
    return after != end + 1 && *after == '\0' && r->last >= k ? 0 : -1;
}

// Reads an ACTION into r; 0 when well formed.
static inline int fault_action_of(char* text, struct fault_rule* r) {
    if (strcmp(text, "short") == 0 || strcmp(text, "eof") == 0 || strcmp(text, "keep") == 0) {
        r->action = fault_word;
        strcpy(r->word, text);
        return 0;
    }
    const size_t length = strlen(text);
    if (text[0] >= '0' && text[0] <= '9' && length > 2 &&
        (strcmp(text + length - 2, "ms") == 0 || strcmp(text + length - 2, "us") == 0)) {
        char* end = NULL;
        const long n = strtol(text, &end, 10);
        if (end != text + length - 2 || n < 0)
            return -1;
        r->action = fault_delay;
        r->delay_us = text[length - 2] == 'm' ? n * 1000 : n;
        return 0;
    }
    if (strncmp(text, "SIG", 3) == 0) {
        r->action = fault_signals;
        int count = 0;
        char* rest = NULL;
        for (char* name = strtok_r(text, "+", &rest); name; name = strtok_r(NULL, "+", &rest)) {
            const int s = fault_signal_of(name);
            if (s == 0 || count == 3)
                return -1;
            r->signals[count++] = s;
        }
        r->signals[count] = 0;
        return count > 0 ? 0 : -1;
    }
    char* star = strchr(text, '*');
    r->times = 0;
    if (star) {
        *star = '\0';
        char* end = NULL;
        const long n = strtol(star + 1, &end, 10);
        if (end == star + 1 || *end != '\0' || n < 1 || n > INT_MAX)
            return -1;
        r->times = (int)n;
    }
    r->action = fault_errno;
    r->error = fault_errno_of(text);
    return r->error != 0 ? 0 : -1;
}

// Whether name is one of calls (a list ended by NULL).
static inline int fault_call_listed(const char* name, const char* const calls[]) {
    for (int i = 0; calls[i]; ++i)
        if (strcmp(calls[i], name) == 0)
            return 1;
    return 0;
}

// Reads CORVALITH_FAULTS into rules, once: keeps the rules whose layer is the
// layer of the calls this layer serves (calls: "LAYER.CALL" names, ended by
// NULL; a library that serves two layers passes the calls of both), skips
// the other layers' rules, and ends the program over any rule it cannot read
// (see the top of this file) or whose kind of action the layer does not do
// (actions: a set of FAULT_ACTION bits).
static inline void fault_rules_load(struct fault_rules* rules, const char* const calls[],
                                    unsigned actions) {
    static const char* const layers[] = {"drm", "fb", "input", "nodes", "emmc", "clock", NULL};
    if (rules->loaded)
        return;
    rules->loaded = 1;
    rules->count = 0;
    const char* all = getenv(FAULT_RULES_VARIABLE);
    while (all && *all) {
        const char* comma = strchr(all, ',');
        const size_t length = comma ? (size_t)(comma - all) : strlen(all);
        char text[128];
        if (length >= sizeof text)
            fault_rules_refuse(all, length, "too long");
        memcpy(text, all, length);
        text[length] = '\0';
        all = comma ? comma + 1 : NULL;

        struct fault_rule r;
        memset(&r, 0, sizeof r);
        char* colon = strchr(text, ':');
        char* dot = strchr(text, '.');
        if (!colon || !dot || dot > colon)
            fault_rules_refuse(text, length, "not LAYER.CALL[@ARG][SELECT]:ACTION");
        *colon = '\0';
        *dot = '\0';
        if (!fault_call_listed(text, layers))
            fault_rules_refuse(text, strlen(text), "no such layer");
        int ours = 0;
        for (int i = 0; calls[i] && !ours; ++i)
            ours = strncmp(calls[i], text, strlen(text)) == 0 && calls[i][strlen(text)] == '.';
        *dot = '.';
        if (!ours)
            continue;
        char* select = text + strcspn(text, "#%");
        char* at = strchr(text, '@');
        if (at && at > select)
            fault_rules_refuse(text, strlen(text), "@ARG comes before the selection");
        if (fault_select_of(select, &r) != 0)
            fault_rules_refuse(text, strlen(text), "bad selection (#K, #K-L, #K- or %K)");
        *select = '\0';
        if (at) {
            *at = '\0';
            if (strlen(at + 1) >= sizeof r.arg || at[1] == '\0')
                fault_rules_refuse(text, strlen(text), "bad @ARG");
            strcpy(r.arg, at + 1);
        }
        if (!fault_call_listed(text, calls) || strlen(text) >= sizeof r.call)
            fault_rules_refuse(text, strlen(text), "the layer serves no such call");
        strcpy(r.call, text);
        if (fault_action_of(colon + 1, &r) != 0)
            fault_rules_refuse(colon + 1, strlen(colon + 1), "bad action");
        if (!(actions & FAULT_ACTION(r.action)))
            fault_rules_refuse(r.call, strlen(r.call), "the layer does not do this kind of action");
        if (rules->count == FAULT_RULES_MAX)
            fault_rules_refuse(r.call, strlen(r.call), "too many rules");
        rules->rule[rules->count++] = r;
    }
}

// The rule that decides call number n (counted from 1) of call ("LAYER.CALL")
// carrying arg (NULL: the call has no argument that rules select by), or
// NULL when no rule selects it.
static inline const struct fault_rule* fault_find(const struct fault_rules* rules, const char* call,
                                                  const char* arg, long n) {
    for (int i = 0; i < rules->count; ++i) {
        const struct fault_rule* r = &rules->rule[i];
        if (strcmp(r->call, call) != 0 || strcmp(r->arg, arg ? arg : "") != 0)
            continue;
        if (r->every ? n % r->every == 0 : n >= r->first && n <= r->last)
            return r;
    }
    return NULL;
}
