#!/usr/bin/env python3
"""The button jobs end to end in a tool root. Partitions: system_files'
images and transfer lists unpacked into folders with their records, edited as
a user would, and packed again into done, compared through debugfs manifests
(ext4_manifest.py) with e2fsck finding every built image clean. Boot images:
boot_files' images made by Debian's mkbootimg unpacked and packed again.

    python3 tests/kit/jobs_test.py --kit PATH [unittest options]
"""

import hashlib
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import avb_images as avb  # noqa: E402
import boot_fixtures as bf  # noqa: E402
import ext4_manifest as em  # noqa: E402
import fixtures as fx  # noqa: E402
import kit_runner as kr  # noqa: E402
import lp_image as lp  # noqa: E402

KIT = None
WORK = None
LABEL = b"u:object_r:system_file:s0\0"
SHELL_LABEL = b"u:object_r:shell_exec:s0\0"


def debugfs_write(image, *commands):
    for command in commands:
        fx.run_tool("debugfs", "-w", "-R", command, image)


def make_partition(folder, name, size="16M", mount="/system"):
    """A small partition image with what the records must carry: owners,
    setuid, a capability, labels, a hard link, symlinks and Chinese names."""
    tree = folder / (name + "-tree")
    (tree / "bin").mkdir(parents=True)
    (tree / "etc").mkdir()
    (tree / "中文 目录").mkdir()
    (tree / "bin" / "sh").write_bytes(fx.seeded_bytes(1, 5000))
    (tree / "bin" / "ping").write_bytes(fx.seeded_bytes(2, 700))
    (tree / "etc" / "build.prop").write_text("ro.build.id=%s\n" % name)
    (tree / "中文 目录" / "文件.txt").write_text("你好\n" * 100, encoding="utf-8")
    os.symlink("bin/sh", tree / "sh-link")
    os.link(tree / "bin" / "sh", tree / "etc" / "sh-hard")
    image = folder / (name + ".img")
    fx.run_tool("mke2fs", "-q", "-F", "-t", "ext4", "-b", "4096", "-O", "^metadata_csum,^64bit",
                "-E", "root_owner=0:0", "-M", mount, "-d", tree, image, size)
    debugfs_write(image, "sif /bin/sh uid 0", "sif /bin/sh gid 2000", "sif /bin/sh mode 0100755",
                  "sif /bin/ping mode 0104750", "sif /etc/build.prop uid 70000")
    for path in ["/", "/bin", "/etc", "/etc/build.prop", "/bin/ping"]:
        em_set(image, path, "security.selinux", LABEL)
    em_set(image, "/bin/sh", "security.selinux", SHELL_LABEL)
    # revision 2, effective, CAP_NET_RAW permitted
    em_set(image, "/bin/ping", "security.capability",
           bytes.fromhex("01000002" "00200000" "00000000" "00000000" "00000000"))
    return image


def em_set(image, path, name, value):
    with tempfile.NamedTemporaryFile(delete=False) as f:
        f.write(value)
    try:
        debugfs_write(image, "ea_set -f %s %s %s" % (f.name, path, name))
    finally:
        os.unlink(f.name)


def raw_copy(image, folder):
    """`image` as a raw file (sparse ones expanded with Debian's simg2img)."""
    with open(image, "rb") as f:
        magic = f.read(4)
    if magic != b"\x3a\xff\x26\xed":
        return image
    raw = folder / (Path(image).name + ".raw")
    fx.run_tool("simg2img", image, raw)
    return raw


def tree_of(image, folder):
    return em.comparable(em.manifest(raw_copy(image, folder)))


class JobCase(unittest.TestCase):
    maxDiff = None

    def setUp(self):
        self.root = Path(tempfile.mkdtemp(dir=WORK))
        self.addCleanup(shutil.rmtree, self.root, True)
        self.files = self.root / "system_files"
        self.files.mkdir()
        self.boot_files = self.root / "boot_files"
        self.boot_files.mkdir()
        (self.root / "done").mkdir()
        self.originals = self.root / "originals"
        self.originals.mkdir()

    def job(self, name, *extra, stdin=b""):
        completed = subprocess.run(
            [str(KIT), "job", name, "--root", str(self.root), "--no-pause"] + list(extra),
            input=stdin, capture_output=True, cwd=self.root)
        out = completed.stdout.decode("utf-8", errors="replace")
        err = completed.stderr.decode("utf-8", errors="replace")
        return completed.returncode, out, err

    def ok(self, name, *extra, stdin=b""):
        code, out, err = self.job(name, *extra, stdin=stdin)
        self.assertEqual(code, 0, "%s\n%s\n%s" % (name, out, err))
        return out

    def assertClean(self, image):
        raw = raw_copy(image, self.root)
        result = subprocess.run(["e2fsck", "-fn", str(raw)], capture_output=True)
        self.assertEqual(result.returncode, 0, result.stdout.decode(errors="replace"))

    def assertSameTree(self, rebuilt, original):
        self.assertClean(rebuilt)
        self.assertEqual(tree_of(rebuilt, self.root), tree_of(original, self.root))

    def partition(self, name, **kwargs):
        """A partition image in system_files, and its untouched copy."""
        image = make_partition(self.originals, name, **kwargs)
        shutil.copy(image, self.files / image.name)
        return image

    def assertNoStaging(self):
        leftovers = [str(p) for p in self.root.rglob("*") if ".tandrel-" in p.name]
        self.assertEqual(leftovers, [])


