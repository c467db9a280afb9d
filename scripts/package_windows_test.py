#!/usr/bin/env python3
"""The Windows package made from this build's programs, checked, and its
checker shown to catch what must never ship.

  package_windows_test.py BRISEL_EXE LAUNCHER_EXE REMOVER_EXE EMULATOR...

Assembles the package (scripts/package_windows.py), checks it, runs its
stripped brisel.exe under Wine (WINEPREFIX) to see that the version in the
ready event is the one of the version resource and of the zip's name, then
checks copies of the zip that each carry one fault: the check must fail
and name it.
"""
import base64
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import package_windows as pw  # noqa: E402


class Failure(Exception):
    pass


def check(ok, what):
    if not ok:
        raise Failure(what)


def patched(data, field_offset, fmt, *values):
    """`data` (a PE image) with header fields, at `field_offset` from the PE
    signature, set to `values`."""
    at = struct.unpack_from("<I", data, 0x3C)[0] + field_offset
    out = bytearray(data)
    struct.pack_into(fmt, out, at, *values)
    return bytes(out)


def faults(linked_brisel):
    """(what, change to the package's files, whether SHA256SUMS is made
    anew, what the check must say)."""
    timestamp_at, subsystem_version_at = 8, 24 + 48

    def add_dll(f):
        f["wintun.dll"] = b"MZ the tests' stand-in"

    def unstripped(f):
        f["brisel.exe"] = linked_brisel

    def stamped(f):
        f["launcher.exe"] = patched(f["launcher.exe"], timestamp_at, "<I", 0x5F000000)

    def old_subsystem(f):
        f["remover.exe"] = patched(f["remover.exe"], subsystem_version_at, "<HH", 5, 2)

    def edited(f):
        f["README.txt"] += b"changed after the list was made"

    return [
        ("a wintun.dll beside the programs", add_dll, True, "wintun.dll is a DLL, never shipped"),
        ("brisel.exe as linked", unstripped, True, "brisel.exe: not stripped"),
        ("a time stamp in launcher.exe", stamped, True, "launcher.exe: time stamp 1593835520"),
        ("remover.exe for Windows XP", old_subsystem, True,
         "remover.exe: lowest Windows version not 6.2"),
        ("a file changed after its sum", edited, False, "SHA256SUMS does not list the files"),
    ]


def run_check(version, package, debug_package):
    r = subprocess.run([sys.executable, os.path.join(os.path.dirname(pw.__file__),
                                                     "package_windows.py"), "check", version,
                        package, debug_package], capture_output=True, text=True)
    return r.returncode, r.stdout


def ready_version(exe, emulator):
    key = base64.urlsafe_b64encode(os.urandom(32)).decode().rstrip("=")
    config = json.dumps({"control": "127.0.0.1:1", "key": key, "domain": "mesh.example"})
    r = subprocess.run(emulator + [exe, "-session"], input=config + "\n", capture_output=True,
                       text=True, timeout=60)
    first = r.stdout.splitlines()[0] if r.stdout else ""
    return json.loads(first).get("version") if first.startswith("{") else None


def run(programs, emulator, work):
    given = os.path.join(work, "programs")
    os.mkdir(given)
    for path in programs:
        shutil.copy(path, given)
    out = os.path.join(work, "out")
    subprocess.run([sys.executable, os.path.join(os.path.dirname(pw.__file__),
                                                 "package_windows.py"), "assemble", given, out],
                   check=True, stdout=subprocess.DEVNULL)
    found = sorted(os.listdir(out))
    check(len(found) == 2 and found[0].endswith("-debug.zip"), f"assembled: {found}")
    version = found[1][len("brisel-"):-len("-windows-x86_64.zip")]
    package_name, debug_name, folder = pw.names(version)
    package, debug_package = os.path.join(out, package_name), os.path.join(out, debug_name)
    code, said = run_check(version, package, debug_package)
    check(code == 0, f"the package as assembled: {said}")

    with zipfile.ZipFile(package) as z:
        files = {n[len(folder):]: z.read(n) for n in z.namelist()}
        z.extract(folder + "brisel.exe", work)
    reported = ready_version(os.path.join(work, folder, "brisel.exe"), emulator)
    check(reported == version, f"the stripped brisel.exe reports {reported}, the package {version}")

    with open(programs[0], "rb") as f:
        linked = f.read()
    for what, change, resum, wanted in faults(linked):
        changed = dict(files)
        change(changed)
        if resum:
            changed["SHA256SUMS"] = pw.sums({n: d for n, d in changed.items() if n != "SHA256SUMS"})
        faulty = os.path.join(work, "faulty.zip")
        pw.write_zip(faulty, folder, changed)
        code, said = run_check(version, faulty, debug_package)
        check(code == 1 and wanted in said, f"{what}: the check said: {said!r}")
    print(f"ok: {version}; {len(faults(linked))} faults caught")


def main():
    if len(sys.argv) < 5:
        sys.exit(__doc__)
    work = tempfile.mkdtemp(prefix="brisel-package-test.")
    try:
        run(sys.argv[1:4], sys.argv[4:], work)
        return 0
    except Failure as f:
        print("FAIL: " + str(f), file=sys.stderr)
        return 1
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
