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
// layer does not serve, gives an @ARG the call does not take (or none to a
// call that needs one), or asks for an action the layer does not do for that
// call (a count of repeats, *N, where the layer repeats nothing; a signal
// where it raises none) ends the program when the layer is loaded (each
// layer reads the rules then, before the program starts), with a message on
// standard error that names the rule: a test never runs with a fault it did
// not get.
//
// Examples: "drm.SETCRTC#2:EIO" (the second SETCRTC fails with EIO),
// "drm.ioctl:EINTR*2,drm.GETCRTC#1:SIGTERM", "emmc.read#11:short",
// "input.poll#1-3:ENOMEM", "fb.malloc@4096:ENOMEM", "clock.monotonic%5:30ms",
// "nodes.open@/dev/input/event2:EACCES".
//
// A layer takes part by listing its calls with the actions it does for each
// (struct fault_call) in its fault_rules_load, counting each call, and asking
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

// The kinds of action, as a layer says which it does for a call.
#define FAULT_ERRNO (1u << 0)   // ERRNO
#define FAULT_REPEAT (1u << 1)  // ERRNO*N
#define FAULT_SIGNALS (1u << 2) // SIGNAL[+SIGNAL...]
#define FAULT_DELAY (1u << 3)   // Nms, Nus
#define FAULT_SHORT (1u << 4)   // short
#define FAULT_EOF (1u << 5)     // eof
#define FAULT_KEEP (1u << 6)    // keep

// One call a layer serves, as rules name it, and the actions it does for it
// (FAULT_* bits). A call that rules select by an argument is listed with
// "@" and what the argument may be: a word ("drm.SETCRTC@console") or "*"
// for any (a path, a size). A rule with @ARG selects only an entry with "@",
// a rule without only one without; the same call may be listed both ways.
struct fault_call {
    const char* call;
    unsigned actions;
};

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

// Whether name is one of names (a list ended by NULL).
static inline int fault_name_listed(const char* name, const char* const names[]) {
    for (int i = 0; names[i]; ++i)
        if (strcmp(names[i], name) == 0)
            return 1;
    return 0;
}

// The kind of action of a rule, as a FAULT_* bit.
static inline unsigned fault_kind_of(const struct fault_rule* r) {
    switch (r->action) {
    case fault_errno:
        return r->times ? FAULT_REPEAT : FAULT_ERRNO;
    case fault_signals:
        return FAULT_SIGNALS;
    case fault_delay:
        return FAULT_DELAY;
    default:
        return strcmp(r->word, "short") == 0 ? FAULT_SHORT
               : strcmp(r->word, "eof") == 0 ? FAULT_EOF
                                             : FAULT_KEEP;
    }
}

// The entry of calls (ended by a NULL call) that a rule for call with arg
// ("" for none) selects, or NULL; *known tells whether call is listed at
// all.
static inline const struct fault_call*
fault_call_of(const struct fault_call calls[], const char* call, const char* arg, int* known) {
    const size_t length = strlen(call);
    *known = 0;
    for (int i = 0; calls[i].call; ++i) {
        const char* listed = calls[i].call;
        if (strncmp(listed, call, length) != 0 || (listed[length] != '\0' && listed[length] != '@'))
            continue;
        *known = 1;
        const char* word = listed[length] == '@' ? listed + length + 1 : NULL;
        if (arg[0] == '\0' ? !word : word && (strcmp(word, "*") == 0 || strcmp(word, arg) == 0))
            return &calls[i];
    }
    return NULL;
}

// Reads CORVALITH_FAULTS into rules, once: keeps the rules whose layer is the
// layer of the calls this layer serves (a library that serves two layers
// lists the calls of both), skips the other layers' rules, and ends the
// program over any rule it cannot read or apply (see the top of this file).
static inline void fault_rules_load(struct fault_rules* rules, const struct fault_call calls[]) {
    static const char* const layers[] = {"drm", "fb", "input", "nodes", "emmc", "clock", NULL};
    if (rules->loaded)
        return;
    rules->loaded = 1;
    rules->count = 0;
    const char* all = getenv(FAULT_RULES_VARIABLE);
    while (all && *all) {
        const char* comma = strchr(all, ',');
        const size_t length = comma ? (size_t)(comma - all) : strlen(all);
        const char* whole = all; // the rule as written, for the messages
        char text[128];
        if (length >= sizeof text)
            fault_rules_refuse(whole, length, "too long");
        memcpy(text, all, length);
        text[length] = '\0';
        all = comma ? comma + 1 : NULL;

        struct fault_rule r;
        memset(&r, 0, sizeof r);
        char* colon = strchr(text, ':');
        char* dot = strchr(text, '.');
        if (!colon || !dot || dot > colon)
            fault_rules_refuse(whole, length, "not LAYER.CALL[@ARG][SELECT]:ACTION");
        *colon = '\0';
        *dot = '\0';
        if (!fault_name_listed(text, layers))
            fault_rules_refuse(whole, length, "no such layer");
        int ours = 0;
        for (int i = 0; calls[i].call && !ours; ++i)
            ours = strncmp(calls[i].call, text, strlen(text)) == 0 &&
                   calls[i].call[strlen(text)] == '.';
        *dot = '.';
        if (!ours)
            continue;
        char* select = text + strcspn(text, "#%");
        char* at = strchr(text, '@');
        if (at && at > select)
            fault_rules_refuse(whole, length, "@ARG comes before the selection");
        if (fault_select_of(select, &r) != 0)
            fault_rules_refuse(whole, length, "bad selection (#K, #K-L, #K- or %K)");
        *select = '\0';
        if (at) {
            *at = '\0';
            if (strlen(at + 1) >= sizeof r.arg || at[1] == '\0')
                fault_rules_refuse(whole, length, "bad @ARG");
            strcpy(r.arg, at + 1);
        }
        if (strlen(text) >= sizeof r.call)
            fault_rules_refuse(whole, length, "the layer serves no such call");
        strcpy(r.call, text);
        if (fault_action_of(colon + 1, &r) != 0)
            fault_rules_refuse(whole, length, "bad action");
        int known = 0;
        const struct fault_call* served = fault_call_of(calls, r.call, r.arg, &known);
        if (!known)
            fault_rules_refuse(whole, length, "the layer serves no such call");
        if (!served)
            fault_rules_refuse(whole, length,
                               r.arg[0] ? "the call takes no such @ARG" : "the call needs an @ARG");
        if (!(served->actions & fault_kind_of(&r)))
            fault_rules_refuse(whole, length,
                               r.times ? "the layer does not repeat this call (*N)"
                                       : "the layer does not do this action for this call");
        if (rules->count == FAULT_RULES_MAX)
            fault_rules_refuse(whole, length, "too many rules");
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
