#!/usr/bin/env python3
"""scripts/check-layers on small made-up trees: it fails on each kind of
finding it promises, passes a tree that keeps the layers, and a baseline
line that no longer matches anything fails too."""
import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "check-layers")

# A tree that keeps every rule: each layer includes the one beneath it.
CLEAN = {
    "dos/files.h": "#pragma once\n",
    "dos/files.cc": '#include "dos/files.h"\n',
    "dos/internal.h": '#pragma once\n#include "dos/files.h"\n',
    "dos/names.cc": '#include "dos/internal.h"\n',
    "isam/isam.h": '#pragma once\n#include "dos/files.h"\n',
    "isam/isam.cc": '#include "isam/isam.h"\n#include "isam/pages.h"\n',
    "isam/pages.h": "#pragma once\n",
    "isam/pages.cc": '#include "isam/pages.h"\n',
    "hostdb/users.h": '#pragma once\n#include "isam/isam.h"\n',
    "hostdb/users.cc": '#include "hostdb/users.h"\n',
    "frame/run.cc": '#include "hostdb/users.h"\n',
    "programs/tool/main.cc": '#include "frame/run.h"\n#include "programs/tool/table.h"\n',
    "programs/tool/table.h": "#pragma once\n",
    "frame/run.h": "#pragma once\n",
}


def run(extra, baseline=None):
    with tempfile.TemporaryDirectory() as root:
        for path, text in {**CLEAN, **extra}.items():
            os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
            with open(os.path.join(root, path), "w") as f:
                f.write(text)
        args = [sys.executable, SCRIPT, root]
        if baseline is not None:
            with open(os.path.join(root, "baseline.txt"), "w") as f:
                f.write(baseline)
            args += ["--baseline", os.path.join(root, "baseline.txt")]
        p = subprocess.run(args, capture_output=True, text=True)
        return p.returncode, p.stdout


class CheckLayersTest(unittest.TestCase):
    def test_clean_tree_passes(self):
        self.assertEqual(run({}), (0, ""))

    def test_each_kind_of_finding_fails(self):
        cases = [
            ("upward", {"isam/pages.cc": '#include "hostdb/users.h"\n'},
             'isam/pages.cc:1: #include "hostdb/users.h"  [isam may not include hostdb]'),
            ("skips a layer", {"programs/tool/main.cc": '#include "isam/isam.h"\n'},
             "[programs may not include isam]"),
            ("engine inside", {"hostdb/users.cc": '#include "isam/pages.h"\n'},
             "[isam/pages.h is inside isam/: use isam/isam.h, isam/keycode.h]"),
            ("dos private", {"isam/pages.cc": '#include "dos/internal.h"\n'},
             "[dos/internal.h is private to dos/]"),
            ("tests", {"frame/run.cc": '#include "tests/support/temp_dir.h"\n'},
             "[code outside tests/ may not include tests/]"),
            ("other program", {"programs/other/main.cc": '#include "programs/tool/table.h"\n'},
             "[programs/other may not include programs/tool]"),
            ("missing", {"frame/run.cc": '#include "frame/gone.h"\n'}, "[no such file]"),
            ("seam block keeps the layer rules",
             {"dos/files.cc": '#ifdef DOS_FAULT_SEAM\n#include "isam/isam.h"\n#endif\n'},
             "[dos may not include isam]"),
            ("circle", {"isam/pages.cc": '#include "isam/isam.h"\n'},
             "circle: isam/isam <-> isam/pages"),
            ("circle through a header without a source",
             {"dos/names.h": "#pragma once\n", "dos/files.cc": '#include "dos/names.h"\n',
              "dos/internal.h": '#pragma once\n#include "dos/files.h"\n#include "dos/names.h"\n',
              "dos/names.cc": '#include "dos/names.h"\n#include "dos/internal.h"\n'},
             "circle: dos/files <-> dos/names"),
        ]
        for name, extra, expected in cases:
            with self.subTest(name):
                code, out = run(extra)
                self.assertEqual(code, 1, out)
                self.assertIn(expected, out)

    def test_seam_only_include_makes_no_circle(self):
        extra = {"isam/pages.cc": '#ifdef DOS_FAULT_SEAM\n#include "isam/isam.h"\n#endif\n'}
        self.assertEqual(run(extra), (0, ""))
        extra = {"isam/pages.cc": '#ifndef DOS_FAULT_SEAM\n#else\n#include "isam/isam.h"\n#endif\n'}
        self.assertEqual(run(extra), (0, ""))
        extra = {"isam/pages.cc": '#ifdef DOS_FAULT_SEAM\n#else\n#include "isam/isam.h"\n#endif\n'}
        self.assertEqual(run(extra)[0], 1)

    def test_baseline_hides_known_findings_and_fails_when_stale(self):
        upward = {"isam/pages.cc": '#include "programs/tool/table.h"\n'}
        known = 'isam/*: #include "programs/*"  [isam may not include programs]\n'
        self.assertEqual(run(upward, "# comment\n" + known), (0, ""))
        code, out = run(upward, known + "circle: isam/*\n")
        self.assertEqual(code, 1)
        self.assertIn("baseline: nothing matches 'circle: isam/*' any more", out)
        code, out = run({}, known)
        self.assertEqual(code, 1)
        self.assertIn("nothing matches 'isam/*", out)
        # A baseline line covers its own kind of finding only.
        code, out = run({**upward, "frame/run.cc": '#include "programs/tool/table.h"\n'}, known)
        self.assertEqual(code, 1)
        self.assertIn("[frame may not include programs]", out)


if __name__ == "__main__":
    unittest.main()
