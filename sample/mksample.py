#!/usr/bin/env python3
"""Build the sample install package, or a vendor server tree with newer
packages for it.

  mksample.py package OUT --bin BINDIR [--key KEYDIR]
                                 the unpacked install package
  mksample.py vendor OUT --bin BINDIR [--key KEYDIR]
                                 OUT/upd_info/: admin.ver and the packages of
                                 the next releases

BINDIR holds the built programs (install, veltoumc, veltoupd, mknup and,
for the vendor tree's environment package, mkrar). The package's own files
come from the directory package/ beside this script. OUT is replaced.

With --key every package gets its minisign signature NAME.nup.minisig beside
it, made with the demo key pair in KEYDIR (velto-demo.key, velto.pub), which
is generated there with minisign on first use; the install package then also
carries velto.pub, and the vendor tree's index its signature
admin.ver.minisig, whose trusted comment carries the time of signing
("timestamp:SECONDS\tfile:admin.ver"). The demo key lives only in the build tree: a real vendor
keeps its secret key offline and publishes velto.pub.
"""
import argparse
import datetime
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.join(HERE, "package")

PROGRAMS = ["install", "veltoumc", "veltoupd"]
PACKAGE_FILES = {  # name: mode
    "velto": 0o755, "update": 0o755, "README.install": 0o644, "README.velto": 0o644,
    "README.update": 0o644, "velto.auth": 0o644, "velto.ver": 0o644,
}



def days_ago(days):
    """The release date of a package published that many days before the
    day this runs, so that the sample's databases are as old on every day
    it is built."""
    return (datetime.datetime.now(datetime.timezone.utc).date()
            - datetime.timedelta(days=days)).isoformat()


# The database delivered with the package: the control file records 5.20,
# so installing brings in the base module 5.30 and the update 5.31 on top.
PACKAGE_BASE = dict(type="base_module", version="5.30", build=530, date=days_ago(18),
                    app_min=2000, app_opt=2100)
PACKAGE_INC = dict(type="incremental_update", version="5.31", build=531, date=days_ago(11),
                   req_mod=530)

# What the vendor offers next: a new base module, an update on top of it and
# a new program environment for Linux in English, installed by its setup
# program.
VENDOR_BASE = dict(type="base_module", version="5.40", build=540, date=days_ago(4),
                   app_min=2000, app_opt=2100)
VENDOR_INC = dict(type="incremental_update", version="5.41", build=541, date=days_ago(2),
                  req_mod=540)
VENDOR_ENV = dict(type="VELTO_FOR_LINUX_ENGLISH", app_build=2010, date=days_ago(3),
                  platform="linux", language="english", setup="setup.sh",
                  display_name="VELTO for Linux (English)",
                  description="Program release 2.010 with the new scanner")

SETUP_SH = r"""#!/bin/sh
# Setup program of the sample environment package. veltoupd starts it with
# one argument, ' /batch_update="DIR"', DIR being the installation directory.
arg=$1
dir=${arg#*/batch_update=\"}
dir=${dir%\"}
[ -n "$dir" ] && [ "$dir" != "$arg" ] || exit 1
here=$(dirname "$0")
cp "$here/velto" "${dir}velto.new" && chmod 755 "${dir}velto.new" &&
	mv -f "${dir}velto.new" "${dir}velto" || exit 1
cp "$here/RELEASE" "${dir}RELEASE" || exit 1
echo "environment 2.010 installed by setup.sh" >"${dir}setup.log"
"""

NEW_VELTO = r"""#!/bin/sh
# Stand-in for the VELTO scanner of program release 2.010.
dir=$(dirname "$0")
version=$(sed -n 's/^version=\([^[:space:]]*\).*/\1/p' "$dir/velto.ver" 2>/dev/null | head -n 1)
echo "VELTO anti-virus scanner 2.010 (sample stand-in), virus database ${version:-not installed}"
"""

RELEASE = "VELTO program release 2.010 for Linux (English)\n"


DEMO_SECRET = "velto-demo.key"
PUBLIC_KEY = "velto.pub"


def demo_key(keydir):
    """The secret key file of the demo key pair in keydir, made there with
    minisign (without a password) when it is not there yet."""
    secret = os.path.join(keydir, DEMO_SECRET)
    public = os.path.join(keydir, PUBLIC_KEY)
    if not (os.path.isfile(secret) and os.path.isfile(public)):
        os.makedirs(keydir, exist_ok=True)
        subprocess.run(["minisign", "-G", "-W", "-f", "-p", public, "-s", secret], check=True,
                       stdout=subprocess.DEVNULL)
    return secret


def sign(secret, path, comment=None):
    """path's signature into path.minisig (the prehashed form), with its
    trusted comment when given."""
    args = ["minisign", "-S", "-s", secret, "-m", path]
    if comment is not None:
        args += ["-t", comment]
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL)


def mknup(bindir, out, payload, header):
    with tempfile.NamedTemporaryFile(prefix="mksample-", delete=False) as f:
        f.write(payload)
    try:
        args = [os.path.join(bindir, "mknup")]
        for key, value in header.items():
            args += ["--" + key.replace("_", "-"), str(value)]
        subprocess.run(args + [f.name, "-o", out], check=True)
    finally:
        os.unlink(f.name)


