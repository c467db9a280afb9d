#!/usr/bin/env python3
"""Reads what the build and its tests need from a 64-bit Windows PE file.

  pe.py exports FILE              the exported names, one a line
  pe.py forwards FILE TARGET OWN.def OUT.def
                                  writes OUT.def: OWN.def, then a forward to
                                  TARGET.dll for every export of FILE that
                                  OWN.def does not make
  pe.py headers FILE              the header fields as "name value" lines
  pe.py version FILE              the version resource's FileVersion

As a module: `Image(path)` with `exports()`, `header()`, `sections()`,
`directory(index)`, `resources(kind)` and `version_strings()`.
"""
import struct
import sys

DIR_EXPORT, DIR_RESOURCE = 0, 2
RT_VERSION, RT_MANIFEST = 16, 24


class Image:
    def __init__(self, path):
        with open(path, "rb") as f:
            self.data = f.read()
        if self.data[:2] != b"MZ":
            raise ValueError(f"{path}: not a PE file")
        self.pe = struct.unpack_from("<I", self.data, 0x3C)[0]
        if self.data[self.pe:self.pe + 4] != b"PE\0\0":
            raise ValueError(f"{path}: no PE signature")
        (self.machine, self.nsections, self.timestamp, self.symbols,
         self.nsymbols) = struct.unpack_from("<HHIII", self.data, self.pe + 4)
        self.optional_size = struct.unpack_from("<H", self.data, self.pe + 20)[0]
        self.opt = self.pe + 24
        if struct.unpack_from("<H", self.data, self.opt)[0] != 0x20B:
            raise ValueError(f"{path}: not a PE32+ image")

    def header(self):
        """The optional header's fields that the build sets."""
        d, o = self.data, self.opt
        names = ("major_os", "minor_os", "major_image", "minor_image", "major_subsystem",
                 "minor_subsystem")
        fields = dict(zip(names, struct.unpack_from("<6H", d, o + 40)))
        fields["checksum"], fields["subsystem"], fields["dll_characteristics"] = \
            struct.unpack_from("<IHH", d, o + 64)
        fields["timestamp"] = self.timestamp
        return fields

    def sections(self):
        """(name, virtual address, virtual size, raw offset, raw size) of each section."""
        out = []
        at = self.opt + self.optional_size
        for i in range(self.nsections):
            name, vsize, va, rsize, raw = struct.unpack_from("<8sIIII", self.data, at + 40 * i)
            out.append((self.section_name(name), va, vsize, raw, rsize))
        return out

    def section_name(self, raw):
        """A section's name; a long one ("/N") from the string table after the symbols."""
        name = raw.rstrip(b"\0").decode(errors="replace")
        if not name.startswith("/") or not name[1:].isdigit() or not self.symbols:
            return name
        at = self.symbols + 18 * self.nsymbols + int(name[1:])
        end = self.data.find(b"\0", at)
        return self.data[at:end].decode(errors="replace") if end > at else name

    def directory(self, index):
        """(address, size) of a data directory."""
        count = struct.unpack_from("<I", self.data, self.opt + 108)[0]
        if index >= count:
            return 0, 0
        return struct.unpack_from("<II", self.data, self.opt + 112 + 8 * index)

    def offset(self, rva):
        for _, va, vsize, raw, rsize in self.sections():
            if va <= rva < va + max(vsize, rsize):
                return raw + rva - va
        raise ValueError(f"address 0x{rva:x} is in no section")

    def cstring(self, rva):
        at = self.offset(rva)
        return self.data[at:self.data.index(b"\0", at)].decode()

    def exports(self):
        """The exported names, in the table's (sorted) order."""
        rva, size = self.directory(DIR_EXPORT)
        if not size:
            return []
        at = self.offset(rva)
        count = struct.unpack_from("<I", self.data, at + 24)[0]
        names = struct.unpack_from("<I", self.data, at + 32)[0]
        table = self.offset(names)
        return [self.cstring(struct.unpack_from("<I", self.data, table + 4 * i)[0])
                for i in range(count)]

    def resources(self, kind):
        """The data of every resource of `kind` (any name, any language)."""
        rva, size = self.directory(DIR_RESOURCE)
        if not size:
            return []
        base = self.offset(rva)

        def entries(at):
            named, ids = struct.unpack_from("<HH", self.data, at + 12)
            for i in range(named + ids):
                ident, target = struct.unpack_from("<II", self.data, at + 16 + 8 * i)
                yield ident, target

        out = []
        for ident, target in entries(base):
            if ident != kind or not target & 0x80000000:
                continue
            for _, name in entries(base + (target & 0x7FFFFFFF)):
                for _, leaf in entries(base + (name & 0x7FFFFFFF)):
                    data_rva, data_size = struct.unpack_from("<II", self.data, base + leaf)
                    start = self.offset(data_rva)
                    out.append(self.data[start:start + data_size])
        return out

    def version_strings(self):
        """The strings of the version resource as a dict (empty without one)."""
        found = self.resources(RT_VERSION)
        if not found:
            return {}
        root = version_node(found[0], 0)
        out = {}
        for block in root[2]:
            if block[0] == "StringFileInfo":
                for table in block[2]:
                    out.update((key, value) for key, value, _ in table[2])
        return out


def version_node(data, at):
    """One node of a version resource: (key, value, children); a text node's
    value is its text. Layout: length, value length, type (1: text), the key
    in UTF-16 with its NUL, the value, the children, each 4-byte aligned."""
    length, value_length, kind = struct.unpack_from("<HHH", data, at)
    key_end = at + 6
    while data[key_end:key_end + 2] != b"\0\0":
        key_end += 2
    key = data[at + 6:key_end].decode("utf-16-le")
    value_at = (key_end + 2 + 3) & ~3
    value_size = 2 * value_length if kind == 1 else value_length
    value = data[value_at:value_at + value_size]
    if kind == 1:
        value = value.decode("utf-16-le").rstrip("\0")
    children, child = [], (value_at + value_size + 3) & ~3
    while child + 6 <= at + length:
        size = struct.unpack_from("<H", data, child)[0]
        if size == 0:
            break
        children.append(version_node(data, child))
        child = (child + size + 3) & ~3
    return key, value, children


def def_exports(text):
    """The exported names of a .def file's EXPORTS section."""
    names, exports = [], False
    for line in text.splitlines():
        line = line.split(";")[0].strip()
        if line.upper() == "EXPORTS":
            exports = True
        elif exports and line:
            names.append(line.split("=")[0].split()[0])
    return names


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    what, image = sys.argv[1], Image(sys.argv[2])
    if what == "exports":
        print("\n".join(image.exports()))
    elif what == "forwards" and len(sys.argv) == 6:
        with open(sys.argv[4]) as f:
            own_def = f.read()
        own = set(def_exports(own_def))
        lines = [f"  {name}={sys.argv[3]}.{name}\n" for name in image.exports() if name not in own]
        with open(sys.argv[5], "w") as f:
            f.write(own_def + "".join(lines))
    elif what == "version":
        print(image.version_strings().get("FileVersion", ""))
    elif what == "headers":
        for name, value in image.header().items():
            print(name, value)
    else:
        sys.exit(__doc__)
    return 0


if __name__ == "__main__":
    sys.exit(main())
