#!/usr/bin/env python3
"""Parses every C++ translation unit of a build with clang and fails on a
dropped [[nodiscard]] result.

GCC 12 does not warn about a dropped co_await result, and most functions that
return errors are coroutines; clang does. Each unit is parsed only
(-fsyntax-only) with the flags of its compile command and every warning off
but unused-result, which is an error.
The units of a cross build (mingw-w64) are parsed for its target, with the
cross compiler's own C++ and system headers.
  usage: check-unused-results.py BUILD_DIR [-j JOBS]   (BUILD_DIR holds the
         compile_commands.json of a build, native or cross; CLANGXX names the
         compiler, default clang++-14)
"""

import argparse
import concurrent.futures
import json
import os
import re
import shlex
import subprocess
import sys

FLAGS = ["-fsyntax-only", "-Wno-everything", "-Werror=unused-result"]
SOURCE_DIRS = ("src", "tools", "tests", "bench", "fuzz")


def cross_arguments(compiler):
    """For a cross compiler (TARGET-g++...), the clang arguments that parse as
    it does: its target and its header search list; none for a native one."""
    name = os.path.basename(compiler)
    if "-g++" not in name or name.startswith("g++"):
        return []
    target = name.split("-g++")[0]
    listing = subprocess.run([compiler, "-v", "-E", "-x", "c++", os.devnull],
                             capture_output=True, text=True).stderr.splitlines()
    start = listing.index("#include <...> search starts here:") + 1
    end = listing.index("End of search list.")
    # GCC's own headers (its intrinsics) are for GCC alone: clang brings its own.
    dirs = [os.path.normpath(d.strip()) for d in listing[start:end]]
    dirs = [d for d in dirs if not re.search(r"/lib/gcc/[^/]+/[^/]+/include(?:-fixed)?$", d)]
    return [f"--target={target}", "-nostdinc++", "-nostdlibinc"] + [
        a for d in dirs for a in ("-isystem", d)]


def units(build, root):
    """(file, directory, clang arguments) for each C++ unit of the tree."""
    with open(os.path.join(build, "compile_commands.json")) as f:
        commands = json.load(f)
    ours = tuple(os.path.join(root, d) + os.sep for d in SOURCE_DIRS)
    cross = {}
    for c in commands:
        path = os.path.normpath(os.path.join(c["directory"], c["file"]))
        if not path.startswith(ours) or not path.endswith(".cpp"):
            continue
        args = c["arguments"] if "arguments" in c else shlex.split(c["command"])
        if args[0] not in cross:
            cross[args[0]] = cross_arguments(args[0])
        kept, skip = list(cross[args[0]]), False
        for a in args[1:]:
            if skip:
                skip = False
            elif a in ("-o", "-c"):
                skip = True
            elif not a.startswith("-o"):
                kept.append(a)
        if path not in kept and c["file"] not in kept:
            kept.append(path)
        yield path, c["directory"], kept


def parse(clang, unit):
    path, directory, args = unit
    done = subprocess.run([clang] + FLAGS + args, cwd=directory, capture_output=True, text=True)
    return path, done.returncode, done.stderr


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build")
    parser.add_argument("-j", "--jobs", type=int, default=os.cpu_count())
    parser.add_argument("--root", default=os.path.normpath(os.path.join(os.path.dirname(__file__), "..")))
    opts = parser.parse_args()
    clang = os.environ.get("CLANGXX", "clang++-14")
    todo = list(units(opts.build, os.path.abspath(opts.root)))
    if not todo:
        print(f"check-unused-results: no C++ units of the tree in {opts.build}", file=sys.stderr)
        return 1
    failed = 0
    with concurrent.futures.ThreadPoolExecutor(max(1, opts.jobs)) as pool:
        for path, code, errors in pool.map(lambda u: parse(clang, u), todo):
            if code:
                failed += 1
                sys.stderr.write(errors)
    print(f"check-unused-results: {len(todo)} units, {failed} with a dropped result", file=sys.stderr)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
