"""Faults of system calls made to happen, through strace's injection."""
import os
import re
import shutil
import subprocess
import tempfile

from vtest import run

STRACE = shutil.which("strace")
# One line of strace -f output: pid, call, arguments and result.
_LINE = re.compile(rb"^(\d+) +(\w+)\((.*)\) += (-?\d+|\?)")


def traced_env(env):
    """env for a traced run: the leak checker of a sanitizer build cannot
    work under ptrace, so it is turned off there."""
    env = dict(os.environ if env is None else env)
    opts = env.get("ASAN_OPTIONS", "")
    env["ASAN_OPTIONS"] = (opts + ":" if opts else "") + "detect_leaks=0"
    return env


def calls(cmd, syscalls, env=None, cwd=None):
    """Run cmd under strace and list its calls of syscalls (a comma list) as
    (pid, name, argument text, result) in the order made."""
    with tempfile.NamedTemporaryFile(prefix="velto-strace-") as log:
        subprocess.run([STRACE, "-f", "-qq", "-o", log.name, "-e", "trace=" + syscalls] + cmd,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       env=traced_env(env), cwd=cwd,
                       timeout=120)
        out = []
        for line in open(log.name, "rb"):
            m = _LINE.match(line)
            if m:
                out.append((int(m.group(1)), m.group(2).decode(), m.group(3),
                            m.group(4)))
        return out


def with_fault(cmd, syscall, when, errno, env=None, cwd=None):
    """Run cmd with the when-th call of syscall (in each process) failing with
    errno. Returns (status, stdout, stderr)."""
    return run([STRACE, "-f", "-qq", "-o", "/dev/null", "-e", "trace=" + syscall,
                "-e", "inject=%s:error=%s:when=%d" % (syscall, errno, when)] + cmd,
               env=traced_env(env), cwd=cwd)


def nth_read_of(cmd, path, env=None):
    """Which read call (counted from 1 in the first process) reads the file
    at path first; None when none does."""
    fds = set()
    n = 0
    first = None
    for pid, name, args, res in calls(cmd, "openat,read", env=env):
        if first is None:
            first = pid
        if pid != first:
            continue
        if name == "openat" and path.encode() in args and res not in (b"?",) and int(res) >= 0:
            fds.add(res)
        elif name == "read":
            n += 1
            if args.split(b",")[0] in fds:
                return n
    return None
