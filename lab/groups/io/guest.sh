# The io group's guest steps, on vkms's fbdev: the framebuffer bars and stop
# signals during their hold, events from a uinput device, a full standard
# output, and the device unplugged during a run.
# fbcon's cursor would draw into the framebuffer: stop it.
echo 0 >/sys/class/graphics/fbcon/cursor_blink
printf '\033[?25l' >/dev/tty1
lab-fb /dev/fb0 info >$o/fb.info

lab-fb /dev/fb0 paint 1 >/dev/null
corvalith-io framebuffer /dev/fb0 >$o/fb.out 2>$o/fb.err &
pid=$!
wait_for $o/fb.out Kavrilon 300
lab-fb /dev/fb0 bars >$o/fb.bars
wait $pid; echo $? >$o/fb.status
lab-fb /dev/fb0 verify 1 >$o/fb.verify

# HUP: the terminal or session of the run went away.
for sig in INT TERM HUP; do
    lab-fb /dev/fb0 paint 2$sig >/dev/null
    corvalith-io framebuffer /dev/fb0 >$o/fb$sig.out 2>$o/fb$sig.err &
    pid=$!
    wait_for $o/fb$sig.out Kavrilon 300
    sleep 1
    kill -$sig $pid
    wait $pid; echo $? >$o/fb$sig.status
    lab-fb /dev/fb0 verify 2$sig >$o/fb$sig.verify
done

# Events from a virtual device, read while it sends them.
mkfifo /tmp/u1.in
lab-uinput </tmp/u1.in >$o/u1.out 2>$o/u1.err &
exec 4>/tmp/u1.in
wait_for $o/u1.out /dev/input 300
node=$(head -n 1 $o/u1.out)
echo "$node" >$o/ev.node
corvalith-io events $node 3 >$o/ev.out 2>$o/ev.err &
pid=$!
wait_for $o/ev.out Kavrilon 300
cat >&4 <<'EVENTS'
ev 1 30 1
ev 0 0 0
ev 1 30 0
ev 0 0 0
ev 2 0 -5
ev 2 1 7
ev 0 0 0
ev 1 42 1
ev 1 48 1
ev 0 0 0
ev 2 8 -1
ev 2 0 -300
ev 0 0 0
EVENTS
wait $pid; echo $? >$o/ev.status
# A full standard output: the events cannot be delivered.
corvalith-io events $node 1 >/dev/full 2>$o/evfull.err
echo $? >$o/evfull.status
exec 4>&-

# Unplugging the device in the middle of a run.
mkfifo /tmp/u2.in
lab-uinput </tmp/u2.in >$o/u2.out 2>$o/u2.err &
exec 5>/tmp/u2.in
wait_for $o/u2.out /dev/input 300
node=$(head -n 1 $o/u2.out)
echo "$node" >$o/unplug.node
corvalith-io events $node 10 >$o/unplug.out 2>$o/unplug.err &
pid=$!
wait_for $o/unplug.out Kavrilon 300
# (A key still held at the unplug would make the kernel send its release.)
printf 'ev 1 28 1\nev 0 0 0\nev 1 28 0\nev 0 0 0\nsleep 300\nunplug %s\n' $pid >&5
wait_for $o/u2.out 'exit_after\|still_running' 300
wait $pid; echo $? >$o/unplug.status
exec 5>&-
wait
