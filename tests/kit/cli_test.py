#!/usr/bin/env python3
"""Black-box tests of the tandrel-kit command line, with Debian's image tools
(e2fsprogs, android-sdk-libsparse-utils, brotli) as the reference.

    python3 tests/kit/cli_test.py --kit PATH [--wine] [unittest options]

With --wine, PATH is tandrel-kit.exe, run through scripts/wine.sh with Z:
paths in a Wine prefix of the test's own (unless WINEPREFIX is set), and only
the tests marked for Wine run, each with its first case: Wine starts slowly.
Fixtures are made in a temporary folder, removed at the end.
"""

import argparse
import hashlib
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import boot_fixtures as bf  # noqa: E402
import ext4_manifest as em  # noqa: E402
import fixtures as fx  # noqa: E402
import kit_runner as kr  # noqa: E402
from kit_runner import on_wine  # noqa: E402

JOB = "convert_(system.new.dat.br).dat"
COMMANDS = ["sdat2img", "img2sdat", "simg2img", "img2simg", "brotli", "ext4", "erofs", "boot",
            "file-contexts", "job"]
STAGING_SUFFIX = ".tandrel-partial"

KIT = None  # the Runner, set by main()
VOLUME = None  # kit_on_volume: the native kit on a simulated volume, when given
WORK = None  # the module's temporary folder
IMAGES = None  # fixtures shared by every group, read only
BUTTON = None  # tandrel-button.exe under Wine, when given


class CliRunner(kr.Runner):
    """Under Wine, programs that would wait for a key at their end do not."""

    def adjust(self, environment):
        if self.wine:
            environment["TANDREL_NO_PAUSE"] = "1"


def cases(rows):
    """A test's cases: under Wine its first one only."""
    return rows[:1] if KIT.wine else rows


def debian(*args):
    return fx.run_tool(*args)


def sha256(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for piece in iter(lambda: f.read(1 << 20), b""):
            digest.update(piece)
    return digest.hexdigest()


def snapshot(folder):
    """Every file under `folder`, hidden ones too, with its digest."""
    folder = Path(folder)
    if not folder.exists():
        return {}
    return {str(p.relative_to(folder)): sha256(p) for p in sorted(folder.rglob("*")) if p.is_file()}


def first_difference(a, b):
    with open(a, "rb") as fa, open(b, "rb") as fb:
        offset = 0
        while True:
            x, y = fa.read(1 << 20), fb.read(1 << 20)
            if x != y:
                return offset + next((i for i in range(min(len(x), len(y))) if x[i] != y[i]),
                                     min(len(x), len(y)))
            if not x:
                return None
            offset += len(x)


class SharedImages:
    def __init__(self, root):
        tree = root / "tree"
        fx.make_tree(tree)
        self.ext4 = root / "system.img"
        fx.make_ext4(tree, self.ext4)
        self.ext4_sparse = root / "sparse_input.simg"
        debian("img2simg", self.ext4, self.ext4_sparse)
        self.text = "".join("第 %d 行：ro.product.%d=tandrel\n" % (i, i) for i in range(8000)).encode()
        text = root / "text.txt"
        text.write_bytes(self.text)
        debian("brotli", "-f", "-o", root / "text.br", text)
        self.text_br = (root / "text.br").read_bytes()


def setUpModule():
    global WORK, IMAGES
    WORK = Path(tempfile.mkdtemp(prefix="tandrel-kit-cli-"))
    KIT.work = WORK
    IMAGES = SharedImages(WORK)


def tearDownModule():
    shutil.rmtree(WORK, ignore_errors=True)


class KitCase(unittest.TestCase):
    maxDiff = None

    def setUp(self):
        self.dir = Path(tempfile.mkdtemp(dir=WORK))
        self.addCleanup(shutil.rmtree, self.dir, True)

    def kit(self, *args, **kwargs):
        kwargs.setdefault("cwd", self.dir)  # anything written by mistake stays here
        return KIT.run(*args, **kwargs)

    def ok(self, *args, **kwargs):
        result = self.kit(*args, **kwargs)
        self.assertEqual(result.code, 0, result)
        return result

    def write(self, name, data):
        path = self.dir / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data if isinstance(data, bytes) else data.encode())
        return path

    def assertSameFile(self, actual, expected, what=""):
        self.assertTrue(Path(actual).is_file(), "%s: %s was not written" % (what, actual))
        size_a, size_e = Path(actual).stat().st_size, Path(expected).stat().st_size
        self.assertEqual(size_a, size_e, "%s: %s has %d bytes, %s has %d" % (
            what, actual, size_a, expected, size_e))
        offset = first_difference(actual, expected)
        self.assertIsNone(offset, "%s: %s and %s differ at byte %s" % (what, actual, expected, offset))

    def assertFileBytes(self, actual, data, what=""):
        expected = self.dir / ("expected-" + Path(actual).name)
        expected.write_bytes(data)
        self.assertSameFile(actual, expected, what)

    def assertNoStaging(self, folder):
        leftovers = [str(p) for p in Path(folder).rglob("*") if p.name.endswith(STAGING_SUFFIX)]
        self.assertEqual(leftovers, [], "temporary files left behind")


class HelpAndUsage(KitCase):
    @on_wine
    def test_help_prints_usage_and_exits_zero(self):
        rows = [["--help"], ["img2sdat", "--help"], ["help"], ["-h"]]
        rows += [[command, "--help"] for command in COMMANDS if command != "img2sdat"]
        # --help anywhere is help: nothing is converted.
        rows += [["img2simg", "in.img", "out.simg", "--help"]]
        self.write("in.img", fx.seeded_bytes(1, fx.BLOCK))
        for row in cases(rows):
            with self.subTest(args=row):
                result = self.kit(*row, cwd=self.dir)
                self.assertEqual(result.code, 0, result)
                self.assertIn("Usage", result.out, result)
                if row[0] in COMMANDS:
                    self.assertIn("tandrel-kit " + row[0], result.out, result)
                else:
                    for name in COMMANDS:
                        self.assertIn("tandrel-kit " + name, result.out, result)
                    self.assertIn(JOB, result.out, result)
                self.assertEqual([p.name for p in self.dir.iterdir()], ["in.img"])

    @on_wine
    def test_wrong_usage_exits_two_and_says_why(self):
        self.write("in.img", fx.seeded_bytes(1, fx.BLOCK))
        rows = [
            # arguments, what stderr must hold
            (["img2simg", "in.img"], "img2simg IN.img OUT.simg"),
            (["bogus", "in.img", "out.img"], "bogus"),
            (["sdat2img", "a", "b"], "sdat2img LIST DAT OUT.img"),
            (["sdat2img", "a", "b", "c", "d"], "sdat2img LIST DAT OUT.img"),
            (["img2simg", "in.img", "b", "c"], "img2simg IN.img OUT.simg"),
            (["simg2img", "in.img"], "simg2img IN.simg"),
            (["img2sdat", "in.img"], "img2sdat IN.img OUTDIR"),
            (["img2sdat", "in.img", "out", "--name"], "--name"),
            (["brotli", "in.img"], "brotli [--decompress] IN OUT"),
            (["brotli", "--fast", "in.img", "out"], "--fast"),
            (["file-contexts", "in.img"], "file-contexts IN.bin OUT"),
            (["job"], "job NAME"),
            (["job", "no_such_job", "--root", "."], JOB),
        ]
        for args, said in cases(rows):
            with self.subTest(args=args):
                result = self.kit(*args, cwd=self.dir)
                self.assertEqual(result.code, 2, result)
                self.assertIn(said, result.err, result)
                self.assertEqual([p.name for p in self.dir.iterdir()], ["in.img"], result)


