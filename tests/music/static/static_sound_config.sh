#!/usr/bin/env bash
# The static music in a root whose ALSA configuration names a plugin in a
# shared object and whose /etc/nsswitch.conf says "compat" for users and
# groups, as many board roots do. The static program must load no shared
# object: the plugin fails to open with alsa-lib's message, and the group of a
# dmix device's ipc_gid resolves from /etc/group alone (the device then fails
# further on, at its missing card, not at the group).
#
#   static_sound_config.sh EMULATOR MUSIC_DRIVER C_COMPILER SYSTEM_ALSA_CONF
#
# The root is given to the emulator with -L: the program's opens of /etc/...,
# of the plugin and of the C library's modules look there first.
set -euo pipefail
emulator=$1 driver=$2 cc=$3 alsa_conf=$4
here=$(dirname "$0")
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
fail=0

# The marker stands in for the plugin and for libnss_compat in every library
# directory the C library searches.
"$cc" -shared -fPIC -o "$root/marker.so" "$here/load_marker.c"
for d in lib/aarch64-linux-gnu usr/lib/aarch64-linux-gnu lib usr/lib; do
    mkdir -p "$root/$d"
    cp "$root/marker.so" "$root/$d/libnss_compat.so.2"
done
mkdir -p "$root/etc"
printf 'passwd: compat\ngroup: compat\n' >"$root/etc/nsswitch.conf"
printf 'root:x:0:0:root:/root:/bin/sh\n' >"$root/etc/passwd"
printf 'root:x:0:\naudio:x:29:\n' >"$root/etc/group"
key=$((0x434f0000 + $$ % 65536))
cat >"$root/asound.conf" <<CONF
pcm_type.marked { lib "/marker.so" }
pcm.fromlib { type marked }
pcm.mixed {
    type dmix
    ipc_key $key
    ipc_gid audio
    slave { pcm "hw:0,0" }
}
CONF

# Device, the music's last line on standard error.
cases=(
    "fromlib|cube music: open fromlib: No such device or address"
    "mixed|cube music: open mixed: No such file or directory"
)
for c in "${cases[@]}"; do
    device=${c%%|*} expected=${c#*|}
    marker=$root/loaded-$device
    # Without HOME, the user's home directory is looked up as well.
    out=$(env -u HOME CORVALITH_CUBE_PCM="$device" CORVALITH_LOAD_MARKER="$marker" \
        ALSA_CONFIG_PATH="$alsa_conf:/asound.conf" \
        $emulator -L "$root" "$driver" 100 2>"$root/err-$device") || {
        echo "$device: the driver failed"; cat "$root/err-$device"; fail=1; continue; }
    last=$(grep '^cube music: ' "$root/err-$device" | tail -n 1)
    if [ "$last" != "$expected" ]; then
        echo "$device: expected \"$expected\", got:"; cat "$root/err-$device"; fail=1
    fi
    grep -qx 'start=-1' <<<"$out" || { echo "$device: music started:"; echo "$out"; fail=1; }
    if [ -e "$marker" ]; then
        echo "$device: a shared object was loaded"; fail=1
    fi
done
ipcrm -S "$key" 2>/dev/null || true
ipcrm -M "$key" 2>/dev/null || true
[ $fail = 0 ] && echo "no shared object loaded; the group resolved from /etc/group"
exit $fail
