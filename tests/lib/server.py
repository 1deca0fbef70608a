"""Test servers as real processes on loopback ports, all started, waited for,
logged and stopped the same way.

A server is a subclass of Server that says what to run:

    class Thing(Server):
        name = "thing"
        def command(self):                    # one try; self.port, self.dir set
            return ["thing", "--port", str(self.port)]

    with Thing() as srv:                      # or srv.start() ... srv.stop()
        ... srv.host ...                      # "127.0.0.1:PORT" ("[::1]:PORT")

start() makes the server's directory (a temporary one, or the workdir
given), calls prepare() once, and then, for each try, gives the program a
free port, or the port given to the constructor, so that a server can come
back where it was (with announces_port, it reads the port the program
prints as the last word of its first line instead), starts it and waits until it answers a
real request, `probe`, with an HTTP status line: a bound port is not enough.
A try whose program ends or does not answer is stopped and another port
tried. The program's log is its standard error and the files of log_files()
(log()); a start that fails raises with it, and a failing test of
vtest.TempDirTest carries the log of every server it started. stop() ends
the program (SIGTERM, SIGKILL after STOP_WAIT seconds), keeps its log
readable (log() then gives what was logged until then, also once the files
are gone) and removes the directory the server made.
"""
import os
import shutil
import socket
import subprocess
import tempfile
import time

import vtest

START_WAIT = 30.0  # seconds a try may take to answer, on a busy machine too
STOP_WAIT = 10.0
HTTP_PROBE = b"HEAD / HTTP/1.0\r\n\r\n"
PROBE_REPLY_MAX = 65536


def free_port():
    """A TCP port on 127.0.0.1 that was free a moment ago."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def stop_process(proc):
    """Terminate proc (a Popen) and wait for it; killed after STOP_WAIT."""
    if proc and proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout=STOP_WAIT)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def _read_text(path):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except OSError:
        return ""


class Server:
    name = "server"          # names the directory, the log and the messages
    announces_port = False   # the program takes a port and prints it
    probe = HTTP_PROBE       # the request it must answer to count as up

    def __init__(self, workdir=None, address="127.0.0.1", port=None):
        self.address = address
        self.dir = os.path.abspath(workdir) if workdir else None
        self._own_dir = workdir is None
        self.proc = None
        self.port = None
        self._fixed_port = port
        self._kept_log = ""

    def __str__(self):
        return "%s at %s" % (self.name, self.host)

    @property
    def host(self):
        """The host text "ADDRESS:PORT", an IPv6 address in brackets."""
        address = "[%s]" % self.address if ":" in self.address else self.address
        return "%s:%s" % (address, self.port)

    # What a subclass gives.

    def prepare(self):
        """Write what every try needs into self.dir."""

    def command(self):
        """The program and its arguments for self.port (unless it announces
        its own), after writing what this try needs."""
        raise NotImplementedError

    def log_files(self):
        """The files the program logs to, besides its standard error."""
        return []

    def keep(self):
        """Read, once the program has ended, what is still read after the
        server's directory is gone."""
        self._kept_log = self._read_log()

    # Starting and stopping.

    def start(self, tries=5):
        """Start the program and wait until it answers. Returns self; raises
        RuntimeError with the log when no try answered."""
        if self._own_dir:
            self.dir = tempfile.mkdtemp(prefix="velto-%s-" % self.name)
        else:
            os.makedirs(self.dir, exist_ok=True)
        self.prepare()
        for _ in range(1 if self.announces_port else tries):
            if self._launch() and self._wait_answer():
                vtest.attach_log_to_failure(self)
                return self
            self._end_program()  # most likely the port was taken meanwhile
        log = self._read_log()
        self.stop()  # nobody holds the server yet: nothing else would
        raise RuntimeError("%s did not start:\n%s" % (self.name, log))

    def stop(self):
        """End the program, keep what is read afterwards and remove the
        directory the server made; stopping again does nothing."""
        self._end_program()
        if self.dir:
            self.keep()
            if self._own_dir:
                shutil.rmtree(self.dir, True)
                self.dir = None

    def log(self):
        """What the program logged: its log files, then its standard error;
        once it was stopped, what it had logged by then (a failing test's
        directory, where the files lay, may be gone when its log is read)."""
        return self._read_log() if self.proc else self._kept_log

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    # The parts.

    def _stderr_path(self):
        return os.path.join(self.dir, self.name + ".stderr")

    def _read_log(self):
        return "".join(_read_text(p) for p in self.log_files() + [self._stderr_path()])

    def _launch(self):
        """Start one try. Returns False when the program announced no port."""
        if not self.announces_port:
            self.port = self._fixed_port or free_port()
        with open(self._stderr_path(), "ab") as stderr:
            self.proc = subprocess.Popen(
                self.command(), stdin=subprocess.DEVNULL, stderr=stderr,
                stdout=subprocess.PIPE if self.announces_port else subprocess.DEVNULL)
        if self.announces_port:
            words = self.proc.stdout.readline().split()
            if not words or not words[-1].isdigit():
                return False
            self.port = int(words[-1])
        return True

    def _wait_answer(self):
        """Wait until the program answers the probe. Returns False when it
        ended first or START_WAIT ran out."""
        deadline = time.monotonic() + START_WAIT
        while time.monotonic() < deadline and self.proc.poll() is None:
            if self._answers(deadline):
                return True
            time.sleep(0.02)
        return False

    def _answers(self, deadline):
        """Whether one probe gets a reply beginning with an HTTP status line.
        The reply is read to its end, so the server sees an orderly close."""
        wait = max(deadline - time.monotonic(), 0.1)
        try:
            with socket.create_connection((self.address, self.port), timeout=wait) as s:
                s.sendall(self.probe)
                reply = b""
                while len(reply) < PROBE_REPLY_MAX:
                    chunk = s.recv(PROBE_REPLY_MAX - len(reply))
                    if not chunk:
                        break
                    reply += chunk
                return reply.startswith(b"HTTP/")
        except OSError:
            return False

    def _end_program(self):
        if self.proc:
            stop_process(self.proc)
            if self.proc.stdout:
                self.proc.stdout.close()
            self.proc = None
