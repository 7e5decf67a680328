#!/usr/bin/env python3
"""`tandrel-kit super info`, `super unpack` and `super build` on super images
written by the tests' own liblp writer (lp_image.py): virtual A/B with three
slots and header 10.2, non-A/B 10.0 with a group limit, several extents and
zero extents, empty `_b` partitions, a super_empty.img, retrofit block
devices, sparse (Debian's img2simg) and split inputs; partitions holding ext4
and EROFS made by Debian's mke2fs and mkfs.erofs. Unpacked partitions are
compared with their sources, unchanged rebuilds byte for byte with the
original (sparse ones through Debian's simg2img), resized ones read back by
the independent reader; damaged and hostile images refused with nothing
written.

    python3 tests/kit/super_test.py --kit PATH [--wine] [--kit-on-volume PATH] [unittest options]

With --wine, PATH is tandrel-kit.exe, run through scripts/wine.sh with Z:
paths, and only the cases marked for Wine run.
"""

import argparse
import copy
import os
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
import fixtures as fx  # noqa: E402
import kit_runner as kr  # noqa: E402
import lp_image as lp  # noqa: E402

RUNNER = None  # kit_runner.Runner: the kit, natively or under Wine
WORK = None
IMAGES = None
VOLUME = None  # kit_on_volume: the kit on a simulated volume, when given
MIB = 1 << 20
RESERVE = 64 * MIB  # the free space the kit keeps for the system


def ab_layout():
    """Virtual A/B: 3 slots, 10.2 with the flag, groups per slot, the `_b`
    partitions empty; vendor_a in two extents apart, odm_a with a zero extent."""
    layout = lp.Layout(minor=2, flags=lp.VIRTUAL_AB, slots=3, devices=[lp.Device("super", 24 * MIB)],
                       groups=[lp.Group("default"), lp.Group("main_a", 16 * MIB),
                               lp.Group("main_b", 16 * MIB)])
    for name in ["system", "vendor", "odm", "product"]:
        for slot, group in [("_a", 1), ("_b", 2)]:
            layout.partitions.append(
                lp.Partition(name + slot, group, lp.READONLY | lp.SLOT_SUFFIXED))
    lp.allocate(layout, "system_a", 8 * MIB)
    lp.allocate(layout, "vendor_a", 1 * MIB)
    lp.allocate(layout, "odm_a", 1 * MIB)
    lp.allocate(layout, "vendor_a", 2 * MIB)  # a second extent after odm_a's
    odm = layout.partition("odm_a")
    odm.extents.append(lp.Extent(256, lp.ZERO))
    lp.allocate(layout, "product_a", 3 * MIB - 4096)
    layout.partition("product_a").attributes |= lp.UPDATED
    return layout


def plain_layout():
    """Non-A/B: 2 slots, 10.0, one group with a limit."""
    layout = lp.Layout(minor=0, slots=2, devices=[lp.Device("super", 16 * MIB)],
                       groups=[lp.Group("default"), lp.Group("main", 10 * MIB)])
    for name in ["system", "vendor"]:
        layout.partitions.append(lp.Partition(name, 1))
    lp.allocate(layout, "system", 4 * MIB)
    lp.allocate(layout, "vendor", 2 * MIB)
    return layout


def padded(data, size):
    return data + bytes(size - len(data))


class Images:
    """The fixtures, made once."""

    def __init__(self, work):
        self.dir = work / "images"
        self.dir.mkdir()
        tree = work / "tree"
        fx.make_tree(tree)
        ext4 = self.dir / "system.ext4"
        fx.make_ext4(tree, ext4, "8M")
        erofs = self.dir / "vendor.erofs"
        fx.run_tool("mkfs.erofs", "-zlz4hc", erofs, tree)
        self.ab = ab_layout()
        self.ab_data = {
            "system_a": ext4.read_bytes(),
            "vendor_a": padded(erofs.read_bytes(), 2 * MIB)[:2 * MIB],
            "odm_a": fx.seeded_bytes(7, MIB) + bytes(256 * 512),
            "product_a": fx.seeded_bytes(8, MIB) + bytes(MIB) + fx.seeded_bytes(9, MIB - 4096),
        }
        self.ab_path = self.dir / "super.img"
        lp.write_super(self.ab_path, self.ab, self.ab_data)
        self.plain = plain_layout()
        self.plain_data = {"system": fx.seeded_bytes(10, 4 * MIB),
                           "vendor": fx.seeded_bytes(11, MIB) + bytes(MIB)}
        self.plain_path = self.dir / "plain.img"
        lp.write_super(self.plain_path, self.plain, self.plain_data)


class SuperCase(kr.KitCase):
    def unpack(self, *inputs, out="out", options=()):
        out = self.dir / out
        result = self.ok("super", "unpack", *inputs, out, *options)
        return out, result

    def copy(self, path, name=None):
        target = self.dir / (name or Path(path).name)
        shutil.copyfile(path, target)
        return target


def retrofit_super(folder):
    """A retrofit super of two block devices, system_a.img (holding the
    metadata and system_a) and vendor_a.img (vendor_a); returns both files
    and both partitions' bytes."""
    layout = lp.Layout(minor=0, slots=2,
                       devices=[lp.Device("system_a", 8 * MIB), lp.Device("vendor_a", 4 * MIB,
                                                                          first_sector=0)],
                       groups=[lp.Group("default")],
                       partitions=[lp.Partition("system_a"), lp.Partition("vendor_a")])
    layout.partition("system_a").extents.append(lp.Extent(4096, lp.LINEAR, 2048, 0))
    layout.partition("vendor_a").extents.append(lp.Extent(2048, lp.LINEAR, 2048, 1))
    first, second = folder / "system_a.img", folder / "vendor_a.img"
    system = fx.seeded_bytes(12, 2 * MIB)
    vendor = fx.seeded_bytes(13, MIB)
    lp.write_super(first, layout, {"system_a": system})
    with open(second, "wb") as f:
        f.truncate(4 * MIB)
        f.seek(MIB)
        f.write(vendor)
    return first, second, system, vendor


