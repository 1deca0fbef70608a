"""minisign key pairs and signatures for the tests, made by Debian's minisign."""
import base64
import os
import shutil
import subprocess

HAVE_MINISIGN = shutil.which("minisign") is not None


def make_key(directory, name):
    """A key pair without password: (public-key file, secret-key file)."""
    os.makedirs(directory, exist_ok=True)
    pub = os.path.join(directory, name + ".pub")
    sec = os.path.join(directory, name + ".key")
    subprocess.run(["minisign", "-G", "-W", "-f", "-p", pub, "-s", sec], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return pub, sec


def sign(secret, path, sig=None, legacy=False, comment=None):
    """Sign path with the secret-key file into sig (path + ".minisig")."""
    args = ["minisign", "-S", "-s", secret, "-m", path, "-x", sig or path + ".minisig"]
    if legacy:
        args.append("-l")
    if comment is not None:
        args += ["-t", comment]
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return sig or path + ".minisig"


def verifies(pub, path, sig=None):
    """Whether minisign itself accepts the signature of path."""
    args = ["minisign", "-V", "-q", "-p", pub, "-m", path]
    if sig:
        args += ["-x", sig]
    return subprocess.run(args, stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL).returncode == 0


def key_id(pub):
    """The id of the (first) key of a public-key file as minisign prints it:
    its 8 stored bytes read as a little-endian number, upper-case hex."""
    with open(pub) as f:
        lines = [l.strip() for l in f if l.strip() and not l.startswith("untrusted comment:")]
    raw = base64.b64decode(lines[0])
    return "%X" % int.from_bytes(raw[2:10], "little")


def key_ids(signed_by, *expected):
    """The key ids a refusal names after its reason, as bytes:
    b" (key id S, expected E1 or E2)"; signed_by None when no signature was
    read."""
    names = [key_id(p) for p in expected]
    wanted = " or ".join(names) if len(names) < 3 else ", ".join(names[:-1]) + " or " + names[-1]
    found = "key id %s, " % key_id(signed_by) if signed_by else ""
    return (" (%sexpected %s)" % (found, wanted)).encode()
