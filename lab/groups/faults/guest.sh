# The faults group's guest steps: the faults a board meets, injected while
# the programs run (run --usb --qmp --disk 700: lab-qmp drives qemu's machine
# monitor).
d=/mnt/disk

uptime_now() { read -r up _ </proc/uptime && echo "$up"; }
# took NAME: the time since the last step ended, for the judge's figures.
took() { echo "$1 $(uptime_now)" >>$o/took; }
took boot

watch_crtc

# --- The USB sound card pulled out while the cube plays on it, after its
# first snapshot. The cube must run on, on the wall clock.
wait_until 60 test -e /dev/snd/pcmC1D0p
echo "state sound-before" >&3
mkdir -p /tmp/sound
step_start sound env CORVALITH_CUBE_PCM=hw:1,0 corvalith-cube --seconds 6 --snapshots /tmp/sound
# (The snapshot lines reach a file only at the end: watch the files.)
wait_until 30 test -e /tmp/sound/cube-a.ppm
lab-qmp '{"execute":"device_del","arguments":{"id":"snd1"}}' >$o/sound.qmp 2>&1
wait_for $o/sound.err 'cube music: playback' 100
# Snapshot c must show a frame from after the music's end.
ls /tmp/sound >$o/sound.at-end
step_end sound
echo "state sound-after" >&3
cp /tmp/sound/cube-a.ppm $o/sound-a.ppm 2>/dev/null
cp /tmp/sound/cube-c.ppm $o/sound-c.ppm 2>/dev/null
ls /dev/snd >$o/sound.dev
took sound

# --- The USB keyboard pulled out while the monitor reads it, after a key.
kbd=
for e in /sys/class/input/event*; do
    grep -qs 'USB Keyboard' "$e/device/name" && kbd=/dev/input/${e##*/}
done
echo "$kbd" >$o/kbd.node
step_start kbd corvalith-io events "$kbd" 20
wait_for $o/kbd.out Kavrilon 300
lab-qmp '{"execute":"send-key","arguments":{"keys":[{"type":"qcode","data":"a"}]}}' >$o/kbd.qmp 2>&1
# The key's release and its synchronisation record, then the unplug.
key_done() { grep -q 'code=30 value=0' $o/kbd.out && [ "$(tail -n 1 $o/kbd.out)" = "type=0 code=0 value=0" ]; }
wait_until 10 key_done
usleep 300000
uptime_now >$o/kbd.unplugged
lab-qmp '{"execute":"device_del","arguments":{"id":"kbd"}}' >>$o/kbd.qmp 2>&1
step_end kbd
uptime_now >$o/kbd.ended
took kbd

# --- A starved CPU: real-time spinners on every CPU, 300 ms of every second
# for 4 s, while the cube plays into the loopback and a recorder that must
# not starve records it.
record starve-rec lab-starve run 99 lab-record hw:0,1 /tmp/starve.raw
step_start starve corvalith-cube --seconds 8
wait_for $o/starve.out Corvalith 300
sleep 1
lab-starve spin 50 300 1000 4 >$o/starve-spin.out 2>&1
step_end starve
sleep 1
record_end starve-rec
cp /tmp/starve.raw $o/starve.raw
echo "state starve-after" >&3
took starve

# --- A card locked to another rate: the loopback's capture side is open at
# 44100 Hz first. hw:0,0 cannot play 48000 Hz; plughw:0,0 converts.
record rate-rec lab-record hw:0,1 /tmp/rate.raw 44100
for pcm in hw:0,0 plughw:0,0; do
    step rate-$pcm env CORVALITH_CUBE_PCM=$pcm corvalith-cube --seconds $sound_seconds
    usleep 300000
    wc -c </tmp/rate.raw >$o/rate-$pcm.recorded
done
record_end rate-rec
cp /tmp/rate.raw $o/rate.raw
echo "state rate-after" >&3
took rate

# --- Storage that fills up or fails in the middle of the eMMC tool's first
# pass, once it has written 4 MiB. The failing disk comes last: it stays
# broken.
fill_disk() { lab-fill $d all; }
disk_step full 4194304 fill_disk corvalith-emmc $d
took full
disk_step error 4194304 break_disk corvalith-emmc $d
took error

exec 3>&-
wait