def listing(folder):
    """Every name in `folder` with a file's bytes (None for a folder)."""
    return {p.name: None if p.is_dir() else p.read_bytes() for p in sorted(folder.iterdir())}


class InfoAndUnpack(SuperCase):
    def info(self, *inputs):
        lines = self.ok("super", "info", *inputs).out.splitlines()
        return [tuple(line.split(": ", 1)) for line in lines]

    def expected_slot_lines(self, layout, images=False):
        lines = [("header_version", "10.%d" % layout.minor), ("header_flags", hex(layout.flags))]
        for d in layout.devices:
            lines.append(("block_device", "%s %d %d %d %d %s" % (
                d.name, d.first_sector, d.alignment, d.alignment_offset, d.size, hex(d.flags))))
        for g in layout.groups:
            lines.append(("group", "%s %s %d" % (g.name, hex(g.flags), g.maximum)))
        for p in layout.partitions:
            value = "%s %s %s %d" % (p.name, hex(p.attributes), layout.groups[p.group].name,
                                     p.size())
            lines.append(("partition", value + (" %s.img" % p.name if images else "")))
            for e in p.extents:
                lines.append(("extent", "%s %d %d %d" % (
                    "linear" if e.kind == lp.LINEAR else "zero", e.sectors, e.start, e.device)))
        return lines

    def test_info_lists_every_field_of_every_slot(self):
        layout = IMAGES.ab
        expected = [("metadata_max_size", "65536"), ("metadata_slot_count", "3"),
                    ("logical_block_size", "4096"), ("super_empty", "no"), ("sparse", "no"),
                    ("slot", "0")] + self.expected_slot_lines(layout) + [
                   ("slot", "1"), ("same_as_slot", "0"), ("slot", "2"), ("same_as_slot", "0")]
        self.assertEqual(self.info(IMAGES.ab_path), expected)

    @kr.on_wine
    def test_unpack_gives_each_partition_and_skips_empty_ones(self):
        out, result = self.unpack(IMAGES.ab_path)
        for name, data in IMAGES.ab_data.items():
            with self.subTest(partition=name):
                self.assertEqual((out / (name + ".img")).read_bytes(), data)
        for name in ["system_b", "vendor_b", "odm_b", "product_b"]:
            self.assertIn("分区 %s 没有数据（空分区），跳过" % name, result.out)
        self.assertEqual(sorted(os.listdir(out)),
                         sorted(["super_layout"] + [n + ".img" for n in IMAGES.ab_data]))
        record = (out / "super_layout").read_text().splitlines()
        expected = ["metadata_max_size: 65536", "metadata_slot_count: 3",
                    "logical_block_size: 4096", "sparse: no", "image_folder: ."]
        expected += ["%s: %s" % line for line in self.expected_slot_lines(IMAGES.ab, True)]
        self.assertEqual(record, expected)
        fx.run_tool("e2fsck", "-fn", out / "system_a.img")

    def test_zero_blocks_become_holes(self):
        out, _ = self.unpack(IMAGES.ab_path)
        product = out / "product_a.img"
        # product_a holds a zero MiB between its data: not allocated on disk.
        self.assertLessEqual(os.stat(product).st_blocks * 512, os.path.getsize(product) - MIB)

    @kr.on_wine
    def test_sparse_and_split_inputs_unpack_alike(self):
        simg = self.dir / "super.simg"
        fx.run_tool("img2simg", IMAGES.ab_path, simg)
        pieces = fx.split_sparse(simg.read_bytes(), 3)
        for i, piece in enumerate(pieces):
            (self.dir / ("split.img.%d" % i)).write_bytes(piece)
        for label, given in [("sparse", simg), ("split by name", self.dir / "split.img"),
                             ("split by first piece", self.dir / "split.img.0")]:
            with self.subTest(input=label):
                out, _ = self.unpack(given, out="out-" + label.replace(" ", "-"))
                for name, data in IMAGES.ab_data.items():
                    self.assertEqual((out / (name + ".img")).read_bytes(), data)
                layout_name = "super_layout" if label == "sparse" else "split_layout"
                self.assertIn("sparse: yes", (out / layout_name).read_text())

    @kr.on_wine
    def test_a_missing_piece_of_a_split_image_is_named(self):
        simg = self.dir / "super.simg"
        fx.run_tool("img2simg", IMAGES.ab_path, simg)
        pieces = fx.split_sparse(simg.read_bytes(), 4)
        for kept, missing in [((0, 1, 3), 2), ((0, 2, 3), 1)]:
            with self.subTest(missing=missing):
                folder = self.dir / ("without-%d" % missing)
                folder.mkdir()
                for i in kept:
                    (folder / ("split.img.%d" % i)).write_bytes(pieces[i])
                before = sorted(os.listdir(folder))
                message = "分段的 super 镜像缺少一段：%s" % RUNNER.word(
                    folder / ("split.img.%d" % missing))
                for given in [folder / "split.img", folder / "split.img.0"]:
                    self.refused("super", "info", given, message=message)
                    self.refused("super", "unpack", given, folder / "out", message=message)
                self.assertEqual(sorted(os.listdir(folder)), before)

    @kr.on_wine
    def test_compressed_inputs_unpack_and_rebuild_alike(self):
        simg = self.dir / "super.simg"
        fx.run_tool("img2simg", IMAGES.ab_path, simg)
        tools = {"zst": ["zstd", "-q", "-c"], "lz4": ["lz4", "-q", "-c"], "gz": ["gzip", "-c"],
                 "xz": ["xz", "-c"]}
        for suffix, command in tools.items():
            for label, source in [("raw", IMAGES.ab_path), ("sparse", simg)]:
                with self.subTest(compression=suffix, inside=label):
                    given = self.dir / label / ("super.img." + suffix)
                    given.parent.mkdir(exist_ok=True)
                    given.write_bytes(fx.run_tool(*command, source).stdout)
                    out, _ = self.unpack(given, out="out-%s-%s" % (label, suffix))
                    for name, data in IMAGES.ab_data.items():
                        self.assertEqual((out / (name + ".img")).read_bytes(), data)
                    record = (out / "super_layout").read_text()
                    self.assertIn("sparse: %s" % ("yes" if label == "sparse" else "no"), record)
                    new = self.dir / ("new-%s-%s.img" % (label, suffix))
                    self.ok("super", "build", out / "super_layout", new)
                    if label == "sparse":
                        fx.run_tool("simg2img", new, self.dir / "new.raw")
                        new = self.dir / "new.raw"
                    self.assertEqual(new.read_bytes(), IMAGES.ab_path.read_bytes())

    def test_partitions_option_and_slots(self):
        other = copy.deepcopy(IMAGES.plain)
        other.partitions.reverse()
        path = self.dir / "slots.img"
        lp.write_super(path, IMAGES.plain, IMAGES.plain_data)
        slot1 = lp.metadata_bytes(other)
        with open(path, "r+b") as f:
            for copy_index in (1, 3):  # slot 1 and its backup
                f.seek(lp.RESERVED + 2 * lp.GEOMETRY_ROOM + copy_index * IMAGES.plain.max_size)
                f.write(slot1)
        lines = self.ok("super", "info", path).out
        self.assertNotIn("same_as_slot", lines)
        out, result = self.unpack(path, options=("--partitions", "vendor"))
        self.assertEqual(sorted(os.listdir(out)), ["slots_layout", "vendor.img"])
        self.assertIn("各槽位的元数据不同；由布局记录重新打包时，每个槽位都写入槽位 0 的元数据",
                      result.out)
        _, result = self.unpack(IMAGES.plain_path, out="same")
        self.assertNotIn("各槽位的元数据不同", result.out)
        out, _ = self.unpack(path, out="out1", options=("--slot", "1"))
        record = (out / "slots_layout").read_text()
        self.assertLess(record.index("partition: vendor"), record.index("partition: system"))
        self.refused("super", "unpack", path, self.dir / "o", "--slot", "2", message="槽位 2 不存在")
        self.refused("super", "unpack", path, self.dir / "o", "--partitions", "nothing",
                     message="没有分区 nothing")
        self.assertFalse((self.dir / "o").exists())

    @kr.on_wine
    def test_retrofit_devices_are_further_inputs(self):
        first, second, system, vendor = retrofit_super(self.dir)
        self.refused("super", "info", first, message="由 2 个块设备组成（system_a、vendor_a）")
        out, _ = self.unpack(first, second)
        self.assertEqual((out / "system_a.img").read_bytes(), system)
        self.assertEqual((out / "vendor_a.img").read_bytes(), vendor)
        layout_record = out / "system_a_layout"
        self.refused("super", "build", layout_record, self.dir / "new.img",
                     message="由 2 个块设备组成（system_a、vendor_a），需要同样多的输出文件")
        self.refused("super", "build", layout_record, self.dir / "new.img", self.dir / "new.img",
                     message="new.img")
        self.assertFalse((self.dir / "new.img").exists())
        rebuilt = [self.dir / "new_system.img", self.dir / "new_vendor.img"]
        self.ok("super", "build", layout_record, *rebuilt)
        self.assertEqual(rebuilt[0].read_bytes(), first.read_bytes())
        self.assertEqual(rebuilt[1].read_bytes(), second.read_bytes())
        (out / "vendor_a.img").write_bytes(vendor + fx.seeded_bytes(14, MIB))
        self.ok("super", "build", layout_record, *rebuilt[:1], self.dir / "grown_vendor.img")
        grown, content = lp.read_super(rebuilt[0], [self.dir / "grown_vendor.img"])
        self.assertEqual(content("vendor_a"), (out / "vendor_a.img").read_bytes())
        self.assertEqual(content("system_a"), system)


