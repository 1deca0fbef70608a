"""Helpers for the process tests: the built programs, temporary trees, runs."""
import os
import shutil
import subprocess
import tempfile
import unittest

BIN = os.environ.get("VELTO_BIN_DIR", "")
SOURCE = os.environ.get("VELTO_SOURCE_DIR", "")
FIXTURES = os.environ.get("VELTO_FIXTURES", "")


def prog(name):
    """Absolute path of a built program."""
    return os.path.join(BIN, name)


def run(args, cwd=None, env=None, stdin=b"", timeout=120):
    """Run a command; returns (exit status, stdout bytes, stderr bytes)."""
    p = subprocess.run(args, cwd=cwd, env=env, input=stdin,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       timeout=timeout)
    return p.returncode, p.stdout, p.stderr


def write(path, data, mode=None):
    """Write bytes (or str as latin-1) to path, making parent folders."""
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    if isinstance(data, str):
        data = data.encode("latin-1")
    with open(path, "wb") as f:
        f.write(data)
    if mode is not None:
        os.chmod(path, mode)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def snapshot(directory):
    """Every entry below directory with its inode, modification time, mode and
    (for a regular file) bytes: equal snapshots mean nothing was changed."""
    state = {}
    for top, dirs, files in os.walk(directory):
        for name in dirs + files:
            path = os.path.join(top, name)
            st = os.lstat(path)
            data = read(path) if os.path.isfile(path) and not os.path.islink(path) else None
            state[os.path.relpath(path, directory)] = (st.st_ino, st.st_mtime_ns, st.st_mode,
                                                       data)
    return state


# The servers the running test started (objects with log(), named by str()):
# a failure of the test carries their logs.
_logs_for_failure = []


def attach_log_to_failure(source):
    """Attach source.log() to a failure or error of the test now running."""
    _logs_for_failure.append(source)


def velto_ver(language="english", platform="linux", version="5.20",
              build=520, mod_build=520, app_build=2005):
    """A velto.ver as the applier writes it."""
    return ("#Tento subor je potrebny pre spravnu funkciu automatickej aktualzacie VELTO\r\n"
            "#Nemente udaje obsiahnute v tomto subore\r\n"
            "[info]\r\n"
            f"language={language}\r\nplatform={platform}\r\nversion={version}\r\n"
            f"build={build}\r\nmod_build={mod_build}\r\napp_build={app_build}\r\n").encode()


class TempDirTest(unittest.TestCase):
    """A test case with its own temporary directory, self.tmp; its failures
    and errors carry the logs of the servers it started."""

    def run(self, result=None):
        del _logs_for_failure[:]
        first = (len(result.failures), len(result.errors)) if result is not None else None
        try:
            return super().run(result)
        finally:
            if first is not None:
                _attach_logs(result.failures, first[0])
                _attach_logs(result.errors, first[1])
            del _logs_for_failure[:]

    def setUp(self):
        if not BIN or not os.path.isdir(BIN):
            self.skipTest("VELTO_BIN_DIR not set; run through ctest")
        self.tmp = tempfile.mkdtemp(prefix="velto-test-")
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def path(self, *parts):
        return os.path.join(self.tmp, *parts)

    def tmp_reachable_by(self, uid):
        """A new directory (0755, removed after the test) that the user uid
        can enter: self.tmp lies below the build tree, which may sit under
        a directory only its owner enters. Skips the test, saying why, when
        no temporary directory of the system is open to that user."""
        tried = []
        for top in (tempfile.gettempdir(), "/tmp", "/var/tmp"):
            if top in tried or not os.path.isdir(top):
                continue
            tried.append(top)
            d = tempfile.mkdtemp(prefix="velto-test-", dir=top)
            os.chmod(d, 0o755)
            if user_can_enter(uid, d):
                self.addCleanup(shutil.rmtree, d, True)
                return d
            shutil.rmtree(d, True)
        self.skipTest("no temporary directory that user %d can enter (tried %s)"
                      % (uid, ", ".join(tried)))


def user_can_enter(uid, directory):
    """Whether a process of user uid (and its group) can enter directory,
    tried with a shell started as that user."""
    try:
        p = subprocess.run(["/bin/sh", "-c", 'cd "$1"', "sh", directory], user=uid, group=uid,
                           extra_groups=[], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                           timeout=60)
    except (OSError, subprocess.SubprocessError):
        return False
    return p.returncode == 0


def _attach_logs(entries, first):
    """Append the logs of the test's servers to its entries of a result list
    (pairs of test and traceback text) from index first on."""
    if len(entries) <= first or not _logs_for_failure:
        return
    logs = "".join("\n--- log of %s ---\n%s" % (source, source.log() or "(empty)\n")
                   for source in _logs_for_failure)
    for i in range(first, len(entries)):
        test, text = entries[i]
        entries[i] = (test, text + logs)


def mknup(out_path, payload=b"", **header):
    """Build the update package out_path with the built mknup; returns out_path.

    payload: the payload bytes (str is taken as latin-1).
    Header keywords, each written as its option (underscores become dashes),
    numbers given as int or str; only those given become header lines:
      type (required), version, build, date, app_min, app_opt, req_mod,
      app_build, platform, language, setup, display_name, description,
      and for damaged test packages filesize and crc, written instead of the
      computed values.
    Example: mknup(p, b"db", type="base_module", version="5.31", build=531).
    Raises AssertionError with mknup's message when mknup refuses.
    """
    if isinstance(payload, str):
        payload = payload.encode("latin-1")
    os.makedirs(os.path.dirname(out_path) or ".", exist_ok=True)
    with tempfile.NamedTemporaryFile(prefix="mknup-payload-", delete=False) as f:
        f.write(payload)
    try:
        args = [prog("mknup")]
        for key, value in header.items():
            args += ["--" + key.replace("_", "-"), str(value)]
        rc, _, err = run(args + [f.name, "-o", out_path])
    finally:
        os.unlink(f.name)
    if rc != 0:
        raise AssertionError("mknup failed (%d): %s" % (rc, err.decode(errors="replace")))
    return out_path


def package_tree(root, packages):
    """Build the packages of a table {key: (path below root, header values,
    payload)} with mknup. Returns {key: the package file's size}."""
    sizes = {}
    for key, (rel, header, payload) in packages.items():
        mknup(os.path.join(root, rel), payload, **header)
        sizes[key] = os.path.getsize(os.path.join(root, rel))
    return sizes
