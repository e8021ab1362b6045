#!/usr/bin/env bash
# The static music without HOME, in a root whose /etc/passwd is empty or holds
# the user. alsa-lib takes the home directory for ~/.asoundrc from
# HOME or, without it, from the user's entry; with no entry it once read a
# record the C library never filled and the program died of SIGSEGV. The
# music sets HOME before its thread starts: the entry's home directory, or
# "/" when there is none. Music on "null" plays, a card that is missing
# leaves the run silent with a message, and the user's own ~/.asoundrc is
# still read.
#
#   static_no_home.sh EMULATOR MUSIC_DRIVER
#
# The root is given to the emulator with -L: the program's opens of /etc/...
# look there first (and fall back to the host's: an absent /etc/passwd is the
# lab's to check). The user's home directory is a real path on the host
# (the emulator looks no file up under the root for alsa-lib's access test),
# and the device "in_home" is defined only in its .asoundrc.
set -euo pipefail
emulator=$1 driver=$2
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
fail=0

home=$root/home/board
mkdir -p "$root/etc" "$home"
printf 'pcm.in_home { type null }\n' >"$home/.asoundrc"
entry="board:x:$(id -u):$(id -g):board:$home:/bin/sh"
playing=", S16_LE, 48000 Hz stereo, period=2048 buffer=8192 frames"

# /etc/passwd (empty or the user's entry), the device, HOME as the
# music left it, the music's last line on standard error.
cases=(
    "empty|null|/|cube music: null$playing"
    "empty|default|/|cube music: open default: No such file or directory"
    "empty|hw:0,0|/|cube music: open hw:0,0: No such file or directory"
    "entry|in_home|$home|cube music: in_home$playing"
)
for c in "${cases[@]}"; do
    IFS='|' read -r passwd device want_home expected <<<"$c"
    case $passwd in
    empty) : >"$root/etc/passwd" ;;
    entry) echo "$entry" >"$root/etc/passwd" ;;
    esac
    name="passwd $passwd, $device"
    status=0
    out=$(env -u HOME CORVALITH_CUBE_PCM="$device" \
        $emulator -L "$root" "$driver" 100 2>"$root/err") || status=$?
    if [ $status != 0 ]; then
        echo "$name: the driver ended with status $status"; cat "$root/err"; fail=1; continue
    fi
    bad=0
    last=$(grep '^cube music: ' "$root/err" | tail -n 1)
    [ "$last" = "$expected" ] || { echo "$name: expected \"$expected\", got:"; cat "$root/err"; bad=1; }
    start=-1
    [[ $expected == *frames ]] && start=0
    grep -qx "start=$start" <<<"$out" || { echo "$name: expected start=$start"; bad=1; }
    grep -qxF "home=$want_home" <<<"$out" ||
        { echo "$name: expected home=$want_home, got $(grep '^home=' <<<"$out")"; bad=1; }
    [ $bad = 0 ] && echo "$name: HOME=$want_home, $last" || fail=1
done
exit $fail
