"""System-call faults for the process tests, injected by strace.

A program is first run once under strace without a fault to see its calls
in order (with the path of every descriptor, -y); a fault is then made by
running it again, in the same state, with the Nth call of one system call
failing (strace -e inject=SYSCALL:error=ERRNO:when=N). Only the program
itself is traced, not the programs it starts. Linux only: FreeBSD has no
strace."""
import os
import re
import shutil
import subprocess
import tempfile

HAVE_STRACE = shutil.which("strace") is not None

# A traced line: "name(arguments) = result", arguments with -y paths.
CALL = re.compile(r"^(?:\d+ +)?([a-z0-9_]+)\((.*)\) += (-?\d+|\?)")


def _strace_run(strace_args, args, cwd, stdin, timeout):
    with tempfile.NamedTemporaryFile(prefix="velto-strace-", delete=False) as log:
        pass
    # LeakSanitizer cannot work under ptrace and would fail every traced run
    # of a sanitizer build at its exit.
    env = dict(os.environ)
    env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"), "detect_leaks=0"]))
    try:
        p = subprocess.run(["strace", "-qq", "-o", log.name] + strace_args + ["--"] + args,
                           cwd=cwd, env=env, input=stdin, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, timeout=timeout)
        with open(log.name, errors="replace") as f:
            trace = f.read()
    finally:
        os.unlink(log.name)
    return p.returncode, p.stdout, p.stderr, trace


def trace_calls(args, syscalls, cwd=None, stdin=b"", timeout=120):
    """Run args once without a fault; returns [(syscall, arguments text)]
    of the named calls in the order made."""
    _, _, _, trace = _strace_run(["-y", "-e", "trace=" + ",".join(syscalls)], args, cwd,
                                 stdin, timeout)
    calls = []
    for line in trace.splitlines():
        m = CALL.match(line)
        if m and m.group(1) in syscalls:
            calls.append((m.group(1), m.group(2)))
    return calls


def nth_call(calls, syscall, where):
    """The number (from 1) among the calls of syscall of the first one whose
    arguments contain the text where, or None."""
    n = 0
    for name, arguments in calls:
        if name != syscall:
            continue
        n += 1
        if where in arguments:
            return n
    return None


def run_with_fault(args, syscall, error, nth, cwd=None, stdin=b"", timeout=120):
    """Run args with the nth call of syscall failing with error (a name such
    as "ENOSPC"). Returns (exit status, stdout bytes, stderr bytes)."""
    inject = "inject=%s:error=%s:when=%d" % (syscall, error, nth)
    rc, out, err, _ = _strace_run(["-e", "trace=" + syscall, "-e", inject], args, cwd, stdin,
                                  timeout)
    return rc, out, err


def run_with_fault_seen(args, syscall, error, nth, cwd=None, stdin=b"", timeout=120):
    """run_with_fault that also tells which call it failed, to check that
    the number still names the call it was taken for. Returns (exit status,
    stdout bytes, stderr bytes, arguments text of the failed call, or None
    when the run made fewer than nth such calls)."""
    inject = "inject=%s:error=%s:when=%d" % (syscall, error, nth)
    rc, out, err, trace = _strace_run(["-y", "-e", "trace=" + syscall, "-e", inject], args, cwd,
                                      stdin, timeout)
    failed = [m.group(2) for m in map(CALL.match, trace.splitlines())
              if m and m.group(1) == syscall and "(INJECTED)" in m.string]
    return rc, out, err, failed[0] if failed else None
