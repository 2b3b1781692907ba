#!/usr/bin/python3
"""A stand-in for the tester on a fake_adb.py phone (pushed as
ramcheck_mode; never the real program): it appends its phone's scripted
log (tester.json: "log", the lines of a run) to the phone's /cache log in
steps over "seconds" (a timed argument, time:MINUTES[:SLOTS], in three),
echoes cycle rows on its console as the status page has them, and ends with
"status", or by restarting its phone ("restart": a new boot id, its wrapper
killed, so no exit status). SIGTERM adds the interruption note and exits
15. Every start and end is noted in the phone's testers.log, so a test can
tell whether two ever ran at once."""
import json
import os
import signal
import sys
import time

HERE = os.getcwd()  # the wrapper starts it in PHONE/root/data/local/tmp/ramcheck-station
PHONE = HERE[:HERE.index("/root/")]


def note(what):
    with open(os.path.join(PHONE, "testers.log"), "a") as f:
        f.write(f"{what} {os.getpid()} {time.time():.3f}\n")


def main():
    with open(os.path.join(PHONE, "tester.json")) as f:
        script = json.load(f)
    arg = sys.argv[1] if len(sys.argv) > 1 else "1"
    timed = arg.startswith("time:")
    cycles = 3 if timed else int(arg.split(":")[0])
    with open(script["log"], "rb") as f:
        lines = f.read().splitlines(keepends=True)
    log_path = os.path.join(PHONE, "root", "cache", "ramcheck.log")
    note("start")
    log = open(log_path, "ab")

    def stopped(signum, frame):
        log.write(f"Ramcheck Interrupted - SIG=0x{signum:x}\n".encode())
        log.close()
        note("end")
        os._exit(signum)

    signal.signal(signal.SIGTERM, stopped)
    print("PAGE_SIZE=4096", flush=True)
    steps = max(1, cycles)
    pause = float(script.get("seconds", 1)) / steps
    for i in range(steps):
        part = lines[i * len(lines) // steps:(i + 1) * len(lines) // steps]
        log.writelines(part)
        log.flush()
        limit = f"left 0:{steps - i - 1:02d}" if timed else f"of {cycles}"
        print(f"printing cycle: {i + 1} {limit}  errors:0", flush=True)
        time.sleep(pause)
    log.close()
    note("end")
    if script.get("restart"):
        with open(os.path.join(PHONE, "boot_id"), "w") as f:
            f.write(f"boot-{time.time()}\n")
        os.kill(os.getppid(), signal.SIGKILL)  # the phone restarts: its wrapper writes no status
        return 0
    return int(script.get("status", 0))


if __name__ == "__main__":
    sys.exit(main())
