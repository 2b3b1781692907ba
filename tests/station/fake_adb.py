#!/usr/bin/python3
"""A scripted adb client for the station's tests (`ramcheck-station run
--adb tests/station/fake_adb.py`): every phone is a folder of a lab
(FAKE_ADB_LAB), and the station's own shell commands run there for real
(sh, setsid, nohup, kill, cp, wc), with the phone's paths (/data/local/tmp,
/cache, the boot id) moved into the phone's folder and getprop, id, pidof
and the UI's start and stop as small shell functions. So the station's
wrapper (run-on-phone.sh) really starts the pushed tester detached, which
outlives a station killed by SIGKILL, as on a phone. The tester pushed in
these tests is fake_tester.py, never ramcheck_mode.

  FAKE_ADB_LAB/lab.json            {"phones": {serial: {"dir": NAME, "state": "device"}},
                                    "push_delay": S, "pull_delay": S}
  FAKE_ADB_LAB/NAME/root/          the phone's files (cache/, data/local/tmp/)
  FAKE_ADB_LAB/NAME/boot_id, props/KEY, tester.json (fake_tester.py's script)
"""
import json
import os
import re
import shutil
import subprocess
import sys
import time

LAB = os.environ.get("FAKE_ADB_LAB", "")
PLACES = re.compile(r"/data/local/tmp|/cache|/proc/sys/kernel/random/boot_id")
PRELUDE = r"""
getprop() { cat "$PHONE/props/$1" 2>/dev/null; echo; }
id() { if [ "$1" = -u ]; then echo 0; else command id "$@"; fi; }
stop() { echo stop >> "$PHONE/ui.log"; }
start() { echo start >> "$PHONE/ui.log"; }
pidof() {
  for d in /proc/[0-9]*; do
    case "$(tr '\0' ' ' < $d/cmdline 2>/dev/null)" in
      *"$1"*) case "$(readlink $d/cwd)" in "$PHONE"/*) echo ${d#/proc/};; esac;;
    esac
  done
}
"""


def lab():
    with open(os.path.join(LAB, "lab.json")) as f:
        return json.load(f)


def phone_dir(serial):
    p = lab()["phones"].get(serial)
    return (os.path.join(LAB, p["dir"]), p.get("state")) if p else (None, None)


def moved(text, phone):
    where = {"/data/local/tmp": f"{phone}/root/data/local/tmp", "/cache": f"{phone}/root/cache",
             "/proc/sys/kernel/random/boot_id": f"{phone}/boot_id"}
    return PLACES.sub(lambda m: where[m.group(0)], text)


def back(data, phone):
    """The phone's own paths again in an answer (`echo $f` of a moved path)."""
    for mine, theirs in ((f"{phone}/root/data/local/tmp", "/data/local/tmp"), (f"{phone}/root/cache", "/cache"),
                         (f"{phone}/boot_id", "/proc/sys/kernel/random/boot_id")):
        data = data.replace(mine.encode(), theirs.encode())
    return data


def note(phone, argv):
    with open(os.path.join(phone, "calls.log"), "a") as f:
        f.write(json.dumps(argv) + "\n")


def main(argv):
    if argv[:1] == ["devices"]:
        print("List of devices attached")
        for serial, p in lab()["phones"].items():
            if p.get("state"):
                print(f"{serial}\t{p['state']} product:fake model:Line_Phone_8 device:fake transport_id:1")
        return 0
    if argv[:1] != ["-s"] or len(argv) < 3:
        print(f"fake adb: unknown call {argv}", file=sys.stderr)
        return 1
    serial, cmd, args = argv[1], argv[2], argv[3:]
    phone, state = phone_dir(serial)
    if cmd == "wait-for-device":
        while phone_dir(serial)[1] != "device":
            time.sleep(0.2)
        return 0
    if not phone or not state:
        print(f"adb: device '{serial}' not found", file=sys.stderr)
        return 1
    if state != "device":
        print(f"adb: device {state}", file=sys.stderr)
        return 1
    note(phone, argv[2:])
    if cmd == "root":
        print("adbd is already running as root")
        return 0
    if cmd == "shell":
        env = dict(os.environ, PHONE=phone)
        done = subprocess.run(["sh", "-c", PRELUDE + moved(args[0], phone)], cwd=phone, env=env,
                              stdin=subprocess.DEVNULL, capture_output=True)
        sys.stdout.buffer.write(back(done.stdout, phone))
        sys.stderr.buffer.write(back(done.stderr, phone))
        return 0  # adb shell's own status: the command's is in its output
    if cmd in ("push", "pull"):
        time.sleep(lab().get(f"{cmd}_delay", 0))
        src, dst = (args[0], moved(args[1], phone)) if cmd == "push" else (moved(args[0], phone), args[1])
        try:
            shutil.copyfile(src, dst)
        except OSError as e:
            print(f"adb: error: {e}", file=sys.stderr)
            return 1
        print(f"{src}: 1 file {cmd}ed.")
        return 0
    print(f"fake adb: unknown command {cmd}", file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
