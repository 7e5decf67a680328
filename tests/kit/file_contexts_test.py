#!/usr/bin/env python3
"""SELinux file contexts end to end: file_contexts.bin made by Debian's
sefcontext_compile turned into text by `tandrel-kit file-contexts`, with
selabel_lookup giving every path the same label from both; damaged files
refused; and the jobs convert_file_contexts.bin and extract_file_contexts on a
tool root.

    python3 tests/kit/file_contexts_test.py --kit PATH [unittest options]
"""

import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import fixtures as fx  # noqa: E402
import kit_runner as kr  # noqa: E402

KIT = None
WORK = None

S_IFREG, S_IFDIR, S_IFLNK = 0o100000, 0o040000, 0o120000
S_IFCHR, S_IFBLK, S_IFIFO, S_IFSOCK = 0o020000, 0o060000, 0o010000, 0o140000

RULES = """\
# every file type, stems, regexes with meta characters, plain paths
/ u:object_r:rootfs:s0
/system(/.*)? u:object_r:system_file:s0
/system/bin/sh -- u:object_r:shell_exec:s0
/system/bin(/.*)? -d u:object_r:system_dir:s0
/system/lib -l u:object_r:link_file:s0
/dev(/.*)? u:object_r:device:s0
/dev/block(/.*)? -b u:object_r:block_device:s0
/dev/tty[0-9]* -c u:object_r:tty_device:s0
/dev/socket/.* -s u:object_r:socket_device:s0
/dev/fifo -p u:object_r:fifo_file:s0
/data(/.*)? u:object_r:system_data_file:s0
/data/nolabel <<none>>
/vendor/lib(64)?/hw/[^/]+\\.so u:object_r:vendor_hal_file:s0
/vendor/bin/hw/android\\.hardware\\.[a-z]+@1\\.0-service -- u:object_r:hal_exec:s0
/odm/firmware/.+\\.(bin|fw) u:object_r:firmware_file:s0
/product/app/x\\x20y u:object_r:spaced_file:s0
"""

LOOKUPS = [
    ("/", 0), ("/system", S_IFDIR), ("/system/bin/sh", S_IFREG), ("/system/bin/sh", S_IFLNK),
    ("/system/bin", S_IFDIR), ("/system/bin/ls", S_IFREG), ("/system/bin/dir", S_IFDIR),
    ("/system/lib", S_IFLNK), ("/system/lib", S_IFDIR), ("/dev/block/sda", S_IFBLK),
    ("/dev/block/sda", S_IFCHR), ("/dev/tty1", S_IFCHR), ("/dev/tty1", S_IFREG),
    ("/dev/socket/adbd", S_IFSOCK), ("/dev/fifo", S_IFIFO), ("/dev/fifo", S_IFREG),
    ("/data/nolabel", S_IFREG), ("/data/x", S_IFREG), ("/vendor/lib64/hw/a.so", S_IFREG),
    ("/vendor/lib/hw/b.so", S_IFREG), ("/vendor/lib/hw/sub/b.so", S_IFREG),
    ("/vendor/bin/hw/android.hardware.nfc@1.0-service", S_IFREG),
    ("/odm/firmware/wifi.bin", S_IFREG), ("/odm/firmware/wifi.txt", S_IFREG),
    ("/product/app/x y", S_IFREG), ("/nowhere", 0),
]


def compile_contexts(text, folder, name="file_contexts", omit_regex=False):
    """file_contexts.bin from `text`, by sefcontext_compile, alone in its folder."""
    folder.mkdir(parents=True, exist_ok=True)
    source = folder / (name + ".src")
    source.write_text(text)
    output = folder / (name + ".bin")
    fx.run_tool("sefcontext_compile", *(["-r"] if omit_regex else []), "-o", output, source)
    source.unlink()
    return output


def lookup(contexts, path, mode):
    result = subprocess.run(["selabel_lookup", "-b", "file", "-f", str(contexts), "-k", path,
                             "-t", str(mode)], capture_output=True, text=True)
    if result.returncode != 0:
        return None
    return result.stdout.strip().split(": ", 1)[1]


