"""Failing system calls on purpose, through strace's fault injection.

trace() runs a program under strace and returns every call of the given
system calls in order; inject() runs it again with the Nth call of one
system call made to fail with an errno. Together they aim a fault at one
call that touches a file of interest: trace once, pick the calls, inject
each. Only the traced process's own calls count, so a program's run must
be the same from one run to the next for the ordinals to hit the same call
(inject() returns the line of the call that failed, to check that).
Programs a run starts are traced too, unless children=False: then only
the program itself has its calls counted and failed. inject_many() gives
one run several faults at once (an error here, a kill there), so that a
failure can be followed by a failure of what mends it.
"""
import os
import re
import shutil
import subprocess
import tempfile

STRACE = shutil.which("strace")

# One call in strace's output with -f: "PID name(args) = result".
_CALL = re.compile(r"^(?:\d+\s+)?(\w+)\((.*)$")


def available():
    """Can strace trace and inject here? (It needs ptrace permission.)"""
    if not STRACE:
        return False
    p = subprocess.run([STRACE, "-qq", "-e", "trace=none", "true"],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return p.returncode == 0


def _strace(args, options, env, cwd, timeout, stdin=None, children=True):
    # LeakSanitizer cannot run under ptrace: a sanitizer build would fail.
    env = dict(os.environ if env is None else env)
    asan = env.get("ASAN_OPTIONS", "")
    env["ASAN_OPTIONS"] = (asan + ":" if asan else "") + "detect_leaks=0"
    with tempfile.NamedTemporaryFile(prefix="strace-", suffix=".log", delete=False) as log:
        path = log.name
    try:
        follow = ["-f", "--seccomp-bpf"] if children else []
        p = subprocess.run([STRACE] + follow + ["-qq", "-y", "-s", "256",
                            "-o", path] + options + ["--"] + list(args),
                           stdin=subprocess.DEVNULL if stdin is None else None,
                           input=stdin, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, env=env, cwd=cwd, timeout=timeout)
        with open(path, encoding="latin-1") as f:
            lines = f.read().splitlines()
    finally:
        os.unlink(path)
    calls = []
    for line in lines:
        m = _CALL.match(line)
        if m:
            calls.append((m.group(1), m.group(1) + "(" + m.group(2)))
    return p.returncode, p.stdout, p.stderr, calls


def trace(args, syscalls, env=None, cwd=None, timeout=120, stdin=None, children=True):
    """Run args under strace, stdin (bytes, else nothing) on its standard input. Returns
    (status, stdout, stderr, calls) where calls maps each name of syscalls
    to the list of its calls' lines, in order: the Nth line is the call that
    inject(..., name, N) fails."""
    rc, out, err, seen = _strace(args, ["-e", "trace=" + ",".join(syscalls)], env, cwd,
                                 timeout, stdin, children)
    calls = {name: [] for name in syscalls}
    for name, line in seen:
        if name in calls:
            calls[name].append(line)
    return rc, out, err, calls


def calls_by_thread(args, syscalls, env=None, cwd=None, timeout=120):
    """Run args under strace, every thread and child traced into a log of
    its own (-ff), so that calls made at once by several threads are never
    cut into unfinished and resumed halves. Returns (status, stdout,
    stderr, calls) with calls as trace() gives them, each thread's calls in
    order."""
    env = dict(os.environ if env is None else env)
    asan = env.get("ASAN_OPTIONS", "")
    env["ASAN_OPTIONS"] = (asan + ":" if asan else "") + "detect_leaks=0"
    calls = {name: [] for name in syscalls}
    with tempfile.TemporaryDirectory(prefix="strace-") as logs:
        p = subprocess.run([STRACE, "-f", "-ff", "-qq", "-y", "-s", "0", "-o",
                            os.path.join(logs, "log"), "-e", "trace=" + ",".join(syscalls),
                            "--"] + list(args), stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, cwd=cwd,
                           timeout=timeout)
        for log in sorted(os.listdir(logs)):
            with open(os.path.join(logs, log), encoding="latin-1") as f:
                for line in f.read().splitlines():
                    m = _CALL.match(line)
                    if m and m.group(1) in calls:
                        calls[m.group(1)].append(m.group(1) + "(" + m.group(2))
    return p.returncode, p.stdout, p.stderr, calls


def bytes_read(calls, path):
    """The bytes that the calls (lines of read or pread64 calls, traced with
    their descriptors' paths) took from the file at path."""
    total = 0
    for line in calls:
        fd = line.split("(", 1)[1].split(",", 1)[0]
        if fd.endswith("<%s>" % path) and " = " in line:
            total += max(0, int(line.rsplit(" = ", 1)[1].split()[0]))
    return total


def sequence(args, syscalls, env=None, cwd=None, timeout=120, stdin=None, children=True):
    """Run args under strace. Returns (status, stdout, stderr, lines): the
    lines of the calls of syscalls in the order they were made."""
    rc, out, err, seen = _strace(args, ["-e", "trace=" + ",".join(syscalls)], env, cwd,
                                 timeout, stdin, children)
    return rc, out, err, [line for _, line in seen]


def inject(args, syscall, nth, error, env=None, cwd=None, timeout=120, stdin=None,
           children=True):
    """Run args with the nth call (from 1) of syscall failing with error (a
    name such as "EIO"). Returns (status, stdout, stderr, line of the failed
    call or None when the run never made that many calls)."""
    rc, out, err, seen = _strace(
        args, ["-e", "trace=" + syscall,
               "-e", "inject=%s:error=%s:when=%d" % (syscall, error, nth)], env, cwd, timeout,
        stdin, children)
    failed = [line for name, line in seen if "(INJECTED)" in line]
    return rc, out, err, failed[0] if failed else None


def kill_at(args, syscall, nth, env=None, cwd=None, timeout=120, stdin=None):
    """Run args and kill it (SIGKILL) as it makes the nth call (from 1) of
    syscall, before the call is carried out. Only the program itself is
    traced: strace 6.1 delivers no injected signal with --seccomp-bpf.
    Returns (status, stdout, stderr, line of that call or None when the run
    never made that many)."""
    rc, out, err, seen = _strace(
        args, ["-e", "trace=" + syscall,
               "-e", "inject=%s:signal=SIGKILL:when=%d" % (syscall, nth)], env, cwd, timeout,
        stdin, children=False)
    hit = [line for name, line in seen if name == syscall]
    return rc, out, err, hit[nth - 1] if len(hit) >= nth else None


KILL = "KILL"  # the action of inject_many that kills the program


def _when(nths):
    """strace's when= expression for exactly the ordinals nths: one, or two
    as a stepped range (strace takes one expression per system call)."""
    nths = sorted(set(nths))
    if len(nths) == 1:
        return "%d" % nths[0]
    if len(nths) == 2:
        return "%d..%d+%d" % (nths[0], nths[1], nths[1] - nths[0])
    raise ValueError("strace cannot fail more than two calls of one kind: %r" % nths)


def can_inject_together(faults):
    """Whether inject_many can make all of faults, [(syscall, nth, action)],
    in one run: at most two calls of one system call, with one action."""
    by_call = {}
    for syscall, nth, action in faults:
        by_call.setdefault(syscall, []).append((nth, action))
    return all(len({n for n, _ in hits}) <= 2 and len({a for _, a in hits}) == 1
               for hits in by_call.values())


def inject_many(args, faults, traced=(), env=None, cwd=None, timeout=120, stdin=None):
    """Run args, only the program itself traced, with every fault of faults,
    a list of (syscall, nth, action): the nth call (from 1) of syscall fails
    with the error action names ("EIO"), or with KILL the program is killed
    as it makes that call. See can_inject_together for what one run can
    hold (ValueError otherwise). Returns (status, stdout, stderr, calls):
    calls is [(name, line)] of the faults' system calls and those of traced,
    in the order made; the lines of the calls failed hold "(INJECTED)"."""
    if not can_inject_together(faults):
        raise ValueError("faults strace cannot make in one run: %r" % (faults,))
    by_call = {}
    for syscall, nth, action in faults:
        by_call.setdefault(syscall, ([], action))[0].append(nth)
    options = ["-e", "trace=" + ",".join(sorted(set(by_call) | set(traced)))]
    for syscall, (nths, action) in sorted(by_call.items()):
        what = "signal=SIGKILL" if action == KILL else "error=" + action
        options += ["-e", "inject=%s:%s:when=%s" % (syscall, what, _when(nths))]
    return _strace(args, options, env, cwd, timeout, stdin, children=False)
