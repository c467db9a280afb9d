#!/usr/bin/env python3
"""Reads what the build and its tests need from a 64-bit Windows PE file.

  pe.py exports FILE              the exported names, one a line
  pe.py forwards FILE TARGET OWN.def OUT.def
                                  writes OUT.def: OWN.def, then a forward to
                                  TARGET.dll for every export of FILE that
                                  OWN.def does not make
  pe.py headers FILE              the header fields as "name value" lines

As a module: `Image(path)` with `exports()`, `header()`, `sections()`,
and `directory(index)`.
"""
import struct
import sys

DIR_EXPORT = 0


class Image:
    def __init__(self, path):
        with open(path, "rb") as f:
            self.data = f.read()
        if self.data[:2] != b"MZ":
            raise ValueError(f"{path}: not a PE file")
        self.pe = struct.unpack_from("<I", self.data, 0x3C)[0]
        if self.data[self.pe:self.pe + 4] != b"PE\0\0":
            raise ValueError(f"{path}: no PE signature")
        self.machine, self.nsections, self.timestamp = struct.unpack_from("<HHI", self.data,
                                                                          self.pe + 4)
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
            out.append((name.rstrip(b"\0").decode(errors="replace"), va, vsize, raw, rsize))
        return out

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
    elif what == "headers":
        for name, value in image.header().items():
            print(name, value)
    else:
        sys.exit(__doc__)
    return 0


if __name__ == "__main__":
    sys.exit(main())
