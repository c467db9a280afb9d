#!/usr/bin/env python3
"""The unused-result pass against planted units: a dropped result, awaited or
returned, fails the pass; a kept one does not. Exits 77 (a skip) without
clang."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

here = os.path.dirname(os.path.abspath(__file__))
root = os.path.normpath(os.path.join(here, ".."))
clang = os.environ.get("CLANGXX", "clang++-14")

PRELUDE = """#include "base/asio.h"
#include "base/error.h"
base::Error check();
asio::awaitable<base::Error> send();
"""

# (case, body of a coroutine, whether the pass fails)
CASES = [
    ("both kept", "auto op = send();\nauto e = co_await std::move(op);\nif (e || check()) co_return;", False),
    ("an awaited result dropped", "auto op = send();\nco_await std::move(op);", True),
    ("a returned result dropped", "check();", True),
]


class UnusedResults(unittest.TestCase):
    def run_pass(self, body):
        with tempfile.TemporaryDirectory() as planted:
            os.mkdir(os.path.join(planted, "fuzz"))
            unit = os.path.join(planted, "fuzz", "planted.cpp")
            with open(unit, "w") as f:
                f.write(PRELUDE + "asio::awaitable<void> planted() {\n" + body + "\n}\n")
            with open(os.path.join(planted, "compile_commands.json"), "w") as f:
                json.dump([{"directory": planted, "file": unit,
                            "command": f"c++ -std=c++20 -I{root}/src -c {unit} -o planted.o"}], f)
            return subprocess.run([sys.executable, os.path.join(here, "check-unused-results.py"), planted,
                                   "--root", planted], capture_output=True, text=True)

    def test_cases(self):
        for name, body, fails in CASES:
            with self.subTest(name):
                done = self.run_pass(body)
                self.assertEqual(done.returncode != 0, fails, done.stderr)
                if fails:
                    self.assertIn("nodiscard", done.stderr)


if __name__ == "__main__":
    if not shutil.which(clang):
        print(f"{clang} is not installed", file=sys.stderr)
        sys.exit(77)
    unittest.main()
