// The user and group lookups alsa-lib makes from the playback thread, made
// safe before that thread starts.
#pragma once

// Called on the main thread before the playback thread is created (what it
// changes, the environment and the C library's lookup configuration, must
// not change while another thread may read it).
//
// alsa-lib expands "~/" in the configuration files its top file loads
// (~/.asoundrc, ~/.config/alsa/asoundrc) from HOME or, when HOME is unset,
// from the user's entry in the password database. When the user has no entry
// (an empty /etc/passwd, as on a root started from an init script), its
// lookup reports success with no entry and alsa-lib reads the home directory
// of a record that was never filled: SIGSEGV in the static program, whatever
// the stack held in the dynamic one. So when HOME is unset, the user is
// looked up here, and HOME is set to the entry's home directory, or to "/"
// (what the kernel gives init) when there is no entry or it names none.
//
// The static program also confines the C library's user and group lookups
// (a dmix device's ipc_gid, the user here) to /etc/passwd and /etc/group:
// the modules that /etc/nsswitch.conf may name (compat, systemd, ...) are
// shared objects, which a static program must not load.
void prepare_name_lookups();
