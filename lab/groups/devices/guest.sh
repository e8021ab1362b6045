# The devices group's guest steps (before them: devices_cube, the tarball's
# cube, built with the default name, devices_driver, this display's driver,
# devices_usb=1 when the guest has the USB keyboard and sound card, and
# devices_recipe, the README's recipe for the DRM driver's name, which the
# cube is told). corvalith-io devices, dynamic and static, beside what the
# kernel says of the same devices in sysfs and /proc (the judge's reference);
# the display left as it was; a display program starting while the listing
# runs over and over.

usb_ready() {
    [ -e /dev/snd/controlC1 ] && grep -qs 'USB Keyboard' /sys/class/input/event*/device/name
}
[ "$devices_usb" != 1 ] || wait_until 60 usb_ready

# A virtual input device of a known name and capabilities (keys and a pointer).
mkfifo /tmp/u.in
lab-uinput </tmp/u.in >$o/uinput.out 2>$o/uinput.err &
exec 4>/tmp/u.in
wait_for $o/uinput.out /dev/input 300
head -n 1 $o/uinput.out >$o/uinput.node

# What the kernel says of the devices: "input NODE|NAME|BUS|VENDOR|PRODUCT",
# "sound CARD|ID|NAME|PLAYBACK...|CAPTURE...", "fb NODE|NAME", the DRM
# driver's name from debugfs.
{
    for e in /sys/class/input/event*; do
        d=$e/device
        echo "input /dev/input/${e##*/}|$(cat $d/name)|$(cat $d/id/bustype)|$(cat $d/id/vendor)|$(cat $d/id/product)"
    done
    for c in /proc/asound/card[0-9]*; do
        n=${c#/proc/asound/card}
        name=$(sed -n "s/^ *$n \[.*\]: .* - //p" /proc/asound/cards)
        p=
        for s in $c/pcm*p; do [ -d "$s" ] && p="$p playback=hw:$n,$(basename "$s" | tr -dc 0-9)"; done
        r=
        for s in $c/pcm*c; do [ -d "$s" ] && r="$r capture=hw:$n,$(basename "$s" | tr -dc 0-9)"; done
        echo "sound $n|$(cat $c/id)|$name|${p# }|${r# }"
    done
    for f in /sys/class/graphics/fb[0-9]*; do
        echo "fb /dev/${f##*/}|$(cat $f/name)|$(cat $f/virtual_size | tr , x)|$(cat $f/bits_per_pixel)|$(cat $f/stride)"
    done
} >$o/reference.txt
mount -t debugfs none /sys/kernel/debug 2>/dev/null
# The cards, and the display's: the one whose CRTC shows a framebuffer.
ls /dev/dri | sed -n 's/^card\([0-9]*\)$/\1/p' | sort -n >$o/cards.list
wc -l <$o/cards.list | tr -d ' ' >$o/cards.txt
corvalith-io devices | sed -n 's/^drm \/dev\/dri\/card\([0-9]*\) .*,framebuffer.*/\1/p' | head -n 1 >$o/card.txt
card=$(cat $o/card.txt)
cut -d' ' -f1 /sys/kernel/debug/dri/$card/name >$o/debugfs-name.txt 2>&1
# The CRTC's mode with its clock and totals, as the kernel keeps them.
cat /sys/kernel/debug/dri/$card/state >$o/drm-state.txt 2>&1
$devices_cube --version >$o/cube-version.out 2>&1

# The listing, with the display watched from a descriptor that is not master.
mkfifo /tmp/crtc.in
lab-crtc </tmp/crtc.in >$o/crtc.txt 2>$o/crtc.err &
exec 3>/tmp/crtc.in
echo "state before" >&3
corvalith-io devices >$o/devices.out 2>$o/devices.err; echo $? >$o/devices.status
/lab/static/corvalith-io devices >$o/static.out 2>$o/static.err; echo $? >$o/static.status
echo "state after" >&3

# The static build on a root of nothing but the kernel's device nodes: no
# library, no /proc, no /sys.
mkdir -p /tmp/bare/dev
cp /lab/static/corvalith-io /tmp/bare/
mount -o bind /dev /tmp/bare/dev
chroot /tmp/bare /corvalith-io devices >$o/bare.out 2>$o/bare.err; echo $? >$o/bare.status
ls -A /tmp/bare >$o/bare.ls
umount /tmp/bare/dev

# The README's recipe for the driver's name, as written; the cube is told it.
devices_recipe >$o/recipe.out 2>$o/recipe.err
CORVALITH_CUBE_DRM_DRIVER=$(cat $o/recipe.out)
export CORVALITH_CUBE_DRM_DRIVER

# The cube with snapshots, each card's clients read while it runs, and the
# CRTCs of every card before and after; then a run ended by SIGTERM.
mkdir -p /tmp/snap
$devices_cube --mute --seconds 3 --snapshots /tmp/snap >$o/snap.out 2>$o/snap.err &
pid=$!
echo "change snap-during 10000" >&3
wait_for $o/snap.out Corvalith 300
for n in $(cat $o/cards.list); do
    cat /sys/kernel/debug/dri/$n/clients >$o/clients-$n.txt 2>&1
done
wait $pid; echo $? >$o/snap.status
cp /tmp/snap/cube-a.ppm /tmp/snap/cube-b.ppm $o/ 2>/dev/null
echo "state snap-after" >&3
$devices_cube --mute --seconds 60 >$o/term.out 2>$o/term.err &
pid=$!
wait_for $o/term.out Corvalith 300
sleep 1
kill -TERM $pid
wait $pid; echo $? >$o/term.status
echo "state term-after" >&3

# The listing held still at its first request after the open, DRM_IOCTL_VERSION
# (lab-stall.so): by then it has given back the master role the open handed
# it (debugfs lists it as no master), and a display program started now
# takes the display.
LAB_STALL_REQUEST=0xc0406400 LAB_STALL_MARK=/tmp/stalled LAB_STALL_UNTIL=/tmp/go \
    LD_PRELOAD=/lab/bin/lab-stall.so corvalith-io devices >$o/stall.out 2>$o/stall.err &
pid=$!
wait_until 30 test -e /tmp/stalled
cat /sys/kernel/debug/dri/0/clients >$o/stall.clients 2>&1
$devices_cube --mute --seconds 1 >$o/stall-cube.out 2>$o/stall-cube.err; echo $? >$o/stall-cube.status
: >/tmp/go
wait $pid; echo $? >$o/stall.status

# A display program started while the listing runs over and over: it must
# get the master role each time (the listing gives back the role the open
# handed it, at once).
: >$o/loop.err
(
    i=0
    while [ ! -e /tmp/loop.stop ]; do
        corvalith-io devices >/tmp/loop.out 2>>$o/loop.err || echo "status $?" >>$o/loop.err
        i=$((i + 1))
    done
    echo $i >$o/loop.count
) &
loop=$!
for n in 1 2 3 4 5; do
    $devices_cube --mute --seconds 1 >$o/race$n.out 2>$o/race$n.err
    echo $? >$o/race$n.status
done
: >/tmp/loop.stop
wait $loop

# The listing while a display program holds the display: its line shows that
# program's framebuffer, and the program runs on undisturbed.
$devices_cube --mute --seconds 4 >$o/held.out 2>$o/held.err &
pid=$!
wait_for $o/held.out Corvalith 300
echo "state held-before" >&3
corvalith-io devices >$o/held-devices.out 2>$o/held-devices.err; echo $? >$o/held-devices.status
echo "state held-after" >&3
wait $pid; echo $? >$o/held.status
echo "state end" >&3
exec 3>&-
exec 4>&-
wait
