"""bsdiff patches for the tests: made by Debian's bsdiff (BSDIFF40, three
bzip2 streams) and re-encoded as Android's BSDF2, whose three streams are
each stored, bzip2 or brotli (Debian's brotli). Nothing here uses the kit."""

import bz2
import struct
import tempfile
from pathlib import Path

import fixtures as fx

STORED, BZIP2, BROTLI = 0, 1, 2


def signed_field(raw):
    value = struct.unpack("<Q", raw)[0]
    magnitude = value & ((1 << 63) - 1)
    return -magnitude if value >> 63 else magnitude


def plain_streams(patch):
    """The control, diff and extra data of a BSDIFF40 patch, decompressed."""
    assert patch[:8] == b"BSDIFF40"
    control_size = signed_field(patch[8:16])
    diff_size = signed_field(patch[16:24])
    new_size = signed_field(patch[24:32])
    bounds = [32, 32 + control_size, 32 + control_size + diff_size, len(patch)]
    streams = [bz2.decompress(patch[bounds[i]:bounds[i + 1]]) for i in range(3)]
    return streams, new_size


def encoded(coding, plain):
    if coding == BZIP2:
        return bz2.compress(plain, 9)
    if coding == BROTLI:
        return fx.run_tool("brotli", "-c", "-q", "9", "-w", "22", input=plain).stdout
    return plain


def bsdf2(patch, codings):
    """A BSDIFF40 patch re-encoded as BSDF2 with the streams coded as given."""
    streams, new_size = plain_streams(patch)
    coded = [encoded(c, s) for c, s in zip(codings, streams)]
    header = b"BSDF2" + bytes(codings) + struct.pack("<QQQ", len(coded[0]), len(coded[1]),
                                                     new_size)
    return header + b"".join(coded)


def bsdiff(old, new):
    """The BSDIFF40 patch Debian's bsdiff makes from `old` to `new` (bytes,
    neither empty)."""
    with tempfile.TemporaryDirectory(prefix="tandrel-bsdiff-") as work:
        files = [Path(work) / name for name in ("old", "new", "patch")]
        files[0].write_bytes(old)
        files[1].write_bytes(new)
        fx.run_tool("bsdiff", *files)
        return files[2].read_bytes()
