#!/usr/bin/env python3
"""Checks every `#include "dir/..."` under src/ against the one-way layering.

A directory may include its own headers, those of the directories listed for
it below, and nothing else of src/. Includes whose first part is not a
directory of src/ (lwIP's, a file beside the includer) are not ours to check.
  usage: check-layering.py [SRC_DIR]
"""

ALLOWED = {
    "base": set(),  # includes nothing above it
    "lan": {"base"},
    "wg": {"base"},  # its tunnel and binding interfaces only, never the engine
    "netstack": {"base", "wg"},  # a user-space stack is a wg tunnel device
    "control": {"base", "lan"},  # admission checks names by lan's rules; never engine or session
    # reason: the port mapper's tests take its "net: " lines; wincall: IP
    # Helper's change notifications
    "engine": {"base", "wg", "netstack", "system", "reason", "wincall"},
    "reason": {"base"},
    "wincall": {"base", "reason"},  # its failures are reason's system codes and refusals
    "system": {"base", "wg", "reason", "wincall"},  # an interface is a wg tunnel device
    "systemdns": {"base", "lan", "system", "reason", "wincall"},
    "session": {"base", "control", "engine", "lan", "systemdns"},
    "entry": {"base", "session", "engine", "systemdns", "system"},
    "launcher": set(),  # links against nothing of brisel
    "remover": set(),
}

import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"/]+)/')


def violations(src):
    dirs = {d for d in os.listdir(src) if os.path.isdir(os.path.join(src, d))}
    for d in sorted(dirs):
        if d not in ALLOWED:
            yield f"{d}/: a directory of src/ missing from the layering table"
            continue
        for root, _, files in os.walk(os.path.join(src, d)):
            for name in sorted(files):
                path = os.path.join(root, name)
                with open(path, encoding="utf-8", errors="replace") as f:
                    for number, line in enumerate(f, 1):
                        m = INCLUDE.match(line)
                        if not m or m.group(1) not in dirs or m.group(1) == d:
                            continue
                        if m.group(1) not in ALLOWED[d]:
                            rel = os.path.relpath(path, src)
                            yield f"{rel}:{number}: {d} may not include {m.group(1)}/"


def main():
    src = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "src")
    found = list(violations(src))
    for v in found:
        print(v, file=sys.stderr)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