class ImageJobs(JobCase):
    def test_unpack_and_repack_every_partition_losslessly(self):
        system = self.partition("system")
        vendor = self.partition("vendor", mount="/vendor")
        fx.run_tool("img2simg", vendor, self.files / "vendor.img")  # a sparse original
        out = self.ok("unpack_system.img", "--yes")
        self.assertIn("system.img", out)
        for name in ["system", "vendor"]:
            self.assertTrue((self.files / name / "bin" / "sh").is_file())
            self.assertTrue((self.files / "config" / (name + "_fs_config")).is_file())
        fs_config = (self.files / "config" / "system_fs_config").read_text(encoding="utf-8")
        self.assertIn("system/bin/ping 0 0 04750 capabilities=0x2000\n", fs_config)
        self.assertIn("system/etc/build.prop 70000 0 0644\n", fs_config)
        self.assertIn("system/中文\\x20目录 0 0 0755\n", fs_config)
        contexts = (self.files / "config" / "system_file_contexts").read_text(encoding="utf-8")
        self.assertIn("/system/bin/sh u:object_r:shell_exec:s0\n", contexts)
        self.assertIn("/system u:object_r:system_file:s0\n", contexts)

        self.ok("repack_(system.img).img", "--yes")
        self.assertSameTree(self.root / "done" / "system.img", system)
        self.assertSameTree(self.root / "done" / "vendor.img", vendor)
        with open(self.root / "done" / "vendor.img", "rb") as f:
            self.assertEqual(f.read(4), b"\x3a\xff\x26\xed", "the sparse original gives a sparse image")
        self.assertEqual((self.root / "done" / "system.img").stat().st_size, system.stat().st_size)
        self.assertNoStaging()

    def test_record_paths_follow_the_partition(self):
        rows = [("system", "/system", "system/bin/sh"), ("product", "/mnt/desktop", "product/bin/sh"),
                ("odm", "", "odm/bin/sh")]
        for name, mount, path in rows:
            self.partition(name, mount=mount)
        self.ok("unpack_system.img", "--yes")
        for name, mount, path in rows:
            with self.subTest(mount=mount):
                config = self.files / "config" / (name + "_fs_config")
                self.assertIn(path + " 0 2000 0755\n", config.read_text(encoding="utf-8"))
                contexts = self.files / "config" / (name + "_file_contexts")
                self.assertIn("/" + path + " ", contexts.read_text(encoding="utf-8"))

    def test_a_damaged_partition_fails_alone(self):
        system = self.partition("system")
        odm = bytearray(make_partition(self.originals, "odm", size="4M").read_bytes())
        odm[1024 + 0x18:1024 + 0x1C] = b"\xff" * 4  # block size 2^(10+2^32-1): damaged
        (self.files / "odm.img").write_bytes(odm)
        (self.files / "dtbo.img").write_bytes(fx.seeded_bytes(9, 1 << 20))
        vbmeta = avb.padded(avb.vbmeta_blob([avb.property_descriptor("k", "v")]), 4096)
        (self.files / "vbmeta.img").write_bytes(vbmeta)
        code, out, err = self.job("unpack_system.img", "--yes")
        self.assertEqual(code, 1, out + err)
        self.assertIn("odm.img", err)
        self.assertFalse((self.files / "odm").exists())
        self.assertIn("跳过 system_files/dtbo.img：不含 ext4 或 EROFS 文件系统", out)
        self.assertIn("跳过 system_files/vbmeta.img：vbmeta 镜像（验证启动的元数据", out)
        for name in ["dtbo", "vbmeta"]:
            self.assertFalse((self.files / name).exists())
        self.assertEqual((self.files / "vbmeta.img").read_bytes(), vbmeta)
        self.ok("repack_(system.new.dat).img", "--yes")
        self.assertSameTree(self.root / "done" / "system.img", system)
        self.assertNoStaging()

    def test_existing_results_are_replaced_only_when_confirmed(self):
        self.partition("system")
        self.ok("unpack_system.img", "--yes")
        marker = self.files / "system" / "etc" / "mine.txt"
        marker.write_text("a user's change")
        for answer, replaced in [(b"n\n", False), (b"\n", False), (b"y\n", True)]:
            marker.write_text("a user's change")
            out = self.ok("unpack_system.img", stdin=answer)
            self.assertEqual(marker.exists(), not replaced, out)
        (self.root / "done" / "system.img").write_bytes(b"older result")
        self.ok("repack_(system.img).img", stdin=b"no\n")
        self.assertEqual((self.root / "done" / "system.img").read_bytes(), b"older result")

    def test_nothing_to_do_says_what_to_put_where(self):
        rows = [
            ("unpack_system.img", "*.img"),
            ("unpack_system.new.dat", "*.transfer.list"),
            ("repack_(system.img).img", "分区文件夹"),
            ("repack_(system.new.dat).dat", "分区文件夹"),
        ]
        for job, hint in rows:
            with self.subTest(job=job):
                code, out, err = self.job(job, "--yes")
                self.assertEqual(code, 1, out + err)
                self.assertIn(hint, err)
        shutil.rmtree(self.files)
        code, out, err = self.job("unpack_system.img", "--yes")
        self.assertEqual(code, 1)
        self.assertIn("system_files", err)


