#!/usr/bin/env python3
"""The kit's dm-verity hash tree and FEC on images laid out as Android
partitions hold them (data, hash tree, parity of both).

The tree and root hash must be what Debian's veritysetup makes (format 1, no
superblock) for SHA-1 and SHA-256, with and without salt, for trees of one
to three levels and block sizes of 4096 and 1024. For one data block, where
veritysetup keeps no tree and Android keeps one block holding the data's
hash, the block must start with veritysetup's root hash.

The parity is checked by fec_check with Phil Karn's Reed-Solomon codec (the
one Android's libfec is built on, with libfec's parameters; Debian's
android-libfec package ships a library with nothing in it): every codeword,
gathered with libfec's interleaving, is encoded again and compared, and a
block overwritten in the image is decoded back from the parity alone.

    python3 tests/kit/verity_test.py --tools PATH --fec-check PATH [unittest options]

The paths are the test programs kit_patch_tools and fec_check.
"""

import argparse
import hashlib
import os
import random
import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import fixtures as fx  # noqa: E402

TOOLS = None
FEC_CHECK = None
WORK = None
FEC_BLOCK = 4096


def div_up(value, by):
    return (value + by - 1) // by


def tree_size(data_size, block):
    """Android's tree size: levels of 32-byte slots down to one block."""
    size, blocks = 0, div_up(data_size, block)
    while True:
        blocks = div_up(blocks, block // 32)
        size += blocks * block
        if blocks <= 1:
            return size


def fec_size(data_size, roots):
    return div_up(div_up(data_size, FEC_BLOCK), 255 - roots) * roots * FEC_BLOCK


class Image:
    """An image written by the kit: data, tree and parity, with its layout."""

    def __init__(self, path, data_size, block, roots):
        self.path = path
        self.bytes = path.read_bytes()
        self.data_size = data_size
        self.tree_size = tree_size(data_size, block)
        self.covered = data_size + self.tree_size
        self.roots = roots

    def tree(self):
        return self.bytes[self.data_size:self.covered]

    def parity(self):
        return self.bytes[self.covered:]


class VerityCase(unittest.TestCase):
    def setUp(self):
        self.dir = WORK / self.id().split(".")[-1]
        self.dir.mkdir()

    def data_file(self, name, blocks, block, seed):
        """Random blocks with a run of zero blocks in the middle."""
        rng = random.Random(seed)
        data = bytearray(rng.randbytes(blocks * block))
        middle = blocks // 2
        data[middle * block:(middle + 2) * block] = bytes(min(2, blocks - middle) * block)
        path = self.dir / name
        path.write_bytes(bytes(data))
        return path

    def kit_verity(self, data, blocks, block, algorithm, salt, roots):
        out = self.dir / (data.name + ".img")
        result = subprocess.run(
            [str(TOOLS), "verity", str(data), str(out), str(blocks * block), str(block),
             algorithm, salt or "-", str(roots)], capture_output=True)
        self.assertEqual(result.returncode, 0, result.stderr.decode())
        return result.stdout.decode().strip(), Image(out, blocks * block, block, roots)

    def veritysetup(self, data, block, algorithm, salt):
        hashes = self.dir / (data.name + ".hashes")
        result = fx.run_tool(
            "veritysetup", "format", "--no-superblock", "--format=1", "--hash=" + algorithm,
            "--salt=" + (salt or "-"), "--data-block-size=%d" % block,
            "--hash-block-size=%d" % block, data, hashes)
        root = [line.split()[-1] for line in result.stdout.decode().splitlines()
                if line.startswith("Root hash:")]
        return root[0], hashes.read_bytes()

    def test_tree_matches_veritysetup(self):
        rows = [
            ("two blocks, sha1, no salt", 2, 4096, "sha1", "", 2),
            ("one level, sha256, salt", 100, 4096, "sha256", "5a" * 32, 2),
            ("two levels, sha256, odd salt", 600, 4096, "sha256", "00112233445566", 3),
            ("two levels, sha1", 130, 4096, "sha1", "abcdef", 24),
            ("three levels, 1 KiB blocks", 1030, 1024, "sha256", "0f0e", 0),
            ("three levels, 1 KiB blocks, sha1", 1100, 1024, "sha1", "", 0),
        ]
        for name, blocks, block, algorithm, salt, roots in rows:
            with self.subTest(name):
                data = self.data_file(name.replace(" ", "_").replace(",", ""), blocks, block,
                                      blocks)
                root, image = self.kit_verity(data, blocks, block, algorithm, salt, roots)
                expected_root, expected_tree = self.veritysetup(data, block, algorithm, salt)
                self.assertEqual(root, expected_root)
                self.assertEqual(len(image.tree()), len(expected_tree))
                self.assertTrue(image.tree() == expected_tree, "trees differ")
                self.assertEqual(image.bytes[:image.data_size], data.read_bytes())
                expected_fec = fec_size(image.covered, roots) if roots else 0
                self.assertEqual(len(image.parity()), expected_fec)

    def test_one_block_tree_holds_the_data_hash(self):
        for algorithm, salt in [("sha256", "c0ffee"), ("sha1", "")]:
            with self.subTest(algorithm):
                data = self.data_file("one_" + algorithm, 1, 4096, 5)
                root, image = self.kit_verity(data, 1, 4096, algorithm, salt, 2)
                data_hash, expected_tree = self.veritysetup(data, 4096, algorithm, salt)
                self.assertEqual(expected_tree, b"")
                tree = image.tree()
                digest = bytes.fromhex(data_hash)
                self.assertEqual(tree, digest + bytes(4096 - len(digest)))
                self.assertEqual(root, hashlib.new(algorithm, bytes.fromhex(salt) + tree).hexdigest())

    def fec_check(self, image, *damaged):
        result = subprocess.run([str(FEC_CHECK), str(image.path), str(image.covered),
                                 str(image.roots)] + [str(b) for b in damaged],
                                capture_output=True)
        self.assertEqual(result.returncode, 0, result.stdout.decode() + result.stderr.decode())
        return result.stdout.decode()

    def test_parity_is_libfec_reed_solomon(self):
        rows = [("2 roots, 3 rounds", 600, 2, "3 rounds"), ("24 roots", 40, 24, "1 rounds"),
                ("odd roots, one data block", 1, 3, "1 rounds")]
        for name, blocks, roots, rounds in rows:
            with self.subTest(name):
                data = self.data_file("fec_%d_%d" % (blocks, roots), blocks, 4096, roots)
                _, image = self.kit_verity(data, blocks, 4096, "sha256", "01", roots)
                self.assertEqual(len(image.parity()), fec_size(image.covered, roots))
                self.assertIn(rounds + ", 0 codewords with wrong parity", self.fec_check(image))

    def test_damaged_block_is_repaired_from_the_parity(self):
        data = self.data_file("repair", 700, 4096, 9)
        _, image = self.kit_verity(data, 700, 4096, "sha1", "", 2)
        for block in [0, 517, 700, 706]:  # data, the tree's first and last
            with self.subTest(block=block):
                self.assertIn("repaired block %d: 4096 bytes" % block,
                              self.fec_check(image, block))


def main():
    global TOOLS, FEC_CHECK, WORK
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tools", required=True, help="the test program kit_patch_tools")
    parser.add_argument("--fec-check", required=True, help="the test program fec_check")
    options, rest = parser.parse_known_args()
    os.environ["PATH"] += os.pathsep + "/usr/sbin" + os.pathsep + "/sbin"
    TOOLS = Path(options.tools).resolve()
    FEC_CHECK = Path(options.fec_check).resolve()
    WORK = Path(tempfile.mkdtemp(prefix="tandrel-verity-"))
    try:
        program = unittest.main(argv=[sys.argv[0]] + rest, verbosity=2, exit=False)
    finally:
        shutil.rmtree(WORK, ignore_errors=True)
    sys.exit(0 if program.result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
