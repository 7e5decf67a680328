#!/usr/bin/env python3
"""Compressed partition images as the kit's input: ext4 and EROFS images made
by Debian's mke2fs and mkfs.erofs, compressed by Debian's zstd, lz4 (frame and
legacy), gzip and xz, and a sparse image inside zstd. `ext4 info`, `ext4
extract`, `erofs info`, `erofs extract`, `img2simg`, `simg2img` and `img2sdat`
on them give what they give on the image itself; damaged and truncated files
give one message with nothing written and no temporary file left behind; a
compressed bomb is refused by the free-space check.

    python3 tests/kit/compressed_input_test.py --kit PATH [--wine]
        [--kit-on-volume PATH] [unittest options]

Every run of the kit gets a temporary folder of the test's own (TMPDIR, and
TMP and TEMP for Windows) that must be empty afterwards. Under Wine only the
tests marked for it run.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import fixtures as fx  # noqa: E402
import kit_runner as kr  # noqa: E402
import tree_records as tr  # noqa: E402
from kit_runner import on_wine  # noqa: E402

KIT = None  # the Runner, set by main()
VOLUME = None  # kit_on_volume: the native kit on a simulated volume, when given
WORK = None
IMAGES = None
MIB = 1 << 20

# Debian's compressors, as a vendor would call them: NAME.img -> NAME.img.SUFFIX.
COMPRESSORS = {
    "zst": ["zstd", "-q", "-19", "-c"],
    "lz4": ["lz4", "-q", "-c"],
    "legacy.lz4": ["lz4", "-q", "-l", "-c"],
    "gz": ["gzip", "-9", "-c"],
    "xz": ["xz", "-c"],
}


class KitRunner(kr.Runner):
    """Under Wine, no wait for a key at the end."""

    def adjust(self, environment):
        if self.wine:
            environment["TANDREL_NO_PAUSE"] = "1"


def compress(image, suffix, folder):
    """`image` compressed by Debian's tool for `suffix`, as NAME.img.SUFFIX in
    `folder` (the legacy lz4 one as NAME.img.lz4 in a folder of its own)."""
    name = image.name + "." + suffix.split(".")[-1]
    target = folder / suffix.replace(".", "-") / name
    target.parent.mkdir(parents=True, exist_ok=True)
    with open(target, "wb") as out:
        subprocess.run(COMPRESSORS[suffix] + [str(image)], stdout=out, check=True)
    return target


class Images:
    """A raw ext4 image and an EROFS image of the same tree, each compressed
    in every format; a sparse ext4 image compressed with zstd."""

    def __init__(self, root):
        self.tree = root / "tree"
        fx.make_tree(self.tree)
        self.ext4 = root / "raw" / "system.img"
        self.ext4.parent.mkdir()
        fx.make_ext4(self.tree, self.ext4)
        self.erofs = root / "raw-erofs" / "vendor.img"
        self.erofs.parent.mkdir()
        fx.run_tool("mkfs.erofs", "--quiet", "-zlz4hc", self.erofs, self.tree)
        packed = root / "packed"
        self.ext4_packed = {s: compress(self.ext4, s, packed) for s in COMPRESSORS}
        self.erofs_packed = {s: compress(self.erofs, s, packed / "erofs") for s in COMPRESSORS}
        sparse = root / "sparse" / "system.img"
        sparse.parent.mkdir()
        fx.run_tool("img2simg", self.ext4, sparse)
        self.sparse_zst = compress(sparse, "zst", root / "sparse")


def setUpModule():
    global WORK, IMAGES
    WORK = Path(tempfile.mkdtemp(prefix="tandrel-kit-compressed-"))
    KIT.work = WORK
    IMAGES = Images(WORK)


def tearDownModule():
    shutil.rmtree(WORK, ignore_errors=True)


def files_under(folder):
    return sorted(str(p.relative_to(folder)) for p in Path(folder).rglob("*"))


def folder_digest(folder):
    """{relative path: content digest, link target or 'dir'} of a folder."""
    found = {}
    for path in sorted(Path(folder).rglob("*")):
        key = str(path.relative_to(folder))
        if path.is_symlink():
            found[key] = "-> " + os.readlink(path)
        elif path.is_dir():
            found[key] = "dir"
        else:
            found[key] = tr.sha256(path)
    return found


def records_of(config):
    """The records' texts, the lines about the input file left out."""
    texts = {}
    for path in sorted(Path(config).iterdir()):
        lines = path.read_text(encoding="utf-8").splitlines()
        texts[path.name] = [line for line in lines if not line.startswith(("source", "stored_"))]
    return texts


def info_lines(result):
    """An info command's lines, those about the stored file left out."""
    return [line for line in result.out.splitlines() if not line.startswith("stored_")]


