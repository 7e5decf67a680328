#!/usr/bin/env python3
"""`tandrel-kit payload info` and `payload extract` on payloads written by the
tests' own writer (payload_writer.py): a full payload whose partitions hold
ext4 and EROFS made by Debian's mke2fs and mkfs.erofs and raw data, with
every full operation (REPLACE, REPLACE_BZ, REPLACE_XZ, zstd, ZERO, DISCARD),
and an incremental one with SOURCE_COPY from old images given raw, sparse
(Debian's img2simg) or compressed (Debian's zstd). Extracted images are
compared with their sources and checked by e2fsck and fsck.erofs; the
payload is read alone and from OTA zips (stored and deflated, Python's
zipfile). Damaged and hostile payloads fail the partition they touch with a
message naming it, leave nothing of it, exit 1, and the other partitions are
still written.

    python3 tests/kit/payload_test.py --kit PATH [--wine] [--kit-on-volume PATH] [unittest options]

With --wine, PATH is tandrel-kit.exe, run through scripts/wine.sh with Z:
paths, and only the cases marked for Wine run.
"""

import argparse
import bz2
import copy
import os
import shutil
import struct
import sys
import tempfile
import unittest
import zipfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import fixtures as fx  # noqa: E402
import kit_runner as kr  # noqa: E402
import fec_parity as fp  # noqa: E402
import payload_writer as pw  # noqa: E402

RUNNER = None  # kit_runner.Runner: the kit, natively or under Wine
WORK = None
IMAGES = None
VOLUME = None  # kit_on_volume: the kit on a simulated volume, when given
MIB = 1 << 20
RESERVE = 64 * MIB  # the free space the kit keeps for the system
KINDS = [pw.REPLACE, pw.REPLACE_BZ, pw.REPLACE_XZ, pw.REPLACE_ZSTD]


def padded(data, block=pw.BLOCK):
    return data + bytes(-len(data) % block)


def raw_image(seed):
    """1 MiB of random, zero and text blocks."""
    text = "".join("line %d of the odm image\n" % i for i in range(20000)).encode()
    return (fx.seeded_bytes(seed, 200 * 1024) + bytes(300 * 1024) + text[:300 * 1024] +
            bytes(100 * 1024) + fx.seeded_bytes(seed + 1, 124 * 1024))


def full_payload(images):
    """A full payload of `images` (name -> bytes) with every full operation,
    dynamic partition groups and the manifest's scalar fields set."""
    partitions = [pw.Partition(name, image, pw.full_operations(image, KINDS, chunk=32))
                  for name, image in images.items()]
    payload = pw.Payload(partitions)
    payload.groups = [pw.Group("qti_dynamic_partitions", 64 * MIB, ["system", "vendor"])]
    payload.vabc = True
    payload.vabc_compression = "lz4"
    payload.cow_version = 3
    payload.max_timestamp = 1717171717
    payload.security_patch_level = "2024-06-05"
    return payload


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
        self.full = {"system": ext4.read_bytes(), "vendor": padded(erofs.read_bytes()),
                     "odm": raw_image(5)}
        self.full_payload = full_payload(self.full)
        self.full_path = self.dir / "payload.bin"
        self.full_payload.write(self.full_path)
        # The incremental payload: system with a changed file, odm with its
        # halves swapped and a changed block.
        self.build_prop = (tree / "etc" / "build.prop").read_bytes()
        (tree / "etc" / "build.prop").write_text("ro.build.version=changed\n" * 3000)
        new_ext4 = self.dir / "system_new.ext4"
        fx.make_ext4(tree, new_ext4, "8M")
        odm = self.full["odm"]
        half = len(odm) // 2
        new_odm = bytearray(odm[half:] + odm[:half])
        new_odm[5 * pw.BLOCK + 7] ^= 0xFF
        self.new = {"system": new_ext4.read_bytes(), "odm": bytes(new_odm)}
        self.old = {"system": self.full["system"], "odm": odm}
        self.incremental_payload = incremental_payload(self.old, self.new)
        self.incremental_path = self.dir / "incremental.bin"
        self.incremental_payload.write(self.incremental_path)


def incremental_payload(old, new):
    partitions = [pw.Partition(name, new[name], pw.incremental_operations(old[name], new[name]),
                               old_image=old[name]) for name in new]
    return pw.Payload(partitions, minor=8)


