# The cube group's guest steps, on vkms: the README's driver-name recipe, the
# board build refused on this display, a muted run with snapshots, stop
# signals in the middle of a run, and a run with music recorded from the
# loopback. lab-crtc notes the CRTC's state at each step named on descriptor 3.
recipe corvalith-cube
corvalith-cube-board --version >$o/board-version.out 2>&1
mkfifo /tmp/crtc.in
lab-crtc </tmp/crtc.in >$o/crtc.txt 2>$o/crtc.err &
exec 3>/tmp/crtc.in

# The board build's driver name is not the lab display's.
echo "state board-before" >&3
corvalith-cube-board --mute --seconds 3 >$o/board.out 2>$o/board.err; echo $? >$o/board.status
echo "state board-after" >&3

# A muted run with snapshots.
mkdir -p /tmp/snap
echo "state run-before" >&3
corvalith-cube --mute --seconds 3 --snapshots /tmp/snap >$o/run.out 2>$o/run.err &
pid=$!
echo "change run-during 10000" >&3
wait $pid; echo $? >$o/run.status
echo "state run-after" >&3
cp /tmp/snap/* $o/ 2>/dev/null

# Stop signals in the middle of a run.
for sig in INT TERM HUP; do
    corvalith-cube --mute --seconds 60 >$o/sig$sig.out 2>$o/sig$sig.err &
    pid=$!
    echo "change sig$sig-during 10000" >&3
    wait_for $o/crtc.txt "sig$sig-during" 300
    sleep 1
    kill -$sig $pid
    wait $pid; echo $? >$o/sig$sig.status
    echo "state sig$sig-after" >&3
done

# With music: record the loopback's capture side from before the start.
lab-record hw:0,1 /tmp/song.raw >$o/rec.out 2>$o/rec.err &
rec=$!
wait_for $o/rec.out recording 300
corvalith-cube --seconds 3 >$o/music.out 2>$o/music.err; echo $? >$o/music.status
sleep 1
kill -TERM $rec
wait $rec
cp /tmp/song.raw $o/song.raw
echo "state music-after" >&3

exec 3>&-
wait
