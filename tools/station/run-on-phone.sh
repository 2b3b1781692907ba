# ramcheck-station's wrapper on the phone, started detached (setsid, nohup)
# as root: runs the tester with the station's argument, keeps its console
# and its pid, and writes its exit status when it returns. A restart of the
# phone ends it before that: no status file then.
cd "$(dirname "$0")" || exit 1
./ramcheck_mode "$1" > console.txt 2>&1 &
echo $! > pid
wait $!
echo $? > status.new && mv status.new status
