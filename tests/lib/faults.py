"""System-call faults for a program alone (not the programs it starts), in
the form the applier's tests use: the calls as (name, line) in order, a
run with the Nth call of one failing, one killed there, and one with
several faults at once. Built on syscall_faults."""
import syscall_faults
from syscall_faults import KILL, can_inject_together  # noqa: F401 (for the tests)

HAVE_STRACE = syscall_faults.available()


def trace_calls(args, syscalls, cwd=None, stdin=b"", timeout=120):
    """Run args once without a fault; returns [(syscall, line)] of the named
    calls in the order made, each line with the paths of its descriptors."""
    lines = syscall_faults.sequence(args, syscalls, cwd=cwd, timeout=timeout, stdin=stdin,
                                    children=False)[3]
    return [(line.split("(", 1)[0], line) for line in lines]


def nth_call(calls, syscall, where):
    """The number (from 1) among the calls of syscall of the first one whose
    line contains the text where, or None."""
    n = 0
    for name, line in calls:
        if name != syscall:
            continue
        n += 1
        if where in line:
            return n
    return None


def run_with_fault(args, syscall, error, nth, cwd=None, stdin=b"", timeout=120):
    """Run args with the nth call of syscall failing with error (a name such
    as "ENOSPC"). Returns (exit status, stdout bytes, stderr bytes)."""
    return syscall_faults.inject(args, syscall, nth, error, cwd=cwd, timeout=timeout,
                                 stdin=stdin, children=False)[:3]


def run_with_kill(args, syscall, nth, cwd=None, stdin=b"", timeout=120):
    """Run args killed (SIGKILL) at its nth call of syscall. Returns (exit
    status, stdout bytes, stderr bytes)."""
    return syscall_faults.kill_at(args, syscall, nth, cwd=cwd, timeout=timeout, stdin=stdin)[:3]


def run_with_faults(args, faults, traced=(), cwd=None, stdin=b"", timeout=120):
    """Run args with every fault of faults, [(syscall, nth, errno name or
    KILL)], in one run. Returns (exit status, stdout bytes, stderr bytes,
    [(syscall, line)] of the calls of the faults' and of traced system calls
    in order, a failed one's line holding "(INJECTED)")."""
    return syscall_faults.inject_many(args, faults, traced, cwd=cwd, timeout=timeout, stdin=stdin)
