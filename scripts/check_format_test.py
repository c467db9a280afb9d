#!/usr/bin/env python3
"""The format check against planted sources: a file that clang-format would
change is named, with how many lines, and fails the check; formatted files
and lines between `// clang-format off` and `on` pass. Exits 77 (a skip)
without clang-format."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

here = os.path.dirname(os.path.abspath(__file__))
root = os.path.normpath(os.path.join(here, ".."))
program = os.environ.get("CLANG_FORMAT", "clang-format-14")

FORMATTED = '#include <cstdint>\n#include <vector>\n\nint f(int a) { return a + 1; }\n'
GUARDED = ('// clang-format off\n#include <winsock2.h>  // before windows.h\n#include <windows.h>\n'
           '// clang-format on\n')

# (case, file name, text, what the report names or None)
CASES = [
    ("formatted", "good.cpp", FORMATTED, None),
    ("an order kept on purpose", "guarded.h", GUARDED, None),
    ("includes out of order", "order.cpp", "#include <vector>\n#include <cstdint>\n", "order.cpp: 2 line(s)"),
    ("a line over the limit", "long.h", "int f(int a, int b) { return " + " + ".join(["a"] * 48) + "; }\n",
     "long.h: "),
    ("spacing", "space.cpp", "int  f( int a ){return a;}\n", "space.cpp: 2 line(s)"),
]


class Format(unittest.TestCase):
    def run_check(self, name, text):
        with tempfile.TemporaryDirectory() as planted:
            shutil.copy(os.path.join(root, ".clang-format"), planted)
            os.mkdir(os.path.join(planted, "src"))
            with open(os.path.join(planted, "src", name), "w") as f:
                f.write(text)
            return subprocess.run([sys.executable, os.path.join(here, "check-format.py"), planted, "src"],
                                  capture_output=True, text=True)

    def test_cases(self):
        for case, name, text, report in CASES:
            with self.subTest(case):
                done = self.run_check(name, text)
                self.assertEqual(done.returncode, 1 if report else 0, done.stdout + done.stderr)
                if report:
                    self.assertIn("src/" + report, done.stdout)


if __name__ == "__main__":
    if not shutil.which(program):
        print(f"{program} is not installed", file=sys.stderr)
        sys.exit(77)
    unittest.main()
