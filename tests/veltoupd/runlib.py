"""Installations, mirrors and archives for the update-run tests."""
import os
import tempfile

from vtest import mknup, prog, read, run, velto_ver, write

ERASE = b"\r                       \r"
BANNER = (b"VELTO Command-line update system \r\n"
          b"Applies update packages from a mirror directory to a VELTO installation\r\n"
          b"\r\n")
SEARCHING = b"Searching for current version...\r\n"
BROWSING = b"Browsing the update files...\r\n"
BASE_STEP = b"Virus database base module update...\r\n"
INC_STEP = b"Virus database incremental module update...\r\n"
ENV_STEP = b"Environment upgrade...\r\n"

TEXTS = {
    1: b"Current version of VELTO system installed",
    2: b"Update of VELTO system successfully completed",
    100: b"Error occured while reading the file",
    101: b"Update file damaged",
    102: b"Error occured while saving to the disk",
    103: b"Error occured while executing the update program",
    104: b"Update program terminated with error",
    105: b"Virus database version incompatible with the environment version selected",
    107: b"Failure to replace the current file with a new one",
    109: (b"VELTO anti-virus system is not installed in location selected or its "
          b"installation is damaged."),
    108: (b"Specified system can not be updated from a remote computer nor it can be "
          b"updated running a different operating system than the one used upon initail "
          b"installation of VELTO system. Update the system under the same operating "
          b"system as the one originally used during installation."),
    112: b"File not signed with valid electronic signature.",
}


def result(value):
    """The result block veltoupd ends with."""
    word = b"Return value" if value < 100 else b"Error"
    return b"\r\n%s %d:\r\n%s\r\n" % (word, value, TEXTS[value])


class Package:
    """A package for the mirror, built by mknup when the mirror is made."""

    def __init__(self, payload, **header):
        self.payload = payload
        self.header = header


def base_module(build, payload, app_min=1100, app_opt=1300, version=None, **header):
    return Package(payload, type="base_module", version=version or "v%d" % build,
                   build=build, app_min=app_min, app_opt=app_opt, **header)


def incremental(build, req_mod, payload, version=None, **header):
    return Package(payload, type="incremental_update", version=version or "v%d" % build,
                   build=build, req_mod=req_mod, **header)


def environment(app_build, archive, setup=None, platform="linux", language="english"):
    header = dict(type="VELTO_FOR_LINUX_ENGLISH", app_build=app_build, platform=platform,
                  language=language)
    if setup:
        header["setup"] = setup
    return Package(archive, **header)


def rar(entries, old_format=False):
    """A RAR 2.x (old_format: RAR 1.x) archive of stored entries, made by the
    built mkrar.

    entries: (name bytes, data bytes) for a file, (name bytes, None) for a
    directory entry. Returns the archive's bytes.
    """
    with tempfile.TemporaryDirectory(prefix="velto-rar-") as tmp:
        args = [prog("mkrar")] + (["-1"] if old_format else []) + [os.path.join(tmp, "out.rar")]
        for i, (name, data) in enumerate(entries):
            if data is None:
                args += [b"-dir", name]
                continue
            source = os.path.join(tmp, "%d" % i)
            write(source, data)
            args.append(name + b"=" + source.encode())
        rc, _, err = run(args)
        if rc != 0:
            raise AssertionError("mkrar failed: %s" % err.decode(errors="replace"))
        return read(os.path.join(tmp, "out.rar"))


def installation(root, mirror_files, dir_in_place=True, **ver):
    """An installation root/inst with velto.ver and a mirror root/mirror.

    With dir_in_place the program is started from the installation
    directory (a link to the built veltoupd), so no directory is named on
    its command line. Returns (installation dir, mirror dir, base command).
    """
    inst = os.path.join(root, "inst") + "/"
    mirror = os.path.join(root, "mirror") + "/"
    os.makedirs(inst)
    os.makedirs(mirror)
    write(inst + "velto.ver", velto_ver(**ver))
    for name, pkg in mirror_files.items():
        mknup(mirror + name, pkg.payload, **pkg.header)
    if dir_in_place:
        os.symlink(prog("veltoupd"), inst + "veltoupd")
        return inst, mirror, [inst + "veltoupd", mirror, "-update"]
    return inst, mirror, [prog("veltoupd"), mirror, inst, "-update"]


def scan_progress(mirror):
    """What the silent scan prints: each package name over the last one."""
    names = [n for n in os.listdir(mirror) if len(n) > 3 and n[-4:].lower() == ".nup"]
    return b"".join(ERASE + n.encode().ljust(12) for n in names) + ERASE