def with_verity(data, algorithm, salt, roots, work):
    """A partition of `data` followed by its dm-verity hash tree (Debian's
    veritysetup) and the FEC of both (fec_parity.py), and a payload partition
    that writes only the data and leaves the rest to the device, as payload
    generators do."""
    data = padded(data)
    data_file, tree_file = work / "verity.data", work / "verity.tree"
    data_file.write_bytes(data)
    fx.run_tool("veritysetup", "format", "--no-superblock", "--format=1", "--hash=" + algorithm,
                "--salt=" + (salt.hex() or "-"), "--data-block-size=4096",
                "--hash-block-size=4096", data_file, tree_file)
    covered = data + tree_file.read_bytes()
    image = covered + fp.parity(covered, roots)
    blocks = [len(data) // pw.BLOCK, len(covered) // pw.BLOCK, len(image) // pw.BLOCK]
    return image, blocks


class PayloadCase(kr.KitCase):
    def extract(self, payload, out="out", options=()):
        out = self.dir / out
        return out, self.kit("payload", "extract", payload, out, *options)

    def assertImages(self, out, expected):
        """`out` holds exactly the images of `expected` (name -> bytes), and
        no partial file."""
        self.assertEqual(sorted(os.listdir(out)), sorted(name + ".img" for name in expected))
        for name, data in expected.items():
            with self.subTest(partition=name):
                self.assertEqual((out / (name + ".img")).read_bytes(), data)

    def write(self, payload, name="bad.bin"):
        path = self.dir / name
        payload.write(path)
        return path


def expected_info(payload, sizes):
    """The info lines of a payload written by full_payload()."""
    manifest = payload.manifest()
    lines = [("payload_version", "2"), ("manifest_size", str(len(manifest))),
             ("metadata_signature_size", str(len(payload.signature))), ("block_size", "4096"),
             ("minor_version", str(payload.minor)),
             ("update", "full" if payload.minor == 0 else "incremental"),
             ("partial_update", "no"), ("security_patch_level", "2024-06-05"),
             ("max_timestamp", "1717171717"), ("dynamic_partitions", "yes"),
             ("snapshot_enabled", "yes"), ("vabc_enabled", "yes"), ("vabc_compression", "lz4"),
             ("cow_version", "3"),
             ("group", "qti_dynamic_partitions %d system,vendor" % (64 * MIB)),
             ("partitions", str(len(payload.partitions)))]
    for partition in payload.partitions:
        lines += [("partition", partition.name), ("size", str(sizes[partition.name])),
                  ("sha256", partition.new_hash.hex()),
                  ("operations", str(len(partition.operations)))]
        counts = {}
        for op in partition.operations:
            counts[op.kind] = counts.get(op.kind, 0) + 1
        lines += [("operation", "%s %d" % (pw.type_name(kind), counts[kind]))
                  for kind in sorted(counts)]
        lines += [("needs_source", "no"), ("hash_tree", "no"), ("fec", "no")]
    return lines


class InfoAndExtract(PayloadCase):
    def info(self, path):
        lines = self.ok("payload", "info", path).out.splitlines()
        return [tuple(line.split(": ", 1)) if ": " in line else (line.rstrip(":"), "")
                for line in lines]

    @kr.on_wine
    def test_info_lists_the_manifest(self):
        sizes = {name: len(data) for name, data in IMAGES.full.items()}
        self.assertEqual(self.info(IMAGES.full_path), expected_info(IMAGES.full_payload, sizes))
        every = {op.kind for p in IMAGES.full_payload.partitions for op in p.operations}
        self.assertEqual(every, {pw.REPLACE, pw.REPLACE_BZ, pw.REPLACE_XZ, pw.REPLACE_ZSTD,
                                 pw.ZERO, pw.DISCARD})

    def test_info_of_incremental_payload_with_verity(self):
        payload = incremental_payload(IMAGES.old, IMAGES.new)
        system = payload.partitions[0]
        system.hash_tree = ((0, 1800), (1800, 20), "sha256", b"\x01" * 32)
        system.fec = ((0, 1820), (1820, 16), 2)
        lines = self.info(self.write(payload, "incremental.bin"))
        self.assertIn(("update", "incremental"), lines)
        self.assertIn(("dynamic_partitions", "no"), lines)
        start = lines.index(("partition", "system"))
        self.assertEqual(lines[start + 1:start + 3],
                         [("size", str(len(IMAGES.new["system"]))),
                          ("sha256", system.new_hash.hex())])
        self.assertEqual(lines[start + 3:start + 5],
                         [("old_size", str(len(IMAGES.old["system"]))),
                          ("old_sha256", system.old_hash.hex())])
        after = lines[start + 5:]
        self.assertIn(("needs_source", "yes"), after)
        self.assertEqual(after[after.index(("hash_tree", "yes")):][:7],
                         [("hash_tree", "yes"), ("hash_tree_algorithm", "sha256"),
                          ("hash_tree_extent", "1800 20"), ("fec", "yes"), ("fec_roots", "2"),
                          ("fec_extent", "1820 16"), ("partition", "odm")])

    @kr.on_wine
    def test_extract_gives_each_partition(self):
        out, result = self.extract(IMAGES.full_path)
        self.assertEqual(result.returncode, 0, result.text)
        self.assertImages(out, IMAGES.full)
        for name in IMAGES.full:
            self.assertIn("已生成 %s\n" % RUNNER.shown(out, name + ".img"), result.out)
        fx.run_tool("e2fsck", "-fn", out / "system.img")
        fx.run_tool("fsck.erofs", out / "vendor.img")

    def test_zero_operations_leave_holes(self):
        image = fx.seeded_bytes(6, 64 * 1024) + bytes(4 * MIB) + fx.seeded_bytes(7, 64 * 1024)
        path = self.write(pw.Payload([pw.Partition("boot", image,
                                                   pw.full_operations(image, [pw.REPLACE]))]))
        out, result = self.extract(path)
        self.assertEqual(result.returncode, 0, result.text)
        self.assertEqual((out / "boot.img").read_bytes(), image)
        self.assertLessEqual(os.stat(out / "boot.img").st_blocks * 512, len(image) - 4 * MIB)

    @kr.on_wine
    def test_hash_tree_and_fec_are_computed(self):
        rows = [("vendor", IMAGES.full["vendor"], "sha256", b"\x5a" * 32, 2),
                ("odm", IMAGES.full["odm"][:600 * 1024], "sha1", b"", 4)]
        images, partitions = {}, []
        for name, data, algorithm, salt, roots in rows:
            image, (data_end, tree_end, end) = with_verity(data, algorithm, salt, roots, self.dir)
            partition = pw.Partition(name, image,
                                     pw.full_operations(image[:data_end * pw.BLOCK], KINDS))
            partition.hash_tree = ((0, data_end), (data_end, tree_end - data_end), algorithm,
                                   salt)
            partition.fec = ((0, tree_end), (tree_end, end - tree_end), roots)
            images[name] = image
            partitions.append(partition)
        out, result = self.extract(self.write(pw.Payload(partitions), "verity.bin"))
        self.assertEqual(result.returncode, 0, result.text)
        self.assertImages(out, images)
        self.assertIn("计算分区 vendor 的 dm-verity 哈希树", result.out)
        self.assertIn("计算分区 odm 的 FEC 纠错码", result.out)

    def test_partitions_option(self):
        out, result = self.extract(IMAGES.full_path, options=("--partitions", "odm,system"))
        self.assertEqual(result.returncode, 0, result.text)
        self.assertImages(out, {"odm": IMAGES.full["odm"], "system": IMAGES.full["system"]})
        result = self.refused("payload", "extract", IMAGES.full_path, self.dir / "none",
                              "--partitions", "odm,nothing", message="payload 中没有分区 nothing")
        self.assertFalse((self.dir / "none").exists())

    @kr.on_wine
    def test_payload_inside_ota_zips(self):
        for label, method in [("stored", zipfile.ZIP_STORED), ("deflated", zipfile.ZIP_DEFLATED)]:
            with self.subTest(entry=label):
                ota = self.dir / ("ota-%s.zip" % label)
                with zipfile.ZipFile(ota, "w") as archive:
                    archive.writestr("META-INF/com/android/metadata", "ota-type=AB\n")
                    archive.write(IMAGES.full_path, "payload.bin", compress_type=method)
                    archive.writestr("payload_properties.txt", "FILE_HASH=x\n")
                out, result = self.extract(ota, out="out-" + label)
                self.assertEqual(result.returncode, 0, result.text)
                self.assertImages(out, IMAGES.full)
                self.assertIn("update: full", self.ok("payload", "info", ota).out)
        empty = self.dir / "no-payload.zip"
        with zipfile.ZipFile(empty, "w") as archive:
            archive.writestr("system.img", "x")
        self.refused("payload", "info", empty, message="中没有 payload.bin")

    def test_deflated_zip_reads_data_in_order_only(self):
        payload = full_payload({"odm": IMAGES.full["odm"]})
        ops = payload.partitions[0].operations
        payload.lay_out()
        # The second operation names the first one's data again: fine at
        # offsets, refused from a stream that has passed it.
        ops[1].data_offset, ops[1].data_length = ops[0].placed, len(ops[0].data)
        ops[1].data_hash, ops[1].kind = ops[0].data_hash, ops[0].kind
        path = self.write(payload, "payload.bin")
        ota = self.dir / "ota.zip"
        with zipfile.ZipFile(ota, "w", zipfile.ZIP_DEFLATED) as archive:
            archive.write(path, "payload.bin")
        _, result = self.extract(ota)
        self.assertEqual(result.returncode, 1, result.text)
        self.assertIn("只能按顺序读取", result.err)
        self.assertIn("分区 odm 的第 2 个操作", result.err)

    @kr.on_wine
    def test_incremental_payload_from_raw_sparse_and_compressed_sources(self):
        sources = {"raw": self.dir / "raw", "sparse": self.dir / "sparse",
                   "compressed": self.dir / "compressed"}
        for folder in sources.values():
            folder.mkdir()
        for name, data in IMAGES.old.items():
            (sources["raw"] / (name + ".img")).write_bytes(data)
            fx.run_tool("img2simg", sources["raw"] / (name + ".img"),
                        sources["sparse"] / (name + ".img"))
            (sources["compressed"] / (name + ".img")).write_bytes(
                fx.run_tool("zstd", "-q", "-c", sources["raw"] / (name + ".img")).stdout)
        for label, folder in sources.items():
            with self.subTest(source=label):
                out, result = self.extract(IMAGES.incremental_path, out="out-" + label,
                                           options=("--source", folder))
                self.assertEqual(result.returncode, 0, result.text)
                self.assertImages(out, IMAGES.new)
        fx.run_tool("e2fsck", "-fn", self.dir / "out-raw" / "system.img")
        kinds = [op.kind for p in IMAGES.incremental_payload.partitions for op in p.operations]
        self.assertGreater(kinds.count(pw.SOURCE_COPY), 10)
        self.assertGreater(kinds.count(pw.SOURCE_BSDIFF), 0)
        self.assertGreater(kinds.count(pw.BROTLI_BSDIFF), 0)

    def test_incremental_payload_without_source(self):
        out, result = self.extract(IMAGES.incremental_path)
        self.assertEqual(result.returncode, 1, result.text)
        self.assertIn("分区 system：增量更新需要原分区镜像 system.img，请用 --source", result.err)
        self.assertIn("2 个分区失败：system、odm", result.err)
        self.assertFalse(out.exists())

    def test_links_in_the_output_are_replaced_not_followed(self):
        out, victim = self.links_to_a_victim("odm.img")
        _, result = self.extract(IMAGES.full_path, options=("--partitions", "odm"))
        self.assertEqual(result.returncode, 0, result.text)
        self.assertEqual(victim.read_bytes(), b"keep")
        self.assertFalse((out / "odm.img").is_symlink())
        self.assertImages(out, {"odm": IMAGES.full["odm"]})

    def test_outputs_never_replace_inputs(self):
        payload = self.dir / "odm.img"
        shutil.copyfile(IMAGES.full_path, payload)
        self.refused("payload", "extract", payload, self.dir, "--partitions", "odm",
                     message="就是输入文件")
        self.assertEqual(payload.read_bytes(), IMAGES.full_path.read_bytes())
        source = self.dir / "source"
        source.mkdir()
        (source / "odm.img").write_bytes(IMAGES.old["odm"])
        (source / "system.img").write_bytes(IMAGES.old["system"])
        self.assertEqual(self.kit("payload", "extract", IMAGES.incremental_path, source,
                                  "--source", source).returncode, 1)
        self.assertEqual((source / "odm.img").read_bytes(), IMAGES.old["odm"])
        self.assertEqual(sorted(os.listdir(source)), ["odm.img", "system.img"])

    def test_a_stop_removes_everything_begun(self):
        # 4 GiB of zeros in REPLACE_XZ pieces: written as data, long enough
        # to be stopped while it writes.
        piece = pw.compress(pw.REPLACE_XZ, bytes(2 * MIB))
        blocks = 2 * MIB // pw.BLOCK
        ops = [pw.Operation(pw.REPLACE_XZ, [(i * blocks, blocks)], piece) for i in range(2048)]
        partition = pw.Partition("big", b"", ops)
        partition.new_size = 4096 * MIB
        path = self.write(pw.Payload([partition]), "big.bin")
        out = self.dir / "new" / "out"
        command, environment = RUNNER.command(["payload", "extract", path, out],
                                              env={"TANDREL_NO_PAUSE": "1"})
        code, err = kr.stop_once_writing(
            command, environment, self.dir,
            lambda: out.exists() and any(p.stat().st_blocks for p in out.iterdir()))
        self.assertEqual(code, 1, err)
        self.assertIn("已按用户要求停止", err)
        self.assertEqual(sorted(os.listdir(self.dir)), ["big.bin"])

    def test_disk_space_is_weighed_first(self):
        if VOLUME is None:
            self.skipTest("needs kit_on_volume")
        data = sum(len(op.data) and sum(c for _, c in op.dst) * pw.BLOCK
                   for p in IMAGES.full_payload.partitions for op in p.operations)
        result = self.kit(RESERVE + data - MIB, 1 << 40, "payload", "extract", IMAGES.full_path,
                          self.dir / "out", program=VOLUME)
        self.assertEqual(result.returncode, 1, result.text)
        self.assertIn("磁盘空间不足", result.err)
        self.assertEqual(os.listdir(self.dir), [])
        result = self.kit(RESERVE + data + MIB, 1 << 40, "payload", "extract", IMAGES.full_path,
                          self.dir / "out", program=VOLUME)
        self.assertEqual(result.returncode, 0, result.text)
        self.assertImages(self.dir / "out", IMAGES.full)

    def test_verity_data_is_weighed_first(self):
        """FEC of 254 roots over 16 blocks of zeros: 16 MiB of parity from a
        payload of a few hundred bytes, weighed before anything is written."""
        if VOLUME is None:
            self.skipTest("needs kit_on_volume")
        data_blocks, parity_blocks = 16, 16 * 254
        image = bytes((data_blocks + parity_blocks) * pw.BLOCK)  # the parity of zeros is zeros
        partition = pw.Partition("odm", image, [pw.Operation(pw.ZERO, [(0, data_blocks)])])
        partition.fec = ((0, data_blocks), (data_blocks, parity_blocks), 254)
        path = self.write(pw.Payload([partition]), "fec.bin")
        parity = parity_blocks * pw.BLOCK
        self.assertEqual(os.listdir(self.dir), ["fec.bin"])
        result = self.kit(RESERVE + parity - MIB, 1 << 40, "payload", "extract", path,
                          self.dir / "out", program=VOLUME)
        self.assertEqual(result.returncode, 1, result.text)
        self.assertIn("磁盘空间不足", result.err)
        self.assertEqual(os.listdir(self.dir), ["fec.bin"])
        result = self.kit(RESERVE + parity + MIB, 1 << 40, "payload", "extract", path,
                          self.dir / "out", program=VOLUME)
        self.assertEqual(result.returncode, 0, result.text)
        self.assertImages(self.dir / "out", {"odm": image})

    def test_usage(self):
        rows = [["payload", "extract", IMAGES.full_path], ["payload", "info"],
                ["payload", "info", IMAGES.full_path, "--source", self.dir],
                ["payload", "unpack", IMAGES.full_path, self.dir / "o"]]
        for args in rows:
            with self.subTest(args=args):
                self.assertEqual(self.kit(*args).returncode, 2)
        self.assertIn("payload extract PAYLOAD|OTA.zip OUTDIR", self.kit("payload", "--help").out)
        self.assertFalse((self.dir / "o").exists())


def first_op(payload, partition, kind):
    """(number from 1, operation) of the first operation of `kind`."""
    ops = [p for p in payload.partitions if p.name == partition][0].operations
    return [(i + 1, op) for i, op in enumerate(ops) if op.kind == kind][0]


def set_data(op, data):
    op.data, op.data_hash = data, pw.sha256(data)


def idle_entries(patch):
    """`patch` with a control stream of 4 million entries (0, 0, 0), a few
    kilobytes of bzip2."""
    control = bz2.compress(bytes(24 * 4000000), 9)
    empty = bz2.compress(b"", 9)
    return (b"BSDIFF40" + struct.pack("<QQ", len(control), len(empty)) + patch[24:32] +
            control + empty + empty)


class Damage(PayloadCase):
    """Damaged and hostile payloads: the partition they touch fails with a
    message naming it and leaves nothing; the others are written."""

    def assertPartitionFails(self, path, name, message, expected=None, options=(), out="out"):
        expected = IMAGES.full if expected is None else expected
        out, result = self.extract(path, out=out, options=options)
        self.assertEqual(result.returncode, 1, result.text)
        self.assertIn("失败：分区 " + name, result.err)
        self.assertIn(message, result.err)
        self.assertIn("错误：1 个分区失败：%s\n" % name, result.err)
        self.assertImages(out, {n: d for n, d in expected.items() if n != name})
        return result

    def changed(self, change):
        payload = copy.deepcopy(IMAGES.full_payload)
        change(payload)
        return payload

    def test_operations_that_lie(self):
        system_blocks = len(IMAGES.full["system"]) // pw.BLOCK
        xz, _ = first_op(IMAGES.full_payload, "odm", pw.REPLACE_XZ)
        replace, _ = first_op(IMAGES.full_payload, "odm", pw.REPLACE)
        zero, _ = first_op(IMAGES.full_payload, "system", pw.ZERO)

        def op(payload, partition, kind):
            return first_op(payload, partition, kind)[1]

        def past_end(payload):
            op(payload, "odm", pw.REPLACE_XZ).data_offset = 1 << 40

        def outside(payload):
            op(payload, "system", pw.ZERO).dst.append((system_blocks - 1, 2))

        def overlapping(payload):
            data = op(payload, "system", pw.REPLACE)
            op(payload, "system", pw.ZERO).dst.append((data.dst[0][0] + 1, 1))

        def short(payload):
            data = op(payload, "odm", pw.REPLACE)
            set_data(data, data.data[:-pw.BLOCK])

        def long(payload):
            data = op(payload, "odm", pw.REPLACE)
            set_data(data, data.data + bytes(pw.BLOCK))

        def damaged_xz(payload):
            data = op(payload, "odm", pw.REPLACE_XZ)
            data.data = data.data[:40] + bytes(20) + data.data[60:]
            data.data_hash = None

        def dst_length(payload):
            data = op(payload, "odm", pw.REPLACE)
            data.dst_length = sum(c for _, c in data.dst) * pw.BLOCK + pw.BLOCK

        def hash_length(payload):
            op(payload, "odm", pw.REPLACE).data_hash = bytes(31)

        rows = [
            ("data past the end", past_end, "odm",
             "分区 odm 的第 %d 个操作（REPLACE_XZ）：数据（第 1099511627776 字节起" % xz),
            ("destination past the partition", outside, "system",
             "超出分区的 %d 块" % system_blocks),
            ("overlapping destinations", overlapping, "system",
             "分区 system 的第 %d 个操作（ZERO）：目标区段" % zero),
            ("data a block short", short, "odm",
             "分区 odm 的第 %d 个操作（REPLACE）：解出的数据只有" % replace),
            ("data a block long", long, "odm", "解出的数据比目标区段的"),
            ("damaged xz without a hash", damaged_xz, "odm",
             "分区 odm 的第 %d 个操作（REPLACE_XZ）：xz 数据已损坏" % xz),
            ("dst_length", dst_length, "odm", "dst_length 为"),
            ("new size", lambda p: setattr(p.partitions[2], "new_size", None), "odm",
             "分区 odm：payload 没有记录它的大小"),
            ("new hash", lambda p: setattr(p.partitions[0], "new_hash", bytes(32)), "system",
             "分区 system：写出的镜像与 payload 记录的不符：SHA-256 应为 " + "00" * 32),
            ("larger than recorded", lambda p: setattr(p.partitions[2], "new_size",
                                                       len(IMAGES.full["odm"]) + 8192), "odm",
             "payload 已损坏：完整更新包中有 2 块没有任何操作写入（第一处在第 %d 块）"
             % (len(IMAGES.full["odm"]) // pw.BLOCK)),
        ]
        for label, change, name, message in rows:
            with self.subTest(damage=label):
                path = self.write(self.changed(change), label.replace(" ", "-") + ".bin")
                self.assertPartitionFails(path, name, message, out="out-" + label.replace(" ", "-"))
        with self.subTest(damage="hash length"):
            path = self.write(self.changed(hash_length), "hash-length.bin")
            self.refused("payload", "extract", path, self.dir / "o", message="应为 32 字节")
            self.assertFalse((self.dir / "o").exists())

    @kr.on_wine
    def test_flipped_data_byte(self):
        number, xz = first_op(IMAGES.full_payload, "vendor", pw.REPLACE_XZ)
        data = bytearray(IMAGES.full_path.read_bytes())
        data[IMAGES.full_payload.blobs_offset() + xz.placed + 10] ^= 0x01
        path = self.dir / "flipped.bin"
        path.write_bytes(bytes(data))
        self.assertPartitionFails(path, "vendor", "分区 vendor 的第 %d 个操作（REPLACE_XZ）：数据损坏："
                                  "SHA-256 应为 %s" % (number, xz.data_hash.hex()))

    def test_truncated_payload(self):
        payload = IMAGES.full_payload
        odm = payload.partitions[2].operations
        first = min(op.placed for op in odm if op.data)
        data = IMAGES.full_path.read_bytes()
        path = self.dir / "short.bin"
        path.write_bytes(data[:payload.blobs_offset() + first + 100])
        self.assertPartitionFails(path, "odm", "超出 payload 的末尾")

    def test_operations_we_cannot_apply(self):
        kinds = [pw.MOVE, pw.BSDIFF, pw.PUFFDIFF, pw.ZUCCHINI, pw.LZ4DIFF_BSDIFF,
                 pw.LZ4DIFF_PUFFDIFF, 15, 99]
        for kind in kinds:
            with self.subTest(kind=pw.type_name(kind)):
                def change(payload):
                    ops = payload.partitions[1].operations
                    ops.insert(3, pw.Operation(kind, [(0, 1)], b"patch", src=[(0, 1)]))
                path = self.write(self.changed(change), "kind-%d.bin" % kind)
                self.assertPartitionFails(path, "vendor", "分区 vendor 的第 4 个操作（%s）：本工具不能"
                                          "应用这种操作" % pw.type_name(kind), out="out-%d" % kind)

    def test_names_that_cannot_be_files(self):
        for name in ["../evil", ".hidden", "a/b"]:
            with self.subTest(name=name):
                image = IMAGES.full["odm"]
                payload = full_payload({"odm": image, name: image})
                path = self.write(payload, "names.bin")
                out = self.dir / "out"
                self.assertPartitionFails(path, name, "分区 %s：它的名字不能用作文件名" %
                                          name.replace("/", "/"), expected={"odm": image, name: b""})
                shutil.rmtree(out)
        self.assertEqual(sorted(os.listdir(self.dir)), ["names.bin"])

    @kr.on_wine
    def test_wrong_source_image(self):
        source = self.dir / "source"
        source.mkdir()
        old = bytearray(IMAGES.old["system"])
        old[3 * pw.BLOCK] ^= 1
        (source / "system.img").write_bytes(bytes(old))
        (source / "odm.img").write_bytes(IMAGES.old["odm"])
        self.assertPartitionFails(IMAGES.incremental_path, "system",
                                  "分区 system：原分区镜像 %s 与 payload 记录的不符" %
                                  RUNNER.shown(source, "system.img"),
                                  expected=IMAGES.new, options=("--source", source))

    def test_source_reads_that_lie(self):
        source = self.dir / "source"
        source.mkdir()
        for name, data in IMAGES.old.items():
            (source / (name + ".img")).write_bytes(data)
        old_blocks = len(IMAGES.old["odm"]) // pw.BLOCK

        def hash_lies(op):
            op.src_hash = bytes(32)

        def outside(op):
            op.src = [(old_blocks - 1, 2)]

        rows = [("source hash", hash_lies, "读到的原分区数据与 payload 记录的不符"),
                ("source outside", outside, "源区段（第 %d 块起 2 块）超出分区的 %d 块"
                 % (old_blocks - 1, old_blocks))]
        for label, change, message in rows:
            with self.subTest(damage=label):
                payload = copy.deepcopy(IMAGES.incremental_payload)
                number, op = first_op(payload, "odm", pw.SOURCE_COPY)
                change(op)
                path = self.write(payload, "incremental.bin")
                self.assertPartitionFails(path, "odm", "分区 odm 的第 %d 个操作（SOURCE_COPY）：%s"
                                          % (number, message), expected=IMAGES.new,
                                          options=("--source", source),
                                          out="out-" + label.replace(" ", "-"))

    def test_damaged_patches(self):
        source = self.dir / "source"
        source.mkdir()
        for name, data in IMAGES.old.items():
            (source / (name + ".img")).write_bytes(data)
        rows = [("cut short", pw.SOURCE_BSDIFF, lambda patch: patch[:-40], "bsdiff"),
                ("entries that make nothing", pw.SOURCE_BSDIFF, idle_entries,
                 "bsdiff 补丁已损坏：控制数据中不产生输出的条目过多"),
                ("new size lies", pw.BROTLI_BSDIFF,
                 lambda patch: patch[:24] + struct.pack("<Q", 1 << 40) + patch[32:], "")]
        for label, kind, damage, message in rows:
            with self.subTest(damage=label):
                payload = copy.deepcopy(IMAGES.incremental_payload)
                number, op = first_op(payload, "system", kind)
                set_data(op, damage(op.data))
                path = self.write(payload, label.replace(" ", "-") + ".bin")
                self.assertPartitionFails(path, "system", "分区 system 的第 %d 个操作（%s）：%s"
                                          % (number, pw.type_name(kind), message),
                                          expected=IMAGES.new, options=("--source", source),
                                          out="out-" + label.replace(" ", "-"))

    def test_blocks_no_operation_writes(self):
        """A full update leaves no block unwritten (but for the verity data):
        a partition of 8 GiB without operations and with a wrong hash, or one
        without its ZERO operation, fails before any work."""
        number, zero = first_op(IMAGES.full_payload, "odm", pw.ZERO)

        def big(payload):
            partition = pw.Partition("big", b"", [])
            partition.new_size, partition.new_hash = 8 << 30, bytes(32)
            payload.partitions.append(partition)

        def no_zero(payload):
            del payload.partitions[2].operations[number - 1]

        rows = [("big", big, "big", 2 << 20, 0),
                ("no zero", no_zero, "odm", sum(c for _, c in zero.dst), zero.dst[0][0])]
        for label, change, name, blocks, first in rows:
            with self.subTest(damage=label):
                out = self.dir / ("out-" + label.replace(" ", "-"))
                self.assertFalse(out.exists())
                path = self.write(self.changed(change), label.replace(" ", "-") + ".bin")
                self.assertPartitionFails(
                    path, name, "分区 %s：payload 已损坏：完整更新包中有 %d 块没有任何操作写入"
                    "（第一处在第 %d 块）" % (name, blocks, first),
                    expected=dict(IMAGES.full, **{name: b""}), out=out.name)

    def test_verity_fields_that_lie(self):
        image, (data_end, tree_end, end) = with_verity(IMAGES.full["odm"][:400 * 1024], "sha256",
                                                       b"", 2, self.dir)
        rows = [("algorithm", lambda p: setattr(p, "hash_tree", p.hash_tree[:2] + ("md5", b"")),
                 "不支持哈希树算法“md5”"),
                ("tree outside", lambda p: setattr(p, "hash_tree", ((0, data_end), (end, 1),
                                                                    "sha256", b"")),
                 "哈希树区段（第 %d 块起 1 块）超出分区的 %d 块" % (end, end)),
                ("tree size", lambda p: setattr(p, "hash_tree", ((0, data_end), (data_end, 5),
                                                                 "sha256", b"")), "哈希树"),
                ("fec roots", lambda p: setattr(p, "fec", p.fec[:2] + (7,)), "FEC")]
        for label, change, message in rows:
            with self.subTest(field=label):
                partition = pw.Partition("odm", image,
                                         pw.full_operations(image[:data_end * pw.BLOCK], KINDS))
                partition.hash_tree = ((0, data_end), (data_end, tree_end - data_end), "sha256",
                                       b"")
                partition.fec = ((0, tree_end), (tree_end, end - tree_end), 2)
                change(partition)

                def replace_odm(payload):
                    payload.partitions[2] = partition

                payload = self.changed(replace_odm)
                path = self.write(payload, label.replace(" ", "-") + ".bin")
                result = self.assertPartitionFails(path, "odm", "分区 odm：" + message,
                                                   expected=dict(IMAGES.full, odm=image),
                                                   out="out-" + label.replace(" ", "-"))
                # Refused before any work on it.
                self.assertNotIn("计算分区 odm", result.out)

    def test_damaged_payloads_are_refused_whole(self):
        good = IMAGES.full_path.read_bytes()
        manifest_size = struct.unpack(">Q", good[12:20])[0]

        def header(version=2, manifest=manifest_size):
            return good[:4] + struct.pack(">QQ", version, manifest) + good[20:]

        def duplicate(payload):
            payload.partitions[1].name = "system"

        def block_size(payload):
            payload.block_size = 1000

        def overlong(payload):
            payload.extra = b"\x08" + b"\x80" * 10 + b"\x00"

        def deep(payload):
            payload.extra = pw.key(50, 3) * 40 + pw.key(50, 4) * 40

        rows = [
            ("not a payload", fx.seeded_bytes(3, 4096), "既不是 payload.bin（开头应为 CrAU）也不是 ZIP 文件"),
            ("version 1", header(version=1), "的格式版本为 1，只支持版本 2"),
            ("manifest past the end", header(manifest=len(good)), "太短"),
            ("huge manifest", header(manifest=1 << 40), "超过上限 67108864 字节"),
            ("cut in the header", good[:20], "太短"),
            ("duplicate names", self.changed(duplicate).bytes(), "分区名重复：system"),
            ("block size", self.changed(block_size).bytes(), "块大小 1000 不是"),
            ("overlong varint", self.changed(overlong).bytes(), "payload 清单损坏：varint 超过 10 字节"),
            ("deep groups", self.changed(deep).bytes(), "payload 清单损坏：嵌套超过"),
        ]
        for label, data, message in rows:
            with self.subTest(damage=label):
                path = self.dir / "bad.bin"
                path.write_bytes(data)
                self.refused("payload", "info", path, message=message)
                self.refused("payload", "extract", path, self.dir / "out", message=message)
                self.assertFalse((self.dir / "out").exists())


class Jobs(PayloadCase):
    """The unpack button on OTA packages dropped into system_files."""

    def run_job(self, root):
        return self.ok("job", "unpack_system.img", "--root", root, "--yes", "--no-pause")

    @kr.on_wine
    def test_an_ota_zip_is_extracted_and_its_images_unpacked(self):
        root = self.dir / "root"
        files = root / "system_files"
        files.mkdir(parents=True)
        images = {"boot": raw_image(9), "system": IMAGES.full["system"],
                  "vendor": IMAGES.full["vendor"]}
        payload = self.write(full_payload(images), "payload.bin")
        with zipfile.ZipFile(files / "ota.zip", "w") as archive:
            archive.write(payload, "payload.bin")
        with zipfile.ZipFile(files / "notes.zip", "w") as archive:
            archive.writestr("readme.txt", "no payload here")
        result = self.run_job(root)
        self.assertIn("找到 1 个OTA 包：", result.out)
        self.assertIn("notes.zip", result.out)
        self.assertEqual((root / "boot_files" / "boot.img").read_bytes(), images["boot"])
        for name in ["system", "vendor"]:
            self.assertEqual((files / (name + ".img")).read_bytes(), images[name], name)
            self.assertEqual((files / name / "etc" / "build.prop").read_bytes(),
                             IMAGES.build_prop, name)
        self.assertTrue((files / "ota.zip").is_file())

    @kr.on_wine
    def test_an_incremental_payload_takes_its_old_images_from_system_files(self):
        root = self.dir / "root"
        files = root / "system_files"
        files.mkdir(parents=True)
        for name, data in IMAGES.old.items():
            (files / (name + ".img")).write_bytes(data)
        shutil.copy(IMAGES.incremental_path, files / "payload.bin")
        result = self.run_job(root)
        for name, data in IMAGES.new.items():
            self.assertEqual((files / (name + ".img")).read_bytes(), data, name)
            self.assertRegex(result.out, r"分区 %s 的原镜像：.*system_files[\\/]%s\.img\n"
                             % (name, name))
        self.assertEqual((files / "system" / "etc" / "build.prop").read_text(),
                         "ro.build.version=changed\n" * 3000)

    def test_a_failed_partition_keeps_its_old_image(self):
        root = self.dir / "root"
        files = root / "system_files"
        files.mkdir(parents=True)
        old = bytearray(IMAGES.old["odm"])
        old[0] ^= 1
        (files / "odm.img").write_bytes(bytes(old))
        (files / "system.img").write_bytes(IMAGES.old["system"])
        shutil.copy(IMAGES.incremental_path, files / "payload.bin")
        result = self.kit("job", "unpack_system.img", "--root", root, "--yes", "--no-pause")
        self.assertEqual(result.returncode, 1, result.text)
        self.assertIn("分区 odm：原分区镜像", result.err)
        self.assertEqual((files / "odm.img").read_bytes(), bytes(old))
        self.assertEqual((files / "system.img").read_bytes(), IMAGES.new["system"])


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
    WORK = Path(tempfile.mkdtemp(prefix="tandrel-payload-"))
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