class Edits(JobCase):
    def unpack(self):
        original = self.partition("system", size="8M")
        self.ok("unpack_system.img", "--yes")
        return original, self.files / "system"

    def test_new_and_removed_files_get_defaults_and_labels(self):
        _, folder = self.unpack()
        (folder / "bin" / "newtool").write_bytes(b"#!/system/bin/sh\n")
        (folder / "etc" / "new.conf").write_text("x=1\n")
        (folder / "etc" / "build.prop").unlink()
        (self.files / "file_contexts").write_text(
            "/system/etc/new\\.conf u:object_r:vendor_configs_file:s0\n")
        out = self.ok("repack_(system.img).img", "--yes")
        self.assertIn("system/bin/newtool  0 0 0755", out)
        self.assertIn("system/etc/new.conf  0 0 0644", out)
        self.assertIn("system/bin/newtool → u:object_r:system_file:s0", out)
        image = self.root / "done" / "system.img"
        self.assertClean(image)
        entries, _ = tree_of(image, self.root)
        self.assertNotIn("etc/build.prop", entries)
        self.assertEqual(entries["bin/newtool"]["mode"], 0o755)
        self.assertEqual(entries["bin/newtool"]["xattrs"]["security.selinux"], LABEL)
        self.assertEqual(entries["etc/new.conf"]["xattrs"]["security.selinux"],
                         b"u:object_r:vendor_configs_file:s0\0")
        self.assertEqual(entries["bin/sh"]["xattrs"]["security.selinux"], SHELL_LABEL)

    def test_files_that_no_longer_fit_grow_the_image(self):
        original, folder = self.unpack()
        (folder / "big.bin").write_bytes(fx.seeded_bytes(5, 12 << 20))
        out = self.ok("repack_(system.img).img", "--yes")
        self.assertIn("扩大", out)
        image = self.root / "done" / "system.img"
        self.assertGreater(image.stat().st_size, original.stat().st_size)
        self.assertClean(image)
        entries, _ = tree_of(image, self.root)
        self.assertEqual(entries["big.bin"]["size"], 12 << 20)

    def test_an_edited_size_record_is_used(self):
        _, _ = self.unpack()
        parameters = self.files / "config" / "system_parameters"
        text = parameters.read_text(encoding="utf-8").replace("size: 8388608", "size: 12582912")
        parameters.write_text(text, encoding="utf-8")
        self.ok("repack_(system.img).img", "--yes")
        self.assertEqual((self.root / "done" / "system.img").stat().st_size, 12582912)

    def test_a_malformed_record_fails_and_names_it(self):
        self.unpack()
        config = self.files / "config"
        originals = {p.name: p.read_bytes() for p in config.iterdir()}
        rows = [
            ("system_fs_config", lambda t: t + "system/bin/sh root 0 0755\n", "system_fs_config"),
            ("system_parameters", lambda t: t.replace("block_size: 4096", "block_size: 4O96"),
             "block_size"),
            ("system_parameters", lambda t: t.replace("inode_size: 256\n", ""), "inode_size"),
            ("system_file_contexts", lambda t: t + "/system/( u:object_r:x:s0\n",
             "system_file_contexts"),
            ("system_names", lambda t: t + "system/x\\q x\n", "system_names"),
        ]
        for record, edit, named in rows:
            with self.subTest(record=record, named=named):
                for name, data in originals.items():
                    (config / name).write_bytes(data)
                text = (config / record).read_text(encoding="utf-8")
                (config / record).write_text(edit(text), encoding="utf-8")
                code, out, err = self.job("repack_(system.img).img", "--yes")
                self.assertEqual(code, 1, out + err)
                self.assertIn(named, err)
                self.assertFalse((self.root / "done" / "system.img").exists())
                self.assertNoStaging()


class DatJobs(JobCase):
    def test_new_dat_br_round_trip(self):
        original = self.partition("system")
        os.unlink(self.files / "system.img")
        fx.run_tool(KIT, "img2sdat", original, self.files, "--brotli")
        out = self.ok("unpack_system.new.dat", "--yes")
        self.assertIn("system", out)
        parameters = (self.files / "config" / "system_parameters").read_text(encoding="utf-8")
        self.assertIn("source: system.new.dat.br\n", parameters)
        self.ok("repack_(system.new.dat).dat", "--yes")
        done = self.root / "done"
        self.assertTrue((done / "system.new.dat.br").is_file())
        self.assertEqual((done / "system.patch.dat").stat().st_size, 0)
        dat = self.root / "system.new.dat"
        fx.run_tool("brotli", "-d", "-f", "-o", dat, done / "system.new.dat.br")
        rebuilt = self.root / "rebuilt.img"
        rebuilt.write_bytes(fx.apply_transfer_list(
            (done / "system.transfer.list").read_text(), dat.read_bytes()))
        self.assertSameTree(rebuilt, original)
        self.assertNoStaging()

    def test_plain_new_dat_gives_plain_new_dat(self):
        original = self.partition("system")
        os.unlink(self.files / "system.img")
        fx.run_tool(KIT, "img2sdat", original, self.files)
        self.ok("unpack_system.new.dat", "--yes")
        self.ok("repack_(system.img).dat", "--yes")
        done = self.root / "done"
        self.assertTrue((done / "system.new.dat").is_file())
        self.assertFalse((done / "system.new.dat.br").exists())
        rebuilt = self.root / "rebuilt.img"
        rebuilt.write_bytes(fx.apply_transfer_list(
            (done / "system.transfer.list").read_text(), (done / "system.new.dat").read_bytes()))
        self.assertSameTree(rebuilt, original)

    def test_aosp_counts_pass_and_a_lost_line_fails(self):
        original = self.partition("system")
        os.unlink(self.files / "system.img")
        fx.run_tool(KIT, "img2sdat", original, self.files)
        listing = self.files / "system.transfer.list"
        _, _, commands = fx.parse_transfer_list(listing.read_text())
        # As AOSP's tools write it: one line a range, line 2 counting new and zero blocks.
        lines = ["%s %s" % (name, fx.range_text([r])) for name, ranges in commands for r in ranges]
        total = sum(e - b for name, ranges in commands if name != "erase" for b, e in ranges)
        listing.write_text("4\n%d\n0\n0\n%s\n" % (total, "\n".join(lines)))
        self.ok("unpack_system.new.dat", "--yes")
        self.ok("repack_(system.img).img", "--yes")
        self.assertSameTree(self.root / "done" / "system.img", original)

        last_new = max(i for i, line in enumerate(lines) if line.startswith("new "))
        del lines[last_new]
        listing.write_text("4\n%d\n0\n0\n%s\n" % (total, "\n".join(lines)))
        code, out, err = self.job("unpack_system.new.dat", "--yes")
        self.assertEqual(code, 1, out + err)
        self.assertIn("第 2 行", err)
        self.assertNotIn("已生成：", out)
        self.assertTrue((self.files / "system" / "bin" / "sh").is_file())  # the older result stays
        self.assertNoStaging()

    def test_a_list_without_its_data_fails(self):
        (self.files / "odm.transfer.list").write_text("4\n0\n0\n0\n")
        code, out, err = self.job("unpack_system.new.dat", "--yes")
        self.assertEqual(code, 1)
        self.assertIn("odm.new.dat", err)


