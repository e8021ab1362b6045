# The io group's guest steps, on vkms's fbdev: the framebuffer bars and stop
# signals during their hold, events from a uinput device, a full standard
# output, and the device unplugged during a run.
bars fb corvalith-io 1

# HUP: the terminal or session of the run went away.
for sig in INT TERM HUP; do
    lab-fb /dev/fb0 paint 2$sig >/dev/null
    step_start fb$sig corvalith-io framebuffer /dev/fb0
    wait_for $o/fb$sig.out Kavrilon 300
    sleep 1
    kill -$sig $pid
    step_end fb$sig
    lab-fb /dev/fb0 verify 2$sig >$o/fb$sig.verify
done

# Events from a virtual device, read while it sends them.
uinput u1
echo "$node" >$o/ev.node
step_start ev corvalith-io events $node 3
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
step_end ev
# A full standard output: the events cannot be delivered.
onto_full() { "$@" >/dev/full; }
step evfull onto_full corvalith-io events $node 1
exec 4>&-

# Unplugging the device in the middle of a run.
uinput u2
echo "$node" >$o/unplug.node
step_start unplug corvalith-io events $node 10
wait_for $o/unplug.out Kavrilon 300
# (A key still held at the unplug would make the kernel send its release.)
printf 'ev 1 28 1\nev 0 0 0\nev 1 28 0\nev 0 0 0\nsleep 300\nunplug %s\n' $pid >&4
wait_for $o/u2.out 'exit_after\|still_running' 300
step_end unplug
exec 4>&-
wait
