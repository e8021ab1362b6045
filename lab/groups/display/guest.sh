# The display group's guest steps, on the display with a monitor of this row
# ($row; run --display $row --monitor DIR). Each mark names a moment for the
# host's pictures of the monitor; lab-crtc notes the CRTCs' states at each step
# named on descriptor 3. The cube is the static one a tarball ships, built
# with the default driver name, told this display's name by the README's
# recipe.
cube=corvalith-cube-tarball
recipe $cube
CORVALITH_CUBE_DRM_DRIVER=$(cat $o/recipe-devices.out)
export CORVALITH_CUBE_DRM_DRIVER
# fbcon's cursor stays where it is: the console's picture does not change.
echo 0 >/sys/class/graphics/fbcon/cursor_blink
mark() { : >$o/mark.$1; }
# A moment for a picture of the console between two steps.
pause() { usleep 1200000; }
mkfifo /tmp/crtc.in
lab-crtc </tmp/crtc.in >$o/crtc.txt 2>$o/crtc.err &
exec 3>/tmp/crtc.in

pause
mark cube-before
echo "state cube-before" >&3
# Without the name the cube is refused, the screen untouched.
(unset CORVALITH_CUBE_DRM_DRIVER; $cube --mute --seconds 2 >$o/refused.out 2>$o/refused.err
 echo $? >$o/refused.status)
echo "state refused-after" >&3
pause
$cube --mute --seconds 5 >$o/cube.out 2>$o/cube.err &
pid=$!
echo "change cube-during 10000" >&3
wait_for $o/cube.out Corvalith 300
mark cube-banner
wait $pid; echo $? >$o/cube.status
echo "state cube-after" >&3
mark cube-after
pause

$cube --mute --seconds 60 >$o/term.out 2>$o/term.err &
pid=$!
echo "change term-during 10000" >&3
wait_for $o/term.out Corvalith 300
mark term-banner
sleep 2
mark term-kill
kill -TERM $pid
wait $pid; echo $? >$o/term.status
echo "state term-after" >&3
mark term-after
pause

corvalith-io framebuffer /dev/fb0 >$o/fb.out 2>$o/fb.err &
pid=$!
wait_for $o/fb.out Kavrilon 300
mark fb-hold
wait $pid; echo $? >$o/fb.status
mark fb-after
pause

# The bars read back from the framebuffer memory, and the memory restored
# byte for byte (the console's cursor hidden, so that it draws nothing).
printf '\033[?25l' >/dev/tty1
lab-fb /dev/fb0 info >$o/mem.info
lab-fb /dev/fb0 paint 1 >/dev/null
corvalith-io framebuffer /dev/fb0 >$o/mem.out 2>$o/mem.err &
pid=$!
wait_for $o/mem.out Kavrilon 300
lab-fb /dev/fb0 bars >$o/mem.bars
wait $pid; echo $? >$o/mem.status
lab-fb /dev/fb0 verify 1 >$o/mem.verify
exec 3>&-
wait
