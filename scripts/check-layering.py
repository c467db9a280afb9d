#!/usr/bin/env python3
"""Checks the tree against the one-way layering between its parts.

A part is a directory of src/ (a subsystem), or tools/, tests/, bench/ or
fuzz/ as a whole. A part may use its own code, that of the parts listed for
it below, and nothing else of the tree; three things are checked against the
one table:
  - includes: every `#include "..."` or `<...>` that names a file of the tree
    (resolved as the compiler would: beside the includer, then against src/,
    tests/ and the tools' folders, so "../session/x.h" and <session/x.h> count
    as what they are);
  - names: a subsystem's namespace (`sys::`, `engine::`, ...) used in a part
    that may not use that subsystem, which catches types that arrive through
    another part's header;
  - test code: product code of src/ never includes test code (a test
    program, or a file of a subsystem's testing/ folder, where its doubles,
    fixtures and test servers live);
  - links (with --targets, the list CMake writes at configure time): every
    library or program a CMake target links, by the part its folder is in;
    and no product target of src/ links a test-only one.
Test code in src/ (a test program, or a file of a `testing/` folder) may also
use tools/ (the test servers), tests/support/ and every subsystem below its
own through any number of layers (a test double names what the interface it
implements takes).
  usage: check-layering.py [ROOT] [--targets FILE]
"""

import argparse
import json
import os
import re
import sys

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
    # The session makes each connection's operating-system interface, closes
    # it in teardown and reports its step errors.
    "session": {"base", "control", "engine", "lan", "system", "systemdns"},
    "entry": {"base", "session", "engine", "systemdns", "system"},
    "launcher": set(),  # links against nothing of brisel
    "remover": set(),
}
SUBSYSTEMS = set(ALLOWED)
OUTSIDE = {
    # The servers speak the node's wire formats; they are not the node.
    "tools": {"base", "wg", "engine"},
    "tests": SUBSYSTEMS | {"tools"},
    "bench": SUBSYSTEMS | {"tools"},
    "fuzz": SUBSYSTEMS | {"tools"},
}
# The parts test code in src/ may use besides its subsystem's own.
TEST_EXTRAS = {"tools", "tests"}


def below(part):
    """Every subsystem under `part`, through any number of layers."""
    seen, todo = set(), list(ALLOWED[part])
    while todo:
        p = todo.pop()
        if p not in seen:
            seen.add(p)
            todo.extend(ALLOWED[p])
    return seen

# Each subsystem's namespaces (their test helpers' namespaces are left out).
NAMESPACES = {
    "base": "base", "api": "base", "control": "control", "engine": "engine", "entry": "entry",
    "lan": "lan", "netstack": "netstack", "reason": "reason", "session": "session",
    "sys": "system", "systemdns": "systemdns", "wg": "wg", "wincall": "wincall",
    "launcher": "launcher", "remover": "remover",
}

SOURCES = (".h", ".cpp", ".c")
INCLUDE = re.compile(r'^\s*#\s*include\s+(["<])([^">]+)[">]')
QUALIFIED = re.compile(r"(?<![\w:.>])([a-z]\w*)::|\busing\s+namespace\s+([a-z]\w*)\s*;")


def is_test_code(rel):
    """Whether a file of src/ is test code: a test program or script (its
    name's stem ends in _test, before a platform suffix), or a file of a
    testing/ folder."""
    parts = rel.split("/")
    stem = os.path.splitext(parts[-1])[0]
    return "testing" in parts[:-1] or re.search(r"_test(?:_win|_posix|_linux)?$", stem) is not None


def part_of(rel):
    parts = rel.split("/")
    if parts[0] == "src" and len(parts) > 2:
        return parts[1]
    return parts[0] if parts[0] in OUTSIDE else None


def blank_comments(text):
    text = re.sub(r"/\*.*?\*/", lambda m: re.sub(r"[^\n]", " ", m.group(0)), text, flags=re.S)
    text = re.sub(r"//[^\n]*", "", text)
    return re.sub(r'"(?:\\.|[^"\\\n])*"', '""', text)


