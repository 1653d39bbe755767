#!/usr/bin/env python3
"""The layering check finds what it must: each case builds a small tree
with one include and expects the checker's verdict on it."""
import os
import subprocess
import sys
import tempfile
import unittest

CHECKER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check_layers.py")

FACES = ["core.h", "bus.h", "settings.h", "crypto.h", "net.h", "cli.h", "boot.h", "efi.h"]


def run(files):
    with tempfile.TemporaryDirectory() as root:
        for face in FACES:
            os.makedirs(os.path.join(root, "include"), exist_ok=True)
            open(os.path.join(root, "include", face), "w").close()
        for path, text in files.items():
            os.makedirs(os.path.dirname(os.path.join(root, path)), exist_ok=True)
            with open(os.path.join(root, path), "w") as f:
                f.write(text)
        done = subprocess.run([sys.executable, CHECKER, root], capture_output=True, text=True)
        return done.returncode, done.stdout


class Layering(unittest.TestCase):
    CASES = [
        # (name, files, passes, words in the message)
        ("own folder", {"net/a.cpp": '#include "net/b.h"\n', "net/b.h": ""}, True, None),
        ("a lower face", {"net/a.cpp": '#include "settings.h"\n'}, True, None),
        ("core below everything", {"efi/a.cpp": '#include "core.h"\n'}, True, None),
        ("the composition root takes internals", {"tables/a.cpp": '#include "net/b.h"\n', "net/b.h": ""}, True, None),
        ("cli and boot meet through faces", {"boot/a.cpp": '#include "cli.h"\n', "cli/b.cpp": '#include "boot.h"\n'},
         True, None),
        ("an upward face", {"core/a.cpp": '#include "net.h"\n'}, False, "core must not use net"),
        ("an upward internal", {"settings/a.h": '#include "net/b.h"\n', "net/b.h": ""}, False,
         "settings must not use net"),
        ("a lower subsystem's internals", {"net/a.cpp": '#include "settings/tree.h"\n', "settings/tree.h": ""},
         False, 'include its face "settings.h"'),
        ("cli reaching into boot", {"cli/a.cpp": '#include "boot/image.h"\n', "boot/image.h": ""}, False,
         'include its face "boot.h"'),
        ("drivers above the stack", {"net/a.cpp": '#include "nic.h"\n'}, False, "net must not use nic"),
        ("an InfiniBand adapter on the core's face",
         {"drivers/infiniband/a.cpp": '#include "infiniband.h"\n', "drivers/infiniband/a.h": '#include "net.h"\n'},
         True, None),
        ("the InfiniBand core reaching into an adapter",
         {"net/infiniband/a.cpp": '#include "drivers/infiniband/mt25408.h"\n', "drivers/infiniband/mt25408.h": ""},
         False, "infiniband must not use infiniband_nic"),
        ("the InfiniBand core on the adapters' face", {"net/infiniband/a.h": '#include "infiniband_nic.h"\n'}, False,
         "infiniband must not use infiniband_nic"),
        ("an InfiniBand adapter reaching into the core",
         {"drivers/infiniband/a.cpp": '#include "net/infiniband/ib_device.h"\n', "net/infiniband/ib_device.h": ""},
         False, 'include its face "infiniband.h"'),
        ("a loop of headers", {"core/a.h": '#include "core/b.h"\n', "core/b.h": '#include "core/a.h"\n'}, False,
         "include loop"),
    ]

    def test_cases(self):
        for name, files, passes, words in self.CASES:
            with self.subTest(name):
                rc, out = run(files)
                self.assertEqual(rc == 0, passes, out)
                if words:
                    self.assertIn(words, out)


if __name__ == "__main__":
    unittest.main()