def make_erofs_tree(root):
    """A small partition tree with labels, capabilities and a hard link."""
    fx.make_tree(root)
    os.setxattr(root / "etc" / "build.prop", "security.selinux", b"u:object_r:system_file:s0\0")
    os.setxattr(root / "app" / "random.bin", "security.capability",
                struct.pack("<IIIII", 0x02000001, 0x2000, 0, 0, 0))
    os.link(root / "app" / "random.bin", root / "app" / "again.bin")


def erofs_listing(image, folder):
    """{path: sha256 or link target} of what fsck.erofs extracts from `image`."""
    raw = raw_copy(image, folder)
    fx.run_tool("fsck.erofs", raw)
    out = Path(tempfile.mkdtemp(dir=folder)) / "tree"
    fx.run_tool("fsck.erofs", "--extract=%s" % out, raw)
    found = {}
    for parent, dirs, files in os.walk(out):
        for name in files:
            path = Path(parent) / name
            found[os.path.relpath(path, out)] = (os.readlink(path) if path.is_symlink()
                                                 else hashlib.sha256(path.read_bytes()).hexdigest())
    return found


class ErofsJobs(JobCase):
    """EROFS partitions go through the same buttons as ext4 ones."""

    def erofs_partition(self, name, *options):
        tree = self.root / ("tree-" + name)
        make_erofs_tree(tree)
        image = self.originals / (name + ".img")
        fx.run_tool("mkfs.erofs", "--quiet", "-zlz4hc", *options, image, tree)
        return image

    def test_images_unpack_and_repack_as_erofs(self):
        system = self.erofs_partition("system")
        shutil.copy(system, self.files / "system.img")
        vendor = self.erofs_partition("vendor")
        fx.run_tool("img2simg", vendor, self.files / "vendor.img")
        self.ok("unpack_system.img", "--yes")
        for name in ["system", "vendor"]:
            parameters = (self.files / "config" / (name + "_parameters")).read_text(encoding="utf-8")
            self.assertIn("fs_type: erofs\n", parameters)
            self.assertTrue((self.files / name / "etc" / "build.prop").is_file())
        fs_config = (self.files / "config" / "system_fs_config").read_text(encoding="utf-8")
        self.assertIn("system/app/random.bin 0 0 0644 capabilities=0x2000\n", fs_config)
        hardlinks = (self.files / "config" / "system_hardlinks").read_text(encoding="utf-8")
        self.assertIn("system/app/random.bin system/app/again.bin\n", hardlinks)
        contexts = (self.files / "config" / "system_file_contexts").read_text(encoding="utf-8")
        self.assertIn("/system/etc/build\\.prop u:object_r:system_file:s0\n", contexts)

        self.ok("repack_(system.img).img", "--yes")
        done = self.root / "done"
        for name, original in [("system", system), ("vendor", vendor)]:
            self.assertEqual(erofs_listing(done / (name + ".img"), self.root),
                             erofs_listing(original, self.root))
        with open(done / "vendor.img", "rb") as f:
            self.assertEqual(f.read(4), b"\x3a\xff\x26\xed", "the sparse original gives a sparse image")
        self.assertNoStaging()

    def test_compressed_images_are_unpacked_as_their_partitions(self):
        vendor = self.erofs_partition("vendor")
        fx.run_tool("img2simg", vendor, self.root / "vendor-sparse.img")
        fx.run_tool("zstd", "-q", "-o", self.files / "vendor.img.zst", self.root / "vendor-sparse.img")
        product = self.partition("product", mount="/product")
        os.unlink(self.files / "product.img")
        (self.files / "product.img.xz").write_bytes(fx.run_tool("xz", "-c", product).stdout)
        system = self.erofs_partition("system")
        shutil.copy(system, self.files / "system.img")
        (self.files / "system.img.gz").write_bytes(fx.run_tool("gzip", "-c", system).stdout)
        out = self.ok("unpack_system.img", "--yes")
        self.assertIn("跳过 system.img.gz", out)
        for name, erofs in [("vendor", True), ("product", False), ("system", True)]:
            parameters = (self.files / "config" / (name + "_parameters")).read_text(encoding="utf-8")
            self.assertEqual("fs_type: erofs\n" in parameters, erofs, name)
        self.assertEqual(sorted(p.name for p in self.files.iterdir() if p.is_dir()),
                         ["config", "product", "system", "vendor"])
        self.ok("repack_(system.img).img", "--yes")
        done = self.root / "done"
        self.assertEqual(erofs_listing(done / "vendor.img", self.root),
                         erofs_listing(vendor, self.root))
        with open(done / "vendor.img", "rb") as f:
            self.assertEqual(f.read(4), b"\x3a\xff\x26\xed", "sparse inside zstd gives sparse")
        self.assertSameTree(done / "product.img", product)
        self.assertNoStaging()

    def test_transfer_lists_over_erofs(self):
        original = self.erofs_partition("product")
        fx.run_tool(KIT, "img2sdat", original, self.files, "--brotli")
        self.ok("unpack_system.new.dat", "--yes")
        parameters = (self.files / "config" / "product_parameters").read_text(encoding="utf-8")
        self.assertIn("fs_type: erofs\n", parameters)
        self.ok("repack_(system.new.dat).dat", "--yes")
        done = self.root / "done"
        dat = self.root / "product.new.dat"
        fx.run_tool("brotli", "-d", "-f", "-o", dat, done / "product.new.dat.br")
        rebuilt = self.root / "rebuilt.img"
        rebuilt.write_bytes(fx.apply_transfer_list(
            (done / "product.transfer.list").read_text(), dat.read_bytes()))
        self.assertEqual(erofs_listing(rebuilt, self.root), erofs_listing(original, self.root))
        self.assertNoStaging()


