# The monitor group's guest script (checks-monitor.sh puts its prelude and
# the steps of the driver-name recipe in front). Each mark names a moment
# for the host's pictures of the monitor.
# fbcon's cursor stays where it is: the console's picture does not change.
echo 0 >/sys/class/graphics/fbcon/cursor_blink
mark() { : >$o/mark.$1; }
# A moment for a picture of the console between two steps.
pause() { usleep 1200000; }

pause
mark cube-before
pause
corvalith-cube-monitor --mute --seconds 5 >$o/cube.out 2>$o/cube.err &
pid=$!
wait_for $o/cube.out Corvalith 300
mark cube-banner
wait $pid; echo $? >$o/cube.status
mark cube-after
pause

corvalith-cube-monitor --mute --seconds 60 >$o/term.out 2>$o/term.err &
pid=$!
wait_for $o/term.out Corvalith 300
mark term-banner
sleep 2
mark term-kill
kill -TERM $pid
wait $pid; echo $? >$o/term.status
mark term-after
pause

corvalith-io framebuffer /dev/fb0 >$o/fb.out 2>$o/fb.err &
pid=$!
wait_for $o/fb.out Kavrilon 300
mark fb-hold
wait $pid; echo $? >$o/fb.status
mark fb-after
pause