class Rebuild(SuperCase):
    @kr.on_wine
    def test_unchanged_rebuilds_are_the_same_bytes(self):
        for label, path in [("a/b 10.2", IMAGES.ab_path), ("plain 10.0", IMAGES.plain_path)]:
            with self.subTest(image=label):
                out, _ = self.unpack(path, out="out-" + label.split()[0].replace("/", ""))
                new = out.parent / (out.name + ".img")
                result = self.ok("super", "build", out / (path.stem + "_layout"), new)
                self.assertNotIn("扩大", result.out + result.err)
                self.assertEqual(new.read_bytes(), path.read_bytes())

    def test_sparse_input_rebuilds_sparse(self):
        simg = self.dir / "super.simg"
        fx.run_tool("img2simg", IMAGES.ab_path, simg)
        out, _ = self.unpack(simg)
        new = self.dir / "new.simg"
        self.ok("super", "build", out / "super_layout", new)
        raw = self.dir / "new.raw"
        fx.run_tool("simg2img", new, raw)
        self.assertEqual(raw.read_bytes(), IMAGES.ab_path.read_bytes())
        # --sparse on a raw input's layout as well.
        out, _ = self.unpack(IMAGES.plain_path, out="plain")
        self.ok("super", "build", out / "plain_layout", self.dir / "plain.simg", "--sparse")
        fx.run_tool("simg2img", self.dir / "plain.simg", self.dir / "plain.raw")
        self.assertEqual((self.dir / "plain.raw").read_bytes(), IMAGES.plain_path.read_bytes())

    def rebuilt(self, out, layout_name="super_layout", *options):
        new = self.dir / "new.img"
        result = self.ok("super", "build", out / layout_name, new, *options)
        return lp.read_super(new), result

    @kr.on_wine
    def test_grown_partition_is_placed_first_fit_and_others_stay(self):
        out, _ = self.unpack(IMAGES.ab_path)
        # odm_a's zero extent (after its first MiB) stays zeros.
        grown = IMAGES.ab_data["odm_a"] + fx.seeded_bytes(20, 2 * MIB - 256 * 512 + 1000)
        (out / "odm_a.img").write_bytes(grown)
        (layout, content), result = self.rebuilt(out)
        self.assertIn("分区 odm_a 扩大：%d → %d 字节" % (MIB + 256 * 512, 3 * MIB + 4096),
                      result.out)
        expected = copy.deepcopy(IMAGES.ab)
        lp.allocate(expected, "odm_a", len(grown))
        self.assertEqual([p.extents for p in layout.partitions],
                         [p.extents for p in expected.partitions])
        self.assertEqual(content("odm_a"), padded(grown, 3 * MIB + 4096))
        for name, data in IMAGES.ab_data.items():
            if name != "odm_a":
                self.assertEqual(content(name), data, name)
        self.assertEqual((layout.minor, layout.flags, layout.slots), (2, 1, 3))

    def test_data_under_a_zero_extent_is_refused(self):
        out, _ = self.unpack(IMAGES.ab_path)
        odm = bytearray(IMAGES.ab_data["odm_a"])
        odm[MIB + 5] = 1
        (out / "odm_a.img").write_bytes(bytes(odm))
        self.refused("super", "build", out / "super_layout", self.dir / "new.img",
                     message="分区 odm_a 的镜像在零区段（第 1048576 字节起 131072 字节）中有非零数据")
        self.assertFalse((self.dir / "new.img").exists())

    def test_shrunk_partition_keeps_its_place(self):
        out, _ = self.unpack(IMAGES.ab_path)
        (out / "vendor_a.img").write_bytes(IMAGES.ab_data["vendor_a"][:MIB + 100])
        (layout, content), _ = self.rebuilt(out)
        before = IMAGES.ab.partition("vendor_a").extents
        self.assertEqual(layout.partition("vendor_a").extents,
                         [before[0], lp.Extent(8, lp.LINEAR, before[1].start, 0)])
        self.assertEqual(content("vendor_a"), padded(IMAGES.ab_data["vendor_a"][:MIB + 100],
                                                     MIB + 4096))

    @kr.on_wine
    def test_group_and_device_overflow_are_refused_with_the_missing_bytes(self):
        out, _ = self.unpack(IMAGES.ab_path)
        used = sum(p.size() for p in IMAGES.ab.partitions if p.group == 1)
        grow = 16 * MIB - used + 4096 * 3  # three blocks past main_a's limit
        (out / "product_a.img").write_bytes(
            IMAGES.ab_data["product_a"] + bytes(grow))
        self.refused("super", "build", out / "super_layout", self.dir / "new.img",
                     message="分组 main_a 放不下其中的分区：上限 16777216 字节，分区共需 %d 字节，还差 12288 字节"
                     % (16 * MIB + 12288))
        # Without a group limit the device is what lacks room.
        plain, _ = self.unpack(IMAGES.plain_path, out="plain")
        record = (plain / "plain_layout").read_text().replace("group: main 0x0 10485760",
                                                              "group: main 0x0 0")
        (plain / "plain_layout").write_text(record)
        free = 16 * MIB - MIB - 6 * MIB
        (plain / "vendor.img").write_bytes(bytes(2 * MIB + free + 8192))
        self.refused("super", "build", plain / "plain_layout", self.dir / "new.img",
                     message="块设备 super 的空闲空间放不下分区 vendor：还差 8192 字节")
        self.assertFalse((self.dir / "new.img").exists())
        self.assertEqual([p.name for p in self.dir.iterdir() if p.name.startswith(".")], [])

    def test_version_follows_the_contents_and_edited_sizes(self):
        out, _ = self.unpack(IMAGES.plain_path)
        record = (out / "plain_layout").read_text()
        record = record.replace("partition: vendor 0x1 main 2097152",
                                "partition: vendor 0x5 main 3145728")
        (out / "plain_layout").write_text(record)
        (layout, content), result = self.rebuilt(out, "plain_layout")
        self.assertEqual(layout.minor, 1)
        self.assertEqual(layout.partition("vendor").attributes, 5)
        self.assertEqual(content("vendor"), padded(IMAGES.plain_data["vendor"], 3 * MIB))
        self.assertIn("分区 vendor 扩大：2097152 → 3145728 字节", result.out)

    @kr.on_wine
    def test_factory_flow_from_super_empty(self):
        layout = copy.deepcopy(IMAGES.plain)
        for p in layout.partitions:
            p.extents = []
        empty = self.dir / "super_empty.img"
        lp.write_empty(empty, layout)
        info = self.ok("super", "info", empty).out
        self.assertIn("super_empty: yes", info)
        out, result = self.unpack(empty)
        self.assertEqual(os.listdir(out), ["super_empty_layout"])
        self.assertIn("分区 system 没有数据", result.out)
        self.refused("super", "info", empty, IMAGES.plain_path, message="super_empty 镜像只需给出它自己一个文件")
        (out / "system.img").write_bytes(IMAGES.plain_data["system"])
        (out / "vendor.img").write_bytes(IMAGES.plain_data["vendor"])
        (built, content), _ = self.rebuilt(out, "super_empty_layout")
        self.assertEqual([p.extents for p in built.partitions],
                         [p.extents for p in IMAGES.plain.partitions])
        self.assertEqual(Path(self.dir / "new.img").read_bytes(), IMAGES.plain_path.read_bytes())

    @kr.on_wine
    def test_super_empty_with_extents_places_the_images_beside_it(self):
        # As lpmake writes one given partition sizes: metadata only, with extents.
        empty = self.dir / "sized_empty.img"
        lp.write_empty(empty, IMAGES.plain)
        out, result = self.unpack(empty)
        self.assertEqual(os.listdir(out), ["sized_empty_layout"])
        for name in ["system", "vendor"]:
            self.assertIn("分区 %s 没有数据（super_empty 镜像只有布局），跳过" % name, result.out)
        record = (out / "sized_empty_layout").read_text()
        self.assertIn("partition: system 0x1 main 4194304 system.img\nextent: linear 8192 2048 0\n",
                      record)
        (out / "system.img").write_bytes(IMAGES.plain_data["system"])
        (out / "vendor.img").write_bytes(IMAGES.plain_data["vendor"])
        self.rebuilt(out, "sized_empty_layout")
        self.assertEqual((self.dir / "new.img").read_bytes(), IMAGES.plain_path.read_bytes())
        # An image larger than its extents grows the partition as usual.
        grown = IMAGES.plain_data["vendor"] + fx.seeded_bytes(22, MIB)
        (out / "vendor.img").write_bytes(grown)
        (layout, content), result = self.rebuilt(out, "sized_empty_layout")
        self.assertIn("分区 vendor 扩大：2097152 → 3145728 字节", result.out)
        self.assertEqual(layout.partition("system").extents,
                         IMAGES.plain.partition("system").extents)
        self.assertEqual(content("system"), IMAGES.plain_data["system"])
        self.assertEqual(content("vendor"), grown)

    def test_a_size_past_64_bits_once_rounded_is_refused_not_wrapped(self):
        out, _ = self.unpack(IMAGES.plain_path)
        record = (out / "plain_layout").read_text()
        # A device that 2^64 - 1 bytes fit, so that only the rounding fails.
        for old, new in [("16777216 0x0", "18446744073709551615 0x0"),
                         ("partition: vendor 0x1 main 2097152",
                          "partition: vendor 0x1 main 18446744073709551615")]:
            self.assertIn(old, record)
            record = record.replace(old, new, 1)
        (out / "plain_layout").write_text(record)
        result = self.refused("super", "build", out / "plain_layout", self.dir / "new.img",
                              message="分区 vendor 要求 18446744073709551615 字节，太大")
        self.assertNotIn("缩小", result.out)
        self.assertFalse((self.dir / "new.img").exists())

    def test_missing_image_and_malformed_records(self):
        out, _ = self.unpack(IMAGES.plain_path)
        good = (out / "plain_layout").read_text()
        rows = [
            ("metadata_slot_count: 2\n", "metadata_slot_count: 2\nmetadata_slot_count: 2\n",
             "第 3 行：metadata_slot_count 出现了两次"),
            ("header_version: 10.0", "header_version: 9.0", "第 6 行：不支持的元数据版本 9.0"),
            ("group: main 0x0 10485760", "group: main 0x0 ten", "第 10 行：不是可用的数：ten"),
            ("partition: system 0x1 main", "partition: system 0x1 other", "分组 other 没有在前面列出"),
            ("sparse: no", "colour: blue", "第 4 行：未知的键 colour"),
            ("image_folder: .\n", "image_folder: .\nextent: linear 8 2048 0\n",
             "第 6 行：区段前面没有分区"),
            ("extent: linear 8192 2048 0", "extent: linear 8192 4096 0", "重叠"),
            ("extent: linear 8192 2048 0", "extent: linear 8192 999999999 0", "超出块设备 super"),
            ("partition: system 0x1 main 4194304 system.img",
             "partition: system 0x1 main 4194304", "应有 5 个字段，实有 4 个"),
        ]
        for old, new, message in rows:
            with self.subTest(change=new):
                self.assertIn(old, good)
                (out / "plain_layout").write_text(good.replace(old, new, 1))
                self.refused("super", "build", out / "plain_layout", self.dir / "new.img",
                             message=message)
                self.assertFalse((self.dir / "new.img").exists())
        (out / "plain_layout").write_text(good)
        os.remove(out / "vendor.img")
        self.refused("super", "build", out / "plain_layout", self.dir / "new.img",
                     message="找不到分区 vendor 的镜像")