class CompressedCase(unittest.TestCase):
    maxDiff = None

    def setUp(self):
        self.dir = Path(tempfile.mkdtemp(dir=WORK))
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.temporary = self.dir / "tmp"
        self.temporary.mkdir()

    def leftovers(self):
        """What the kit left in the temporary folder: the test's own, or under
        Wine (which sets its own TMP and TEMP) the kit's files anywhere in the prefix."""
        if KIT.wine:
            return sorted(str(p) for p in (WORK / "wineprefix" / "drive_c").rglob(".tandrel-*"))
        return files_under(self.temporary)

    def kit(self, *args, program=None):
        env = {name: str(self.temporary) for name in ("TMPDIR", "TMP", "TEMP")}
        result = KIT.run(*args, cwd=self.dir, env=env, program=program)
        self.assertEqual(self.leftovers(), [], "left in the temporary folder\n%s" % result)
        return result

    def ok(self, *args):
        result = self.kit(*args)
        self.assertEqual(result.code, 0, result)
        return result

    def refused(self, said, *args, program=None):
        result = self.kit(*args, program=program)
        self.assertEqual(result.code, 1, result)
        self.assertIn(said, result.err, result)
        self.assertEqual(result.err.count("错误："), 1, result)
        return result

    def extract_and_compare(self, kind, raw, packed):
        """Extracts `raw` and `packed` with the default name: the same folder
        and records (the input's name aside), named after the partition."""
        name = raw.name[:-len(".img")]
        expected = self.dir / "raw" / name
        self.ok(kind, "extract", raw, expected)
        out = self.dir / "packed" / name
        self.ok(kind, "extract", packed, out)
        self.assertEqual(folder_digest(out), folder_digest(expected))
        config = self.dir / "packed" / "config"
        self.assertTrue((config / (name + "_fs_config")).is_file(), files_under(config))
        self.assertEqual(records_of(config), records_of(self.dir / "raw" / "config"))


class Extraction(CompressedCase):
    @on_wine
    def test_ext4_extract_of_each_format_is_that_of_the_raw_image(self):
        rows = sorted(IMAGES.ext4_packed.items())
        for suffix, packed in rows[:1] if KIT.wine else rows:
            with self.subTest(suffix):
                self.extract_and_compare("ext4", IMAGES.ext4, packed)
                shutil.rmtree(self.dir / "packed")
                shutil.rmtree(self.dir / "raw")

    def test_erofs_extract_of_each_format_is_that_of_the_raw_image(self):
        for suffix, packed in sorted(IMAGES.erofs_packed.items()):
            with self.subTest(suffix):
                self.extract_and_compare("erofs", IMAGES.erofs, packed)
                shutil.rmtree(self.dir / "packed")
                shutil.rmtree(self.dir / "raw")

    def test_a_sparse_image_inside_zstd_extracts_as_the_raw_image(self):
        self.extract_and_compare("ext4", IMAGES.ext4, IMAGES.sparse_zst)

    def test_zeros_after_the_file_system_are_neither_expanded_nor_recorded(self):
        """256 MiB of zeros after the image, in a few KiB of zstd: the work and
        the records are those of the image alone."""
        for kind, raw in (("erofs", IMAGES.erofs), ("ext4", IMAGES.ext4)):
            with self.subTest(kind):
                packed = self.dir / "bomb" / (raw.name + ".zst")
                packed.parent.mkdir()
                with open(packed, "wb") as out:
                    zstd = subprocess.Popen(["zstd", "-q", "-c"], stdin=subprocess.PIPE, stdout=out)
                    zstd.stdin.write(raw.read_bytes())
                    for _ in range(256):
                        zstd.stdin.write(bytes(MIB))
                    zstd.stdin.close()
                    self.assertEqual(zstd.wait(), 0)
                self.assertLess(packed.stat().st_size, MIB)
                self.extract_and_compare(kind, raw, packed)
                for folder in ("bomb", "packed", "raw"):
                    shutil.rmtree(self.dir / folder)

    def test_info_is_that_of_the_raw_image(self):
        rows = [("ext4", IMAGES.ext4, IMAGES.ext4_packed), ("erofs", IMAGES.erofs, IMAGES.erofs_packed)]
        for kind, raw, packed in rows:
            expected = info_lines(self.ok(kind, "info", raw))
            for suffix, image in sorted(packed.items()):
                with self.subTest(kind + " " + suffix):
                    result = self.ok(kind, "info", image)
                    self.assertEqual(info_lines(result), expected)
                    self.assertIn("stored_size: %d" % image.stat().st_size, result.out)
        result = self.ok("ext4", "info", IMAGES.sparse_zst)
        self.assertIn("stored_format: sparse", result.out)
        self.assertEqual(info_lines(result), info_lines(self.ok("ext4", "info", IMAGES.ext4)))