def mkrar(bindir, out, entries):
    """A RAR archive of stored entries {name: bytes}, or False without mkrar."""
    tool = os.path.join(bindir, "mkrar")
    if not os.access(tool, os.X_OK):
        return False
    with tempfile.TemporaryDirectory(prefix="mksample-") as tmp:
        args = [tool, out]
        for name, data in entries.items():
            path = os.path.join(tmp, name)
            with open(path, "wb") as f:
                f.write(data)
            args.append(f"{name}={path}")
        subprocess.run(args, check=True)
    return True


def database(header):
    """Payload of a stand-in database file."""
    return (f"VELTO virus database {header['type']} {header['version']} "
            f"build {header['build']} (sample)\n").encode()


def section(kind, header, file_url, size):
    """One section of an update index, as the mirror creator writes it."""
    h = header
    if kind == "base":
        lines = ["[base]", f"version={h['version']}", f"build={h['build']}", f"date={h['date']}",
                 f"app_min={h['app_min']}", f"app_opt={h['app_opt']}"]
    elif kind == "inc":
        lines = ["[inc]", f"version={h['version']}", f"build={h['build']}", f"date={h['date']}",
                 f"req_mod={h['req_mod']}"]
    else:
        lines = [f"[{h['type']}]", f"display_name={h['display_name']}",
                 f"app_build={h['app_build']}", f"date={h['date']}",
                 f"language={h['language']}", f"platform={h['platform']}"]
    lines += [f"file={file_url}", f"filesize={size}", "file_auth=0"]
    if kind == "env":
        lines.append(f"description={h['description']}")
    return "\n".join(lines) + "\n\n"


def write_index(directory, packages, url_prefix):
    """admin.ver for packages [(kind, header, file name)] in directory."""
    text = ""
    for kind, header, name in packages:
        size = os.path.getsize(os.path.join(directory, name))
        text += section(kind, header, url_prefix + name, size)
    with open(os.path.join(directory, "admin.ver"), "w") as f:
        f.write(text)


def fresh(out):
    if os.path.isdir(out):
        shutil.rmtree(out)
    os.makedirs(out)


def build_package(out, bindir, keydir=None):
    fresh(out)
    for name in PROGRAMS:
        shutil.copyfile(os.path.join(bindir, name), os.path.join(out, name))
        os.chmod(os.path.join(out, name), 0o755)
    for name, mode in PACKAGE_FILES.items():
        shutil.copyfile(os.path.join(SOURCE, name), os.path.join(out, name))
        os.chmod(os.path.join(out, name), mode)
    mirror = os.path.join(out, "mirror")
    os.makedirs(mirror)
    mknup(bindir, os.path.join(mirror, "mod_base.nup"), database(PACKAGE_BASE), PACKAGE_BASE)
    mknup(bindir, os.path.join(mirror, "mod_inc.nup"), database(PACKAGE_INC), PACKAGE_INC)
    if keydir:
        secret = demo_key(keydir)
        for name in ("mod_base.nup", "mod_inc.nup"):
            sign(secret, os.path.join(mirror, name))
        shutil.copyfile(os.path.join(keydir, PUBLIC_KEY), os.path.join(out, PUBLIC_KEY))
        os.chmod(os.path.join(out, PUBLIC_KEY), 0o644)
    # A mirror's index names its packages relative to itself.
    write_index(mirror, [("base", PACKAGE_BASE, "mod_base.nup"),
                         ("inc", PACKAGE_INC, "mod_inc.nup")], "%CurrentPath%/")


def build_vendor(out, bindir, keydir=None):
    fresh(out)
    info = os.path.join(out, "upd_info")
    os.makedirs(info)
    mknup(bindir, os.path.join(info, "mod_base.nup"), database(VENDOR_BASE), VENDOR_BASE)
    mknup(bindir, os.path.join(info, "mod_inc.nup"), database(VENDOR_INC), VENDOR_INC)
    packages = [("base", VENDOR_BASE, "mod_base.nup"), ("inc", VENDOR_INC, "mod_inc.nup")]
    archive = os.path.join(out, "linux_en.rar")
    if mkrar(bindir, archive, {"setup.sh": SETUP_SH.encode(), "velto": NEW_VELTO.encode(),
                               "RELEASE": RELEASE.encode()}):
        with open(archive, "rb") as f:
            payload = f.read()
        os.unlink(archive)
        mknup(bindir, os.path.join(info, "linux_en.nup"), payload, VENDOR_ENV)
        packages.append(("env", VENDOR_ENV, "linux_en.nup"))
    else:
        print("mksample: no mkrar, the vendor tree has no environment package", file=sys.stderr)
    write_index(info, packages, "%CurrentPath%")
    if keydir:
        secret = demo_key(keydir)
        for _, _, name in packages:
            sign(secret, os.path.join(info, name))
        sign_index(secret, info)


def sign_index(secret, info):
    """Sign the index in info with the time of signing, which lets a mirror
    refuse this index played again once it has seen a newer one."""
    sign(secret, os.path.join(info, "admin.ver"),
         "timestamp:%d\tfile:admin.ver" % int(time.time()))


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("what", choices=["package", "vendor"])
    p.add_argument("out")
    p.add_argument("--bin", required=True, help="directory of the built programs")
    p.add_argument("--key", help="directory of the demo key pair: sign the packages")
    a = p.parse_args()
    if a.what == "package":
        build_package(a.out, a.bin, a.key)
    else:
        build_vendor(a.out, a.bin, a.key)


if __name__ == "__main__":
    main()
