#!/usr/bin/python3
"""The layer check on small made-up trees: which include cycles fail, and that it names the lines closing them."""

import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "check-layers")


def run(files, known=None):
    with tempfile.TemporaryDirectory() as root:
        for rel, text in files.items():
            path = os.path.join(root, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
        args = ["/usr/bin/python3", SCRIPT]
        if known is not None:
            known_path = os.path.join(root, "known.txt")
            with open(known_path, "w", encoding="utf-8") as f:
                f.write(known)
            args += ["--known", known_path]
        done = subprocess.run(args + [root], capture_output=True, text=True, timeout=60)
        return done.returncode, done.stdout


class CheckLayersTest(unittest.TestCase):
    def test_cases(self):
        cases = [
            # (name, files, known, exit code, lines the output must hold, lines it must not)
            ("two folders including each other",
             {"engine/a/x.hpp": '#include "engine/b/y.hpp"\n',
              "engine/b/y.cpp": '#include <vector>\n\n#include "engine/a/x.hpp"\n'},
             None, 1,
             ["engine/a -> engine/b", 'engine/a/x.hpp:1: #include "engine/b/y.hpp"',
              "engine/b -> engine/a", 'engine/b/y.cpp:3: #include "engine/a/x.hpp"'], []),
            ("a cycle through three folders, across engine and shell",
             {"engine/a/x.cpp": '#include "engine/b/y.hpp"\n',
              "engine/b/y.hpp": '#  include "shell/c/z.hpp"\n',
              "shell/c/z.hpp": '#include "engine/a/x.hpp"\n',
              "engine/d/w.hpp": '#include "engine/a/x.hpp"\n'},
             None, 1,
             ["engine/a/x.cpp:1:", "engine/b/y.hpp:1:", "shell/c/z.hpp:1:"], ["engine/d"]),
            ("layers in one direction, includes within a folder and of the system",
             {"engine/a/x.hpp": '#include "engine/a/inner/v.hpp"\n#include <map>\n',
              "engine/a/inner/v.hpp": '#include "engine/a/x.hpp"\n',
              "engine/b/y.hpp": '#include "engine/a/x.hpp"\n',
              "shell/c/z.cpp": '#include "engine/b/y.hpp"\n#include "engine/a/x.hpp"\n',
              "tests/t.cpp": '#include "shell/c/z.hpp"\n',
              "engine/a/notes.md": '#include "engine/b/y.hpp"\n'},
             None, 0, ["layers: no new cycle"], []),
            ("a known pair passes, a new one in the same cycle fails alone",
             {"shell/a/x.hpp": '#include "shell/b/y.hpp"\n',
              "shell/b/y.hpp": '#include "shell/a/x.hpp"\n'},
             "# still to untangle\nshell/a -> shell/b\n", 1,
             ["shell/b -> shell/a", "shell/b/y.hpp:1:"], ["shell/a -> shell/b"]),
            ("a cycle all of whose pairs are known",
             {"shell/a/x.hpp": '#include "shell/b/y.hpp"\n',
              "shell/b/y.hpp": '#include "shell/a/x.hpp"\n'},
             "shell/a -> shell/b\nshell/b -> shell/a  # both\n", 0, ["2 known pairs"], []),
        ]
        for name, files, known, code, present, absent in cases:
            with self.subTest(name):
                got, out = run(files, known)
                self.assertEqual(got, code, out)
                for line in present:
                    self.assertIn(line, out)
                for line in absent:
                    self.assertNotIn(line, out)


if __name__ == "__main__":
    sys.exit(unittest.main())
