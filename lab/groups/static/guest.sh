# The static group's guest steps, in a root without a C library (run
# --no-libc --disk 64).
S=/lab/static

# The static cube without HOME, as a root started from an init script runs
# it, with /etc/passwd empty and then absent (this root has none). alsa-lib
# takes the home directory for ~/.asoundrc from the user's entry then.
for passwd in empty absent; do
    if [ $passwd = empty ]; then : >/etc/passwd; else rm -f /etc/passwd; fi
    (unset HOME; exec $S/corvalith-cube --seconds 1) >$o/nohome-$passwd.out 2>$o/nohome-$passwd.err
    echo $? >$o/nohome-$passwd.status
done

ls -A /lib >$o/lib.ls
# The control: the dynamic build of the probe cannot start here.
/lab/bin/corvalith-io >$o/control.out 2>$o/control.err; echo $? >$o/control.status

mkdir -p /tmp/headless $o/headless
$S/corvalith-cube --headless --snapshots /tmp/headless >$o/headless.out 2>$o/headless.err
echo $? >$o/headless.status
cp /tmp/headless/*.ppm $o/headless/

# The cube on the display with music, recorded from the loopback's capture side.
$S/lab-record hw:0,1 /tmp/song.raw >$o/rec.out 2>$o/rec.err &
rec=$!
wait_for $o/rec.out recording 300
mkdir -p /tmp/snap
$S/corvalith-cube --seconds 3 --snapshots /tmp/snap >$o/music.out 2>$o/music.err; echo $? >$o/music.status
sleep 1
kill -TERM $rec
wait $rec
cp /tmp/song.raw $o/song.raw
cp /tmp/snap/cube-a.ppm $o/ 2>/dev/null

# Other device names, through alsa-lib's own plugins. "default" is dmix,
# whose shared memory belongs to the audio group, as on a board's root.
printf 'root:x:0:\naudio:x:29:\n' >/etc/group
for dev in plughw:0,0 default; do
    CORVALITH_CUBE_PCM=$dev $S/corvalith-cube --seconds 1 >$o/pcm-$dev.out 2>$o/pcm-$dev.err
    echo $? >$o/pcm-$dev.status
done

# The framebuffer bars and the input events.
echo 0 >/sys/class/graphics/fbcon/cursor_blink
printf '\033[?25l' >/dev/tty1
lab-fb /dev/fb0 info >$o/fb.info
lab-fb /dev/fb0 paint 3 >/dev/null
$S/corvalith-io framebuffer /dev/fb0 >$o/fb.out 2>$o/fb.err &
pid=$!
wait_for $o/fb.out Kavrilon 300
lab-fb /dev/fb0 bars >$o/fb.bars
wait $pid; echo $? >$o/fb.status
lab-fb /dev/fb0 verify 3 >$o/fb.verify

mkfifo /tmp/u.in
lab-uinput </tmp/u.in >$o/u.out 2>$o/u.err &
exec 4>/tmp/u.in
wait_for $o/u.out /dev/input 300
node=$(head -n 1 $o/u.out)
echo "$node" >$o/ev.node
$S/corvalith-io events $node 2 >$o/ev.out 2>$o/ev.err &
pid=$!
wait_for $o/ev.out Kavrilon 300
printf 'ev 1 30 1\nev 0 0 0\nev 2 0 -5\nev 0 0 0\n' >&4
wait $pid; echo $? >$o/ev.status
exec 4>&-

# A disk too small for the throughput test.
$S/corvalith-emmc /mnt/disk >$o/emmc.out 2>$o/emmc.err; echo $? >$o/emmc.status

# Without ALSA's configuration no device name is known: the cube runs silent.
mv /usr/share/alsa /tmp/alsa.away
$S/corvalith-cube --seconds 1 >$o/noconf.out 2>$o/noconf.err; echo $? >$o/noconf.status
wait
