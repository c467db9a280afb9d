#!/usr/bin/env python3
"""Makes and checks the Windows package from built programs
(scripts/package-windows.sh runs both on a clean build of one revision).

  package_windows.py assemble PROGRAM_DIR OUT_DIR
      PROGRAM_DIR holds brisel.exe, launcher.exe and remover.exe as linked;
      VERSION is the file version in brisel.exe's version resource (the
      version text the program reports); writes to OUT_DIR:
        brisel-VERSION-windows-x86_64.zip        the stripped programs, the
            notices of the libraries linked in, README.txt and SHA256SUMS
        brisel-VERSION-windows-x86_64-debug.zip  each program's debug
            information (PROGRAM.exe.debug, named by the program's
            .gnu_debuglink) and SHA256SUMS
      and prints each file written with its size and SHA-256.
  package_windows.py check VERSION ZIP DEBUG_ZIP
      exit 0 when the package is as assemble makes it, else 1 with what is
      wrong, one line each.

Both zips hold one folder, brisel-VERSION/. Their bytes depend on their
content only: entries in name order, with one fixed date and mode.
Never in the package: wintun.dll (the signed driver library is put beside
brisel.exe by whoever installs it) or any other DLL, such as the tests'
stand-ins.
"""
import hashlib
import io
import os
import subprocess
import sys
import tempfile
import zipfile
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pe  # noqa: E402

PROGRAMS = {  # name: subsystem (2 windows, 3 console), long-path aware
    "brisel": (3, False),
    "launcher": (2, True),
    "remover": (2, True),
}
TOOLS = "x86_64-w64-mingw32-"
DOCS = "/usr/share/doc"
# The notices of what is linked into the programs, from the Debian packages
# of the sources built (OpenSSL, libsodium, lwIP) or used (Boost's headers;
# mingw-w64's start-up code and winpthreads, linked statically). GCC's own
# runtime needs none (its runtime library exception).
NOTICES = {
    "OpenSSL.txt": [f"{DOCS}/libssl-dev/copyright", "/usr/share/common-licenses/Apache-2.0"],
    "libsodium.txt": [f"{DOCS}/libsodium-dev/copyright"],
    "lwIP.txt": [f"{DOCS}/liblwip-dev/copyright"],
    "Boost.txt": [f"{DOCS}/libboost1.81-dev/copyright"],
    "mingw-w64.txt": [f"{DOCS}/mingw-w64-x86-64-dev/copyright"],
}
README = """brisel {version} for Windows (x86-64)

brisel.exe    the node, driven by the host application over its standard
              input and output
launcher.exe  starts the host application under its JavaScript runtime
remover.exe   removes a folder once a given process has ended

wintun.dll is not part of this package: whoever installs brisel puts the
signed Wintun driver library beside brisel.exe, which loads it from its own
folder or the Windows system folder only.

SHA256SUMS lists the SHA-256 of every other file here; NOTICES holds the
licences of the libraries linked into the programs. The programs' debug
information is in brisel-{version}-windows-x86_64-debug.zip.
"""
TS_AWARE, NX_COMPAT, DYNAMIC_BASE, HIGH_ENTROPY_VA = 0x8000, 0x100, 0x40, 0x20


def names(version):
    base = f"brisel-{version}-windows-x86_64"
    return f"{base}.zip", f"{base}-debug.zip", f"brisel-{version}/"


def stanzas(text):
    return [s for s in text.split("\n\n") if s.strip()]


def boost_notice(text):
    """Of Boost's 2 MB copyright file: its header, the "Files: *" stanza and
    the licence that stanza names, which covers the headers used."""
    parts = stanzas(text)
    main = next(s for s in parts if s.startswith("Files: *"))
    licence = next(line.split(":", 1)[1].strip() for line in main.splitlines()
                   if line.startswith("License:"))
    text = next(s for s in parts if s.startswith(f"License: {licence}\n"))
    return "\n\n".join([parts[0], main, text]) + "\n"


