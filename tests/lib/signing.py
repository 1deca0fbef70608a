"""minisign key pairs and signatures for the tests, made by Debian's minisign."""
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
