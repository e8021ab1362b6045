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
watch_crtc

pause
mark cube-before
echo "state cube-before" >&3
# Without the name the cube is refused, the screen untouched.
step refused env -u CORVALITH_CUBE_DRM_DRIVER $cube --mute --seconds 2
echo "state refused-after" >&3
pause
step_start cube $cube --mute --seconds 5
echo "change cube-during 10000" >&3
wait_for $o/cube.out Corvalith 300
mark cube-banner
step_end cube
echo "state cube-after" >&3
mark cube-after
pause

step_start term $cube --mute --seconds 60
echo "change term-during 10000" >&3
wait_for $o/term.out Corvalith 300
mark term-banner
sleep 2
mark term-kill
kill -TERM $pid
step_end term
echo "state term-after" >&3
mark term-after
pause

step_start fb corvalith-io framebuffer /dev/fb0
wait_for $o/fb.out Kavrilon 300
mark fb-hold
step_end fb
mark fb-after
pause

# The bars read back from the framebuffer memory, and the memory restored
# byte for byte.
bars mem corvalith-io 1
exec 3>&-
wait