def listing(folder):
    """Every name under `folder` with its mode and bytes."""
    return {str(p): (p.lstat().st_mode, p.read_bytes() if p.is_file() else None)
            for p in sorted(Path(folder).rglob("*"))}


def kit(*args):
    return subprocess.run([str(KIT)] + [str(a) for a in args] + ["--no-pause"],
                          capture_output=True)


class Case(unittest.TestCase):
    maxDiff = None

    def setUp(self):
        self.dir = Path(tempfile.mkdtemp(dir=WORK))
        self.addCleanup(shutil.rmtree, self.dir, True)

    def convert(self, source, output):
        result = kit("file-contexts", source, output)
        self.assertEqual(result.returncode, 0, result.stderr.decode(errors="replace"))
        return output.read_text()


class Conversion(Case):
    def test_text_gives_the_labels_the_compiled_file_gives(self):
        for omit_regex in [False, True]:
            with self.subTest(omit_regex=omit_regex):
                folder = self.dir / ("r" if omit_regex else "full")
                compiled = compile_contexts(RULES, folder / "bin", omit_regex=omit_regex)
                text = folder / "text" / "file_contexts"
                text.parent.mkdir()
                lines = self.convert(compiled, text).splitlines()
                self.assertIn("/dev/fifo -p u:object_r:fifo_file:s0", lines)
                self.assertIn("/system/lib -l u:object_r:link_file:s0", lines)
                self.assertIn("/data/nolabel <<none>>", lines)
                rules = [l for l in RULES.splitlines() if l and not l.startswith("#")]
                self.assertEqual(sorted(lines), sorted(rules))
                labels = [(p, m, lookup(compiled, p, m)) for p, m in LOOKUPS]
                self.assertEqual([(p, m, lookup(text, p, m)) for p, m in LOOKUPS], labels)
                # the oracle does tell rules apart
                self.assertIn(("/dev/tty1", S_IFCHR, "u:object_r:tty_device:s0"), labels)
                self.assertIn(("/dev/tty1", S_IFREG, "u:object_r:device:s0"), labels)

    def test_text_input_is_copied_once_checked(self):
        source = self.dir / "file_contexts"
        source.write_text(RULES)
        self.assertEqual(self.convert(source, self.dir / "out"), RULES)
        source.write_text(RULES + "/x -q u:object_r:x:s0\n")
        result = kit("file-contexts", source, self.dir / "out2")
        self.assertEqual(result.returncode, 1)
        self.assertIn("第 18 行", result.stderr.decode())
        self.assertFalse((self.dir / "out2").exists())

    def test_damaged_files_fail_and_write_nothing(self):
        good = compile_contexts(RULES, self.dir / "src").read_bytes()
        # magic, version, pcre version, arch, then the stem count
        version_len = struct.unpack_from("<I", good, 8)[0]
        stems = 12 + version_len + 4 + struct.unpack_from("<I", good, 12 + version_len)[0]
        rows = [
            ("cut in the header", good[:6], "太短"),
            ("cut in a rule", good[:len(good) // 2], "超出文件末尾"),
            ("cut before the last blob", good[:-1], "超出文件末尾"),
            ("huge stem count", good[:stems] + b"\xff\xff\xff\xff" + good[stems + 4:], "路径前缀数"),
            ("version 6 little-endian", good[:4] + struct.pack("<I", 6) + good[8:], "版本 6"),
            ("version 6 big-endian, empty", struct.pack(">II", 0xF97CFF8A, 6), "正则库版本"),
            ("version 7 big-endian", struct.pack(">II", 0xF97CFF8A, 7), "版本 7"),
        ]
        for name, data, expected in rows:
            with self.subTest(name):
                source = self.dir / "bad.bin"
                source.write_bytes(data)
                result = kit("file-contexts", source, self.dir / "out")
                err = result.stderr.decode(errors="replace")
                self.assertEqual(result.returncode, 1, err)
                self.assertIn(expected, err)
                self.assertEqual(sorted(p.name for p in self.dir.iterdir()), ["bad.bin", "src"])


class Jobs(Case):
    def setUp(self):
        super().setUp()
        self.root = self.dir
        self.files = self.root / "system_files"
        self.boot = self.root / "boot_files"

    def job(self, name, *extra, stdin=b""):
        completed = subprocess.run(
            [str(KIT), "job", name, "--root", str(self.root), "--no-pause"] + list(extra),
            input=stdin, capture_output=True)
        return (completed.returncode, completed.stdout.decode("utf-8", errors="replace"),
                completed.stderr.decode("utf-8", errors="replace"))

    def ok(self, name, *extra, stdin=b""):
        code, out, err = self.job(name, *extra, stdin=stdin)
        self.assertEqual(code, 0, "%s\n%s\n%s" % (name, out, err))
        return out

    def test_convert_finds_every_compiled_file_but_not_through_links(self):
        places = [self.files, self.boot / "boot" / "ramdisk", self.files / "vendor" / "etc"]
        for place in places:
            compile_contexts(RULES, place)
        outside = self.dir / "outside"
        compile_contexts(RULES, outside)
        os.symlink(outside, self.files / "linked")
        out = self.ok("convert_file_contexts.bin", "--yes")
        for place in places:
            text = (place / "file_contexts").read_text()
            self.assertIn("/dev/fifo -p u:object_r:fifo_file:s0\n", text)
            self.assertIn(str((place / "file_contexts").relative_to(self.root)), out)
        self.assertFalse((outside / "file_contexts").exists())

        (self.files / "file_contexts").write_text("mine\n")
        self.ok("convert_file_contexts.bin", stdin=b"n\nn\nn\n")
        self.assertEqual((self.files / "file_contexts").read_text(), "mine\n")

    def test_a_link_planted_by_an_image_is_never_written_through(self):
        """A partition holding file_contexts.bin and, beside it, a link at the
        name the conversion writes first, unpacked (its links made real) and
        converted by the jobs: nothing outside the tool root changes."""
        outside = self.dir / "outside"
        outside.mkdir()
        (outside / "victim").write_text("not yours\n")
        os.chmod(outside / "victim", 0o600)
        selinux = self.dir / "tree" / "etc" / "selinux"
        compile_contexts(RULES, selinux)
        os.symlink(outside / "victim", selinux / ".file_contexts.tandrel-partial")
        self.files.mkdir()
        fx.make_ext4(self.dir / "tree", self.files / "system.img")
        before = listing(outside)

        self.ok("unpack_system.img", "--yes")
        unpacked = self.files / "system" / "etc" / "selinux"
        self.assertTrue((unpacked / ".file_contexts.tandrel-partial").is_symlink())
        self.ok("convert_file_contexts.bin", "--yes")
        self.assertEqual(listing(outside), before)
        self.assertFalse((unpacked / "file_contexts").is_symlink())
        self.assertIn("/dev/fifo -p u:object_r:fifo_file:s0\n",
                      (unpacked / "file_contexts").read_text())
        self.assertEqual(sorted(p.name for p in unpacked.iterdir()),
                         ["file_contexts", "file_contexts.bin"])

    def test_convert_fails_on_a_damaged_file_alone(self):
        compile_contexts(RULES, self.files)
        (self.boot / "boot" / "ramdisk").mkdir(parents=True)
        (self.boot / "boot" / "ramdisk" / "file_contexts.bin").write_bytes(b"\x8a\xff\x7c\xf9\x05")
        code, out, err = self.job("convert_file_contexts.bin", "--yes")
        self.assertEqual(code, 1, out + err)
        self.assertIn("ramdisk", err)
        self.assertTrue((self.files / "file_contexts").is_file())
        self.assertFalse((self.boot / "boot" / "ramdisk" / "file_contexts").exists())

    def test_extract_merges_in_load_order(self):
        ramdisk = self.boot / "boot" / "ramdisk"
        ramdisk.mkdir(parents=True)
        (ramdisk / "vendor_file_contexts").write_text(
            "/vendor(/.*)? u:object_r:vendor_file:s0\n/dup u:object_r:from_ramdisk_vendor:s0\n")
        compile_contexts("/ u:object_r:rootfs:s0\n/dup u:object_r:from_ramdisk_plat:s0\n",
                         ramdisk)
        selinux = self.files / "system" / "system" / "etc" / "selinux"
        selinux.mkdir(parents=True)
        (selinux / "plat_file_contexts").write_text(
            "/system(/.*)? u:object_r:system_file:s0\n/dup -- u:object_r:typed:s0\n")
        odm = self.files / "odm" / "etc" / "selinux"
        odm.mkdir(parents=True)
        (odm / "odm_file_contexts").write_text("/odm(/.*)? u:object_r:odm_file:s0\n")
        product = self.files / "product" / "etc" / "selinux"
        product.mkdir(parents=True)
        (product / "product_file_contexts").write_text(
            "/product(/.*)? u:object_r:product_file:s0\n/dup u:object_r:from_product:s0\n")
        # a link in a partition leads nowhere the job reads
        elsewhere = self.dir / "elsewhere" / "selinux"
        elsewhere.mkdir(parents=True)
        (elsewhere / "vendor_file_contexts").write_text("/evil u:object_r:evil:s0\n")
        (self.files / "vendor").mkdir()
        os.symlink(elsewhere.parent, self.files / "vendor" / "etc")

        out = self.ok("extract_file_contexts", "--yes")
        merged = (self.files / "file_contexts").read_text().splitlines()
        self.assertEqual(merged, [
            "/ u:object_r:rootfs:s0",
            "/system(/.*)? u:object_r:system_file:s0",
            "/dup -- u:object_r:typed:s0",
            "/product(/.*)? u:object_r:product_file:s0",
            "/vendor(/.*)? u:object_r:vendor_file:s0",
            "/dup u:object_r:from_ramdisk_vendor:s0",
            "/odm(/.*)? u:object_r:odm_file:s0",
        ])
        for used in ["ramdisk/file_contexts.bin", "ramdisk/vendor_file_contexts",
                     "system/system/etc/selinux/plat_file_contexts",
                     "odm/etc/selinux/odm_file_contexts"]:
            self.assertIn(used.replace("/", os.sep), out)

        (self.files / "file_contexts").write_text("mine\n")
        self.ok("extract_file_contexts", stdin=b"\n")
        self.assertEqual((self.files / "file_contexts").read_text(), "mine\n")

    def test_extract_prefers_the_text_beside_a_compiled_file(self):
        ramdisk = self.boot / "recovery" / "ramdisk"
        compile_contexts("/a u:object_r:compiled:s0\n", ramdisk)
        (ramdisk / "file_contexts").write_text("/a u:object_r:edited:s0\n")
        out = self.ok("extract_file_contexts", "--yes")
        self.assertEqual((self.files / "file_contexts").read_text(), "/a u:object_r:edited:s0\n")
        self.assertNotIn("file_contexts.bin", out)

    def test_extract_stops_on_a_damaged_source(self):
        selinux = self.files / "system" / "etc" / "selinux"
        selinux.mkdir(parents=True)
        (selinux / "plat_file_contexts").write_text("/system u:object_r:system_file:s0\n/bad\n")
        code, out, err = self.job("extract_file_contexts", "--yes")
        self.assertEqual(code, 1, out + err)
        self.assertIn("plat_file_contexts", err)
        self.assertIn("第 2 行", err)
        self.assertFalse((self.files / "file_contexts").exists())

    def test_nothing_to_do_says_what_to_unpack(self):
        self.files.mkdir()
        for job, hint in [("convert_file_contexts.bin", "file_contexts.bin"),
                          ("extract_file_contexts", "解包")]:
            with self.subTest(job=job):
                code, out, err = self.job(job, "--yes")
                self.assertEqual(code, 1, out + err)
                self.assertIn(hint, err)


def main():
    def start(kit, work):
        global KIT, WORK
        KIT, WORK = kit, work

    kr.run_native_tests(__doc__.split("\n")[0], "tandrel-contexts-", start)


if __name__ == "__main__":
    main()
