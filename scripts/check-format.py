#!/usr/bin/env python3
"""Checks that the C++ sources are as clang-format leaves them, by the tree's
.clang-format: it names every file that differs and how many of its lines.
Includes whose order matters (winsock2.h before windows.h) sit between
`// clang-format off` and `// clang-format on`. Exits 77 (a skip) without
clang-format.
  usage: check-format.py [ROOT [DIR...]]   (default: the tree, its
         src tools tests bench fuzz; CLANG_FORMAT names the program,
         default clang-format-14)
"""

import concurrent.futures
import difflib
import os
import shutil
import subprocess
import sys

DIRS = ("src", "tools", "tests", "bench", "fuzz")
SUFFIXES = (".h", ".cpp")


def sources(root, dirs):
    for top in dirs:
        for folder, subdirs, files in os.walk(os.path.join(root, top)):
            subdirs[:] = sorted(d for d in subdirs if d != "seeds")
            for name in sorted(files):
                if name.endswith(SUFFIXES):
                    yield os.path.join(folder, name)


def differing_lines(program, path):
    """How many lines clang-format would remove from or add to the file at path."""
    with open(path, encoding="utf-8") as f:
        text = f.read()
    formatted = subprocess.run([program, "--style=file", "--assume-filename=" + path],
                               input=text, capture_output=True, text=True, check=True).stdout
    diff = difflib.unified_diff(text.splitlines(), formatted.splitlines(), lineterm="", n=0)
    return sum(1 for line in diff if line[:1] in "-+" and line[:3] not in ("---", "+++"))


def main(argv):
    root = os.path.abspath(argv[1]) if len(argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
    dirs = argv[2:] or DIRS
    program = os.environ.get("CLANG_FORMAT", "clang-format-14")
    if shutil.which(program) is None:
        print(f"{program} not found: the format check is skipped")
        return 77
    paths = list(sources(root, dirs))
    with concurrent.futures.ThreadPoolExecutor(os.cpu_count() or 1) as pool:
        counts = list(pool.map(lambda path: differing_lines(program, path), paths))
    failed = 0
    for path, n in zip(paths, counts):
        if n:
            print(f"{os.path.relpath(path, root)}: {n} line(s) differ from clang-format "
                  f"({program} -i --style=file FILE mends it)")
            failed += 1
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