def shared_extents(layout):
    """Metadata whose second partition names the first one's extent too."""
    blob = bytearray(lp.metadata_bytes(layout))
    header_size = 128
    # The second partition entry: first_extent_index at 40, extent count at 44.
    struct.pack_into("<II", blob, header_size + 52 + 40, 0, 1)
    header = lp.Layout(minor=0)
    tables = bytes(blob[header_size:])
    descriptors = [struct.unpack_from("<III", blob, 80 + 12 * i) for i in range(4)]
    return lp.metadata_bytes(header, tables=tables, descriptors=descriptors)


class Damage(SuperCase):
    """Damaged and hostile images: a clear message and nothing written."""

    def write(self, layout, metadata=None, data=None, name="bad.img"):
        path = self.dir / name
        lp.write_super(path, layout, data or {}, metadata)
        return path

    def assertRefusedUnchanged(self, path, message):
        before = sorted(os.listdir(self.dir))
        self.refused("super", "info", path, message=message)
        self.refused("super", "unpack", path, self.dir / "out", message=message)
        self.assertEqual(sorted(os.listdir(self.dir)), before)

    def test_hostile_tables(self):
        base = IMAGES.plain

        def changed(change):
            layout = copy.deepcopy(base)
            change(layout)
            return layout

        def outside(layout):
            layout.partitions[0].extents[0].start = 16 * MIB // 512 - 100

        def overlapping(layout):
            layout.partitions[1].extents[0].start = layout.partitions[0].extents[0].start + 8

        def into_metadata(layout):
            layout.partitions[0].extents[0].start = 8

        def bad_device(layout):
            layout.partitions[0].extents[0].device = 3

        def bad_group(layout):
            layout.partitions[0].group = 7

        rows = [
            ("outside", lp.metadata_bytes(changed(outside)), "超出块设备 super 的数据区"),
            ("overlap", lp.metadata_bytes(changed(overlapping)), "重叠"),
            ("inside metadata", lp.metadata_bytes(changed(into_metadata)), "超出块设备 super 的数据区"),
            ("device index", lp.metadata_bytes(changed(bad_device)), "指向不存在的块设备 3"),
            ("group index", lp.metadata_bytes(changed(bad_group)), "的分组序号 7 超出分组表"),
            ("no NUL", lp.metadata_bytes(changed(lambda l: setattr(
                l.partitions[0], "name", "x" * 36))), "分区表第 0 项的名称没有结尾的 NUL"),
            ("count", lp.metadata_bytes(base, descriptors=[(0, 100000, 52), (104, 2, 24),
                                                           (152, 2, 48), (248, 1, 64)]),
             "分区表（100000 项，偏移 0）超出元数据表"),
            ("entry size", lp.metadata_bytes(base, descriptors=[(0, 2, 56), (104, 2, 24),
                                                                (152, 2, 48), (248, 1, 64)]),
             "分区表的表项大小为 56，应为 52"),
            ("attributes", lp.metadata_bytes(changed(lambda l: setattr(
                l.partitions[0], "attributes", 4))), "含版本 10.0 未定义的位"),
            ("same names", lp.metadata_bytes(changed(lambda l: setattr(
                l.partitions[1], "name", "system"))), "分区名称重复：system"),
            ("shared extents", shared_extents(base), "两个分区共用区段表第 0 项"),
        ]
        for label, metadata, message in rows:
            with self.subTest(damage=label):
                self.assertRefusedUnchanged(self.write(base, metadata), message)

    @kr.on_wine
    def test_names_that_cannot_be_files(self):
        for names, message in [(["../evil", "vendor"], "../evil.img"),
                               (["System", "system"], "system.img"),
                               ([".hidden", "vendor"], ".hidden.img")]:
            with self.subTest(names=names):
                layout = copy.deepcopy(IMAGES.plain)
                for p, name in zip(layout.partitions, names):
                    p.name = name
                path = self.write(layout)
                result = self.refused("super", "unpack", path, self.dir / "out",
                                      message="不能用作文件名")
                self.assertIn(message, result.err)
                self.assertFalse((self.dir / "out").exists())
                self.assertFalse((self.dir / "evil.img").exists())

    @kr.on_wine
    def test_damaged_primary_uses_the_backup(self):
        layout = IMAGES.plain
        path = self.copy(IMAGES.plain_path, "primary.img")
        with open(path, "r+b") as f:
            f.seek(lp.RESERVED + 2 * lp.GEOMETRY_ROOM + 300)  # slot 0's tables
            f.write(b"\xff")
            f.seek(lp.RESERVED + 40)  # the primary geometry
            f.write(b"\xff")
        out, result = self.unpack(path)
        self.assertIn("super 几何信息的主副本损坏（super 元数据损坏：几何信息的校验和不符），已改用备份副本。",
                      result.err)
        self.assertIn("槽位 0 的元数据的主副本损坏（super 元数据损坏：元数据表的校验和不符），已改用备份副本。",
                      result.err)
        self.assertEqual((out / "system.img").read_bytes(), IMAGES.plain_data["system"])
        # Rebuilt: both copies good again, the rest as the original.
        self.ok("super", "build", out / "primary_layout", self.dir / "new.img")
        self.assertEqual((self.dir / "new.img").read_bytes(), IMAGES.plain_path.read_bytes())
        # Both copies of slot 0 damaged: refused.
        with open(path, "r+b") as f:
            f.seek(lp.RESERVED + 2 * lp.GEOMETRY_ROOM + 2 * layout.max_size + 300)
            f.write(b"\xff")
        self.refused("super", "unpack", path, self.dir / "out2",
                     message="槽位 0 的元数据的主副本和备份副本都已损坏")
        self.assertFalse((self.dir / "out2").exists())

    def test_cut_short_and_not_super(self):
        short = self.dir / "short.img"
        short.write_bytes(IMAGES.plain_path.read_bytes()[:6 * MIB])
        self.assertRefusedUnchanged(short, "块设备 super 应有 16777216 字节，而")
        other = self.dir / "other.img"
        other.write_bytes(bytes(64 * 1024))
        self.assertRefusedUnchanged(other, "不是 super 镜像")

    def test_links_in_the_output_are_replaced_not_followed(self):
        out, victim = self.links_to_a_victim("system.img", "plain_layout")
        self.ok("super", "unpack", IMAGES.plain_path, out)
        self.assertEqual(victim.read_bytes(), b"keep")
        self.assertFalse((out / "system.img").is_symlink())
        self.assertEqual((out / "system.img").read_bytes(), IMAGES.plain_data["system"])

    @kr.on_wine
    def test_outputs_never_replace_inputs(self):
        image = self.copy(IMAGES.plain_path, "system.img")
        self.refused("super", "unpack", image, self.dir, message="就是输入文件")
        out, _ = self.unpack(IMAGES.plain_path)
        self.refused("super", "build", out / "plain_layout", out / "vendor.img",
                     message="就是输入文件")
        self.refused("super", "build", out / "plain_layout", out / "plain_layout",
                     message="就是输入文件")
        self.assertEqual(image.read_bytes(), IMAGES.plain_path.read_bytes())
        self.assertEqual((out / "vendor.img").read_bytes(), IMAGES.plain_data["vendor"])
        record = (out / "plain_layout").read_text()
        (out / "plain_layout").write_text(record.replace(
            "partition: vendor 0x1 main 2097152", "partition: vendor 0x1 main 18446744073709551615"))
        self.refused("super", "build", out / "plain_layout", self.dir / "new.img",
                     message="分区 vendor 要求 18446744073709551615 字节，超过全部块设备的大小 16777216 字节")

    @kr.on_wine
    def test_a_folder_at_one_output_fails_before_any_older_result_is_replaced(self):
        out, _ = self.unpack(IMAGES.plain_path)
        (out / "system.img").write_bytes(b"older system")
        (out / "plain_layout").write_text("older record\n")
        (out / "vendor.img").unlink()
        (out / "vendor.img").mkdir()
        before, around = listing(out), sorted(os.listdir(self.dir))
        self.refused("super", "unpack", IMAGES.plain_path, out,
                     message="已有同名的文件夹（不是文件），不会替换它：%s" % RUNNER.shown(out, "vendor.img"))
        self.assertEqual(listing(out), before)
        self.assertEqual(sorted(os.listdir(self.dir)), around)

        # A retrofit super's second output: the first is not written either.
        first, second, _, _ = retrofit_super(self.dir)
        built, _ = self.unpack(first, second, out="retrofit")
        (self.dir / "new_system.img").write_bytes(b"older build")
        (self.dir / "new_vendor.img").mkdir()
        before = listing(self.dir)
        self.refused("super", "build", built / "system_a_layout", self.dir / "new_system.img",
                     self.dir / "new_vendor.img", message="已有同名的文件夹（不是文件），不会替换它：")
        self.assertEqual(listing(self.dir), before)

    def test_disk_space_is_weighed_first(self):
        if VOLUME is None:
            self.skipTest("needs kit_on_volume")
        out, _ = self.unpack(IMAGES.plain_path)
        before = sorted(os.listdir(self.dir))
        for args in [["super", "unpack", IMAGES.plain_path, self.dir / "o"],
                     ["super", "build", out / "plain_layout", self.dir / "new.img"]]:
            with self.subTest(command=args[1]):
                result = self.kit(RESERVE + MIB, 1 << 40, *args, program=VOLUME)
                self.assertEqual(result.returncode, 1, result.text)
                self.assertIn("磁盘空间不足", result.err)
                self.assertEqual(sorted(os.listdir(self.dir)), before)

    def test_usage(self):
        rows = [(["super", "unpack", IMAGES.plain_path], 2),
                (["super", "build", self.dir / "x"], 2),
                (["super", "info"], 2),
                (["super", "unpack", IMAGES.plain_path, self.dir / "o", "--slot", "x"], 2),
                (["super", "info", IMAGES.plain_path, "--sparse"], 2)]
        for args, code in rows:
            with self.subTest(args=args):
                result = self.kit(*args)
                self.assertEqual(result.returncode, code, result.text)
        self.assertFalse((self.dir / "o").exists())
        self.assertIn("super build LAYOUT OUT.img", self.kit("super", "--help").out)


