"""The mirror's admin.ver stays true to the mirror, and every failure of a
mirror run reaches standard error and the exit status: an index written on
every normal run (also when nothing was fetched) and only from a complete
scan, leftovers of killed runs cleared, the server's index read back or the
run failed, moves flushed to disk before the index names them, failing
downloads and moves told with their reason. Faults come from strace's
injection, full disks from small tmpfs mounts, read-only mirrors from
read-only bind mounts."""
import os
import re
import shutil
import subprocess
import tempfile
import unittest
import zlib

import syscall_faults
from test_mirror import PACKAGES, PASSWORD, USER, VendorTest, progress
from vtest import mknup, prog, read, run, write

OK = b"ok                     \n"
NEEDS_STRACE = unittest.skipUnless(syscall_faults.available(), "strace cannot trace here")

# The mirror's packages and the temporary files a run makes while it
# replaces one, as they appear in strace's lines.
TEMP_IN_MIRROR = re.compile(r"^\..*\.[A-Za-z0-9]{6}$")


def package_header(data):
    """The key lines of a package's header as a dict, the payload's check
    (intact or not) and the file's size."""
    head, _, rest = data.partition(b"[update_data]\r\n\x1a\x00")
    keys = {}
    for line in head.split(b"[update_info]", 1)[1].splitlines():
        key, eq, value = line.decode("latin-1").partition("=")
        if eq:
            keys[key] = value
    size, crc = int(keys.get("filesize", 0)), int(keys.get("crc", 0))
    intact = len(rest) >= size and zlib.crc32(rest[:size]) == crc
    return keys, intact


def section(name, data):
    """The section of admin.ver that describes the package file name holding
    data, as the mirror's index writes it."""
    keys, intact = package_header(data)
    k = lambda key: keys.get(key, "")
    num = lambda key: int(keys.get(key, 0)) if intact or key not in ("build", "app_build") else 0
    if keys.get("type") == "base_module":
        return ("[base]\nversion=%s\nbuild=%d\ndate=%s\napp_min=%d\napp_opt=%d\n"
                "file=%%CurrentPath%%/%s\nfilesize=%d\nfile_auth=0\n\n"
                % (k("version"), num("build"), k("date"), num("app_min"), num("app_opt"),
                   name, len(data)))
    if keys.get("type") == "incremental_update":
        return ("[inc]\nversion=%s\nbuild=%d\ndate=%s\nreq_mod=%d\n"
                "file=%%CurrentPath%%/%s\nfilesize=%d\nfile_auth=0\n\n"
                % (k("version"), num("build"), k("date"), num("req_mod"), name, len(data)))
    return ("[%s]\ndisplay_name=%s\napp_build=%d\ndate=%s\nlanguage=%s\nplatform=%s\n"
            "file=%%CurrentPath%%/%s\nfilesize=%d\nfile_auth=0\ndescription=%s\n\n"
            % (k("type"), k("display_name"), num("app_build"), k("date"), k("language"),
               k("platform"), name, len(data), k("description")))


EMPTY_BASE = ("[base]\nversion=\nbuild=0\ndate=\napp_min=0\napp_opt=0\nfile=%CurrentPath%/\n"
              "filesize=0\nfile_auth=0\n\n")
EMPTY_INC = ("[inc]\nversion=\nbuild=0\ndate=\nreq_mod=0\nfile=%CurrentPath%/\n"
             "filesize=0\nfile_auth=0\n\n")


def index_sections(mirror):
    """What a true admin.ver of mirror holds: its base and incremental
    sections and the sorted sections of its other packages."""
    base, inc, others = EMPTY_BASE, EMPTY_INC, []
    for name in sorted(os.listdir(mirror)):
        if not name.lower().endswith(".nup"):
            continue
        text = section(name, read(os.path.join(mirror, name)))
        if text.startswith("[base]\n"):
            base = text
        elif text.startswith("[inc]\n"):
            inc = text
        else:
            others.append(text)
    return base, inc, sorted(others)


def split_index(data):
    """admin.ver's bytes as (base, inc, sorted others), or None when it does
    not even have that shape."""
    parts = [p + "\n\n" for p in data.decode("latin-1").split("\n\n")[:-1]]
    if len(parts) < 2 or "".join(parts) != data.decode("latin-1"):
        return None
    return parts[0], parts[1], sorted(parts[2:])


def index_is_true(mirror):
    path = os.path.join(mirror, "admin.ver")
    return os.path.exists(path) and split_index(read(path)) == index_sections(mirror)


