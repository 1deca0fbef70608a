"""A mirror others may write to: its group or others may write, or another
user owns it, so anyone of them can plant a package that root's update run
installs. Without velto.pub the run refuses it with 112 before anything
changes, naming the mirror's mode and owner; with velto.pub it only warns,
since every package must then carry a valid signature. A package file that
others may write is refused the same way. The information display still
works."""
import os
import pwd
import shutil
import unittest

from runlib import base_module, installation, result
from signing import HAVE_MINISIGN, key_ids, make_key, sign
from vtest import TempDirTest, mknup, run, snapshot

INSTALLED = dict(version="v500", build=500, mod_build=500, app_build=1200)
NOBODY = 65534
AS_ROOT = os.geteuid() == 0


def owner_name(uid):
    try:
        return pwd.getpwuid(uid).pw_name
    except KeyError:
        return str(uid)


def writers(mode, uid):
    """How a refusal or warning names who may write: its mode and owner."""
    return b"mode %04o, owner %s" % (mode, owner_name(uid).encode())


class MirrorWriters(TempDirTest):

    def setUp(self):
        super().setUp()
        self.inst, self.mirror, self.cmd = installation(
            self.tmp, {"mod_base.nup": base_module(510, b"new base")}, **INSTALLED)

    def plant(self, uid=None, name="evil.nup"):
        """What another user with write access puts in the mirror: a base
        module of the highest build, owned by him when the test can."""
        path = self.mirror + name
        if os.path.exists(path):
            os.unlink(path)
        mknup(path, b"planted", type="base_module", version="9.99", build=2147483647,
              app_min=0, app_opt=4000000000)
        if uid is not None:
            os.chown(path, uid, uid)
        return path

    def refused(self, path, mode, uid):
        return (b"%s: others may write to it (%s) and no signature is checked, not updated\r\n"
                % (path.encode(), writers(mode, uid)))

    def test_without_velto_pub_a_mirror_others_may_write_is_refused(self):
        me = os.geteuid()
        # name, the mirror's mode, its owner
        cases = [("world-writable", 0o777, me), ("group-writable", 0o775, me),
                 ("sticky and world-writable", 0o1777, me)]
        if AS_ROOT:
            cases.append(("another user's", 0o755, NOBODY))
        for name, mode, uid in cases:
            with self.subTest(name):
                planted = self.plant(NOBODY if AS_ROOT else None)
                os.chmod(self.mirror, mode)
                os.chown(self.mirror, uid, uid)
                before = snapshot(self.inst)
                rc, out, err = run(self.cmd, timeout=30)
                self.assertEqual((rc, err), (112, self.refused(self.mirror, mode, uid)))
                self.assertTrue(out.endswith(result(112)), out)
                self.assertNotIn(b"Browsing", out)
                self.assertEqual(snapshot(self.inst), before)
                # The information display reads only, and still works.
                rc, out, err = run(self.cmd[:-1], timeout=30)
                self.assertEqual((rc, err), (4, b""))
                os.chown(self.mirror, me, os.getegid())
                os.chmod(self.mirror, 0o755)
                os.unlink(planted)
        rc, _, err = run(self.cmd)
        self.assertEqual((rc, err), (2, b""))

    def test_a_package_others_may_write_is_refused(self):
        package = self.mirror + "mod_base.nup"
        cases = [("world-writable", 0o666, os.geteuid())]
        if AS_ROOT:
            cases.append(("another user's", 0o644, NOBODY))
        for name, mode, uid in cases:
            with self.subTest(name):
                os.chmod(package, mode)
                os.chown(package, uid, uid)
                rc, out, err = run(self.cmd, timeout=30)
                self.assertEqual((rc, err), (112, self.refused(package, mode, uid)))
                self.assertTrue(out.endswith(result(112)), out)
                self.assertFalse(os.path.exists(self.inst + "velto.000"))
                os.chown(package, os.geteuid(), os.getegid())
                os.chmod(package, 0o644)

    @unittest.skipUnless(HAVE_MINISIGN, "minisign not installed")
    def test_with_velto_pub_it_is_only_told(self):
        pub, sec = make_key(self.path("keys"), "vendor")
        shutil.copyfile(pub, self.inst + "velto.pub")
        sign(sec, self.mirror + "mod_base.nup")
        os.chmod(self.mirror, 0o777)
        told = (b"%s: others may write to it (%s); only packages with valid signatures are "
                b"installed from it\r\n" % (self.mirror.encode(),
                                            writers(0o777, os.geteuid())))
        # The planted package, in place of the vendor's and beside its
        # signature, is refused for that signature.
        planted = self.plant(NOBODY if AS_ROOT else None, "mod_base.nup")
        before = snapshot(self.inst)
        rc, out, err = run(self.cmd, timeout=30)
        self.assertEqual((rc, err), (112, told))
        self.assertIn(planted.encode() + b": signature does not match the file"
                      + key_ids(pub, pub) + b"\r\n", out)
        self.assertEqual(snapshot(self.inst), before)
        # The vendor's signed package is installed.
        os.unlink(planted)
        mknup(planted, b"new base", **base_module(510, b"new base").header)
        sign(sec, planted)
        rc, out, err = run(self.cmd, timeout=30)
        self.assertEqual((rc, err), (2, told))
        # -no_signature checks no signature: the mirror is refused again.
        rc, out, err = run(self.cmd + ["-no_signature"], timeout=30)
        self.assertEqual((rc, err), (112, self.refused(self.mirror, 0o777, os.geteuid())))


if __name__ == "__main__":
    unittest.main()