class Jobs(SuperCase):
    """The partition buttons on a super image in system_files."""

    @kr.on_wine
    def test_a_super_in_system_files_is_unpacked_and_rebuilt(self):
        root = self.dir / "root"
        files = root / "system_files"
        files.mkdir(parents=True)
        fx.run_tool("img2simg", IMAGES.ab_path, files / "super.img")
        job = ("job", "unpack_system.img", "--root", root, "--yes", "--no-pause")
        result = self.ok(*job)
        for name, data in IMAGES.ab_data.items():
            self.assertEqual((files / (name + ".img")).read_bytes(), data, name)
        self.assertEqual(sorted(p.name for p in files.iterdir() if p.is_dir()),
                         ["config", "system_a", "vendor_a"])
        for name in ["odm_a", "product_a"]:
            self.assertIn("%s.img：不含 ext4 或 EROFS 文件系统" % name, result.out)
        added = fx.seeded_bytes(21, 300000)
        (files / "system_a" / "added.bin").write_bytes(added)
        self.ok("job", "repack_(system.img).img", "--root", root, "--yes", "--no-pause")
        raw = self.dir / "super.raw"
        fx.run_tool("simg2img", root / "done" / "super.img", raw)
        layout, content = lp.read_super(raw)
        self.assertEqual([p.name for p in layout.partitions],
                         [p.name for p in IMAGES.ab.partitions])
        for name in ["odm_a", "product_a"]:
            self.assertEqual(content(name), IMAGES.ab_data[name], name)
        system = self.dir / "system_a.img"
        system.write_bytes(content("system_a"))
        fx.run_tool("e2fsck", "-fn", system)
        self.assertEqual(fx.run_tool("debugfs", "-R", "cat /added.bin", system).stdout, added)