class SuperJobs(JobCase):
    """A super image in system_files: its partitions unpacked like any image,
    and done/super.img rebuilt from the layout after the repack."""

    MIB = 1 << 20

    def make_super(self, group_limit=24 << 20, sparse=True, name="super.img"):
        """Virtual A/B: system_a (ext4), vendor_a (EROFS), vbmeta_a (no file
        system), empty _b partitions."""
        system = make_partition(self.originals, "system_a", size="8M")
        tree = self.root / "tree-vendor"
        make_erofs_tree(tree)
        vendor = self.originals / "vendor_a.img"
        fx.run_tool("mkfs.erofs", "--quiet", "-zlz4hc", vendor, tree)
        vbmeta = fx.seeded_bytes(3, 64 << 10)
        layout = lp.Layout(minor=2, flags=lp.VIRTUAL_AB, slots=3,
                           devices=[lp.Device("super", 40 * self.MIB)],
                           groups=[lp.Group("default"), lp.Group("main_a", group_limit),
                                   lp.Group("main_b", group_limit)])
        for partition in ["system", "vendor", "vbmeta"]:
            for slot, group in [("_a", 1), ("_b", 2)]:
                layout.partitions.append(lp.Partition(partition + slot, group,
                                                      lp.READONLY | lp.SLOT_SUFFIXED))
        data = {"system_a": system.read_bytes(), "vendor_a": vendor.read_bytes(),
                "vbmeta_a": vbmeta}
        for partition, content in data.items():
            lp.allocate(layout, partition, len(content))
        raw = self.originals / "super.raw"
        lp.write_super(raw, layout, data)
        if sparse:
            fx.run_tool("img2simg", raw, self.files / name)
        else:
            shutil.copy(raw, self.files / name)
        return layout, data, raw

    def rebuilt(self):
        """done/super.img read back by the tests' own reader."""
        raw = raw_copy(self.root / "done" / "super.img", self.root)
        return lp.read_super(raw)

    def test_unpack_edit_repack_gives_a_super_the_reader_accepts(self):
        layout, data, _ = self.make_super()
        out = self.ok("unpack_system.img", "--yes")
        self.assertIn("找到 1 个super 镜像：", out)
        for partition, content in data.items():
            self.assertEqual((self.files / (partition + ".img")).read_bytes(), content, partition)
        self.assertIn("分区 system_b 没有数据（空分区），跳过", out)
        self.assertIn("不含 ext4 或 EROFS 文件系统", out)
        record = (self.files / "config" / "super_layout").read_text(encoding="utf-8")
        self.assertIn("image_folder: ..\n", record)
        self.assertIn("sparse: yes\n", record)
        self.assertEqual(sorted(p.name for p in self.files.iterdir() if p.is_dir()),
                         ["config", "system_a", "vendor_a"])
        fs_config = (self.files / "config" / "system_a_fs_config").read_text(encoding="utf-8")
        self.assertIn("system/bin/sh 0 2000 0755", fs_config, "mount point without the slot")

        # A file that no longer fits: system_a grows and moves, vendor_a stays.
        (self.files / "system_a" / "etc" / "big.bin").write_bytes(fx.seeded_bytes(4, 6 * self.MIB))
        out = self.ok("repack_(system.img).img", "--yes")
        self.assertIn("分区 system_a 扩大", out)
        with open(self.root / "done" / "super.img", "rb") as f:
            self.assertEqual(f.read(4), b"\x3a\xff\x26\xed", "sparse as it came")
        new_layout, content = self.rebuilt()
        self.assertEqual([p.name for p in new_layout.partitions],
                         [p.name for p in layout.partitions])
        self.assertEqual((new_layout.minor, new_layout.flags, new_layout.slots),
                         (layout.minor, layout.flags, layout.slots))
        self.assertEqual(content("vbmeta_a"), data["vbmeta_a"])
        self.assertEqual(content("vendor_a"), raw_copy(self.root / "done" / "vendor_a.img",
                                                       self.root).read_bytes())
        system = self.root / "system_a-from-super.img"
        system.write_bytes(content("system_a"))
        self.assertEqual(system.read_bytes(),
                         raw_copy(self.root / "done" / "system_a.img", self.root).read_bytes())
        self.assertClean(system)
        dumped = fx.run_tool("debugfs", "-R", "cat /etc/big.bin", system).stdout
        self.assertEqual(dumped, fx.seeded_bytes(4, 6 * self.MIB))
        self.assertNoStaging()

    def test_the_dat_job_rebuilds_the_super_too(self):
        _, data, raw = self.make_super(sparse=False)
        self.ok("unpack_system.img", "--yes")
        self.ok("repack_(system.new.dat).dat", "--yes")
        done = sorted(p.name for p in (self.root / "done").iterdir())
        self.assertIn("super.img", done)
        self.assertNotIn("system_a.img", done)
        with open(self.root / "done" / "super.img", "rb") as f:
            self.assertNotEqual(f.read(4), b"\x3a\xff\x26\xed", "raw as it came")
        _, content = self.rebuilt()
        self.assertEqual(content("vbmeta_a"), data["vbmeta_a"])
        self.assertIn("system_a.new.dat", done)
        self.assertNoStaging()

    def test_a_group_overflow_or_a_failed_partition_stops_the_super_alone(self):
        self.make_super(group_limit=12 << 20)
        self.ok("unpack_system.img", "--yes")
        (self.files / "system_a" / "etc" / "big.bin").write_bytes(fx.seeded_bytes(4, 10 * self.MIB))
        code, out, err = self.job("repack_(system.img).img", "--yes")
        self.assertEqual(code, 1, out + err)
        self.assertIn("分组 main_a 放不下其中的分区", err)
        self.assertIn("还差", err)
        self.assertTrue((self.root / "done" / "system_a.img").is_file())
        self.assertFalse((self.root / "done" / "super.img").exists())

        (self.files / "system_a" / "etc" / "big.bin").unlink()
        (self.files / "config" / "vendor_a_fs_config").write_text("not a record\n")
        code, out, err = self.job("repack_(system.img).img", "--yes")
        self.assertEqual(code, 1, out + err)
        self.assertIn("分区 vendor_a 打包失败，不能生成 super", err)
        self.assertFalse((self.root / "done" / "super.img").exists())
        self.assertNoStaging()

    def test_a_split_super_missing_a_piece_is_refused_naming_it(self):
        self.make_super(name="whole.img")
        whole = self.files / "whole.img"
        for i, piece in enumerate(fx.split_sparse(whole.read_bytes(), 4)):
            if i != 2:
                (self.files / ("super.img.%d" % i)).write_bytes(piece)
        whole.unlink()
        def listing():
            return {str(p.relative_to(self.root)):
                    None if p.is_dir() else (p.stat().st_size, p.stat().st_mtime_ns)
                    for p in self.root.rglob("*")}

        before = listing()
        code, out, err = self.job("unpack_system.img", "--yes")
        self.assertEqual(code, 1, out + err)
        self.assertIn("分段的 super 镜像缺少一段：", err)
        self.assertIn("super.img.2", err)
        after = listing()
        self.assertEqual({path: after.get(path) for path in before}, before)
        # Only the (empty) folder of records the job makes before it unpacks.
        self.assertEqual(set(after) - set(before), {"system_files/config"})

    def test_compressed_and_empty_supers(self):
        _, data, raw = self.make_super(name="staged.img")
        sparse = self.files / "staged.img"
        fx.run_tool("zstd", "-q", "--rm", "-o", self.files / "super.img.zst", sparse)
        lp_empty = self.files / "super_empty.img"
        layout = lp.read_super(raw)[0]
        lp.write_empty(lp_empty, layout)
        out = self.ok("unpack_system.img", "--yes")
        self.assertIn("super_empty 镜像只有布局", out)
        for partition, content in data.items():
            self.assertEqual((self.files / (partition + ".img")).read_bytes(), content, partition)
        self.ok("repack_(system.img).img", "--yes")
        new_layout, content = self.rebuilt()
        self.assertEqual(content("vbmeta_a"), data["vbmeta_a"])
        self.assertEqual(len(new_layout.partitions), 6)


