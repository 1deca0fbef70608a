"""Test certificates made by Debian's openssl program: a CA and server
certificates it signs, in a directory of the caller's.

    ca = TestCA(dir)                      # ca.pem, the CA to trust
    cert, key = ca.server("srv", dns=["localhost"], ips=["127.0.0.1", "::1"])

Keys are P-256; certificates are valid from an hour ago for two days.
"""
import os
import shutil
import subprocess
import tempfile

OPENSSL = "openssl"


def _run(args, cwd):
    p = subprocess.run([OPENSSL] + args, cwd=cwd, stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, timeout=60)
    if p.returncode != 0:
        raise RuntimeError("openssl %s failed: %s" % (args[0], p.stderr.decode(errors="replace")))


class TestCA:
    def __init__(self, directory, name="Velto Test CA"):
        self.dir = directory
        os.makedirs(directory, exist_ok=True)
        self.pem = os.path.join(directory, "ca.pem")
        self.key = os.path.join(directory, "ca.key")
        _run(["req", "-x509", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
              "-nodes", "-keyout", self.key, "-out", self.pem, "-days", "2", "-subj", "/CN=" + name,
              "-addext", "basicConstraints=critical,CA:TRUE",
              "-addext", "keyUsage=critical,keyCertSign,cRLSign"], directory)

    def server(self, stem, dns=(), ips=()):
        """A server certificate for the given names and addresses; returns
        the paths (certificate, key)."""
        cert = os.path.join(self.dir, stem + ".pem")
        key = os.path.join(self.dir, stem + ".key")
        csr = os.path.join(self.dir, stem + ".csr")
        ext = os.path.join(self.dir, stem + ".ext")
        sans = ["DNS:" + d for d in dns] + ["IP:" + i for i in ips]
        cn = (list(dns) + list(ips) + ["server"])[0]
        with open(ext, "w") as f:
            f.write("basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                    "extendedKeyUsage=serverAuth\nsubjectAltName=%s\n" % ",".join(sans))
        _run(["req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
              "-keyout", key, "-out", csr, "-subj", "/CN=" + cn], self.dir)
        _run(["x509", "-req", "-in", csr, "-CA", self.pem, "-CAkey", self.key,
              "-CAcreateserial", "-out", cert, "-days", "2", "-extfile", ext], self.dir)
        return cert, key


class WithCertificates:
    """A mixin for a unittest.TestCase: a CA made once for the class
    (cls.ca) and two server certificates (certificate, key) it signed:
    cls.good for localhost, 127.0.0.1 and ::1, cls.wrong for wrong.example."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.certdir = tempfile.mkdtemp(prefix="velto-certs-")
        cls.ca = TestCA(cls.certdir)
        cls.good = cls.ca.server("good", dns=["localhost"], ips=["127.0.0.1", "::1"])
        cls.wrong = cls.ca.server("wrong", dns=["wrong.example"])

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.certdir, True)
        super().tearDownClass()