def notice(name):
    texts = []
    for path in NOTICES[name]:
        if not os.path.exists(path):
            sys.exit(f"package_windows: {path} is missing (install its Debian package)")
        with open(path, encoding="utf-8") as f:
            texts.append(f.read())
    if name == "Boost.txt":
        texts = [boost_notice(texts[0])]
    return "\n\n".join(texts).encode()


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def sums(files):
    return "".join(f"{sha256(data)}  {name}\n" for name, data in sorted(files.items())).encode()


def write_zip(path, folder, files):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as z:
        for name in sorted(files):
            info = zipfile.ZipInfo(folder + name, date_time=(1980, 1, 1, 0, 0, 0))
            info.create_system = 3  # Unix: the mode below, readable by all
            info.external_attr = 0o100644 << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            z.writestr(info, files[name], compresslevel=9)
    with open(path, "wb") as f:
        f.write(buf.getvalue())
    return buf.getvalue()


def tool(name, *args):
    # objcopy and strip stamp the PE header with the time unless told a time
    # of their own: 0, as the linker left it.
    subprocess.run([TOOLS + name, *args], check=True, env={**os.environ, "SOURCE_DATE_EPOCH": "0"})


def assemble(program_dir, out):
    version = pe.Image(os.path.join(program_dir, "brisel.exe")).version_strings()["FileVersion"]
    files, debug = {}, {}
    with tempfile.TemporaryDirectory() as stage:
        for program in PROGRAMS:
            linked = os.path.join(program_dir, program + ".exe")
            exe, sym = os.path.join(stage, program + ".exe"), os.path.join(stage, program + ".exe.debug")
            tool("objcopy", "--only-keep-debug", linked, sym)
            tool("strip", "--strip-all", "-o", exe, linked)
            tool("objcopy", "--add-gnu-debuglink=" + sym, exe)
            for path, into in ((exe, files), (sym, debug)):
                with open(path, "rb") as f:
                    into[os.path.basename(path)] = f.read()
    for name in NOTICES:
        files["NOTICES/" + name] = notice(name)
    files["README.txt"] = README.format(version=version).encode()
    files["SHA256SUMS"] = sums(files)
    debug["SHA256SUMS"] = sums(debug)
    package, debug_package, folder = names(version)
    os.makedirs(out, exist_ok=True)
    written = [(package, write_zip(os.path.join(out, package), folder, files)),
               (debug_package, write_zip(os.path.join(out, debug_package), folder, debug))]
    for name, data in written:
        print(f"{name}  {len(data)} bytes  sha256 {sha256(data)}")
        contents = files if name == package else debug
        for inner in sorted(contents):
            print(f"  {folder}{inner}  {len(contents[inner])} bytes  "
                  f"sha256 {sha256(contents[inner])}")


def read_zip(path, folder, problems):
    with zipfile.ZipFile(path) as z:
        out = {}
        for name in z.namelist():
            if not name.startswith(folder):
                problems.append(f"{path}: {name} is outside {folder}")
                continue
            out[name[len(folder):]] = z.read(name)
        return out


def check_sums(files, where, problems):
    listed = {}
    for line in files.get("SHA256SUMS", b"").decode(errors="replace").splitlines():
        digest, _, name = line.partition("  ")
        listed[name] = digest
    actual = {name: sha256(data) for name, data in files.items() if name != "SHA256SUMS"}
    if listed != actual:
        problems.append(f"{where}: SHA256SUMS does not list the files as they are")


def debuglink(image):
    """The file name and CRC-32 that a program's .gnu_debuglink names."""
    for name, _, _, raw, size in image.sections():
        if name == ".gnu_debuglink":
            data = image.data[raw:raw + size]
            end = data.index(b"\0")
            crc_at = (end + 4) & ~3
            return data[:end].decode(), int.from_bytes(data[crc_at:crc_at + 4], "little")
    return None, None


