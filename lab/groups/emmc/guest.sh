# The eMMC group's guest steps, on a fresh ext4 disk (run --disk 700): the
# throughput test, on the disk remounted read-only, with one page too little
# space, and on tmpfs.
d=/mnt/disk
lab-fill $d >$o/full.before
corvalith-emmc $d >$o/full.out 2>$o/full.err; echo $? >$o/full.status
ls -a $d >$o/full.ls
sync
lab-fill $d >$o/full.after

mount -o remount,ro $d
corvalith-emmc $d >$o/ro.out 2>$o/ro.err; echo $? >$o/ro.status
ls -a $d >$o/ro.ls
mount -o remount,rw $d

lab-fill $d $((603979776 - 4096)) >$o/short.fill
corvalith-emmc $d >$o/short.out 2>$o/short.err; echo $? >$o/short.status
ls -a $d >$o/short.ls
rm -f $d/.lab-filler

mkdir -p /mnt/tmpfs
mount -t tmpfs -o size=700m tmpfs /mnt/tmpfs
lab-fill /mnt/tmpfs >$o/tmpfs.avail
corvalith-emmc /mnt/tmpfs >$o/tmpfs.out 2>$o/tmpfs.err; echo $? >$o/tmpfs.status
ls -a /mnt/tmpfs >$o/tmpfs.ls