class SparseRoundTrips(KitCase):
    def images(self):
        """(label, raw image): block-aligned images of different makes."""
        zeros = self.dir / "zeros.img"
        with open(zeros, "wb") as f:
            f.truncate(1 << 20)
        mixed = self.write("mixed.img", b"".join([
            fx.seeded_bytes(10, 3 * fx.BLOCK),
            b"\xab" * (3 * fx.BLOCK),
            bytes(5 * fx.BLOCK),
            b"\x01\x02\x03\x04" * fx.BLOCK,
            fx.seeded_bytes(11, fx.BLOCK),
            bytes(2 * fx.BLOCK),
        ]))
        # One run of data longer than the pieces the kit reads at a time.
        long_run = self.write("long.img", fx.seeded_bytes(12, 9 << 20) + bytes(1 << 20))
        one = self.write("one.img", fx.seeded_bytes(13, fx.BLOCK))
        return [("ext4", IMAGES.ext4), ("all zero", zeros), ("fills and zeros", mixed),
                ("9 MiB of data", long_run), ("one block", one)]

    @on_wine
    def test_ours_to_debian(self):
        for label, image in cases(self.images()):
            with self.subTest(image=label):
                before = sha256(image)
                sparse = self.dir / ("镜像 %s.simg" % label)
                self.ok("img2simg", image, sparse)
                self.assertEqual(sha256(image), before, "input changed")
                _, _, chunks = fx.read_sparse(sparse.read_bytes())
                raw = self.dir / "back.img"
                debian("simg2img", sparse, raw)
                self.assertSameFile(raw, image, label)
                if label in ("ext4", "all zero", "fills and zeros"):
                    # Zeros and repeated words are not stored block by block.
                    self.assertLess(sparse.stat().st_size, image.stat().st_size // 2, label)
                if label == "fills and zeros":
                    self.assertIn(fx.CHUNK_FILL, [c.kind for c in chunks])
                self.assertNoStaging(self.dir)

    def test_debian_to_ours(self):
        for label, image in self.images():
            with self.subTest(image=label):
                sparse = self.dir / (label + ".simg")
                debian("img2simg", image, sparse)
                raw = self.dir / "back.img"
                self.ok("simg2img", sparse, raw)
                self.assertSameFile(raw, image, label)

    def test_other_block_sizes(self):
        for block_size in [1024, 8192, 65536]:
            with self.subTest(block_size=block_size):
                sparse = self.dir / ("%d.simg" % block_size)
                debian("img2simg", IMAGES.ext4, sparse, block_size)
                raw = self.dir / "raw.img"
                self.ok("simg2img", sparse, raw)
                self.assertSameFile(raw, IMAGES.ext4, "simg2img")
                again = self.dir / "again.simg"
                self.ok("img2simg", sparse, again)
                debian("simg2img", again, raw)
                self.assertSameFile(raw, IMAGES.ext4, "img2simg of a sparse input")
                out = self.dir / ("sdat%d" % block_size)
                result = self.kit("img2sdat", sparse, out, "--name", "system")
                if block_size % fx.BLOCK:
                    # Transfer lists count 4096-byte blocks.
                    self.assertEqual(result.code, 1, result)
                    self.assertIn(str(block_size), result.err, result)
                    self.assertEqual(snapshot(out), {})
                    continue
                self.assertEqual(result.code, 0, result)
                self.ok("sdat2img", out / "system.transfer.list", out / "system.new.dat", raw)
                self.assertSameFile(raw, IMAGES.ext4, "img2sdat and sdat2img")


class SplitSparse(KitCase):
    """Several sparse files that each carry part of one image."""

    def hand_made(self):
        a = fx.seeded_bytes(20, 8 * fx.BLOCK)
        b = fx.seeded_bytes(21, 8 * fx.BLOCK)
        word = b"\x44\x33\x22\x11"
        image = a + word * fx.BLOCK + bytes(4 * fx.BLOCK) + b
        first = [fx.raw_chunk(a), fx.skip_chunk(16)]
        second = [fx.skip_chunk(8), fx.fill_chunk(word, 4), fx.fill_chunk(b"\0\0\0\0", 4), fx.raw_chunk(b)]
        return image, [fx.sparse_bytes(first), fx.sparse_bytes(second)]

    def ext4_in_three(self):
        return IMAGES.ext4.read_bytes(), fx.split_sparse(IMAGES.ext4_sparse.read_bytes(), 3)

    @on_wine
    def test_parts_make_the_image(self):
        rows = [("ext4 in three", self.ext4_in_three, [0, 1, 2]),
                ("hand-made", self.hand_made, [0, 1]),
                ("hand-made, parts reversed", self.hand_made, [1, 0])]
        for label, make, order in cases(rows):
            with self.subTest(case=label):
                image, parts = make()
                paths = [self.write("part%d.simg" % i, parts[i]) for i in order]
                expected = self.write("expected.img", image)
                reference = self.dir / "reference.img"
                debian("simg2img", *paths, reference)
                self.assertSameFile(reference, expected, "fixture checked by Debian simg2img")
                out = self.dir / "out.img"
                self.ok("simg2img", *paths, out)
                self.assertSameFile(out, expected, label)


def crc_rows():
    """{label: (file header size, chunk header size, chunks)}: sparse files
    with longer headers and CRC chunks, the last two with a wrong CRC."""
    data = fx.seeded_bytes(30, 3 * fx.BLOCK)
    word = b"\x10\x20\x30\x40"

    def body():
        return [fx.raw_chunk(data), fx.fill_chunk(word, 2), fx.skip_chunk(3), fx.raw_chunk(data[:fx.BLOCK])]

    def with_crc_at(position, right=True):
        chunks = body()
        crc = fx.crc_of(chunks[:position])
        chunks.insert(position, fx.crc_chunk(crc if right else crc ^ 0x00800000))
        return chunks

    return {
        "28/12, no CRC": (28, 12, body()),
        "32/16, no CRC": (32, 16, body()),
        "28/12, CRC at the end": (28, 12, with_crc_at(4)),
        "32/16, CRC at the end": (32, 16, with_crc_at(4)),
        "28/12, CRC after a skip": (28, 12, with_crc_at(3)),
        "40/24, CRC after a fill": (40, 24, with_crc_at(2)),
        "wrong CRC at the end": (28, 12, with_crc_at(4, right=False)),
        "wrong CRC after a skip": (32, 16, with_crc_at(3, right=False)),
    }


def crc_file(label):
    file_header, chunk_header, chunks = crc_rows()[label]
    return fx.sparse_bytes(chunks, file_header=file_header, chunk_header=chunk_header)


class SparseHeaders(KitCase):
    def test_longer_headers_and_right_crcs_are_read(self):
        for label, (_, _, chunks) in crc_rows().items():
            if label.startswith("wrong"):
                continue  # among the bad inputs
            with self.subTest(case=label):
                sparse = self.write("in.simg", crc_file(label))
                expected = self.write("expected.img", fx.expand(chunks))
                reference = self.dir / "reference.img"
                debian("simg2img", sparse, reference)
                self.assertSameFile(reference, expected, "fixture checked by Debian simg2img")
                out = self.dir / "out.img"
                self.ok("simg2img", sparse, out)
                self.assertSameFile(out, expected, label)
                # img2simg reads its sparse inputs the same way.
                resparse = self.dir / "out.simg"
                self.ok("img2simg", sparse, resparse)
                debian("simg2img", resparse, reference)
                self.assertSameFile(reference, expected, label + ", through img2simg")


class Sdat(KitCase):
    def check_outputs(self, folder, name, data_name):
        """Checks the three files of `name` in `folder`, nothing else there;
        returns the list's text and the .new.dat's bytes."""
        names = sorted(p.name for p in folder.iterdir())
        self.assertEqual(names, sorted([data_name, name + ".transfer.list", name + ".patch.dat"]))
        self.assertEqual((folder / (name + ".patch.dat")).stat().st_size, 0)
        text = (folder / (name + ".transfer.list")).read_text()
        data_path = folder / data_name
        if data_name.endswith(".br"):
            plain = self.dir / "decoded.new.dat"
            debian("brotli", "-d", "-f", "-o", plain, data_path)
            data_path = plain
        data = data_path.read_bytes()
        version, stated, commands = fx.parse_transfer_list(text)
        self.assertEqual(version, 4, text)
        self.assertEqual(stated, fx.new_blocks(commands), text)
        self.assertEqual(stated * fx.BLOCK, len(data), text)
        return text, data

    def assertListBuilds(self, text, data, expected):
        rebuilt = self.dir / "independent.img"
        rebuilt.write_bytes(fx.apply_transfer_list(text, data))
        self.assertSameFile(rebuilt, expected, "read back by the test's own list reader")

    @on_wine
    def test_sparse_to_brotli_sdat_and_back(self):
        out = self.dir / "out"
        self.ok("img2sdat", IMAGES.ext4_sparse, out, "--name", "system", "--brotli")
        text, data = self.check_outputs(out, "system", "system.new.dat.br")
        self.assertListBuilds(text, data, IMAGES.ext4)
        image = self.dir / "system.img"
        self.ok("sdat2img", out / "system.transfer.list", out / "system.new.dat.br", image)
        self.assertSameFile(image, IMAGES.ext4, "sdat2img of the .br")

    def test_raw_to_sdat_and_back(self):
        long_run = self.write("long.img", fx.seeded_bytes(40, 9 << 20) + bytes(1 << 20))
        for label, image in [("ext4", IMAGES.ext4), ("9 MiB of data", long_run)]:
            with self.subTest(image=label):
                out = self.dir / ("out " + label)
                self.ok("img2sdat", image, out)
                name = image.stem
                text, data = self.check_outputs(out, name, name + ".new.dat")
                self.assertLess(len(data), image.stat().st_size, "zero blocks stored in the .new.dat")
                self.assertListBuilds(text, data, image)
                back = self.dir / "back.img"
                self.ok("sdat2img", out / (name + ".transfer.list"), out / (name + ".new.dat"), back)
                self.assertSameFile(back, image, "sdat2img")
        # The ext4 image's sparse file gives the same data, brotli compressed.
        again = self.dir / "again"
        self.ok("img2sdat", IMAGES.ext4_sparse, again, "--name", "system", "--brotli")
        _, brotli_data = self.check_outputs(again, "system", "system.new.dat.br")
        self.assertEqual(brotli_data, (self.dir / "out ext4" / "system.new.dat").read_bytes())

    def test_handmade_lists(self):
        data = fx.seeded_bytes(41, 12 * fx.BLOCK)
        ext4_list, ext4_data = fx.nonzero_blocks_list(IMAGES.ext4.read_bytes())
        rows = [
            # label, list, .new.dat, compress the .new.dat with Debian brotli
            ("version 1", "1\n6\nerase 2,0,10\nnew 4,0,2,5,9\n", data[:6 * fx.BLOCK], False),
            ("version 2 with stash and free",
             "2\n4\n1\n2\nnew 2,0,4\nstash 0 2,0,2\nfree 0\nzero 2,4,8\n", data[:4 * fx.BLOCK], False),
            ("version 3, ranges out of order", "3\n5\n0\n0\nnew 6,8,10,0,2,4,5\n", data[:5 * fx.BLOCK], False),
            ("version 4, CRLF lines", "4\r\n3\r\n0\r\n0\r\nnew 2,1,4\r\nzero 2,0,1\r\n", data[:3 * fx.BLOCK], False),
            ("zero after new wins", "4\n8\n0\n0\nnew 2,0,8\nzero 2,2,5\n", data[:8 * fx.BLOCK], False),
            ("blocks the list never names are zeros", "4\n2\n0\n0\nnew 4,0,1,9,10\n", data[:2 * fx.BLOCK], False),
            ("brotli from Debian", "4\n12\n0\n0\nnew 2,0,12\n", data, True),
            ("ext4 ending in blocks the list leaves out", ext4_list, ext4_data, False),
        ]
        for label, text, dat, compress in rows:
            with self.subTest(case=label):
                listing = self.write("t.transfer.list", text)
                dat_path = self.write("t.new.dat", dat)
                if compress:
                    debian("brotli", "-f", "-o", self.dir / "t.new.dat.br", dat_path)
                    dat_path = self.dir / "t.new.dat.br"
                out = self.dir / "t.img"
                self.ok("sdat2img", listing, dat_path, out)
                if label.startswith("ext4"):
                    # The size comes from the superblock, past the list's last block.
                    self.assertSameFile(out, IMAGES.ext4, label)
                else:
                    self.assertFileBytes(out, fx.apply_transfer_list(text, dat), label)

    def test_longer_new_dat_is_used_with_a_warning(self):
        data = fx.seeded_bytes(42, 3 * fx.BLOCK)
        listing = self.write("t.transfer.list", "4\n2\n0\n0\nnew 2,0,2\n")
        out = self.dir / "t.img"
        result = self.ok("sdat2img", listing, self.write("t.new.dat", data), out)
        self.assertIn(str(fx.BLOCK), result.err, result)  # the bytes left over
        self.assertFileBytes(out, data[:2 * fx.BLOCK])


class OddSizedImage(KitCase):
    """Images whose size is not a multiple of 4096: the last block is padded."""

    SIZE = 3 * fx.BLOCK + 100

    def images(self):
        """(label, path, the image padded to whole blocks)."""
        full = self.write("full.img", fx.seeded_bytes(50, self.SIZE - 100) + b"\x7f" * 100)
        tail_hole = self.dir / "tail-hole.img"
        with open(tail_hole, "wb") as f:
            f.write(fx.seeded_bytes(51, 2 * fx.BLOCK))
            f.truncate(self.SIZE)
        head_hole = self.dir / "head-hole.img"
        with open(head_hole, "wb") as f:
            f.seek(2 * fx.BLOCK)
            f.write(fx.seeded_bytes(52, self.SIZE - 2 * fx.BLOCK))
        padding = bytes(4 * fx.BLOCK - self.SIZE)
        return [(label, path, path.read_bytes() + padding) for label, path in
                [("data to the end", full), ("hole at the end", tail_hole), ("hole at the start", head_hole)]]

    def test_img2simg_pads_and_is_repeatable(self):
        for label, image, padded in self.images():
            with self.subTest(image=label):
                outputs = []
                for run in range(2):
                    sparse = self.dir / ("odd%d.simg" % run)
                    result = self.ok("img2simg", image, sparse)
                    self.assertIn(str(self.SIZE), result.out + result.err, "no note of the odd size")
                    outputs.append(sparse)
                self.assertSameFile(outputs[0], outputs[1], "two runs")
                raw = self.dir / "debian.img"
                debian("simg2img", outputs[0], raw)
                self.assertFileBytes(raw, padded, label)
                ours = self.dir / "ours.img"
                self.ok("simg2img", outputs[0], ours)
                self.assertFileBytes(ours, padded, label)

    def test_img2sdat_pads_and_is_repeatable(self):
        for label, image, padded in self.images():
            with self.subTest(image=label):
                folders = []
                for run in range(2):
                    folder = self.dir / ("%s %d" % (label, run))
                    result = self.ok("img2sdat", image, folder, "--name", "odd")
                    self.assertIn(str(self.SIZE), result.out + result.err, "no note of the odd size")
                    folders.append(folder)
                self.assertEqual(snapshot(folders[0]), snapshot(folders[1]), "two runs")
                text = (folders[0] / "odd.transfer.list").read_text()
                dat = (folders[0] / "odd.new.dat").read_bytes()
                self.assertEqual(fx.apply_transfer_list(text, dat), padded, "the test's own list reader")
                out = self.dir / "back.img"
                self.ok("sdat2img", folders[0] / "odd.transfer.list", folders[0] / "odd.new.dat", out)
                self.assertFileBytes(out, padded, label)


class Brotli(KitCase):
    def payloads(self):
        mixed = fx.seeded_bytes(60, 1 << 20) + IMAGES.text + bytes(1 << 20) + fx.seeded_bytes(61, 70001)
        return [("text", IMAGES.text), ("empty", b""), ("one byte", b"\n"), ("mixed, 2.5 MiB", mixed)]

    @on_wine
    def test_ours_compresses_for_debian(self):
        for label, payload in cases(self.payloads()):
            with self.subTest(payload=label):
                source = self.write("in.bin", payload)
                packed = self.dir / "压缩.br"
                self.ok("brotli", source, packed)
                out = self.dir / "out.bin"
                debian("brotli", "-d", "-f", "-o", out, packed)
                self.assertSameFile(out, source, label)
                if label == "text":
                    self.assertLess(packed.stat().st_size, len(payload) // 4, "barely compressed")

    @on_wine
    def test_debian_compresses_for_ours(self):
        for label, payload in cases(self.payloads()):
            for quality in cases(["11", "1"]):
                with self.subTest(payload=label, quality=quality):
                    source = self.write("in.bin", payload)
                    packed = self.dir / "in.bin.br"
                    debian("brotli", "-f", "-q", quality, "-o", packed, source)
                    out = self.dir / "out.bin"
                    self.ok("brotli", "--decompress", packed, out)
                    self.assertSameFile(out, source, label)


def bad_input_rows(folder):
    """[(label, make, what the message must hold)]: make() writes the inputs
    in `folder` and returns (arguments, the outputs, all under folder/out)."""
    out = folder / "out"
    br = IMAGES.text_br
    sparse = IMAGES.ext4_sparse.read_bytes()
    dat = fx.seeded_bytes(70, 4 * fx.BLOCK)
    block = fx.seeded_bytes(71, fx.BLOCK)
    missing = folder / "missing.img"

    def put(name, data):
        path = folder / name
        path.write_bytes(data if isinstance(data, bytes) else data.encode())
        return path

    def brotli(data):
        return ["brotli", "--decompress", put("in.br", data), out / "out.bin"], [out / "out.bin"]

    def sdat(list_text, data=dat, name="t.new.dat"):
        return (["sdat2img", put("t.transfer.list", list_text), put(name, data), out / "out.img"],
                [out / "out.img"])

    def simg(data, command="simg2img"):
        return [command, put("in.simg", data), out / "out.img"], [out / "out.img"]

    def img2sdat(data):
        outputs = [out / "sdat" / ("system" + s) for s in (".new.dat", ".transfer.list", ".patch.dat")]
        return ["img2sdat", put("bad.simg", data), out / "sdat", "--name", "system"], outputs

    def folder_in(path):
        path.mkdir()
        return path

    def single(command, *inputs):
        return [command] + list(inputs) + [out / "out.img"], [out / "out.img"]

    return [
        ("truncated .br", lambda: brotli(br[:len(br) // 2]), "brotli"),
        ("damaged .br", lambda: brotli(br[:40] + bytes(b ^ 0x5A for b in br[40:80]) + br[80:]), "brotli"),
        ("bytes after the .br stream", lambda: brotli(br + b"garbage"), "brotli"),
        ("truncated .br through sdat2img",
         lambda: sdat("4\n4\n0\n0\nnew 2,0,4\n", br[:len(br) // 2], "t.new.dat.br"), "brotli"),
        ("truncated sparse file", lambda: simg(sparse[:len(sparse) * 2 // 3]), "sparse"),
        ("truncated sparse header", lambda: simg(sparse[:20]), "sparse"),
        ("truncated sparse file into img2simg", lambda: simg(sparse[:len(sparse) // 2], "img2simg"), "sparse"),
        ("truncated sparse file into img2sdat", lambda: img2sdat(sparse[:len(sparse) // 2]), "sparse"),
        ("chunks short of the header's blocks",
         lambda: simg(fx.sparse_bytes([fx.raw_chunk(block), fx.skip_chunk(2)], total_blocks=4)), "sparse"),
        ("chunks beyond the header's blocks",
         lambda: simg(fx.sparse_bytes([fx.raw_chunk(block), fx.skip_chunk(2)], total_blocks=2)), "sparse"),
        ("unknown chunk type",
         lambda: simg(fx.sparse_bytes([fx.raw_chunk(block), fx.Chunk(0xCAC5, 1, b"", b"")])), "sparse"),
        ("raw chunk size disagrees with its blocks",
         lambda: simg(fx.sparse_bytes([fx.Chunk(fx.CHUNK_RAW, 2, block, block)])), "sparse"),
        ("raw file given as sparse", lambda: simg(block * 2), "sparse"),
        ("wrong CRC at the end", lambda: simg(crc_file("wrong CRC at the end")), "CRC32"),
        ("wrong CRC after a skip", lambda: simg(crc_file("wrong CRC after a skip")), "CRC32"),
        ("wrong CRC into img2sdat", lambda: img2sdat(crc_file("wrong CRC at the end")), "CRC32"),
        ("bsdiff in the list", lambda: sdat("4\n4\n0\n0\nnew 2,0,2\nbsdiff 0 100 h1 h2 2,2,4 2 2,0,2\n"), "增量"),
        ("move in a version 1 list", lambda: sdat("1\n4\nmove 2,0,2 2,2,4\n"), "增量"),
        ("odd range count", lambda: sdat("4\n4\n0\n0\nnew 3,0,2,4\n"), "第 5 行"),
        ("range count and numbers disagree", lambda: sdat("4\n4\n0\n0\nnew 4,0,4\n"), "第 5 行"),
        ("reversed range", lambda: sdat("4\n4\n0\n0\nnew 2,4,0\n"), "4-0"),
        ("range beyond any image", lambda: sdat("4\n1\n0\n0\nnew 2,4294967296,4294967297\n"), "4294967297"),
        ("range whose size in bytes overflows 64 bits",
         lambda: sdat("4\n1\n0\n0\nzero 2,0,4503599627370496\n"), "4503599627370496"),
        ("block number over 64 bits",
         lambda: sdat("4\n4\n0\n0\nnew 2,0,18446744073709551616\n"), "18446744073709551616"),
        ("block count over 64 bits",
         lambda: sdat("4\n18446744073709551617\n0\n0\nnew 2,0,4\n"), "18446744073709551617"),
        ("unsupported list version", lambda: sdat("5\n4\n0\n0\nnew 2,0,4\n"), "版本"),
        ("empty list", lambda: sdat(""), "传输列表"),
        (".new.dat shorter than the list needs", lambda: sdat("4\n6\n0\n0\nnew 2,0,6\n"), "new.dat"),
        ("transfer list that lost a new line",
         lambda: sdat("4\n4\n0\n0\nnew 2,0,2\nzero 2,4,5\n"), "第 2 行"),
        ("missing input to img2simg", lambda: single("img2simg", missing), "missing.img"),
        ("missing second part to simg2img", lambda: single("simg2img", put("in.simg", sparse), missing),
         "missing.img"),
        ("missing input to brotli", lambda: single("brotli", missing), "missing.img"),
        ("missing .new.dat", lambda: single("sdat2img", put("t.transfer.list", "4\n1\n0\n0\nnew 2,0,1\n"),
                                           missing), "missing.img"),
        ("missing input to img2sdat", lambda: (["img2sdat", missing, out / "sdat", "--name", "system"],
                                               [out / "sdat" / "system.new.dat"]), "missing.img"),
        ("a folder as input", lambda: single("img2simg", folder_in(folder / "input folder")), "input folder"),
        ("output into a missing folder", lambda: (["img2simg", put("in.img", block), out / "nowhere" / "o.img"],
                                                  []), "nowhere"),
    ]


class BadInputs(KitCase):
    def run_bad(self, label, old):
        """Runs one bad case, with or without older outputs in place: the
        failure must leave the output folder as it was and the inputs alone."""
        case = self.dir / ("%s, %s" % (label, "older output" if old else "no output"))
        (case / "out").mkdir(parents=True)
        _, make, said = next(row for row in bad_input_rows(case) if row[0] == label)
        args, outputs = make()
        if old:
            for path in outputs:
                path.parent.mkdir(parents=True, exist_ok=True)
                path.write_bytes(b"an older " + path.name.encode())
        inputs = {p: sha256(p) for p in case.iterdir() if p.is_file()}
        before = snapshot(case / "out")
        result = self.kit(*args)
        self.assertEqual(result.code, 1, result)
        self.assertIn(said, result.err, result)
        self.assertEqual(snapshot(case / "out"), before, "output folder changed\n%s" % result)
        self.assertEqual({p: sha256(p) for p in inputs}, inputs, "an input changed")

    @on_wine
    def test_bad_input_fails_cleanly(self):
        labels = [row[0] for row in bad_input_rows(self.dir)]
        self.assertEqual(len(labels), len(set(labels)))
        for label in cases(labels):
            for old in cases([True, False]):
                with self.subTest(case=label, older_output=old):
                    self.run_bad(label, old)

    def test_interrupted_conversion_leaves_no_output(self):
        if KIT.wine:
            self.skipTest("POSIX signals")
        fifo = self.dir / "t.new.dat"
        os.mkfifo(fifo)
        listing = self.write("t.transfer.list", "4\n4\n0\n0\nnew 2,0,4\n")
        out = self.write("out/t.img", b"an older t.img")
        process = subprocess.Popen([str(KIT.kit), "sdat2img", str(listing), str(fifo), str(out)],
                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            # The open returns once the kit has opened the pipe: its handler is
            # in place, and the data it then reads sends it to work.
            with open(fifo, "wb") as writer:
                process.send_signal(signal.SIGINT)
                writer.write(fx.seeded_bytes(72, 4 * fx.BLOCK))
            _, err = process.communicate(timeout=60)
        finally:
            process.kill()
        self.assertEqual(process.returncode, 1, err.decode(errors="replace"))
        self.assertTrue(err.strip())
        self.assertEqual(snapshot(out.parent), {"t.img": sha256(out)})
        self.assertEqual(out.read_bytes(), b"an older t.img")


MIB = 1 << 20
TIB = 1 << 40
SPARSE_FILL_BLOCKS = 0xFFFFFFFF  # the 44-byte sparse file's 2^32 - 1 blocks of 64 MiB


def one_chunk_sparse(kind, blocks, block_size, payload=b""):
    """A sparse file of one chunk, made without the image it stands for."""
    return (struct.pack("<IHHHHIIII", fx.SPARSE_MAGIC, 1, 0, 28, 12, block_size, blocks, 1, 0) +
            struct.pack("<HHII", kind, 0, blocks, 12 + len(payload)) + payload)


def zeros_through(command, size):
    """`size` zero bytes through a compressor's standard input."""
    return subprocess.run(["sh", "-c", "head -c %d /dev/zero | %s" % (size, command)],
                          capture_output=True, check=True).stdout


def ramdisk_bomb(folder, size, compressor):
    """A ramdisk (newc cpio) of one file of `size` zero bytes, compressed."""
    tree = folder / ("tree-" + compressor.split()[0])
    tree.mkdir()
    with open(tree / "zeros", "wb") as f:
        f.truncate(size)
    archive = subprocess.run("find . | cpio -o -H newc --quiet | " + compressor, shell=True,
                             cwd=tree, capture_output=True, check=True).stdout
    shutil.rmtree(tree)
    return archive


class Limits(KitCase):
    """Sizes a header promises are weighed against the output's disk before
    anything is written; writing stops when the disk runs low, or at once when
    the user stops it. Nothing is left behind either way."""

    def on_volume(self, free, capacity, *args, **kwargs):
        """The kit with a volume of `capacity` bytes and `free` free that fills
        as the test's folder does."""
        if VOLUME is None:
            self.skipTest("needs kit_on_volume (native only)")
        return self.kit(str(free), str(capacity), *args, program=VOLUME, **kwargs)

    def assertRefused(self, result, said, folder, before):
        self.assertEqual(result.code, 1, result)
        self.assertIn(said, result.err, result)
        # One message of the kit's (Wine may add lines of its own).
        self.assertEqual(result.err.count("错误："), 1, result)
        self.assertEqual(snapshot(folder), before, "output folder changed\n%s" % result)

    def run_refused(self, run, args, said, old_output=None):
        """Runs `args` with an output folder that is empty or holds an older
        result: the run fails with `said` and the folder stays as it was."""
        out = self.dir / "out"
        shutil.rmtree(out, ignore_errors=True)
        out.mkdir()
        if old_output:
            (out / old_output).write_bytes(b"an older result")
        before = snapshot(out)
        self.assertRefused(run(*[out / a[4:] if isinstance(a, str) and a.startswith("out/") else a
                                 for a in args]), said, out, before)

    @on_wine
    def test_absurd_sizes_are_refused_before_writing(self):
        fill = one_chunk_sparse(fx.CHUNK_FILL, SPARSE_FILL_BLOCKS, 64 * MIB,
                                struct.pack("<I", 0xDEADBEEF))
        skip = one_chunk_sparse(fx.CHUNK_DONT_CARE, SPARSE_FILL_BLOCKS, 64 * MIB)
        self.assertEqual(len(fill), 44)
        fill_file = self.write("fill.simg", fill)
        skip_file = self.write("skip.simg", skip)
        dat = self.write("t.new.dat", fx.seeded_bytes(5, fx.BLOCK))
        rows = [
            ("a fill of 256 PiB", ["simg2img", fill_file, "out/t.img"], "256.00 PiB"),
            ("a hole of 256 PiB", ["simg2img", skip_file, "out/t.img"], "总容量"),
            ("a fill of 256 PiB into img2sdat", ["img2sdat", fill_file, "out/sdat"], "256.00 PiB"),
            ("16 TiB of new blocks", ["sdat2img", self.write("a.transfer.list",
                                                             "4\n4294967295\n0\n0\nnew 2,0,4294967295\n"),
                                      dat, "out/t.img"], "16.00 TiB"),
            ("16 TiB of zero blocks", ["sdat2img", self.write("b.transfer.list",
                                                              "4\n1\n0\n0\nnew 2,0,1\nzero 2,1,4294967295\n"),
                                       dat, "out/t.img"], "总容量"),
        ]
        for label, args, said in cases(rows):
            for old in cases(["t.img", None]):
                with self.subTest(case=label, older_output=old):
                    self.run_refused(self.kit, args, said, old)

    def test_inode_count_beyond_the_image_is_refused(self):
        self.ok("ext4", "extract", IMAGES.ext4, self.dir / "unpacked" / "system")
        parameters = self.dir / "unpacked" / "config" / "system_parameters"
        text = parameters.read_text(encoding="utf-8")
        self.assertRegex(text, r"(?m)^inode_count: \d+$")
        parameters.write_text(re.sub(r"(?m)^inode_count: \d+$", "inode_count: 4294967295", text),
                              encoding="utf-8")
        for sparse in cases([[], ["--sparse"]]):
            with self.subTest(sparse=bool(sparse)):
                self.run_refused(self.kit, ["ext4", "build", self.dir / "unpacked" / "system",
                                            "out/system.img", "--config",
                                            self.dir / "unpacked" / "config"] + sparse,
                                 "inode_count 4294967295 不合理")

    def test_what_a_small_volume_cannot_take_is_refused(self):
        zeros_br = self.write("zeros.new.dat.br", zeros_through("brotli -q 4 -c", 128 * MIB))
        listing = self.write("zeros.transfer.list", "4\n32768\n0\n0\nnew 2,0,32768\n")
        self.assertLess(zeros_br.stat().st_size, 4096)
        kernel = self.write("kernel", fx.seeded_bytes(6, 8192))
        boots = {}
        for kind, compressor in [("gzip", "gzip -9 -n"), ("bzip2", "bzip2 -9")]:
            ramdisk = self.write("ramdisk." + kind, ramdisk_bomb(self.dir, 64 * MIB, compressor))
            self.assertLess(ramdisk.stat().st_size, 512 * 1024)
            boots[kind] = self.dir / ("boot-%s.img" % kind)
            debian("mkbootimg", "--kernel", kernel, "--ramdisk", ramdisk, "--output", boots[kind])
        self.ok("ext4", "extract", IMAGES.ext4, self.dir / "unpacked" / "system")
        reserve = 64 * MIB
        rows = [
            # The list says what will be written: refused before the .br is read.
            ("sdat2img", ["sdat2img", listing, zeros_br, "out/t.img"], 96 * MIB,
             "需要 128.00 MiB，所在磁盘可用 96.00 MiB"),
            # gzip records the size of what it holds.
            ("gzip ramdisk", ["boot", "unpack", boots["gzip"], "out/boot"], 96 * MIB, "磁盘空间不足"),
            # bzip2 does not: unpacking stops where the free space ends.
            ("bzip2 ramdisk", ["boot", "unpack", boots["bzip2"], "out/boot"], 96 * MIB,
             "ramdisk 解压后超过了"),
            ("ext4 extract", ["ext4", "extract", IMAGES.ext4, "out/system"], reserve + 64 * 1024,
             "磁盘空间不足"),
            ("ext4 build", ["ext4", "build", self.dir / "unpacked" / "system", "out/system.img",
                            "--config", self.dir / "unpacked" / "config"], reserve + 64 * 1024,
             "磁盘空间不足"),
        ]
        for label, args, free, said in rows:
            with self.subTest(case=label):
                self.run_refused(lambda *a: self.on_volume(free, TIB, *a), args, said)

    def test_writing_stops_when_the_disk_runs_low(self):
        zeros_br = self.write("zeros.br", zeros_through("brotli -q 4 -c", 128 * MIB))
        for old in [None, "t.img"]:
            with self.subTest(older_output=old):
                self.run_refused(lambda *a: self.on_volume(96 * MIB, TIB, *a),
                                 ["brotli", "--decompress", zeros_br, "out/t.img"], "磁盘空间不足",
                                 old)

    def test_a_signal_stops_a_long_write_at_once(self):
        # One fill chunk of 1 TiB: the work a stop must interrupt from inside.
        fill = self.write("fill.simg", one_chunk_sparse(fx.CHUNK_FILL, 1 << 28, fx.BLOCK,
                                                        struct.pack("<I", 0x5A5A5A5A)))
        for name in ["SIGTERM", "SIGINT", "SIGHUP"]:
            with self.subTest(signal=name):
                out = self.dir / ("out-" + name)
                out.mkdir()
                partial = out / (".t.img" + STAGING_SUFFIX)
                command, environment = KIT.command([str(4 * TIB), str(4 * TIB), "simg2img", fill,
                                                    out / "t.img"], program=VOLUME)
                if VOLUME is None:
                    self.skipTest("needs kit_on_volume (native only)")
                code, err = kr.stop_once_writing(
                    command, environment, self.dir,
                    lambda: partial.exists() and partial.stat().st_blocks > 0,
                    getattr(signal, name))
                self.assertEqual(code, 1, err)
                self.assertIn("已按用户要求停止", err)
                self.assertEqual(snapshot(out), {})


# Names a Windows folder cannot hold, each with a reason.
UNSTORABLE_NAMES = ["a:b", "star*", "what?", 'q"uote', "<angle>", "pipe|", "back\\slash",
                    "trailing.", "space ", "CON", "nul.txt", "File", "FILE.txt", "file.TXT"]
WINDOWS_FORBIDDEN = set('<>:"/\\|?*')


class Ext4Names(KitCase):
    """ext4 extract and build keep every name, whatever this system's folders
    can hold: under Wine through safe names and the names record."""

    FS = "ext4"

    def make_image(self):
        tree = self.dir / "tree"
        (tree / "d").mkdir(parents=True)
        (tree / "d" / "file").write_bytes(b"lower case first")
        for n, name in enumerate(UNSTORABLE_NAMES):
            (tree / "d" / name).write_bytes(fx.seeded_bytes(200 + n, 100 + n))
        (tree / "中文 目录:子").mkdir()
        (tree / "中文 目录:子" / "内容.txt").write_text("你好\n", encoding="utf-8")
        (tree / "x\\y\\z").mkdir()  # one folder: '\\' separates nothing in an image
        (tree / "x\\y\\z" / "in").write_bytes(b"inside")
        os.symlink("../d/a:b", tree / "link*")
        image = self.dir / "system.img"
        self.make_file_system(tree, image)
        return image

    def make_file_system(self, tree, image):
        fx.make_ext4(tree, image)

    def assertSameImage(self, rebuilt, image):
        debian("e2fsck", "-fn", rebuilt)
        self.assertEqual(em.comparable(em.manifest(rebuilt)), em.comparable(em.manifest(image)))

    def assertStorableOnWindows(self, folder):
        for path in Path(folder).rglob("*"):
            name = path.name
            self.assertFalse(set(name) & WINDOWS_FORBIDDEN, name)
            self.assertFalse(name.endswith((".", " ")), name)
            self.assertNotIn(name.split(".")[0].upper(), {"CON", "NUL"}, name)
        for parent in [Path(folder)] + [p for p in Path(folder).rglob("*") if p.is_dir()]:
            folded = [p.name.upper() for p in parent.iterdir()]
            self.assertEqual(len(folded), len(set(folded)), "names differing in case only")

    @on_wine
    def test_extract_and_build_keep_every_name(self):
        image = self.make_image()
        out = self.dir / "out"
        self.ok(self.FS, "extract", image, out / "system")
        names = (out / "config" / "system_names").read_text(encoding="utf-8")
        symlinks = (out / "config" / "system_symlinks").read_text(encoding="utf-8")
        if KIT.wine:
            self.assertStorableOnWindows(out / "system")
            for name in ["d/a:b", "d/star*", "d/CON", "d/trailing.", "d/file", "d/file.TXT"]:
                self.assertIn("system/" + name + " ", names)
            self.assertIn("system/link* ../d/a:b ", symlinks)
            self.assertIn("system/d/file d/file~2\n", names)
            self.assertEqual((out / "system" / "d" / "file~2").read_bytes(), b"lower case first")
            self.assertIn("system/x\\x5cy\\x5cz x_y_z\n", names)
            self.assertEqual((out / "system" / "x_y_z" / "in").read_bytes(), b"inside")
        else:
            self.assertEqual(names, "")
            self.assertEqual((out / "system" / "x\\y\\z" / "in").read_bytes(), b"inside")
            self.assertFalse((out / "system" / "x").exists())
            self.assertEqual(os.readlink(out / "system" / "link*"), "../d/a:b")
            self.assertEqual((out / "system" / "d" / "file").read_bytes(), b"lower case first")
        (self.dir / "rebuilt").mkdir()
        rebuilt = self.dir / "rebuilt" / "system.img"
        self.ok(self.FS, "build", out / "system", rebuilt, "--config", out / "config")
        self.assertSameImage(rebuilt, image)


def fsck_erofs_tree(image, into):
    """{path: bytes or link target} of what Debian's fsck.erofs extracts."""
    debian("fsck.erofs", "--extract=%s" % into, image)
    found = {}
    for parent, dirs, files in os.walk(into):
        for name in dirs + files:
            path = Path(parent) / name
            key = os.path.relpath(path, into)
            found[key] = (os.readlink(path) if path.is_symlink()
                          else path.read_bytes() if path.is_file() else "folder")
    return found


class ErofsNames(Ext4Names):
    """The same names through erofs extract and build."""

    FS = "erofs"

    def make_file_system(self, tree, image):
        debian("mkfs.erofs", "--quiet", "-zlz4hc", image, tree)

    def assertSameImage(self, rebuilt, image):
        self.assertEqual(fsck_erofs_tree(rebuilt, self.dir / "fsck-rebuilt"),
                         fsck_erofs_tree(image, self.dir / "fsck-original"))


class InputInsideTheOutput(KitCase):
    """Unpacking into a folder that holds the input, or is it, is refused
    before any work: putting the new folder in its place would delete the
    input."""

    def setUp(self):
        super().setUp()
        self.d = self.dir / "d"
        (self.d / "sub").mkdir(parents=True)
        shutil.copy(IMAGES.ext4, self.d / "in.img")
        shutil.copy(IMAGES.ext4, self.d / "sub" / "in.img")
        self.bd = self.dir / "bd"
        self.bd.mkdir()
        kernel = self.write("kernel", fx.seeded_bytes(7, 5000))
        ramdisk = self.write("ramdisk", fx.seeded_bytes(8, 3000))
        bf.mkbootimg(self.bd / "boot.img", {"kernel": kernel, "ramdisk": ramdisk}, 0)
        kernel.unlink()
        ramdisk.unlink()

    def rows(self):
        d, bd = self.d, self.bd
        if KIT.wine:
            # the same folders by other names: capitals, and a step down and up
            return [
                ("letter case", ["ext4", "extract", d / "in.img", "Z:" + str(d.resolve()).upper()]),
                ("boot, through ..",
                 ["boot", "unpack", bd / "boot.img", "Z:" + str(bd.resolve() / "x") + "\\.."]),
            ]
        os.symlink(d, self.dir / "alias")
        return [
            ("ext4 into its folder", ["ext4", "extract", d / "in.img", d]),
            ("ext4 into a folder above", ["ext4", "extract", d / "sub" / "in.img", d]),
            ("ext4 onto the image", ["ext4", "extract", d / "in.img", d / "in.img"]),
            ("ext4 through ..", ["ext4", "extract", d / "in.img", str(d / "sub") + "/.."]),
            ("ext4 by a linked name", ["ext4", "extract", self.dir / "alias" / "in.img", d]),
            ("boot into its folder", ["boot", "unpack", bd / "boot.img", bd]),
        ]

    @on_wine
    def test_the_input_stays_byte_for_byte(self):
        for what, args in self.rows():
            with self.subTest(what):
                files = snapshot(self.dir)
                names = sorted(self.dir.rglob("*"))
                result = self.kit(*args)
                self.assertEqual(result.code, 1, result)
                self.assertIn("会删除输入", result.err, result)
                self.assertEqual(snapshot(self.dir), files)
                self.assertEqual(sorted(self.dir.rglob("*")), names)


class LinksWhereTheKitWrites(KitCase):
    """A link already at a name the kit writes, or where a folder is expected
    on the way, is never followed (under Wine: a Unix link in a Z: folder)."""

    def setUp(self):
        super().setUp()
        self.outside = self.dir / "outside"
        self.outside.mkdir()
        self.write("outside/victim", b"not yours")
        os.chmod(self.outside / "victim", 0o600)
        self.out = self.dir / "out"
        self.out.mkdir()

    def outside_state(self):
        return snapshot(self.outside), sorted(self.outside.rglob("*"))

    def unbrotli(self, path):
        plain = self.dir / "plain"
        debian("brotli", "-d", "-f", "-o", plain, path)
        return plain

    def unsparse(self, path):
        plain = self.dir / "plain"
        debian("simg2img", path, plain)
        return plain

    @on_wine
    def test_a_link_at_a_staging_name_is_not_followed(self):
        text = self.write("text.txt", IMAGES.text)
        rows = [
            # what, arguments (the output last), where the planted link points, the
            # output's plain form (by Debian's tools), what that must equal
            ("brotli, a link to a file", ["brotli", text, self.out / "text.br"],
             self.outside / "victim", self.unbrotli, text),
            ("img2simg, a dangling link", ["img2simg", IMAGES.ext4, self.out / "x.simg"],
             self.outside / "new", self.unsparse, IMAGES.ext4),
            ("simg2img, a link to a folder", ["simg2img", IMAGES.ext4_sparse, self.out / "x.img"],
             self.outside, Path, IMAGES.ext4),
        ]
        for what, args, target, plain, original in cases(rows):
            with self.subTest(what):
                output = args[-1]
                staging = output.parent / ("." + output.name + STAGING_SUFFIX)
                os.symlink(target, staging)
                before = self.outside_state()
                self.ok(*args)
                self.assertEqual(self.outside_state(), before)
                self.assertFalse(output.is_symlink())
                self.assertSameFile(plain(output), original, what)
                self.assertFalse(os.path.lexists(staging))

    @on_wine
    def test_a_linked_folder_on_the_way_is_not_passed(self):
        linked = self.out / "linked"
        os.symlink(self.outside, linked)

        def via_link(name=""):
            """The path through the link as it is (the runner resolves Path words)."""
            path = str(linked / name) if name else str(linked)
            return "Z:" + path if KIT.wine else path

        rows = [
            ("ext4 extract beside the link", ["ext4", "extract", IMAGES.ext4, via_link("system")]),
            ("img2sdat into the link", ["img2sdat", IMAGES.ext4, via_link()]),
            ("img2sdat below the link", ["img2sdat", IMAGES.ext4, via_link("sdat")]),
        ]
        for what, args in cases(rows):
            with self.subTest(what):
                before = self.outside_state()
                result = self.kit(*args)
                self.assertEqual(result.code, 1, result)
                self.assertEqual(self.outside_state(), before)
                self.assertEqual(sorted(p.name for p in self.out.iterdir()), ["linked"])


class Ext4NameRules(KitCase):
    """NAME, the records' (and img2sdat's files') name: `ext4 build` takes the
    folder's own name when it has records, whatever the output is called; a
    name that cannot begin a file name is refused before anything is written."""

    def extract(self):
        folder = self.dir / "system_files" / "system"
        self.ok("ext4", "extract", IMAGES.ext4, folder)
        return folder

    @on_wine
    def test_build_uses_the_folders_records_whatever_the_output_is_called(self):
        folder = self.extract()
        (self.dir / "out").mkdir()
        built = self.dir / "out" / "new.img"
        result = self.ok("ext4", "build", folder, built)
        self.assertNotIn("没有找到", result.out)
        debian("e2fsck", "-fn", built)
        self.assertEqual(em.comparable(em.manifest(built)), em.comparable(em.manifest(IMAGES.ext4)))
        result = self.kit("ext4", "build", folder, self.dir / "out" / "other.img", "--name", "new")
        self.assertEqual(result.code, 1, result)
        self.assertIn("--name system", result.err)
        self.assertFalse((self.dir / "out" / "other.img").exists())

    @on_wine
    def test_names_that_leave_the_records_folder_are_refused(self):
        image = self.dir / "in" / ".img"
        image.parent.mkdir()
        shutil.copy(IMAGES.ext4, image)
        rows = [
            # CFG is DIR (Windows: "o/config" against "o\config")
            ["ext4", "extract", IMAGES.ext4, self.dir / "o" / "config"],
            ["ext4", "extract", IMAGES.ext4, self.dir / "o" / "sys", "--name", "../escaped"],
            ["ext4", "extract", IMAGES.ext4, self.dir / "o" / "sys", "--name", ".."],
            ["ext4", "extract", image, self.dir / "o" / "sys"],
            ["ext4", "build", self.dir / "in", self.dir / "o.img", "--name", "../escaped"],
            ["img2sdat", IMAGES.ext4, self.dir / "o", "--name", "../escaped"],
            ["img2sdat", image, self.dir / "o"],
        ]
        for args in cases(rows):
            with self.subTest(args=args):
                before = snapshot(self.dir)
                result = self.kit(*args)
                self.assertEqual(result.code, 1, result)
                self.assertEqual(snapshot(self.dir), before)
                self.assertFalse((self.dir / "o").exists())


class JobNames(KitCase):
    """The partition folder a job names after an image: never the records'
    folder, and only a name this system stores as it is (Windows refuses
    device names and trailing dots)."""

    @on_wine
    def test_unusable_partition_names_fail_alone(self):
        root = self.dir / "root"
        folder = root / "system_files"
        folder.mkdir(parents=True)
        for name in ["Config.img", "con.img", "vendor..img", "good.img"]:
            shutil.copy(IMAGES.ext4, folder / name)
        result = self.kit("job", "unpack_system.img", "--root", root, "--yes", "--no-pause")
        self.assertEqual(result.code, 1, result)
        refused = ["Config.img"] + (["con.img", "vendor..img"] if KIT.wine else [])
        failed = [line for line in result.err.splitlines() if line.startswith("失败 ")]
        self.assertEqual(len(failed), len(refused), result)
        for name in refused:
            self.assertTrue(any(line.split("：")[0].endswith(name) for line in failed), name)
        unpacked = ["good"] + ([] if KIT.wine else ["con", "vendor."])
        self.assertEqual(sorted(p.name for p in folder.iterdir() if p.is_dir()),
                         sorted(["config"] + unpacked))
        self.assertEqual(sorted(p.name for p in (folder / "config").iterdir()),
                         sorted(n + "_" + s for n in unpacked for s in [
                             "parameters", "fs_config", "file_contexts", "symlinks", "hardlinks",
                             "special_files", "names", "xattrs"]))


class BootPrompt(KitCase):
    """The boot job: a command prompt in boot_files where tandrel-kit works."""

    @on_wine
    def test_prompt_opens_in_boot_files_with_the_kit_on_its_path(self):
        root = self.dir / "root"
        (root / "boot_files").mkdir(parents=True)
        (root / "bin" / "tools").mkdir(parents=True)
        kit = root / "bin" / "tools" / KIT.kit.name
        shutil.copy(KIT.kit, kit)
        # Wine's cmd.exe reads one line of piped input: the commands share it.
        typed = "cd & tandrel-kit --help & exit\r\n" if KIT.wine else "pwd\ntandrel-kit --help\nexit\n"
        result = self.kit("job", "boot", "--root", root, "--no-pause", stdin=typed, program=kit,
                          env={"SHELL": "/bin/sh"})
        self.assertEqual(result.code, 0, result)
        self.assertIn("tandrel-kit boot unpack IMAGE DIR", result.out)
        self.assertIn("boot_files\r\n" if KIT.wine else "boot_files\n", result.out)
        self.assertIn("Tandrel 工具包 / Tandrel tool kit", result.out)


class ConvertJob(KitCase):
    """The convert_(system.new.dat.br).dat button job."""

    def make_root(self, partitions):
        """A tool root whose system_files holds NAME.new.dat.br for each
        {name: payload}; returns (root, system_files)."""
        shutil.rmtree(self.dir / "root", ignore_errors=True)
        root = self.dir / "root"
        folder = root / "system_files"
        folder.mkdir(parents=True)
        for name, payload in partitions.items():
            source = self.write("payload", payload)
            debian("brotli", "-f", "-o", folder / (name + ".new.dat.br"), source)
        return root, folder

    def payloads(self):
        return {"system": fx.seeded_bytes(80, 5 * fx.BLOCK) + IMAGES.text,
                "vendor": IMAGES.text + fx.seeded_bytes(81, 3 * fx.BLOCK)}

    def job(self, root, *extra, **kwargs):
        return self.kit("job", JOB, "--root", root, "--no-pause", *extra, **kwargs)

    def assertConverted(self, folder, payloads):
        for name, payload in payloads.items():
            self.assertFileBytes(folder / (name + ".new.dat"), payload, name)

    @on_wine
    def test_every_partition_is_converted(self):
        payloads = self.payloads()
        payloads["系统扩展"] = fx.seeded_bytes(82, 2 * fx.BLOCK)
        root, folder = self.make_root(payloads)
        (folder / "system.transfer.list").write_text("4\n1\n0\n0\nnew 2,0,1\n")
        inputs = snapshot(folder)
        result = self.job(root)
        self.assertEqual(result.code, 0, result)
        self.assertConverted(folder, payloads)
        after = snapshot(folder)
        self.assertEqual({name: after.get(name) for name in inputs}, inputs, "an input changed")
        self.assertEqual(sorted(after), sorted(list(inputs) + [n + ".new.dat" for n in payloads]))
        for name in payloads:
            self.assertIn(name + ".new.dat.br", result.out, result)

    def test_button_program_finds_its_root(self):
        if KIT.wine:
            self.skipTest("the native program stands in for the button")
        payloads = self.payloads()
        root, folder = self.make_root(payloads)
        tools = root / "bin" / "tools"
        tools.mkdir(parents=True)
        shutil.copy2(KIT.kit, tools / "tandrel-kit")
        result = self.kit("job", JOB, "--no-pause", program=tools / "tandrel-kit")
        self.assertEqual(result.code, 0, result)
        self.assertConverted(folder, payloads)

    def test_existing_output_is_replaced_only_when_asked(self):
        rows = [
            # label, more arguments, environment, standard input, replaced
            ("no answer", [], {}, None, False),
            ("answer n", [], {}, "n\n", False),
            ("empty answer", [], {}, "\n", False),
            ("TANDREL_YES=0", [], {"TANDREL_YES": "0"}, None, False),
            ("--yes", ["--yes"], {}, None, True),
            ("TANDREL_YES=1", [], {"TANDREL_YES": "1"}, None, True),
            ("answer y", [], {}, "y\n", True),
            ("answer Y with CRLF", [], {}, "Y\r\n", True),
        ]
        payloads = self.payloads()
        old = b"an older system.new.dat"
        for label, extra, env, stdin, replaced in rows:
            with self.subTest(case=label):
                root, folder = self.make_root(payloads)
                (folder / "system.new.dat").write_bytes(old)
                result = self.job(root, *extra, env=env, stdin=stdin)
                self.assertEqual(result.code, 0, result)
                self.assertFileBytes(folder / "vendor.new.dat", payloads["vendor"], "vendor")
                self.assertFileBytes(folder / "system.new.dat", payloads["system"] if replaced else old, label)
                self.assertNoStaging(folder)

    def test_damaged_partition_does_not_stop_the_others(self):
        payloads = self.payloads()
        payloads["odm"] = fx.seeded_bytes(83, fx.BLOCK)
        good = {name: payload for name, payload in payloads.items() if name != "vendor"}
        for old_vendor in [False, True]:
            with self.subTest(older_vendor_output=old_vendor):
                root, folder = self.make_root(payloads)
                damaged = folder / "vendor.new.dat.br"
                damaged.write_bytes(damaged.read_bytes()[:-20])
                extra = []
                if old_vendor:
                    (folder / "vendor.new.dat").write_bytes(b"an older vendor.new.dat")
                    extra = ["--yes"]
                result = self.job(root, *extra)
                self.assertEqual(result.code, 1, result)
                self.assertIn("vendor.new.dat.br", result.err, result)
                self.assertConverted(folder, good)
                if old_vendor:
                    self.assertFileBytes(folder / "vendor.new.dat", b"an older vendor.new.dat")
                else:
                    self.assertFalse((folder / "vendor.new.dat").exists())
                self.assertNoStaging(folder)

    def test_nothing_to_convert_fails_with_a_message(self):
        def no_brotli_files(root):
            (root / "system_files").mkdir()
            (root / "system_files" / "system.new.dat").write_bytes(b"x")
            (root / "system_files" / "notes.br").write_bytes(b"x")

        rows = [
            # label, set-up of the tool root, what stderr must hold
            ("no .new.dat.br in system_files", no_brotli_files, ".new.dat.br"),
            ("no system_files", lambda root: None, "system_files"),
        ]
        for label, prepare, said in rows:
            with self.subTest(case=label):
                root = self.dir / label
                root.mkdir()
                prepare(root)
                before = snapshot(root)
                result = self.job(root)
                self.assertEqual(result.code, 1, result)
                self.assertIn(said, result.err, result)
                self.assertEqual(snapshot(root), before)


class CleanupOnWindows(KitCase):
    """The clean-up jobs where Windows differs: a file held open by another
    program, and programs that cannot remove their own files while they run.
    Natively cleanup_test.py covers these jobs."""

    def setUp(self):
        super().setUp()
        if not KIT.wine:
            self.skipTest("Windows behaviour, shown under Wine")

    @staticmethod
    def win(path):
        return "Z:" + str(Path(path).resolve()).replace("/", "\\")

    def batch(self, name, lines):
        return self.write(name, "".join(line + "\r\n" for line in lines))

    @on_wine
    def test_eliminate_leaves_a_file_held_open_by_another_program(self):
        root = self.dir / "root"
        held = self.write("root/done/sub/held.txt", "held by another program")
        self.write("root/done/other.img", fx.seeded_bytes(90, 5000))
        self.write("root/system_files/sub/x.txt", "goes")
        started, finished = self.dir / "started", self.dir / "finished"
        # The holder reads its input from the file, which cmd opens without
        # letting others delete it, and keeps it open until the job is over.
        holder = self.batch("holder.cmd", ["@echo off", ":wait",
                                           'if not exist "%s" goto wait' % self.win(finished)])
        main = self.batch("main.cmd", [
            "@echo off",
            'start /b cmd /d /c ""%s" < "%s" > "%s""' % (self.win(holder), self.win(held),
                                                       self.win(started)),
            ":ready",
            'if not exist "%s" goto ready' % self.win(started),
            '"%s" job Eliminate --root "%s" --yes --no-pause' % (self.win(KIT.kit), self.win(root)),
            "echo kit-exit=%errorlevel%",
            'echo done> "%s"' % self.win(finished),
        ])
        result = self.kit("/d", "/c", self.win(main), program="cmd")
        self.assertIn("kit-exit=1", result.out, result)
        self.assertIn("done\\sub\\held.txt", result.err, result)
        self.assertEqual(held.read_text(), "held by another program")
        self.assertEqual(sorted(str(p.relative_to(root)) for p in root.rglob("*")),
                         ["boot_files", "done", "done/sub", "done/sub/held.txt", "g-apktool",
                          "system_files"])

    @on_wine
    def test_uninstall_removes_its_own_programs_after_they_end(self):
        if BUTTON is None:
            self.skipTest("no --button: the button program was not given")
        root = self.dir / "root"
        (root / "bin" / "tools").mkdir(parents=True)
        shutil.copy(KIT.kit, root / "bin" / "tools" / "tandrel-kit.exe")
        shutil.copy(BUTTON, root / "Uninstall.exe")
        self.write("root/done/mine.txt", "the user's")
        self.write("root/bin/tools/tandrel-files.txt", "".join(line + "\r\n" for line in [
            "# Tandrel", "Uninstall.exe", "bin\\tools\\tandrel-kit.exe",
            "bin\\tools\\tandrel-files.txt", "bin\\", "bin\\tools\\", "done\\"]))
        answers = self.write("answers.txt", "y\r\ny\r\n")
        released = self.dir / "released"
        # The session stays until the test has seen the files go: Wine's
        # server, and the hidden remover with it, ends when this batch does.
        main = self.batch("main.cmd", [
            "@echo off",
            '"%s" < "%s"' % (self.win(root / "Uninstall.exe"), self.win(answers)),
            "echo uninstall-exit=%errorlevel%",
            ":wait",
            'if not exist "%s" goto wait' % self.win(released),
        ])
        command, environment = KIT.command(["/d", "/c", self.win(main)], program="cmd")
        session = subprocess.Popen(command, env=environment, cwd=self.dir, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            for _ in range(240):  # a generous bound: Wine starts slowly
                if not root.exists() or session.poll() is not None:
                    break
                time.sleep(0.5)
        finally:
            released.write_text("done")
            out, err = session.communicate(timeout=600)
        result = "%s\n%s" % (out.decode("utf-8", "replace"), err.decode("utf-8", "replace"))
        self.assertIn("uninstall-exit=0", result)
        self.assertIn("关闭后自动删除", result)
        self.assertFalse(root.exists(), sorted(str(p) for p in root.rglob("*")))


def load_tests(loader, standard_tests, pattern):
    return kr.tests_to_run(standard_tests, KIT.wine)


def main():
    global KIT, BUTTON, VOLUME
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--kit", required=True, help="tandrel-kit, or tandrel-kit.exe with --wine")
    parser.add_argument("--wine", action="store_true", help="run the Windows build under Wine")
    parser.add_argument("--button", help="tandrel-button.exe, for the clean-up tests under Wine")
    parser.add_argument("--kit-on-volume", help="kit_on_volume, for the disk-space tests (native)")
    options, rest = parser.parse_known_args()
    os.environ["PATH"] += os.pathsep + "/usr/sbin" + os.pathsep + "/sbin"
    for tool in ["mke2fs", "e2fsck", "img2simg", "simg2img", "brotli"]:
        if shutil.which(tool) is None:
            raise SystemExit("the reference tool %s is missing" % tool)
    KIT = CliRunner(options.kit, options.wine)
    BUTTON = Path(options.button).resolve() if options.button else None
    if options.kit_on_volume and not options.wine:
        VOLUME = Path(options.kit_on_volume).resolve()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