def check_program(program, data, debug, version, problems):
    subsystem, long_paths = PROGRAMS[program]
    with tempfile.NamedTemporaryFile() as f:
        f.write(data)
        f.flush()
        image = pe.Image(f.name)
    h, where = image.header(), program + ".exe"
    if (h["major_os"], h["minor_os"], h["major_subsystem"], h["minor_subsystem"]) != (6, 2, 6, 2):
        problems.append(f"{where}: lowest Windows version not 6.2 (Windows 8): {h}")
    if h["timestamp"] != 0:
        problems.append(f"{where}: time stamp {h['timestamp']}, not 0")
    if h["subsystem"] != subsystem:
        problems.append(f"{where}: subsystem {h['subsystem']}, not {subsystem}")
    wanted = TS_AWARE | NX_COMPAT | DYNAMIC_BASE | HIGH_ENTROPY_VA
    if h["dll_characteristics"] & wanted != wanted:
        problems.append(f"{where}: DLL characteristics 0x{h['dll_characteristics']:04x} lack "
                        f"0x{wanted:04x} (terminal-server aware, NX, ASLR, high-entropy ASLR)")
    sections = [s[0] for s in image.sections()]
    if any(s.startswith(".debug") for s in sections) or image.nsymbols:
        problems.append(f"{where}: not stripped: {sections}, {image.nsymbols} symbols")
    name, crc = debuglink(image)
    if name != program + ".exe.debug" or name not in debug:
        problems.append(f"{where}: its debug link names {name}, not a file of the debug package")
    elif zlib.crc32(debug[name]) != crc:
        problems.append(f"{where}: its debug link's CRC does not match {name}")
    strings = image.version_strings()
    for key, value in (("FileVersion", version), ("ProductVersion", version),
                       ("ProductName", "brisel"), ("OriginalFilename", where)):
        if strings.get(key) != value:
            problems.append(f"{where}: version resource {key} is {strings.get(key)!r}, "
                            f"not {value!r}")
    manifests = image.resources(pe.RT_MANIFEST)
    manifest = manifests[0].decode(errors="replace") if manifests else ""
    for needed in ('level="asInvoker"', "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}",
                   "{1f676c76-80e1-4239-95bb-83d0f6d0da78}",
                   "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}",
                   f"<ws2:longPathAware>{'true' if long_paths else 'false'}</ws2:longPathAware>"):
        if needed not in manifest:
            problems.append(f"{where}: the manifest lacks {needed}")


def check(version, package, debug_package):
    problems = []
    _, _, folder = names(version)
    files = read_zip(package, folder, problems)
    debug = read_zip(debug_package, folder, problems)
    expected = ({p + ".exe" for p in PROGRAMS} | {"NOTICES/" + n for n in NOTICES} |
                {"README.txt", "SHA256SUMS"})
    for name in sorted(set(files) - expected):
        kind = "a DLL, never shipped" if name.lower().endswith(".dll") else "not part of it"
        problems.append(f"{package}: {name} is {kind}")
    for name in sorted(expected - set(files)):
        problems.append(f"{package}: {name} is missing")
    if set(debug) != {p + ".exe.debug" for p in PROGRAMS} | {"SHA256SUMS"}:
        problems.append(f"{debug_package}: holds {sorted(debug)}")
    check_sums(files, package, problems)
    check_sums(debug, debug_package, problems)
    for program in PROGRAMS:
        if program + ".exe" in files:
            check_program(program, files[program + ".exe"], debug, version, problems)
    for p in problems:
        print(p)
    return 1 if problems else 0


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "assemble":
        assemble(*sys.argv[2:])
        return 0
    if len(sys.argv) == 5 and sys.argv[1] == "check":
        return check(*sys.argv[2:])
    sys.exit(__doc__)


if __name__ == "__main__":
    sys.exit(main())
