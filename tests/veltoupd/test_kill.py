"""A run killed at any moment leaves each live database file whole."""
import os
import random
import re
import signal
import subprocess
import time

from runlib import base_module, incremental, installation
from vtest import TempDirTest, read, velto_ver, write

MIB = 1024 * 1024
OLD_BASE = b"A" * (3 * MIB)
OLD_INC = b"a" * (2 * MIB)
NEW_BASE = b"B" * (3 * MIB)
NEW_INC = b"b" * (2 * MIB)
OLD_VER = dict(version="v500", build=500, mod_build=500, app_build=1200)
NEW_VER = dict(version="v512", build=512, mod_build=510, app_build=1200)
TRIALS = 60


class KilledRun(TempDirTest):

    def reset(self):
        write(self.inst + "velto.ver", velto_ver(**OLD_VER))
        write(self.inst + "velto.000", OLD_BASE)
        write(self.inst + "veltoupd.000", OLD_INC)

    def start(self):
        return subprocess.Popen(self.cmd, stdout=subprocess.DEVNULL)

    def test_sigkill_at_random_moments(self):
        self.inst, _, self.cmd = installation(self.tmp, {
            "mod_base.nup": base_module(510, NEW_BASE),
            "mod_inc.nup": incremental(512, 510, NEW_INC)}, **OLD_VER)
        # How long a whole run takes here: the kills are spread over it.
        durations = []
        for _ in range(3):
            self.reset()
            t = time.monotonic()
            self.assertEqual(self.start().wait(60), 2)
            durations.append(time.monotonic() - t)
        span = sorted(durations)[1] * 1.2
        seed = random.randrange(1 << 30)
        rnd = random.Random(seed)
        seen = set()
        for trial in range(TRIALS):
            self.reset()
            p = self.start()
            time.sleep(rnd.uniform(0, span))
            p.send_signal(signal.SIGKILL)
            p.wait(60)
            note = "trial %d, seed %d" % (trial, seed)
            base = read(self.inst + "velto.000")
            inc = read(self.inst + "veltoupd.000")
            ver = read(self.inst + "velto.ver")
            self.assertIn(base, (OLD_BASE, NEW_BASE), note)
            self.assertIn(inc, (OLD_INC, NEW_INC), note)
            self.assertIn(ver, (velto_ver(**OLD_VER), velto_ver(**NEW_VER)), note)
            # velto.ver is written last: a new one means both files are new.
            if ver == velto_ver(**NEW_VER):
                self.assertEqual((base, inc), (NEW_BASE, NEW_INC), note)
            seen.add((base == NEW_BASE, inc == NEW_INC, ver == velto_ver(**NEW_VER)))
        # The kills landed in more than one place of the run.
        self.assertGreater(len(seen), 1, seen)

        # Whatever an interrupted run left, the next run completes it.
        self.assertEqual(self.start().wait(60) in (1, 2), True)
        self.assertEqual(read(self.inst + "velto.000"), NEW_BASE)
        self.assertEqual(read(self.inst + "veltoupd.000"), NEW_INC)
        self.assertTrue(re.search(rb"build=512\r\nmod_build=510\r\n",
                                  read(self.inst + "velto.ver")))
