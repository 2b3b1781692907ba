#!/usr/bin/python3
"""The adb side with a phone over the network (HOST:PORT), on answers the
real client gave against the emulated phone's adb daemon
(fixtures/adb/tcp-*.txt, push-cut.txt, ...): which serials are phones over
TCP; a phone the adb server no longer lists is connected again and the
command run once more, a USB phone never; waiting for a phone over TCP
connects it while it is not listed, leaves an offline one to the server
and asks a server being ended again; an unauthorized one is an error at
once; a connection cut
mid-command or mid-copy is worth another try, a full storage is not."""
import os
import sys
import unittest

HERE = os.path.dirname(os.path.realpath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(HERE)), "tools", "pylib"))

from stationlib import adb  # noqa: E402
from stationlib.transport import TransportError  # noqa: E402

ANSWERS = os.path.join(HERE, "fixtures", "adb")
S = "127.0.0.1:47311"


def answer(name):
    with open(os.path.join(ANSWERS, name)) as f:
        return f.read()


def shell(cmd):
    return ["adb", "-s", S, "shell", f"{cmd}; r=$?; echo; echo @rc=$r"]


DEVICES = ["adb", "devices", "-l"]
CONNECT = ["adb", "connect", S]
LISTED = (0, answer("tcp-devices.txt"), "")
NOT_LISTED = (0, "List of devices attached\n\n", "")
OFFLINE = (0, f"List of devices attached\n{S}        offline transport_id:3\n\n", "")
CONNECTED = (0, answer("tcp-connected.txt"), "")
REFUSED = (0, answer("tcp-connect-refused.txt"), "")
GONE = (1, "", answer("tcp-not-listed.txt"))


class Scripted:
    """The client's side: each call must be the next expected command line."""

    def __init__(self, test, calls):
        self.test, self.calls = test, list(calls)

    def __call__(self, argv, timeout):
        self.test.assertTrue(self.calls, f"unexpected call {argv}")
        want, reply = self.calls.pop(0)
        self.test.assertEqual(argv, want)
        return reply

    def done(self):
        self.test.assertEqual(self.calls, [], "calls not made")


def transport(test, calls):
    notes = []
    run = Scripted(test, calls)
    t = adb.AdbTransport(run=run, log=lambda serial, text: notes.append(text))
    t.pause = 0
    return t, run, notes


