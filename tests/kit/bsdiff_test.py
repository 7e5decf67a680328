#!/usr/bin/env python3
"""The kit's bsdiff patch code on patches made by Debian's bsdiff: two ext4
images made by Debian's mke2fs from trees that differ, seeded random data
with insertions, deletions and changed bytes, and one-byte files. Each patch
is applied as bsdiff wrote it (BSDIFF40) and re-encoded as Android's BSDF2
with brotli streams (Debian's brotli), stored streams and a mix; the result
must be the new file, as Debian's bspatch makes it too. A cut-short patch
is refused.

    python3 tests/kit/bsdiff_test.py --tools PATH [unittest options]

PATH is the test program kit_patch_tools.
"""

import argparse
import os
import random
import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import bsdiff_patches as bp  # noqa: E402
import fixtures as fx  # noqa: E402

TOOLS = None
WORK = None
PAIRS = {}  # name: (old, new)

def edited(data, seed):
    """`data` with a few insertions, deletions and changed runs."""
    rng = random.Random(seed)
    data = bytearray(data)
    for _ in range(12):
        at = rng.randrange(len(data))
        kind = rng.randrange(3)
        if kind == 0:
            data[at:at] = rng.randbytes(rng.randrange(1, 5000))
        elif kind == 1:
            del data[at:at + rng.randrange(1, 5000)]
        else:
            for i in range(at, min(len(data), at + 3000), 7):
                data[i] ^= 0x5A
    return bytes(data)


def make_pairs(work):
    old_tree, new_tree = work / "old_tree", work / "new_tree"
    fx.make_tree(old_tree)
    fx.make_tree(new_tree)
    (new_tree / "etc" / "build.prop").write_text(
        "".join("ro.build.prop.%d=value %d\n" % (i, i * 11) for i in range(4200)))
    (new_tree / "app" / "more.bin").write_bytes(fx.seeded_bytes(20, 200 * 1024))
    os.remove(new_tree / "etc" / "pattern.bin")
    for name, tree in [("old.ext4", old_tree), ("new.ext4", new_tree)]:
        fx.make_ext4(tree, work / name, "8M")
    PAIRS["ext4"] = (work / "old.ext4", work / "new.ext4")
    old = fx.seeded_bytes(21, 3 * 1024 * 1024 + 17)
    files = {"random.old": old, "random.new": edited(old, 22),
             "tiny": b"\x07", "small": fx.seeded_bytes(23, 5000)}
    for name, data in files.items():
        (work / name).write_bytes(data)
    PAIRS["random"] = (work / "random.old", work / "random.new")
    # New data that begins with old data from elsewhere: bsdiff's first
    # entry makes nothing and only moves the old position.
    (work / "rotated.new").write_bytes(edited(old[70000:] + old[:70000], 24))
    PAIRS["rotated"] = (work / "random.old", work / "rotated.new")
    # Debian's bsdiff cannot read an empty file: one byte is the least.
    PAIRS["from tiny"] = (work / "tiny", work / "small")
    PAIRS["to tiny"] = (work / "small", work / "tiny")


class BsdiffCase(unittest.TestCase):
    def setUp(self):
        self.dir = WORK / self.id().split(".")[-1]
        self.dir.mkdir()

    def apply(self, old, patch, name):
        out = self.dir / name
        result = subprocess.run([str(TOOLS), "bspatch", str(old), str(out), str(patch)],
                                capture_output=True)
        return result, out

    def test_debian_patches_in_every_coding(self):
        codings = {"brotli": (bp.BROTLI,) * 3, "stored": (bp.STORED,) * 3,
                   "mixed": (bp.STORED, bp.BROTLI, bp.BZIP2), "bzip2": (bp.BZIP2,) * 3}
        for pair, (old, new) in PAIRS.items():
            patch = self.dir / (pair.replace(" ", "_") + ".bsdiff")
            fx.run_tool("bsdiff", old, new, patch)
            reference = self.dir / (patch.name + ".bspatch")
            fx.run_tool("bspatch", old, reference, patch)
            self.assertEqual(reference.read_bytes(), new.read_bytes(), pair)
            variants = {"BSDIFF40": patch.read_bytes()}
            variants.update({name: bp.bsdf2(variants["BSDIFF40"], c)
                             for name, c in codings.items()})
            for name, data in variants.items():
                with self.subTest(pair=pair, coding=name):
                    variant = self.dir / ("%s.%s" % (patch.name, name))
                    variant.write_bytes(data)
                    result, out = self.apply(old, variant, variant.name + ".new")
                    self.assertEqual(result.returncode, 0, result.stderr.decode())
                    self.assertEqual(out.read_bytes(), new.read_bytes())

    def test_entries_that_make_nothing_apply(self):
        old, new = PAIRS["rotated"]
        patch = self.dir / "rotated.bsdiff"
        fx.run_tool("bsdiff", old, new, patch)
        control = bp.plain_streams(patch.read_bytes())[0][0]
        sizes = [(bp.signed_field(control[i:i + 8]), bp.signed_field(control[i + 8:i + 16]))
                 for i in range(0, len(control), 24)]
        self.assertEqual(sizes[0], (0, 0))
        result, out = self.apply(old, patch, "rotated.new")
        self.assertEqual(result.returncode, 0, result.stderr.decode())
        self.assertEqual(out.read_bytes(), new.read_bytes())

    def test_cut_short_patch_is_refused(self):
        old, new = PAIRS["random"]
        patch = self.dir / "random.bsdiff"
        fx.run_tool("bsdiff", old, new, patch)
        data = patch.read_bytes()
        for name, cut in [("header", data[:20]), ("extra", data[:-200]),
                          ("brotli", bp.bsdf2(data, (bp.BROTLI,) * 3)[:-100])]:
            with self.subTest(cut=name):
                cut_patch = self.dir / ("cut_" + name)
                cut_patch.write_bytes(cut)
                result, _ = self.apply(old, cut_patch, name + ".new")
                self.assertEqual(result.returncode, 1, result.stderr.decode())
                self.assertRegex(result.stderr.decode(), "bsdiff|bzip2|brotli")


def main():
    global TOOLS, WORK
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tools", required=True, help="the test program kit_patch_tools")
    options, rest = parser.parse_known_args()
    os.environ["PATH"] += os.pathsep + "/usr/sbin" + os.pathsep + "/sbin"
    TOOLS = Path(options.tools).resolve()
    WORK = Path(tempfile.mkdtemp(prefix="tandrel-bsdiff-"))
    try:
        make_pairs(WORK)
        program = unittest.main(argv=[sys.argv[0]] + rest, verbosity=2, exit=False)
    finally:
        shutil.rmtree(WORK, ignore_errors=True)
    sys.exit(0 if program.result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
