# The sync group's guest steps, on vkms: for each rate shift of the loopback
# (the nominal rate, then its clock 1 % fast), a 40 s run with music,
# recorded from the capture side while lab-scanout looks at the screen.
for shift in 100000 99010; do
    r=$o/sync$shift
    lab-mixer "PCM Rate Shift 100000" $shift >$r.mixer 2>&1
    lab-record hw:0,1 /tmp/sync.raw 48000 /tmp/sync.timing >$r.rec.out 2>$r.rec.err &
    rec=$!
    wait_for $r.rec.out recording 300
    lab-scanout /tmp/sync.scan 60 158 16 8 90 91 >$r.scan.out 2>$r.scan.err &
    scan=$!
    # The sampler opened the display first: the cube can take it once the
    # sampler has given the master role up.
    wait_for $r.scan.out watching 60
    corvalith-cube --seconds 40 >$r.out 2>$r.err; echo $? >$r.status
    wait $scan
    sleep 1
    kill -TERM $rec
    wait $rec
    mv /tmp/sync.raw $r.raw
    mv /tmp/sync.timing $r.timing
    mv /tmp/sync.scan $r.scan
done
lab-mixer "PCM Rate Shift 100000" 100000 >/dev/null