class PhoneOverTcp(unittest.TestCase):
    def test_which_serials(self):
        for serial, tcp in (("127.0.0.1:5555", True), ("192.168.1.20:5555", True), ("line-7.local:40001", True),
                            ("[fe80::1]:5555", True), ("emulator-5554", False), ("R58M12ABCDE", False),
                            ("adb-R58M12ABCDE-x._adb-tls-connect._tcp.", False), ("", False), (None, False)):
            self.assertEqual(adb.over_tcp(serial), tcp, serial)

    def test_recorded_devices(self):
        found = {d.serial: (d.state, d.info.get("model")) for d in adb.parse_devices(answer("tcp-devices.txt"))}
        self.assertEqual(found, {S: ("device", "Emulated_phone"), "127.0.0.1:47312": ("unauthorized", None)})

    def test_a_forgotten_phone_is_connected_and_the_command_run_again(self):
        t, run, notes = transport(self, [(shell("id -u"), GONE), (CONNECT, CONNECTED),
                                         (shell("id -u"), (0, "0\n\n@rc=0\n", ""))])
        self.assertEqual(t.sh(S, "id -u"), (0, "0"))
        run.done()
        self.assertIn(f"{S} is a phone over TCP and the adb server does not list it: adb connect {S}: "
                      f"connected to {S}", notes)
        # Refused: the first answer stands (the phone is gone), not run again.
        t, run, _ = transport(self, [(shell("id -u"), GONE), (CONNECT, REFUSED)])
        with self.assertRaises(TransportError) as e:
            t.sh(S, "id -u")
        self.assertTrue(e.exception.gone)
        self.assertEqual(str(e.exception), f"adb shell id: error: device '{S}' not found")  # no server notes
        run.done()
        # A phone on USB is never connected.
        usb = ["adb", "-s", "R58M1", "shell", "id -u; r=$?; echo; echo @rc=$r"]
        t, run, _ = transport(self, [(usb, (1, "", "error: device 'R58M1' not found\n"))])
        with self.assertRaises(TransportError):
            t.sh("R58M1", "id -u")
        run.done()

    def test_waiting_for_a_phone_over_tcp(self):
        cases = [
            ("not listed, refused, then connected", [(DEVICES, NOT_LISTED), (CONNECT, REFUSED), (DEVICES, NOT_LISTED),
                                                     (CONNECT, CONNECTED), (DEVICES, LISTED)], 10, True),
            ("offline: the server connects it itself", [(DEVICES, OFFLINE), (DEVICES, OFFLINE), (DEVICES, LISTED)],
             10, True),
            ("the server ended meanwhile: asked again", [(DEVICES, (1, "", answer("server-ending.txt"))),
                                                         (DEVICES, NOT_LISTED), (CONNECT, CONNECTED),
                                                         (DEVICES, LISTED)], 10, True),
            ("never back", [(DEVICES, NOT_LISTED), (CONNECT, REFUSED)], 0, False),
        ]
        for name, calls, seconds, back in cases:
            with self.subTest(name):
                t, run, _ = transport(self, calls)
                self.assertEqual(t.wait_back(S, seconds), back)
                run.done()
        unauthorized = "127.0.0.1:47312"
        t, run, _ = transport(self, [(DEVICES, NOT_LISTED), (["adb", "connect", unauthorized],
                                                             (0, answer("tcp-connect-unauthorized.txt"), "")),
                                     (DEVICES, LISTED)])
        with self.assertRaises(TransportError) as e:
            t.wait_back(unauthorized, 60)
        self.assertEqual(str(e.exception), f"adb says the phone is unauthorized (adb connect: failed to authenticate "
                                           f"to {unauthorized})")
        run.done()

    def test_cut_short_or_refused(self):
        """What is tried again: a shell or a copy the connection cut; what is
        not: the phone's own reason."""
        copy = ["adb", "-s", S, "pull", "/data/local/tmp/ramcheck-station/pull.tmp", "/tmp/x"]
        cases = [
            ("shell cut: nothing said, exit status 0", lambda t: t.sh(S, "id -u"), shell("id -u"), (0, "", ""),
             (True, False, "adb shell id: the connection closed before the command ended")),
            ("shell offline", lambda t: t.sh(S, "id -u"), shell("id -u"), (1, "", "error: device offline\n"),
             (True, True, "adb shell id: error: device offline")),
            ("pull cut: its progress only", lambda t: t.fetch(S, "/cache/ramcheck.log", "/tmp/x"), copy,
             (1, answer("pull-cut.txt"), ""), (True, False, "adb pull /cache/ramcheck.log: [ 34%] /tmp/big.bin")),
        ]
        for name, call, argv, reply, want in cases:
            with self.subTest(name):
                calls = [(argv, reply)]
                if argv is copy:  # the copy as root comes first, its removal after the pull
                    calls.insert(0, (shell("[ -f /cache/ramcheck.log ] && cp /cache/ramcheck.log "
                                           "/data/local/tmp/ramcheck-station/pull.tmp && chmod 644 "
                                           "/data/local/tmp/ramcheck-station/pull.tmp"), (0, "\n@rc=0\n", "")))
                    calls.append((shell("rm -f /data/local/tmp/ramcheck-station/pull.tmp"), (0, "\n@rc=0\n", "")))
                t, run, _ = transport(self, calls)
                t.mode[S] = "adbd"
                with self.assertRaises(TransportError) as e:
                    call(t)
                self.assertEqual((e.exception.transient, e.exception.gone, str(e.exception)), want)
        for name, text, transient in (("push cut", answer("push-cut.txt"), True),
                                      ("no space", answer("push-no-space.txt"), False)):
            with self.subTest(name):
                t, _, _ = transport(self, [])
                with self.assertRaises(TransportError) as e:
                    t._fail_copy("adb push ramcheck_mode", 1, text, "")
                self.assertEqual(e.exception.transient, transient, str(e.exception))
                self.assertEqual(str(e.exception), "adb push ramcheck_mode: " + text.split("\n")[0])


if __name__ == "__main__":
    unittest.main()
