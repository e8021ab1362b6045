# Part of the static group's guest script (checks-static.sh puts it in front
# of static.sh): the static cube without HOME, as a root started from an init
# script runs it, with /etc/passwd empty and then absent (this root has none).
# alsa-lib takes the home directory for ~/.asoundrc from the user's entry
# then; judged by static_no_home_judge.
for passwd in empty absent; do
    if [ $passwd = empty ]; then : >/etc/passwd; else rm -f /etc/passwd; fi
    (unset HOME; exec /lab/static/corvalith-cube --seconds 1) >$o/nohome-$passwd.out 2>$o/nohome-$passwd.err
    echo $? >$o/nohome-$passwd.status
done
