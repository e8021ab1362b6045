# The sync group's guest steps, on vkms: for each rate shift of the loopback
# (the nominal rate, then its clock 1 % fast), a 40 s run with music,
# recorded from the capture side while lab-scanout looks at the screen.
for shift in 100000 99010; do
    r=sync$shift
    lab-mixer "PCM Rate Shift 100000" $shift >$o/$r.mixer 2>&1
    record $r.rec lab-record hw:0,1 /tmp/sync.raw 48000 /tmp/sync.timing
    step_start $r.scan lab-scanout /tmp/sync.scan 60 158 16 8 90 91
    scan=$pid
    # The sampler opened the display first: the cube can take it once the
    # sampler has given the master role up.
    wait_for $o/$r.scan.out watching 60
    step $r corvalith-cube --seconds 40
    step_end $r.scan $scan
    sleep 1
    record_end $r.rec
    mv /tmp/sync.raw $o/$r.raw
    mv /tmp/sync.timing $o/$r.timing
    mv /tmp/sync.scan $o/$r.scan
done
lab-mixer "PCM Rate Shift 100000" 100000 >/dev/null
