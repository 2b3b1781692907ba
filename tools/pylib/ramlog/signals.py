"""How the program ends: the signals its interrupt handler notes in the log
("Ramcheck Interrupted - SIG=0x%x") and its exit statuses, with what each
means."""

SIGNALS = {1: "SIGHUP", 2: "SIGINT", 3: "SIGQUIT", 4: "SIGILL", 5: "SIGTRAP", 6: "SIGABRT", 7: "SIGBUS", 8: "SIGFPE",
           9: "SIGKILL", 10: "SIGUSR1", 11: "SIGSEGV", 12: "SIGUSR2", 13: "SIGPIPE", 14: "SIGALRM", 15: "SIGTERM",
           16: "SIGSTKFLT", 17: "SIGCHLD", 18: "SIGCONT", 19: "SIGSTOP", 20: "SIGTSTP", 21: "SIGTTIN", 22: "SIGTTOU",
           23: "SIGURG", 24: "SIGXCPU", 25: "SIGXFSZ", 26: "SIGVTALRM", 27: "SIGPROF", 28: "SIGWINCH", 29: "SIGIO",
           30: "SIGPWR", 31: "SIGSYS"}
# A tester that ends by one of these crashed; SIGBUS is also how Linux hands
# an uncorrectable memory error to a program.
CRASH_SIGNALS = (4, 6, 7, 8, 11)
SIGBUS = 7


def signal_name(n):
    """Linux's numbering, the same on the phone's ARM and on x86 hosts."""
    return SIGNALS.get(n, f"SIG{n}")


def interrupt_note(n):
    """The handler's line for signal N, in the log and on the console."""
    return f"Ramcheck Interrupted - SIG=0x{n:x}"


# The program's exit statuses (docs/loop.md); an interrupted run on a booted
# phone exits with the signal's number instead, which can equal one of them
# (SIGHUP 1, SIGINT 2, SIGQUIT 3, SIGILL 4, SIGTRAP 5): the log's note tells
# them apart.
PASSED, FAILED, USAGE, INCOMPLETE, RESTART_REFUSED, THERMAL_SERVICE, STARTUP_FAILED = 0, 1, 2, 3, 4, 5, 255
EXIT_MEANINGS = {PASSED: "the run passed, or no run was started", FAILED: "the run failed", USAGE: "usage error",
                 INCOMPLETE: "the run was incomplete", RESTART_REFUSED: "the restart request was refused",
                 THERMAL_SERVICE: "the property tool failed to stop or start a thermal service; the result "
                 "line says what the memory test found",
                 STARTUP_FAILED: "start-up failure"}


def exit_meaning(status, notes=""):
    """What the program's exit status says, or None. NOTES: the program's
    console and the log's end, whose interruption note tells the handler's
    exit with a signal's number from the program's own statuses."""
    if status and interrupt_note(status) + "\n" in notes:
        return f"the signal's number: ended by signal {status} through the handler"
    return EXIT_MEANINGS.get(status)
