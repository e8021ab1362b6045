# The static group's guest steps, in a root without a C library (run
# --no-libc --disk 64).
S=/lab/static

# The static cube without HOME, as a root started from an init script runs
# it, with /etc/passwd empty and then absent (this root has none). alsa-lib
# takes the home directory for ~/.asoundrc from the user's entry then.
for passwd in empty absent; do
    if [ $passwd = empty ]; then : >/etc/passwd; else rm -f /etc/passwd; fi
    step nohome-$passwd env -u HOME $S/corvalith-cube --seconds $sound_seconds
done

ls -A /lib >$o/lib.ls
# The control: the dynamic build of the probe cannot start here.
step control /lab/bin/corvalith-io

mkdir -p /tmp/headless $o/headless
step headless $S/corvalith-cube --headless --snapshots /tmp/headless
cp /tmp/headless/*.ppm $o/headless/

# The cube on the display with music, recorded from the loopback's capture side.
record rec $S/lab-record hw:0,1 /tmp/song.raw
mkdir -p /tmp/snap
step music $S/corvalith-cube --seconds 3 --snapshots /tmp/snap
sleep 1
record_end rec
cp /tmp/song.raw $o/song.raw
cp /tmp/snap/cube-a.ppm $o/ 2>/dev/null

# Other device names, through alsa-lib's own plugins. "default" is dmix,
# whose shared memory belongs to the audio group, as on a board's root.
printf 'root:x:0:\naudio:x:29:\n' >/etc/group
for dev in plughw:0,0 default; do
    step pcm-$dev env CORVALITH_CUBE_PCM=$dev $S/corvalith-cube --seconds $sound_seconds
done

# The framebuffer bars and the input events.
bars fb $S/corvalith-io 3

uinput u
echo "$node" >$o/ev.node
step_start ev $S/corvalith-io events $node 2
wait_for $o/ev.out Kavrilon 300
printf 'ev 1 30 1\nev 0 0 0\nev 2 0 -5\nev 0 0 0\n' >&4
step_end ev
exec 4>&-

# A disk too small for the throughput test.
step emmc $S/corvalith-emmc /mnt/disk

# Without ALSA's configuration no device name is known: the cube runs silent.
mv /usr/share/alsa /tmp/alsa.away
step noconf $S/corvalith-cube --seconds $sound_seconds
wait