def write_true_index(mirror):
    base, inc, others = index_sections(mirror)
    write(os.path.join(mirror, "admin.ver"), (base + inc + "".join(others)).encode("latin-1"))


class MirrorIndexTest(VendorTest):
    """A mirror holding older copies of the base module, the incremental
    update and VELTO_FOR_LINUX, with a true index; the vendor offers newer
    ones of each."""

    NAMES = {"base": "mod_base.nup", "inc": "mod_inc.nup", "linux": "linux_en.nup"}

    def setUp(self):
        super().setUp()
        self.old = {
            "base": read(mknup(self.path("old", "mod_base.nup"), b"b" * 300,
                               type="base_module", version="5.00", build=500, date="2026-10-01")),
            "inc": read(mknup(self.path("old", "mod_inc.nup"), b"i" * 200,
                              type="incremental_update", version="5.05", build=505,
                              req_mod=500, date="2026-10-05")),
            "linux": read(mknup(self.path("old", "linux_en.nup"), b"l" * 400,
                                type="VELTO_FOR_LINUX", app_build=2000, date="2026-09-01",
                                language="english", platform="linux",
                                display_name="VELTO for Linux (English)")),
        }
        self.put(self.old)

    def put(self, copies):
        """Make the mirror hold these copies (key -> bytes, the others old)
        and nothing else but their true index; returns that index."""
        shutil.rmtree(self.mirror)
        os.mkdir(self.mirror)
        for key, name in self.NAMES.items():
            write(os.path.join(self.mirror, name), copies.get(key, self.old[key]))
        write_true_index(self.mirror)
        return self.mirror_file("admin.ver")

    def args(self, *extra):
        return [prog("veltoumc"), "-s", self.vendor.host, "-u", USER, "-p", PASSWORD] + \
            list(extra) + [self.mirror, "VELTO_FOR_LINUX"]

    def new(self, key):
        return self.vendor_file(key)

    def all_new(self):
        return {key: self.new(key) for key in self.NAMES}

    def assert_mirror_new(self):
        for key, name in self.NAMES.items():
            self.assertEqual(self.mirror_file(name), self.new(key), name)
        self.assertTrue(index_is_true(self.mirror), self.mirror_file("admin.ver"))

    def ours(self, lines):
        """(ordinal, line) of the calls whose line names the mirror or one of
        the run's temporary files."""
        return [(i + 1, line) for i, line in enumerate(lines)
                if self.mirror in line or re.search(r"/veltoumc\d+", line)]