def snapshot(folder):
    """Every path under `folder`: the bytes of a file, None for a folder."""
    folder = Path(folder)
    return {str(p.relative_to(folder)): p.read_bytes() if p.is_file() else None
            for p in sorted(folder.rglob("*"))}


class HostileNames(JobCase):
    """Names a job takes from file names never name a folder outside the
    working folder, what the kit keeps there itself, or an input."""

    def test_image_names_that_would_replace_records_or_inputs(self):
        system = self.partition("system")
        self.ok("unpack_system.img", "--yes")
        os.unlink(self.files / "system.img")
        (self.files / "file_contexts").write_text("/nothing/here u:object_r:system_file:s0\n")
        vendor = self.partition("vendor", size="8M", mount="/vendor")
        hostile = ["config.img", "CONFIG.img", "file_contexts.img", "file_contexts.bin.img",
                   "...img", "..img", "vendor.img.img"]
        for name in hostile:
            shutil.copy(vendor, self.files / name)
        before = snapshot(self.root)
        code, out, err = self.job("unpack_system.img", "--yes")
        self.assertEqual(code, 1, out + err)
        for name in hostile:
            self.assertIn("失败 system_files/" + name, err)
        after = snapshot(self.root)
        self.assertEqual({path: after.get(path) for path in before}, before, "something changed")
        added = set(after) - set(before)
        self.assertIn("system_files/vendor/bin/sh", added)
        self.assertEqual({path for path in added if not path.startswith("system_files/vendor/")},
                         {"system_files/vendor"} | {"system_files/config/vendor_" + suffix for suffix in [
                             "parameters", "fs_config", "file_contexts", "symlinks", "hardlinks",
                             "special_files", "names", "xattrs"]})
        self.ok("repack_(system.img).img", "--yes")
        self.assertSameTree(self.root / "done" / "system.img", system)
        self.assertSameTree(self.root / "done" / "vendor.img", vendor)
        self.assertNoStaging()

    def test_transfer_list_names_that_leave_system_files(self):
        vendor = make_partition(self.originals, "vendor", size="8M", mount="/vendor")
        sdat = self.root / "originals" / "sdat"
        sdat.mkdir()
        fx.run_tool(KIT, "img2sdat", vendor, sdat, "--name", "x")
        hostile = ["..", ".", "config", "file_contexts"]
        for name in hostile:
            shutil.copy(sdat / "x.transfer.list", self.files / (name + ".transfer.list"))
            shutil.copy(sdat / "x.new.dat", self.files / (name + ".new.dat"))
        (self.files / "config").mkdir()
        (self.files / "config" / "system_parameters").write_text("size: 1\n")
        before = snapshot(self.root)
        code, out, err = self.job("unpack_system.new.dat", "--yes")
        self.assertEqual(code, 1, out + err)
        for name in hostile:
            self.assertIn("失败 system_files/%s.transfer.list" % name, err)
        self.assertEqual(snapshot(self.root), before)

    def test_boot_image_names_that_leave_boot_files_or_replace_inputs(self):
        boot = make_boot_image(self.originals / "boot.img", 2, 6)
        hostile = ["...img", "..img", "boot.img.img"]
        for name in ["boot.img"] + hostile:
            shutil.copy(boot, self.boot_files / name)
        before = snapshot(self.root)
        code, out, err = self.job("unpack_boot.img", "--yes")
        self.assertEqual(code, 1, out + err)
        for name in hostile:
            self.assertIn("失败 boot_files/" + name, err)
        after = snapshot(self.root)
        self.assertEqual({path: after.get(path) for path in before}, before, "something changed")
        self.assertEqual({path.split("/")[1] for path in set(after) - set(before)}, {"boot"})
        self.ok("repack_(boot.img)", "--yes")
        self.assertEqual((self.root / "done" / "boot.img").read_bytes(), boot.read_bytes())