class Conversions(CompressedCase):
    def test_img2simg_of_each_format_expands_to_the_raw_image(self):
        for suffix, packed in sorted(IMAGES.ext4_packed.items()):
            with self.subTest(suffix):
                simg = self.dir / ("%s.simg" % suffix)
                self.ok("img2simg", packed, simg)
                back = self.dir / ("%s.img" % suffix)
                fx.run_tool("simg2img", simg, back)
                self.assertEqual(tr.sha256(back), tr.sha256(IMAGES.ext4))

    def test_simg2img_of_a_sparse_image_inside_zstd(self):
        out = self.dir / "out.img"
        self.ok("simg2img", IMAGES.sparse_zst, out)
        self.assertEqual(tr.sha256(out), tr.sha256(IMAGES.ext4))

    def test_simg2img_refuses_a_raw_image_inside_zstd(self):
        self.refused("不是 sparse 镜像", "simg2img", IMAGES.ext4_packed["zst"], self.dir / "out.img")
        self.assertFalse((self.dir / "out.img").exists())

    def test_img2sdat_names_the_partition_without_the_suffix(self):
        self.ok("img2sdat", IMAGES.ext4_packed["xz"], self.dir / "sdat")
        self.assertEqual(files_under(self.dir / "sdat"),
                         ["system.new.dat", "system.patch.dat", "system.transfer.list"])
        image = self.dir / "back.img"
        self.ok("sdat2img", self.dir / "sdat" / "system.transfer.list",
                self.dir / "sdat" / "system.new.dat", image)
        self.assertEqual(tr.sha256(image), tr.sha256(IMAGES.ext4))


def damaged(data, how):
    if how == "truncated":
        return data[:len(data) * 2 // 3]
    middle = bytearray(data)
    for at in range(len(middle) // 2, len(middle) // 2 + 64):
        middle[at] ^= 0xA5
    return bytes(middle)


class DamagedFiles(CompressedCase):
    """One clear message, nothing written, nothing left in the temporary folder."""

    def test_damaged_and_truncated_files_are_refused(self):
        for suffix in ("zst", "xz", "lz4", "gz"):
            data = IMAGES.ext4_packed[suffix].read_bytes()
            for how in ("truncated", "damaged"):
                with self.subTest(suffix + " " + how):
                    image = self.dir / ("system.img." + suffix.split(".")[-1])
                    image.write_bytes(damaged(data, how))
                    for command in (["ext4", "extract", image, self.dir / "out" / "system"],
                                    ["ext4", "info", image],
                                    ["img2simg", image, self.dir / "out" / "x.simg"]):
                        result = self.kit(*command)
                        self.assertEqual(result.code, 1, result)
                        self.assertEqual(result.err.count("错误："), 1, result)
                        self.assertIn(str(image), result.err, result)
                        self.assertFalse((self.dir / "out").exists(), result)
                    self.assertEqual(image.read_bytes(), damaged(data, how))

    def test_erofs_extract_of_a_truncated_file_is_refused(self):
        data = IMAGES.erofs_packed["zst"].read_bytes()
        image = self.write_input("vendor.img.zst", damaged(data, "truncated"))
        self.refused("zstd", "erofs", "extract", image, self.dir / "out" / "vendor")
        self.assertFalse((self.dir / "out").exists())

    def write_input(self, name, data):
        path = self.dir / name
        path.write_bytes(data)
        return path


class Limits(CompressedCase):
    def test_a_bomb_is_refused_by_the_free_space_check(self):
        if VOLUME is None:
            self.skipTest("needs kit_on_volume (native only)")
        # 320 MiB of a pattern (no holes to hide in) as 80 zstd frames.
        piece = self.dir / "piece"
        piece.write_bytes(b"\x5a\xa5" * (2 * MIB))
        frame = subprocess.run(["zstd", "-q", "-c", str(piece)], capture_output=True,
                               check=True).stdout
        bomb = self.dir / "system.img.zst"
        bomb.write_bytes(frame * 80)
        self.assertLess(bomb.stat().st_size, MIB)
        out = self.dir / "out" / "system"
        # The simulated volume fills as the test's folder does, the temporary folder inside it.
        result = self.refused("磁盘空间不足", str(256 * MIB), str(1 << 40), "ext4", "extract", bomb,
                              out, program=VOLUME)
        self.assertIn("临时文件夹", result.err, result)
        self.assertFalse((self.dir / "out").exists())


def load_tests(loader, standard_tests, pattern):
    return kr.tests_to_run(standard_tests, KIT.wine)


def main():
    global KIT, VOLUME
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--kit", required=True, help="tandrel-kit, or tandrel-kit.exe with --wine")
    parser.add_argument("--wine", action="store_true", help="run the Windows build under Wine")
    parser.add_argument("--kit-on-volume", help="kit_on_volume, for the disk-space test (native)")
    options, rest = parser.parse_known_args()
    os.environ["PATH"] += os.pathsep + "/usr/sbin" + os.pathsep + "/sbin"
    for tool in ["mke2fs", "mkfs.erofs", "img2simg", "simg2img", "zstd", "lz4", "gzip", "xz"]:
        if shutil.which(tool) is None:
            raise SystemExit("the reference tool %s is missing" % tool)
    KIT = KitRunner(options.kit, options.wine)
    if options.kit_on_volume and not options.wine:
        VOLUME = Path(options.kit_on_volume).resolve()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