PATTERN = 0x5A5A5A5A


def filled_super(path, device_size, start_sector, sectors):
    """A sparse super whose one partition `system` (sectors at
    `start_sector`) holds one repeated word, made by hand: the metadata
    area as a RAW chunk, the partition as a FILL chunk, the rest DONT_CARE."""
    layout = lp.Layout(minor=0, slots=2, devices=[lp.Device("super", device_size)],
                       groups=[lp.Group("default")], partitions=[lp.Partition("system")])
    layout.partition("system").extents.append(lp.Extent(sectors, lp.LINEAR, start_sector, 0))
    block = fx.BLOCK
    area = lp.metadata_area(layout).ljust(MIB, b"\0")
    first, count = start_sector * 512 // block, sectors * 512 // block
    # Chunks without their expanded image: the fills and skips are large.
    chunks = [fx.raw_chunk(area), fx.Chunk(fx.CHUNK_DONT_CARE, first - MIB // block, b"", None),
              fx.Chunk(fx.CHUNK_FILL, count, struct.pack("<I", PATTERN), None),
              fx.Chunk(fx.CHUNK_DONT_CARE, device_size // block - first - count, b"", None)]
    path.write_bytes(fx.sparse_bytes(chunks))
    return layout, area


class Large(SuperCase):
    @kr.on_wine
    def test_a_partition_above_4_gib(self):
        start = (5 << 30) // 512
        simg = self.dir / "high.simg"
        _, area = filled_super(simg, 6 << 30, start, 2048)
        out, _ = self.unpack(simg, options=("--partitions", "system"))
        self.assertEqual((out / "system.img").read_bytes(), struct.pack("<I", PATTERN) * (MIB // 4))
        new = self.dir / "new.simg"
        self.ok("super", "build", out / "high_layout", new)
        block_size, total, chunks = fx.read_sparse(new.read_bytes())
        self.assertEqual((block_size, total), (fx.BLOCK, (6 << 30) // fx.BLOCK))
        head_blocks = MIB // fx.BLOCK
        position, head, beyond = 0, b"", []
        for chunk in chunks:
            if position < head_blocks:
                # The metadata area, expanded (zero runs may be FILL or DONT_CARE,
                # and the free space after it begins there).
                blocks = min(chunk.blocks, head_blocks - position)
                self.assertTrue(blocks == chunk.blocks or chunk.kind == fx.CHUNK_DONT_CARE)
                expanded = {fx.CHUNK_RAW: chunk.payload, fx.CHUNK_DONT_CARE: bytes(
                    blocks * fx.BLOCK)}.get(chunk.kind, chunk.payload * (blocks * fx.BLOCK // 4))
                head += expanded
            elif chunk.kind != fx.CHUNK_DONT_CARE:
                beyond.append((chunk.kind, position, chunk.blocks, chunk.payload))
            position += chunk.blocks
        self.assertEqual(head, area)
        self.assertEqual(beyond, [(fx.CHUNK_FILL, start * 512 // fx.BLOCK, 256,
                                   struct.pack("<I", PATTERN))])

    def test_a_stop_removes_everything_begun(self):
        if VOLUME is None:
            self.skipTest("needs kit_on_volume")
        simg = self.dir / "huge.simg"
        filled_super(simg, (1 << 40) + MIB, 2048, (1 << 40) // 512)
        out = self.dir / "new" / "out"
        code, err = kr.stop_once_writing(
            [VOLUME, 4 << 40, 8 << 40, "super", "unpack", simg, out],
            dict(os.environ, TANDREL_NO_PAUSE="1"), self.dir,
            lambda: out.exists() and any(p.stat().st_blocks for p in out.iterdir()))
        self.assertEqual(code, 1, err)
        self.assertIn("已按用户要求停止", err)
        self.assertEqual(sorted(os.listdir(self.dir)), ["huge.simg"])


def fragmented_record(folder, partitions, extents, growth):
    """A hand-edited layout record: `partitions` partitions of `extents`
    one-sector extents, each extent followed by a free sector, every partition
    asked to grow by `growth` sectors (their images empty files beside it),
    so that each growth takes free sectors one at a time. Returns the record
    and the sector where the extents begin."""
    max_size = 17 * MIB // 2  # the tables of all extents after growth
    first = (lp.RESERVED + 2 * lp.GEOMETRY_ROOM + 2 * max_size) // lp.SECTOR
    device = (first + 2 * partitions * extents + 2048) * lp.SECTOR
    lines = ["metadata_max_size: %d" % max_size, "metadata_slot_count: 1",
             "logical_block_size: 512", "sparse: no", "image_folder: .",
             "header_version: 10.0", "header_flags: 0x0",
             "block_device: super %d 0 0 %d 0x0" % (first, device), "group: default 0x0 0"]
    for p in range(partitions):
        lines.append("partition: p%d 0x0 default %d p%d.img" % (p, (extents + growth) * 512, p))
        lines += ["extent: linear 1 %d 0" % (first + 2 * (p * extents + e)) for e in range(extents)]
        (folder / ("p%d.img" % p)).write_bytes(b"")
    record = folder / "fragmented_layout"
    record.write_text("\n".join(lines) + "\n")
    return record, first


def metadata_of(path):
    """The layout in the metadata area of a built super, read without the rest."""
    with open(path, "rb") as f:
        head = f.read(lp.RESERVED + 2 * lp.GEOMETRY_ROOM)
        layout = lp.parse_geometry(head[lp.RESERVED:])
        copies = [f.read(layout.max_size) for _ in range(2 * layout.slots)]
    assert all(c == copies[0] for c in copies), "metadata copies differ"
    return lp.parse_metadata(copies[0], layout)


class Scale(SuperCase):
    """Layouts of thousands of partitions and hundreds of thousands of extents."""

    PARTITIONS, EXTENTS, GROWTH = 3000, 100, 10

    def test_thousands_of_growing_partitions_under_a_low_open_file_limit(self):
        record, first = fragmented_record(self.dir, self.PARTITIONS, self.EXTENTS, self.GROWTH)
        new = self.dir / "new.img"
        # Fewer files may be open than there are partitions: images are
        # opened as they are read, not all at once.
        result = self.runner.run("super", "build", record, new, cwd=self.dir,
                                 env={"TANDREL_NO_PAUSE": "1"}, prefix=["prlimit", "--nofile=256"])
        self.assertEqual(result.code, 0, str(result))
        layout = metadata_of(new)
        self.assertEqual(len(layout.partitions), self.PARTITIONS)
        for index, partition in enumerate(layout.partitions):
            # First fit: the free sectors in order, GROWTH to each partition in turn.
            holes = [lp.Extent(1, lp.LINEAR, first + 2 * (index * self.GROWTH + j) + 1, 0)
                     for j in range(self.GROWTH)]
            own = [lp.Extent(1, lp.LINEAR, first + 2 * (index * self.EXTENTS + e), 0)
                   for e in range(self.EXTENTS)]
            self.assertEqual(partition.extents, own + holes, partition.name)

    def test_a_stop_during_placement_ends_the_build(self):
        record, _ = fragmented_record(self.dir, self.PARTITIONS, self.EXTENTS, self.GROWTH)
        before = sorted(os.listdir(self.dir))
        said = self.dir.parent / (self.dir.name + ".out")
        command, environment = self.runner.command(["super", "build", record, self.dir / "new.img"],
                                                   env={"TANDREL_NO_PAUSE": "1"})
        with open(said, "wb") as out:
            process = subprocess.Popen(command, env=environment, cwd=self.dir,
                                       stdin=subprocess.DEVNULL, stdout=out,
                                       stderr=subprocess.PIPE)
        try:
            # Placement has begun once the first growth is said.
            while process.poll() is None and "扩大".encode() not in said.read_bytes():
                time.sleep(0.01)
            process.send_signal(signal.SIGINT)
            # A guard against a hang only: a stopped kit ends in well under a second.
            _, err = process.communicate(timeout=60)
        finally:
            process.kill()
            process.wait()
        self.assertEqual(process.returncode, 1, err.decode())
        self.assertIn("已按用户要求停止", err.decode())
        self.assertEqual(sorted(os.listdir(self.dir)), before)


def main():
    global RUNNER, WORK, IMAGES, VOLUME
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--kit", required=True, help="tandrel-kit, or tandrel-kit.exe with --wine")
    parser.add_argument("--wine", action="store_true", help="run the Windows build under Wine")
    parser.add_argument("--kit-on-volume", help="kit_on_volume, for the disk-space cases (native)")
    options, rest = parser.parse_known_args()
    os.environ["PATH"] += os.pathsep + "/usr/sbin" + os.pathsep + "/sbin"
    RUNNER = kr.Runner(options.kit, wine=options.wine)
    if options.kit_on_volume and not options.wine:
        VOLUME = Path(options.kit_on_volume).resolve()
    WORK = Path(tempfile.mkdtemp(prefix="tandrel-super-"))
    RUNNER.work = WORK
    kr.KitCase.runner = RUNNER
    try:
        IMAGES = Images(WORK)
        program = unittest.main(module="__main__", argv=[sys.argv[0]] + rest, verbosity=2,
                                exit=False, testLoader=kr.WineAwareLoader(options.wine))
    finally:
        shutil.rmtree(WORK, ignore_errors=True)
    sys.exit(0 if program.result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