def ramdisk_archive(folder, seed):
    """A cpio (newc) archive of a one-file ramdisk tree made in `folder`."""
    (folder / "ramdisk").mkdir(parents=True)
    (folder / "ramdisk" / "init").write_bytes(fx.seeded_bytes(seed, 3000))
    listing = subprocess.run(["find", "."], cwd=folder / "ramdisk", capture_output=True, check=True)
    return subprocess.run(["cpio", "-o", "-H", "newc"], cwd=folder / "ramdisk",
                          input=listing.stdout, capture_output=True, check=True).stdout


def make_boot_image(path, version, seed, cmdline="console=ttyS0", ramdisk=None):
    """A boot image of header `version` made by Debian's mkbootimg, with a
    gzip ramdisk (cpio newc) unless `ramdisk` gives its bytes and, from
    version 2, a dtb."""
    work = path.parent / (path.name + ".parts")
    archive = ramdisk_archive(work, seed)
    (work / "kernel").write_bytes(fx.seeded_bytes(seed + 1, 200000))
    if ramdisk is None:
        ramdisk = subprocess.run(["gzip", "-9n"], input=archive, capture_output=True,
                                 check=True).stdout
    (work / "ramdisk.gz").write_bytes(ramdisk)
    args = ["mkbootimg", "--header_version", str(version), "--kernel", work / "kernel",
            "--ramdisk", work / "ramdisk.gz", "--cmdline", cmdline, "-o", path]
    if version >= 2:
        args += ["--dtb", work / "kernel"]
    fx.run_tool(*args)
    shutil.rmtree(work)
    return path


def boot_cmdline(image):
    return subprocess.run(["unpack_bootimg", "--boot_img", str(image), "--out",
                           str(image) + ".out"], capture_output=True, check=True).stdout.decode()


