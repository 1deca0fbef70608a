"""A host as an administrator has it: an installation made from the sample
install package by its real install, brought up to date by its real update
script, the system logger a stand-in that records its arguments.

    host = Host(installation_dir, work_dir)
    rc, out = host.install()           # ./install of the package, answering its prompt
    host.use_server("127.0.0.1:PORT", "user", "password")
    rc, out, err, logged = host.night()    # the update script, as cron runs it
    host.control()                     # velto.ver's key lines as a dict
"""
import os
import re
import tempfile

from vtest import BIN, read, run, write

PACKAGE = os.path.join(os.path.dirname(BIN), "velto-package")
DEMO_KEY = os.path.join(os.path.dirname(BIN), "demo-key")

# The system logger: its arguments, as one line, into $LOGGED.
LOGGER = '#!/bin/sh\nprintf "%s\\n" "$*" >"$LOGGED"\n'


def control(path):
    """The key lines of a velto.ver as a dict."""
    lines = read(path).decode().split("\r\n")
    return dict(line.split("=", 1) for line in lines if "=" in line)


def install_root(tmp):
    """A directory below which install takes an installation: tmp, unless
    its path holds a character the update script's settings cannot hold
    (then a new directory in /tmp, for the caller to remove)."""
    if re.search(r"[\s'\"\\#]", tmp):
        return tempfile.mkdtemp(prefix="velto-host-", dir="/tmp")
    return tmp


def package_signed():
    """Whether the sample package carries the demo key (the build could sign)."""
    return os.path.exists(os.path.join(PACKAGE, "velto.pub"))


class Host:
    def __init__(self, directory, workdir):
        self.dir = directory
        self.work = workdir
        self.mirror = os.path.join(directory, "mirror")

    def path(self, name):
        return os.path.join(self.dir, name)

    def install(self):
        """Run the package's install into the directory. Returns (status,
        standard output)."""
        rc, out, _ = run(["./install"], cwd=PACKAGE, stdin=self.dir.encode() + b"\n")
        return rc, out

    def use_server(self, host, user, password):
        """What an operator does next: name the server in the update script
        and put the credentials in the auth file."""
        script = self.path("update")
        write(script, re.sub(rb"(?m)^server=.*$", b"server=" + host.encode(), read(script)),
              mode=0o755)
        with open(self.path("velto.auth"), "w") as f:
            f.write("username=%s\npassword=%s\n" % (user, password))

    def night(self, *args):
        """Run the update script. Returns (status, standard output, standard
        error, the line given to logger)."""
        logged = os.path.join(self.work, "logged")
        if os.path.exists(logged):
            os.unlink(logged)
        write(os.path.join(self.work, "bin", "logger"), LOGGER, mode=0o755)
        env = dict(os.environ, PATH=os.path.join(self.work, "bin") + os.pathsep
                   + os.environ["PATH"], LOGGED=logged)
        rc, out, err = run([self.path("update")] + list(args), cwd=self.work, env=env)
        return rc, out, err, read(logged).decode() if os.path.exists(logged) else ""

    def control(self):
        return control(self.path("velto.ver"))
