# The cube group's guest steps, on vkms: the README's driver-name recipe, the
# board build refused on this display, a muted run with snapshots, stop
# signals in the middle of a run, and a run with music recorded from the
# loopback. lab-crtc notes the CRTC's state at each step named on descriptor 3.
recipe corvalith-cube
step board-version corvalith-cube-board --version
watch_crtc

# The board build's driver name is not the lab display's.
echo "state board-before" >&3
step board corvalith-cube-board --mute --seconds 3
echo "state board-after" >&3

# A muted run with snapshots.
mkdir -p /tmp/snap
echo "state run-before" >&3
step_start run corvalith-cube --mute --seconds 3 --snapshots /tmp/snap
echo "change run-during 10000" >&3
step_end run
echo "state run-after" >&3
cp /tmp/snap/* $o/ 2>/dev/null

# Stop signals in the middle of a run.
for sig in INT TERM HUP; do
    step_start sig$sig corvalith-cube --mute --seconds 60
    echo "change sig$sig-during 10000" >&3
    wait_for $o/crtc.txt "sig$sig-during" 300
    sleep 1
    kill -$sig $pid
    step_end sig$sig
    echo "state sig$sig-after" >&3
done

# With music: record the loopback's capture side from before the start.
record rec lab-record hw:0,1 /tmp/song.raw
step music corvalith-cube --seconds 3
sleep 1
record_end rec
cp /tmp/song.raw $o/song.raw
echo "state music-after" >&3

exec 3>&-
wait