class BootJobs(JobCase):
    def test_unpack_and_repack_every_boot_image_byte_for_byte(self):
        originals = [make_boot_image(self.originals / "boot.img", 2, 1),
                     make_boot_image(self.originals / "recovery.img", 0, 2)]
        for image in originals:
            shutil.copy(image, self.boot_files / image.name)
        (self.boot_files / "logo.img").write_bytes(fx.seeded_bytes(3, 5000))
        vbmeta = avb.vbmeta_blob([avb.property_descriptor("k", "v")])
        (self.boot_files / "vbmeta.img").write_bytes(vbmeta)
        out = self.ok("unpack_boot.img", "--yes")
        self.assertIn("跳过 boot_files/logo.img：不是启动镜像", out)
        self.assertIn("跳过 boot_files/vbmeta.img：vbmeta 镜像", out)
        self.assertFalse((self.boot_files / "logo").exists())
        self.assertFalse((self.boot_files / "vbmeta").exists())
        self.assertEqual((self.boot_files / "vbmeta.img").read_bytes(), vbmeta)
        for name in ["boot", "recovery"]:
            self.assertTrue((self.boot_files / name / "header.txt").is_file())
        self.ok("repack_(boot.img)", "--yes")
        for image in originals:
            self.assertEqual((self.root / "done" / image.name).read_bytes(), image.read_bytes())
        self.assertNoStaging()

    def test_an_edited_header_shows_in_the_repacked_image(self):
        shutil.copy(make_boot_image(self.originals / "boot.img", 1, 4), self.boot_files)
        self.ok("unpack_boot.img", "--yes")
        header = self.boot_files / "boot" / "header.txt"
        header.write_text(header.read_text(encoding="utf-8").replace(
            "console=ttyS0", "console=ttyS0 androidboot.selinux=permissive"), encoding="utf-8")
        self.ok("repack_(boot.img)", "--yes")
        self.assertIn("androidboot.selinux=permissive", boot_cmdline(self.root / "done" / "boot.img"))

    def test_nothing_to_do_and_a_damaged_image(self):
        for job, hint in [("unpack_boot.img", "boot.img"), ("repack_(boot.img)", "header.txt")]:
            with self.subTest(job=job):
                code, out, err = self.job(job, "--yes")
                self.assertEqual(code, 1, out + err)
                self.assertIn(hint, err)
        good = make_boot_image(self.originals / "boot.img", 2, 5)
        shutil.copy(good, self.boot_files)
        (self.boot_files / "broken.img").write_bytes(good.read_bytes()[:3000])
        code, out, err = self.job("unpack_boot.img", "--yes")
        self.assertEqual(code, 1, out + err)
        self.assertIn("broken.img", err)
        self.assertTrue((self.boot_files / "boot" / "header.txt").is_file())
        self.assertFalse((self.boot_files / "broken").exists())
        self.assertNoStaging()

    def test_a_damaged_ramdisk_fails_its_image_alone(self):
        good = make_boot_image(self.originals / "boot.img", 0, 6)
        shutil.copy(good, self.boot_files)
        damaged = bf.damaged_ramdisks(ramdisk_archive(self.originals / "archive", 7))
        labels = ["gzip bad check", "lz4 cut short", "xz no cpio inside", "zstd bad check"]
        for number, label in enumerate(labels):
            make_boot_image(self.boot_files / ("bad%d.img" % number), 0, 8, ramdisk=damaged[label])
        code, out, err = self.job("unpack_boot.img", "--yes")
        self.assertEqual(code, 1, out + err)
        produced = out.split("已生成：")[1].split("失败：")[0]
        self.assertIn("boot", produced)
        failed = err + out.split("失败：")[1]
        for number, label in enumerate(labels):
            with self.subTest(ramdisk=label):
                self.assertNotIn("bad%d" % number, produced)
                self.assertIn("bad%d.img" % number, failed)
                self.assertFalse((self.boot_files / ("bad%d" % number)).exists())
        self.assertTrue((self.boot_files / "boot" / "ramdisk" / "init").is_file())
        self.assertNoStaging()


def listing(folder):
    """Every name under `folder` with what it is: a link's target, a file's
    mode and bytes."""
    found = {}
    for path in sorted(Path(folder).rglob("*")):
        if path.is_symlink():
            found[str(path)] = ("link", os.readlink(path))
        elif path.is_file():
            found[str(path)] = ("file", path.stat().st_mode, path.read_bytes())
        else:
            found[str(path)] = ("folder",)
    return found


class LinksWhereJobsWrite(JobCase):
    """A link below a working folder, where a job would write, is refused,
    neither written through nor replaced."""

    def test_a_link_on_the_way_refuses_that_item(self):
        outside = self.root / "outside"
        outside.mkdir()
        (outside / "keep.txt").write_text("outside\n")
        os.chmod(outside / "keep.txt", 0o640)
        rows = [
            # job, input, where the link is
            ("unpack_system.img", self.files / "system.img", self.files / "config"),
            ("unpack_system.img", self.files / "system.img", self.files / "system"),
            ("unpack_boot.img", self.boot_files / "boot.img", self.boot_files / "boot"),
        ]
        partition = make_partition(self.originals, "system")
        boot = make_boot_image(self.originals / "boot.img", 2, 7)
        for job, image, link in rows:
            with self.subTest(link=link.name):
                shutil.copy(boot if job == "unpack_boot.img" else partition, image)
                os.symlink(outside, link)
                before = listing(outside)
                try:
                    code, out, err = self.job(job, "--yes")
                    self.assertEqual(code, 1, out + err)
                    self.assertIn("链接", err)
                    self.assertIn(str(link), err)
                    self.assertEqual(listing(outside), before)
                    self.assertTrue(link.is_symlink())
                    self.assertEqual(sorted(p.name for p in image.parent.iterdir()),
                                     sorted([image.name, link.name]))
                finally:
                    for made in image.parent.iterdir():
                        if made.is_dir() and not made.is_symlink():
                            shutil.rmtree(made)
                        else:
                            made.unlink()


def main():
    def start(kit, work):
        global KIT, WORK
        KIT, WORK = kit, work

    kr.run_native_tests(__doc__.split("\n")[0], "tandrel-jobs-", start)


if __name__ == "__main__":
    main()
