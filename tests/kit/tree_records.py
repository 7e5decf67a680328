"""What the extract tests of every file system share: the kit run in a
folder of the case's own, and a reader of the records an extraction writes
(parameters, fs_config, labels, links, special files, names, xattrs)."""

import hashlib
import os
import shutil
import struct
import subprocess
import tempfile
import unittest
from pathlib import Path

KIT = None
WORK = None


def configure(kit, work):
    """The kit under test and the folder the cases work in."""
    global KIT, WORK
    KIT, WORK = kit, work


def cap_xattr(revision, permitted, effective=True, inheritable=0):
    """security.capability of the kernel's revision 1, 2 or 3."""
    magic = (revision << 24) | (1 if effective else 0)
    if revision == 1:
        return struct.pack("<III", magic, permitted & 0xFFFFFFFF, inheritable)
    body = struct.pack("<IIIII", magic, permitted & 0xFFFFFFFF, inheritable, permitted >> 32, 0)
    return body + (struct.pack("<I", 0) if revision == 3 else b"")


def canonical_mask(value):
    """The mask when `value` is what a build writes back (revision 2,
    effective, nothing inheritable), else None."""
    if len(value) != 20:
        return None
    magic, lo, inh_lo, hi, inh_hi = struct.unpack("<IIIII", value)
    if magic != 0x02000001 or inh_lo or inh_hi:
        return None
    return lo | (hi << 32)


def unescape_field(field):
    if field == "-":
        return b""
    out, i, raw = bytearray(), 0, field.encode("utf-8")
    while i < len(raw):
        if raw[i:i + 2] == b"\\x":
            out.append(int(raw[i + 2:i + 4], 16))
            i += 4
        else:
            out.append(raw[i])
            i += 1
    return bytes(out)


def read_records(config, name):
    def lines(suffix):
        path = config / ("%s_%s" % (name, suffix))
        return [line for line in path.read_text(encoding="utf-8").split("\n") if line]

    def fields(suffix):
        return [[unescape_field(f) for f in line.split(" ")] for line in lines(suffix)]

    records = {"parameters": dict(line.split(": ", 1) if ": " in line else (line[:-1], "")
                                  for line in lines("parameters"))}
    records["fs_config"] = {}
    for line in lines("fs_config"):
        words = line.split(" ")
        caps = int(words[4].split("=")[1], 16) if len(words) > 4 else 0
        records["fs_config"][unescape_field(words[0])] = (
            int(words[1]), int(words[2]), int(words[3], 8), caps)
    records["labels"] = {}
    for line in lines("file_contexts"):
        regex, label = line.rsplit(" ", 1)
        path, i = bytearray(), 0
        while i < len(regex):
            if regex.startswith("[\\x", i):  # a class of one byte, "[\x20]"
                path.append(int(regex[i + 3:i + 5], 16))
                i += 6
            elif regex.startswith("\\x", i):
                path.append(int(regex[i + 2:i + 4], 16))
                i += 4
            elif regex[i] == "\\":
                path += regex[i + 1].encode()
                i += 2
            else:
                path += regex[i].encode()
                i += 1
        path = bytes(path)
        records["labels"][path if path == b"/" else path[1:]] = label.encode()
    records["symlinks"] = {f[0]: f[1] for f in fields("symlinks")}
    records["hardlinks"] = {f[0]: f[1] for f in fields("hardlinks")}
    records["special"] = {f[0]: (f[1].decode(), int(f[2]), int(f[3])) for f in fields("special_files")}
    records["names"] = {f[0]: f[1] for f in fields("names")}
    records["xattrs"] = {(f[0], f[1].decode()): f[2] for f in fields("xattrs")}
    return records


def walk_key(path):
    return [c.encode("utf-8", "surrogateescape") for c in path.split("/")] if path else []


def record_path(root, path):
    raw = path.encode("utf-8", "surrogateescape")
    if not path:
        return root
    return raw if root == b"/" else root + b"/" + raw


def sha256(path):
    return hashlib.sha256(Path(path).read_bytes()).hexdigest()


def tree_of(folder):
    """Every path under `folder` (relative, '/'), links not followed."""
    found = set()
    for parent, dirs, files in os.walk(folder):
        for name in dirs + files:
            found.add(os.path.relpath(os.path.join(parent, name), folder))
    return found


class ExtractCase(unittest.TestCase):
    """A case in a folder of its own, with the kit at hand; FORMAT names
    the kit's command group that extracts."""

    maxDiff = None
    FORMAT = None

    def setUp(self):
        self.dir = Path(tempfile.mkdtemp(dir=WORK))
        self.addCleanup(shutil.rmtree, self.dir, True)

    def kit(self, *args):
        result = subprocess.run([str(KIT)] + [str(a) for a in args], capture_output=True,
                                cwd=self.dir, timeout=300,
                                env=dict(os.environ, TANDREL_NO_PAUSE="1"))
        result.out = result.stdout.decode("utf-8", errors="replace")
        result.err = result.stderr.decode("utf-8", errors="replace")
        result.text = "exit %d\n--- stdout\n%s--- stderr\n%s" % (result.returncode, result.out, result.err)
        return result

    def extract(self, image, *options, place="out"):
        out = self.dir / place / Path(image).stem
        result = self.kit(self.FORMAT, "extract", image, out, *options)
        self.assertEqual(result.returncode, 0, result.text)
        return out, result

    def assertNothingBeside(self, folder, expected):
        self.assertEqual(sorted(p.name for p in folder.parent.iterdir()), sorted(expected))