class Tree:
    def __init__(self, root):
        self.root = os.path.abspath(root)
        self.files = set()
        for top in ["src"] + list(OUTSIDE):
            for base, _, names in os.walk(os.path.join(self.root, top)):
                for name in names:
                    if name.endswith(SOURCES):
                        self.files.add(os.path.relpath(os.path.join(base, name), self.root))
        tools = os.path.join(self.root, "tools")
        self.search = ["src", "tests"] + sorted(
            os.path.join("tools", d) for d in (os.listdir(tools) if os.path.isdir(tools) else [])
            if os.path.isdir(os.path.join(tools, d)))

    def resolve(self, includer, quote, name):
        bases = ([os.path.dirname(includer)] if quote == '"' else []) + self.search
        for base in bases:
            rel = os.path.normpath(os.path.join(base, name))
            if rel in self.files:
                return rel
        return None


def may_use(user_rel, part, used):
    if used == part:
        return True
    if part in OUTSIDE:
        return used in OUTSIDE[part]
    if used in ALLOWED[part]:
        return True
    # A test double implements an interface of a subsystem below and names
    # what that interface takes, from further below.
    return is_test_code(os.path.relpath(user_rel, "src")) and (used in TEST_EXTRAS or used in below(part))


def source_violations(tree):
    src = os.path.join(tree.root, "src")
    for d in sorted(os.listdir(src)):
        if os.path.isdir(os.path.join(src, d)) and d not in ALLOWED:
            yield f"src/{d}/: a directory of src/ missing from the layering table"
    for rel in sorted(tree.files):
        part = part_of(rel)
        if part is None or part not in ALLOWED and part not in OUTSIDE:
            continue
        with open(os.path.join(tree.root, rel), encoding="utf-8", errors="replace") as f:
            text = f.read()
        for number, line in enumerate(text.splitlines(), 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            target = tree.resolve(rel, m.group(1), m.group(2))
            used = part_of(target) if target else None
            if used and not may_use(rel, part, used):
                yield f"{rel}:{number}: {part} may not include {target}"
            elif used in ALLOWED and part in ALLOWED and is_test_code(os.path.relpath(target, "src")) \
                    and not is_test_code(os.path.relpath(rel, "src")):
                yield f"{rel}:{number}: product code may not include the test-only {target}"
        code = blank_comments(text)
        for m in QUALIFIED.finditer(code):
            namespace = m.group(1) or m.group(2)
            used = NAMESPACES.get(namespace)
            if used and not may_use(rel, part, used):
                number = code.count("\n", 0, m.start()) + 1
                yield f"{rel}:{number}: {part} may not use {namespace}:: (of {used}/)"


def target_violations(tree, targets):
    """`targets`: [{"name", "dir", "test_only", "links": [...]}], as CMake wrote them."""
    by_name = {t["name"]: t for t in targets}

    def part(t):
        rel = os.path.relpath(t["dir"], tree.root)
        return part_of(rel + "/x")

    for t in targets:
        p = part(t)
        if p is None:
            continue
        test = t["test_only"] or p in OUTSIDE
        for name in t["links"]:
            dep = by_name.get(name)
            if dep is None:
                continue  # not ours: a system or imported library
            q = part(dep)
            if q is None:
                continue  # the tree's shared imports (Boost, libsodium)
            if not test and (dep["test_only"] or q in OUTSIDE):
                yield f"{t['name']} (src/{p}/) links the test-only {name}"
            elif q != p and not (q in (OUTSIDE[p] if p in OUTSIDE else ALLOWED[p])
                                 or test and q in TEST_EXTRAS):
                yield f"{t['name']} ({p}) may not link {name} ({q})"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("root", nargs="?", default=os.path.join(os.path.dirname(__file__), ".."))
    parser.add_argument("--targets", help="the targets CMake wrote (layering-targets.json)")
    opts = parser.parse_args()
    tree = Tree(opts.root)
    found = list(source_violations(tree))
    if opts.targets:
        with open(opts.targets) as f:
            found += list(target_violations(tree, json.load(f)))
    for v in found:
        print(v, file=sys.stderr)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