class IndexAlwaysTrue(MirrorIndexTest):
    def test_up_to_date_run_mends_a_stale_index(self):
        # A run killed after its moves and before its index: the packages are
        # new, the index still tells the old ones.
        stale = self.put({})
        for key, name in self.NAMES.items():
            write(os.path.join(self.mirror, name), self.new(key))
        self.serve()
        rc, out, err = run(self.args())
        self.assertEqual((rc, err), (0, b""))
        self.assertTrue(out.endswith(b"local copy has been up to date\n"), out)
        self.assertNotEqual(self.mirror_file("admin.ver"), stale)
        self.assert_mirror_new()

    def test_true_index_is_left_alone(self):
        self.put(self.all_new())
        before = os.stat(os.path.join(self.mirror, "admin.ver"))
        self.serve()
        rc, out, err = run(self.args())
        self.assertEqual((rc, err), (0, b""))
        after = os.stat(os.path.join(self.mirror, "admin.ver"))
        # Not rewritten: a mirror served over HTTP keeps its index's date.
        self.assertEqual((after.st_ino, after.st_mtime_ns), (before.st_ino, before.st_mtime_ns))

    def test_leftovers_of_a_killed_run_are_removed(self):
        self.serve()
        leftovers = [".admin.ver.Ab12Cd", ".mod_base.nup.x9Y8z7", ".mod_base.nup.minisig.QQ11ww"]
        kept = ["admin.ver.Ab12Cd", ".admin.ver.toolong1", ".notes.Ab12Cd", ".mod_base.nup.x9Y8z"]
        for name in leftovers + kept:
            write(os.path.join(self.mirror, name), b"partial")
        os.mkdir(os.path.join(self.mirror, ".admin.ver.D1r3ct"))
        # Check mode changes nothing in the mirror, leftovers included.
        rc, _, err = run(self.args("-c"))
        self.assertEqual((rc, err), (0, b""))
        self.assertTrue(set(leftovers) <= set(os.listdir(self.mirror)))
        rc, _, err = run(self.args())
        self.assertEqual((rc, err), (0, b""))
        names = set(os.listdir(self.mirror))
        self.assertEqual(names & set(leftovers), set())
        self.assertTrue(set(kept) | {".admin.ver.D1r3ct"} <= names, names)
        self.assert_mirror_new()

    @NEEDS_STRACE
    def test_unreadable_package_keeps_the_old_index(self):
        # Only VELTO_FOR_LINUX is new on the server; the last look at the
        # mirror's base module, in the scan that would write the index (which
        # takes the package as the first scan read it, while its file stays
        # the same), fails.
        state = {"base": self.new("base"), "inc": self.new("inc")}
        self.put(state)
        self.serve()
        # The main thread's calls alone: the checking threads look at files too.
        rc, _, _, calls = syscall_faults.trace(self.args(), ["newfstatat"], children=False)
        self.assertEqual(rc, 0)
        nth = [n for n, line in self.ours(calls["newfstatat"]) if "/mod_base.nup\"" in line][-1]
        old_index = self.put(state)
        rc, out, err, failed = syscall_faults.inject(self.args(), "newfstatat", nth, "EIO",
                                                     children=False)
        self.assertIn("/mod_base.nup\"", failed)
        self.assertEqual(rc, 1)
        self.assertEqual(err, b"error: cannot read '%s/mod_base.nup': Input/output error\n"
                              b"error: mirror not read whole, '%s/admin.ver' left as it was\n"
                         % (self.mirror.encode(), self.mirror.encode()))
        self.assertEqual(self.mirror_file("admin.ver"), old_index)
        self.assertEqual(self.mirror_file("linux_en.nup"), self.new("linux"))
        # The next run has nothing to fetch and writes the true index.
        rc, out, err = run(self.args())
        self.assertEqual((rc, err), (0, b""))
        self.assertTrue(out.endswith(b"local copy has been up to date\n"), out)
        self.assert_mirror_new()

    @NEEDS_STRACE
    def test_server_index_that_cannot_be_read_back_fails_the_run(self):
        self.serve()
        rc, _, _, calls = syscall_faults.trace(self.args("-c"), ["openat", "read"])
        self.assertEqual(rc, 0)
        index = lambda name: [n for n, line in self.ours(calls[name])
                              if re.search(r"/veltoumc\d+\.tmp\b", line)]
        head = b"[VELTO_FOR_LINUX]\nchecking remote update packages at %s... " % (
            self.vendor.host.encode())
        # The index's temporary file: its opening by the reader, its first
        # read, and the read that would find its end.
        for syscall, nth, error, reason in (
                ("openat", index("openat")[-1], "EACCES", b"Permission denied"),
                ("read", index("read")[0], "EIO", b"Input/output error"),
                ("read", index("read")[-1], "EIO", b"Input/output error")):
            with self.subTest(syscall=syscall, nth=nth):
                rc, out, err, failed = syscall_faults.inject(self.args("-c"), syscall, nth, error)
                self.assertRegex(failed or "", r"/veltoumc\d+\.tmp")
                self.assertEqual(rc, 1)
                self.assertEqual(out, head + progress(len(self.index)) + b"failed           \n")
                self.assertRegex(err, rb"^error: cannot read the server's index from "
                                      rb"'[^']*/veltoumc\d+\.tmp': " + reason + rb"\n$")

    @NEEDS_STRACE
    def test_moves_reach_the_disk_before_the_index(self):
        self.serve()
        rc, _, err, lines = syscall_faults.sequence(self.args(), ["fsync", "rename", "openat"])
        self.assertEqual((rc, err), (0, b""))
        self.assert_mirror_new()
        order = [line for _, line in self.ours(lines)]
        index_made = [i for i, line in enumerate(order)
                      if line.startswith("openat(") and "/.admin.ver." in line][0]
        mirror_synced = lambda a, b: any(
            line.startswith("fsync(") and line.endswith("<%s>) = 0" % self.mirror)
            for line in order[a:b])
        for name in self.NAMES.values():
            moved = [i for i, line in enumerate(order) if line.startswith("rename(")
                     and '"%s")' % os.path.join(self.mirror, name) in line]
            self.assertEqual(len(moved), 1, name)
            i = moved[0]
            src = order[i].split('"')[1]
            # The file's bytes, then its name, then the mirror's entry, all
            # before the index that names it is begun.
            self.assertTrue(any(line.startswith("fsync(") and "<%s>" % src in line
                                for line in order[:i]), (name, order))
            self.assertLess(i, index_made)
            self.assertTrue(mirror_synced(i + 1, index_made), (name, order))
