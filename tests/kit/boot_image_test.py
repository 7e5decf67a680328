#!/usr/bin/env python3
"""`tandrel-kit boot info|unpack|repack` against Debian's mkbootimg,
unpack_bootimg and abootimg (versions 0 to 2) and the independent writer in
boot_fixtures.py (versions 3 and 4, vendor_boot, wrappers and trailers).

    python3 tests/kit/boot_image_test.py --kit PATH [--wine] [unittest options]

With --wine, PATH is tandrel-kit.exe, run through scripts/wine.sh with Z:
paths in a Wine prefix of the test's own (unless WINEPREFIX is set), and only
the byte-for-byte round trip of every fixture runs.
"""

import argparse
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import boot_fixtures as bf  # noqa: E402
import fixtures as fx  # noqa: E402

REPO = Path(__file__).resolve().parents[2]
KIT = None
WINE = False
WORK = None
IMAGES = None


def kit(*args):
    if not WINE:
        return subprocess.run([str(KIT), "--no-pause"] + [str(a) for a in args],
                              capture_output=True)
    words = ["Z:" + str(a.resolve()) if isinstance(a, Path) else str(a) for a in args]
    env = dict(os.environ, TANDREL_NO_PAUSE="1",
               WINEPREFIX=os.environ.get("WINEPREFIX") or str(WORK / "wineprefix"))
    return subprocess.run([str(REPO / "scripts" / "wine.sh"), "Z:" + str(KIT)] + words,
                          capture_output=True, env=env)


def kit_ok(*args):
    result = kit(*args)
    if result.returncode != 0:
        raise AssertionError("tandrel-kit %s failed: %s" % (args, result.stderr.decode()))
    return result


def header_text(folder):
    values = {}
    for line in (Path(folder) / "header.txt").read_text(encoding="utf-8").splitlines():
        if line and not line.startswith("#"):
            key, _, value = line.partition(": ")
            values[key] = value
    return values


def edit_header(folder, changes):
    path = Path(folder) / "header.txt"
    lines = path.read_text(encoding="utf-8").splitlines()
    out = []
    for line in lines:
        key = line.partition(":")[0]
        out.append("%s: %s" % (key, changes[key]) if key in changes else line)
    path.write_text("\n".join(out) + "\n", encoding="utf-8")


def unpack_bootimg(image, out):
    """Debian's unpack_bootimg: its printed fields and the section files."""
    text = fx.run_tool("unpack_bootimg", "--boot_img", image, "--out", out).stdout.decode()
    return dict(line.split(": ", 1) for line in text.splitlines() if ": " in line)


def replace_ramdisk(folder, name, data):
    """Puts ramdisk bytes in place of an unpacked ramdisk folder."""
    shutil.rmtree(Path(folder) / name)
    (Path(folder) / (name + ".record")).unlink()
    (Path(folder) / name).write_bytes(data)


def tree_files(root):
    """Relative path -> bytes of every regular file under `root`."""
    root = Path(root)
    return {str(p.relative_to(root)): p.read_bytes() for p in sorted(root.rglob("*"))
            if p.is_file() and not p.is_symlink()}


def extract_ramdisk(data, kind, dest):
    """The files of a compressed cpio ramdisk, unpacked by Debian's tools."""
    archive = subprocess.run([bf.COMPRESSORS[kind][0], "-d", "-c"], input=data, capture_output=True,
                             check=True).stdout
    dest.mkdir()
    subprocess.run(["cpio", "-i", "-d", "--quiet", "--no-absolute-filenames"], cwd=dest,
                   input=archive, check=True)
    return tree_files(dest)


class Images:
    """Every fixture: name -> image path, made once."""

    def __init__(self, work):
        self.dir = work / "images"
        self.dir.mkdir()
        self.paths = {}
        self.parts = {}
        ramdisks = {}
        for seed, kind in enumerate(bf.COMPRESSORS, 1):
            tree = work / ("tree-%s" % kind)
            bf.make_ramdisk_tree(tree, seed)
            ramdisks[kind] = bf.compress(bf.cpio_archive(tree), kind)
        self.ramdisks = ramdisks
        self.trees = {kind: work / ("tree-%s" % kind) for kind in bf.COMPRESSORS}
        kernel = bf.random_bytes(10, 150000)
        self.write_part("kernel", kernel)
        self.write_part("kernel_dtb", bf.kernel_with_dtbs(11))
        self.write_part("second", bf.random_bytes(12, 3000))
        self.write_part("recovery_dtbo", bf.random_bytes(13, 7000))
        self.write_part("dtb", bf.random_bytes(14, 5000))
        for kind, data in ramdisks.items():
            self.write_part("ramdisk_" + kind, data)
        self.write_part("kernel_mtk", bf.mtk_wrap(kernel, "KERNEL"))
        self.write_part("ramdisk_mtk", bf.mtk_wrap(ramdisks["gzip"], "ROOTFS"))

        p = self.parts
        self.mkbootimg("v0", 0, kernel=p["kernel"], ramdisk=p["ramdisk_gzip"])
        self.mkbootimg("v0_second_4k", 0, page=4096, kernel=p["kernel"], ramdisk=p["ramdisk_bzip2"],
                       second=p["second"])
        self.mkbootimg("v1_dtbo", 1, kernel=p["kernel"], ramdisk=p["ramdisk_lz4_legacy"],
                       recovery_dtbo=p["recovery_dtbo"])
        self.mkbootimg("v2_all", 2, kernel=p["kernel"], ramdisk=p["ramdisk_xz"], second=p["second"],
                       recovery_dtbo=p["recovery_dtbo"], dtb=p["dtb"])
        self.mkbootimg("v2_16k_no_ramdisk", 2, page=16384, kernel=p["kernel_dtb"], dtb=p["dtb"])
        self.mkbootimg("v0_mtk", 0, kernel=p["kernel_mtk"], ramdisk=p["ramdisk_mtk"])
        self.mkbootimg("v1_zstd", 1, kernel=p["kernel"], ramdisk=p["ramdisk_zstd"])
        self.mkbootimg("v2_lzma", 2, kernel=p["kernel"], ramdisk=p["ramdisk_lzma"], dtb=p["dtb"])
        v0 = self.paths["v0"].read_bytes()
        self.add("v0_dt", bf.with_dt(v0, bf.random_bytes(15, 9000)))
        self.add("v0_samsung", v0 + b"SEANDROIDENFORCE")
        self.add("v0_short_last_page", v0[:-100] if v0[-100:] == bytes(100) else None)
        self.add("v2_avb", bf.avb_footer(self.paths["v2_all"].read_bytes(), 1 << 20,
                                         b"AVB0" + bf.random_bytes(16, 1500)))
        self.add("v0_samsung_avb", bf.avb_footer(v0 + b"SEANDROIDENFORCE", 512 * 1024,
                                                 b"AVB0" + bf.random_bytes(17, 900)))
        self.add("v0_padded", v0 + bytes(64 * 1024))
        self.write_part("ramdisk_unknown", bf.random_bytes(23, 3000))
        self.mkbootimg("v0_unknown_ramdisk", 0, kernel=p["kernel"], ramdisk=p["ramdisk_unknown"])
        self.add("v2_sha256_id", bf.with_sha256_id(self.paths["v2_all"].read_bytes()))
        self.add("v0_kept_id", v0[:576] + b"\x5a" * 32 + v0[608:])
        self.add("v3", bf.boot_v3(3, kernel, ramdisks["lzma"]))
        self.add("v4_signed", bf.boot_v3(4, bf.kernel_with_dtbs(18), ramdisks["gzip"],
                                         signature=b"AVB0" + bf.random_bytes(19, 4000)))
        self.add("v4_avb", bf.avb_footer(bf.boot_v3(4, kernel, ramdisks["lz4_legacy"]), 1 << 20,
                                         b"AVB0" + bf.random_bytes(20, 700)))
        self.add("vendor_v3", bf.vendor_boot(3, ramdisks["zstd"], bf.random_bytes(21, 6000)))
        self.add("vendor_v3_2k", bf.vendor_boot(3, ramdisks["gzip"], bf.random_bytes(21, 6000),
                                                page=2048))
        entries = [("", 1, [0] * 16, ramdisks["gzip"]),
                   ("dlkm", 3, list(range(16)), ramdisks["lz4_legacy"]),
                   ("../recovery", 2, [7] * 16, ramdisks["xz"])]
        self.vendor_v4_entries = entries
        self.add("vendor_v4", bf.vendor_boot(4, entries, bf.random_bytes(22, 6000),
                                             bootconfig=b"androidboot.hardware=tandrel\n"))
        # Table names whose folders would meet the unpacker's own files.
        names = ["", "a", "a.record", "A", "a.sha256", "a.cpio", ".", "..", "ramdisk"]
        self.add("vendor_v4_names", bf.vendor_boot(
            4, [(name, 1, [0] * 16, ramdisks["gzip"]) for name in names], bf.random_bytes(25, 600)))

    def write_part(self, name, data):
        path = self.dir / ("part_" + name)
        path.write_bytes(data)
        self.parts[name] = path

    def mkbootimg(self, name, version, page=2048, **files):
        path = self.dir / (name + ".img")
        bf.mkbootimg(path, files, version, page=page)
        self.paths[name] = path

    def add(self, name, data):
        assert data is not None, name
        path = self.dir / (name + ".img")
        path.write_bytes(data)
        self.paths[name] = path

    def damaged(self):
        """{label: version 0 image by Debian's mkbootimg} whose ramdisk is of a
        known format but damaged; kept apart from the sound fixtures."""
        damaged = bf.damaged_ramdisks(bf.cpio_archive(self.trees["gzip"]))
        damaged["gzip head, then noise"] = self.ramdisks["gzip"][:40] + bf.random_bytes(24, 500)
        archive = bf.cpio_archive(self.trees["gzip"])
        damaged["none (a plain cpio archive) cut short"] = archive[:len(archive) // 2]
        images = {}
        for label, ramdisk in damaged.items():
            part = self.dir / ("damaged ramdisk " + label)
            part.write_bytes(ramdisk)
            images[label] = self.dir / ("damaged " + label + ".img")
            bf.mkbootimg(images[label], {"kernel": self.parts["kernel"], "ramdisk": part}, 0)
        return images


class RoundTripTest(unittest.TestCase):
    def test_unchanged_folder_gives_the_same_bytes(self):
        for name, image in IMAGES.paths.items():
            with self.subTest(image=name):
                folder = WORK / ("rt-" + name)
                out = WORK / ("rt-" + name + ".img")
                kit_ok("boot", "unpack", image, folder)
                kit_ok("boot", "repack", folder, out)
                self.assertEqual(out.read_bytes(), image.read_bytes())
                info = kit_ok("boot", "info", image).stdout.decode().splitlines()
                lines = ["%s: %s" % item for item in header_text(folder).items()]
                self.assertEqual(info, lines)

    def test_header_text_notes_wrappers_and_trailers(self):
        rows = [
            ("v0_mtk", {"kernel_mtk_name": "KERNEL", "ramdisk_mtk_name": "ROOTFS"}),
            ("v0_samsung", {"seandroidenforce": "yes", "ramdisk_format": "gzip"}),
            ("v2_16k_no_ramdisk", {"kernel_dtb_offset":
                                   str(IMAGES.parts["kernel_dtb"].stat().st_size - 5000),
                                   "page_size": "16384"}),
            ("v0_dt", {"dt_size": "9000", "header_version": "0", "id_kind": "sha1"}),
            ("v0_short_last_page", {"short_last_page": "100"}),
            ("v2_avb", {"avb_original_image_size": str(IMAGES.paths["v2_all"].stat().st_size),
                        "file_size": str(1 << 20)}),
            ("v2_all", {"os_version": "11.0.0", "os_patch_level": "2021-08", "id_kind": "sha1",
                        "name": "tandrel", "cmdline": "console=ttyS0 androidboot.hardware=qcom"}),
            ("v2_sha256_id", {"id_kind": "sha256"}),
            ("v0_kept_id", {"id_kind": "kept", "id": "5a" * 32}),
            ("v4_signed", {"header_version": "4", "signature_size": "4004", "os_version": "12.0.0",
                           "os_patch_level": "2022-03", "page_size": "4096"}),
            ("vendor_v4", {"image": "vendor_boot", "ramdisk.1.name": "dlkm",
                           "ramdisk.1.type": "dlkm",
                           "ramdisk.2.type": "recovery", "ramdisk.0.type": "platform",
                           "ramdisk.1.format": "lz4_legacy",
                           "bootconfig_size": "29", "vendor_ramdisk_table_entry_num": "3"}),
        ]
        for name, expected in rows:
            with self.subTest(image=name):
                info = kit_ok("boot", "info", IMAGES.paths[name]).stdout.decode()
                values = dict(line.split(": ", 1) for line in info.splitlines())
                for key, value in expected.items():
                    self.assertEqual(values.get(key), value, key)

    def test_mtk_payload_and_vendor_ramdisk_folders(self):
        folder = WORK / "mtk"
        kit_ok("boot", "unpack", IMAGES.paths["v0_mtk"], folder)
        self.assertEqual((folder / "kernel").read_bytes(), IMAGES.parts["kernel"].read_bytes())
        folder = WORK / "vendor4"
        kit_ok("boot", "unpack", IMAGES.paths["vendor_v4"], folder)
        names = sorted(p.name for p in folder.iterdir())
        self.assertIn("ramdisk_dlkm", names)
        self.assertIn("ramdisk_2", names)  # "../recovery" is no folder name
        self.assertEqual((folder / "bootconfig").read_bytes(), b"androidboot.hardware=tandrel\n")


class DebianToolsTest(unittest.TestCase):
    """Versions 0 to 2: our sections and fields against unpack_bootimg and abootimg."""

    def test_sections_and_fields_match(self):
        for name in ["v0", "v0_second_4k", "v1_dtbo", "v2_all", "v2_lzma"]:
            with self.subTest(image=name):
                image = IMAGES.paths[name]
                ours = WORK / ("deb-ours-" + name)
                theirs = WORK / ("deb-theirs-" + name)
                fields = unpack_bootimg(image, theirs)
                kit_ok("boot", "unpack", image, ours)
                for section in ["kernel", "second", "recovery_dtbo", "dtb"]:
                    expected = theirs / section
                    data = expected.read_bytes() if expected.exists() else b""
                    got = ours / section
                    self.assertEqual(got.read_bytes() if got.exists() else b"", data, section)
                values = header_text(ours)
                self.assertEqual(values["cmdline"], fields["command line args"])
                self.assertEqual(int(values["kernel_addr"], 16),
                                 int(fields["kernel load address"], 16))
                self.assertEqual(int(values["tags_addr"], 16),
                                 int(fields["kernel tags load address"], 16))
                self.assertEqual(values["os_version"], fields["os version"])
                self.assertEqual(values["os_patch_level"], fields["os patch level"])

                abootimg = WORK / ("deb-abootimg-" + name)
                abootimg.mkdir()
                fx.run_tool("abootimg", "-x", image.resolve(), cwd=abootimg)
                self.assertEqual((abootimg / "zImage").read_bytes(), (ours / "kernel").read_bytes())
                kind = values["ramdisk_format"]
                for label, ramdisk in [("unpack_bootimg", theirs / "ramdisk"),
                                       ("abootimg", abootimg / "initrd.img")]:
                    dest = WORK / ("deb-files-%s-%s" % (label, name))
                    files = extract_ramdisk(ramdisk.read_bytes(), kind, dest)
                    self.assertEqual(tree_files(ours / "ramdisk"), files, label)
                config = (abootimg / "bootimg.cfg").read_text()
                self.assertIn("cmdline = " + values["cmdline"], config)
                self.assertIn("pagesize = 0x%x" % int(values["page_size"]), config)


class EditTest(unittest.TestCase):
    def unpack(self, name, label):
        folder = WORK / ("edit-%s-%s" % (label, name))
        kit_ok("boot", "unpack", IMAGES.paths[name], folder)
        return folder

    def test_changed_fields_show_in_unpack_bootimg(self):
        folder = self.unpack("v2_all", "fields")
        edit_header(folder, {"cmdline": "console=ttyMSM0 新的=值", "os_version": "13.1.2",
                             "os_patch_level": "2024-12", "name": "renamed",
                             "kernel_addr": "0x80008000"})
        out = WORK / "edited-fields.img"
        kit_ok("boot", "repack", folder, out)
        fields = unpack_bootimg(out, WORK / "edited-fields")
        self.assertEqual(fields["command line args"], "console=ttyMSM0 新的=值")
        self.assertEqual(fields["os version"], "13.1.2")
        self.assertEqual(fields["os patch level"], "2024-12")
        self.assertEqual(fields["product name"], "renamed")
        self.assertEqual(int(fields["kernel load address"], 16), 0x80008000)

    def test_header_text_saved_by_a_windows_editor(self):
        folder = self.unpack("v2_all", "windows")
        path = folder / "header.txt"
        path.write_bytes(b"\xef\xbb\xbf" + path.read_bytes().replace(b"\n", b"\r\n"))
        out = WORK / "windows-editor.img"
        kit_ok("boot", "repack", folder, out)
        self.assertEqual(out.read_bytes(), IMAGES.paths["v2_all"].read_bytes())

    def test_new_sections_give_what_mkbootimg_gives(self):
        # A bigger kernel and another ramdisk: sizes, offsets and the id as mkbootimg makes them.
        bigger = IMAGES.dir / "bigger_kernel"
        bigger.write_bytes(bf.random_bytes(30, 333333))
        all_sections = dict(second="second", recovery_dtbo="recovery_dtbo", dtb="dtb")
        for name, files in [("v2_all", all_sections),
                            ("v1_dtbo", dict(recovery_dtbo="recovery_dtbo")),
                            ("v0", {})]:
            with self.subTest(image=name):
                folder = self.unpack(name, "sections")
                shutil.copy(bigger, folder / "kernel")
                replace_ramdisk(folder, "ramdisk", IMAGES.ramdisks["zstd"])
                out = WORK / ("sections-%s.img" % name)
                kit_ok("boot", "repack", folder, out)
                expected = WORK / ("sections-%s-mkbootimg.img" % name)
                parts = {"kernel": bigger, "ramdisk": IMAGES.parts["ramdisk_zstd"]}
                parts.update({key: IMAGES.parts[value] for key, value in files.items()})
                bf.mkbootimg(expected, parts, int(header_text(folder)["header_version"]))
                self.assertEqual(out.read_bytes(), expected.read_bytes())

    def test_id_follows_the_original_kind(self):
        bigger = bf.random_bytes(32, 100001)
        for name, expected in [("v2_sha256_id", lambda data: bf.image_id(data, "sha256")),
                               ("v0_kept_id", lambda data: b"\x5a" * 32)]:
            with self.subTest(image=name):
                folder = self.unpack(name, "id")
                (folder / "kernel").write_bytes(bigger)
                out = WORK / ("id-%s.img" % name)
                kit_ok("boot", "repack", folder, out)
                data = out.read_bytes()
                self.assertEqual(bf.boot_sections(data)[0], bigger)
                self.assertEqual(data[576:608], expected(data))

    def test_wrappers_and_footer_follow_a_bigger_kernel(self):
        bigger = bf.random_bytes(31, 200000)
        for name in ["v0_mtk", "v2_avb", "v0_samsung_avb", "v4_avb", "v0_samsung", "v0_padded"]:
            with self.subTest(image=name):
                original = IMAGES.paths[name].read_bytes()
                folder = self.unpack(name, "bigger")
                (folder / "kernel").write_bytes(bigger)
                out = WORK / ("bigger-%s.img" % name)
                result = kit_ok("boot", "repack", folder, out)
                data = out.read_bytes()
                # Padding and the AVB partition take the growth; otherwise the image grows.
                if "avb" in name or "padded" in name:
                    self.assertEqual(len(data), len(original))
                else:
                    self.assertEqual(len(data), len(original) + 49152)
                again = WORK / ("bigger-again-" + name)
                kit_ok("boot", "unpack", out, again)
                self.assertEqual((again / "kernel").read_bytes(), bigger)
                values = header_text(again)
                if name == "v0_mtk":
                    self.assertEqual(struct.unpack_from("<II", data, 2048),
                                     (0x58881688, len(bigger)))
                    self.assertEqual(values["kernel_mtk_name"], "KERNEL")
                if "samsung" in name:
                    self.assertEqual(values.get("seandroidenforce"), "yes")
                if "avb" in name:
                    image_size, vbmeta_offset, vbmeta_size = bf.parse_avb_footer(data)
                    old = bf.parse_avb_footer(original)
                    self.assertGreater(image_size, old[0])
                    self.assertEqual(vbmeta_offset % 4096, 0)
                    self.assertGreaterEqual(vbmeta_offset, image_size)
                    self.assertEqual(data[vbmeta_offset:vbmeta_offset + vbmeta_size],
                                     original[old[1]:old[1] + old[2]])
                    self.assertEqual(values["avb_original_image_size"], str(image_size))
                    self.assertIn("AVB", result.stderr.decode())

    def test_v4_signature_kept_and_said_stale(self):
        folder = self.unpack("v4_signed", "signature")
        signature = (folder / "signature").read_bytes()
        edit_header(folder, {"cmdline": "console=ttyS1"})
        out = WORK / "signature.img"
        result = kit_ok("boot", "repack", folder, out)
        self.assertIn("签名", result.stderr.decode())
        again = WORK / "signature-again"
        kit_ok("boot", "unpack", out, again)
        self.assertEqual((again / "signature").read_bytes(), signature)
        self.assertEqual(header_text(again)["cmdline"], "console=ttyS1")
        unchanged = WORK / "signature-unchanged.img"
        result = kit_ok("boot", "repack", again, unchanged)
        self.assertEqual(result.stderr, b"")

    def test_vendor_ramdisk_table_follows_its_ramdisks(self):
        folder = self.unpack("vendor_v4", "table")
        bigger = IMAGES.ramdisks["gzip"] * 3
        replace_ramdisk(folder, "ramdisk_dlkm", bigger)
        edit_header(folder, {"ramdisk.0.name": "first",
                             "ramdisk.1.board_id": " ".join(["0x1"] * 16)})
        out = WORK / "table.img"
        kit_ok("boot", "repack", folder, out)
        data = out.read_bytes()
        page = 4096
        ramdisk_size, = struct.unpack_from("<I", data, 24)
        dtb_size, = struct.unpack_from("<I", data, 2100)
        table_size, count, entry_size = struct.unpack_from("<3I", data, 2112)
        table_at = page + -(-ramdisk_size // page) * page + -(-dtb_size // page) * page
        entries = [struct.unpack_from("<III32s16I", data, table_at + i * entry_size)
                   for i in range(count)]
        sizes = [len(IMAGES.ramdisks["gzip"]), len(bigger), len(IMAGES.ramdisks["xz"])]
        self.assertEqual([e[0] for e in entries], sizes)
        self.assertEqual([e[1] for e in entries], [0, sizes[0], sizes[0] + sizes[1]])
        self.assertEqual(entries[0][3].rstrip(b"\0"), b"first")
        self.assertEqual(list(entries[1][4:]), [1] * 16)
        self.assertEqual(data[page + sizes[0]:page + sizes[0] + sizes[1]], bigger)


class RamdiskNamesTest(unittest.TestCase):
    def test_table_names_never_meet_the_unpackers_own_files(self):
        folder = WORK / "names"
        kit_ok("boot", "unpack", IMAGES.paths["vendor_v4_names"], folder)
        folders = ["ramdisk", "ramdisk_a", "ramdisk_2", "ramdisk_3", "ramdisk_4", "ramdisk_5",
                   "ramdisk_6", "ramdisk_7", "ramdisk_ramdisk"]
        self.assertEqual(sorted(p.name for p in folder.iterdir()),
                         sorted(folders + [name + ".record" for name in folders] +
                                ["header.txt", "original", "dtb"]))
        for name in folders:
            self.assertEqual(tree_files(folder / name), tree_files(IMAGES.trees["gzip"]), name)
        self.assertEqual(header_text(folder)["ramdisk.2.name"], "a.record")
        (folder / "ramdisk_2" / "init.rc").write_text("on init\n    changed\n")
        out = WORK / "names.img"
        kit_ok("boot", "repack", folder, out)
        again = WORK / "names-again"
        kit_ok("boot", "unpack", out, again)
        self.assertEqual(tree_files(again / "ramdisk_2"), tree_files(folder / "ramdisk_2"))
        self.assertEqual(tree_files(again / "ramdisk_a"), tree_files(IMAGES.trees["gzip"]))


class RamdiskTest(unittest.TestCase):
    # image, ramdisk folder, its header key, the tree it was made from
    ROWS = [
        ("v0", "ramdisk", "ramdisk_format", "gzip"),
        ("v0_second_4k", "ramdisk", "ramdisk_format", "bzip2"),
        ("v1_dtbo", "ramdisk", "ramdisk_format", "lz4_legacy"),
        ("v2_all", "ramdisk", "ramdisk_format", "xz"),
        ("v2_lzma", "ramdisk", "ramdisk_format", "lzma"),
        ("v1_zstd", "ramdisk", "ramdisk_format", "zstd"),
        ("v0_mtk", "ramdisk", "ramdisk_format", "gzip"),
        ("v3", "ramdisk", "ramdisk_format", "lzma"),
        ("vendor_v3", "ramdisk", "ramdisk_format", "zstd"),
        ("vendor_v4", "ramdisk_dlkm", "ramdisk.1.format", "lz4_legacy"),
        ("vendor_v4", "ramdisk_2", "ramdisk.2.format", "xz"),
    ]

    def test_ramdisks_unpack_to_their_files(self):
        for name, ramdisk, key, kind in self.ROWS:
            with self.subTest(image=name, ramdisk=ramdisk):
                folder = WORK / ("rd-%s-%s" % (name, ramdisk))
                kit_ok("boot", "unpack", IMAGES.paths[name], folder)
                self.assertEqual(header_text(folder)[key], kind)
                self.assertEqual(tree_files(folder / ramdisk), tree_files(IMAGES.trees[kind]))

    def test_changed_ramdisk_is_compressed_again_and_kept(self):
        for name, ramdisk, key, kind in self.ROWS:
            with self.subTest(image=name, ramdisk=ramdisk):
                folder = WORK / ("rd-edit-%s-%s" % (name, ramdisk))
                kit_ok("boot", "unpack", IMAGES.paths[name], folder)
                (folder / ramdisk / "init.rc").write_text("on init\n    changed\n")
                added = folder / ramdisk / "system" / "etc" / "added.txt"
                added.write_text("新文件\n", encoding="utf-8")
                (folder / ramdisk / "system" / "etc" / "fstab").unlink()
                out = WORK / ("rd-edit-%s-%s.img" % (name, ramdisk))
                kit_ok("boot", "repack", folder, out)
                again = WORK / ("rd-again-%s-%s" % (name, ramdisk))
                kit_ok("boot", "unpack", out, again)
                self.assertEqual(header_text(again)[key], kind)
                self.assertEqual(tree_files(again / ramdisk), tree_files(folder / ramdisk))
                self.assertNotIn("system/etc/fstab", tree_files(again / ramdisk))
                if name.startswith("v") and name[1] in "012":
                    self.assertEqual(header_text(again)["id_kind"], "sha1")

    def test_new_compression_chosen_in_header_text(self):
        folder = WORK / "rd-format"
        kit_ok("boot", "unpack", IMAGES.paths["v0"], folder)
        edit_header(folder, {"ramdisk_format": "zstd"})
        out = WORK / "rd-format.img"
        kit_ok("boot", "repack", folder, out)
        fields = unpack_bootimg(out, WORK / "rd-format-deb")
        ramdisk = (WORK / "rd-format-deb" / "ramdisk").read_bytes()
        self.assertEqual(ramdisk[:4], b"\x28\xb5\x2f\xfd")
        self.assertEqual(int(fields["ramdisk size"]), len(ramdisk))
        edit_header(folder, {"ramdisk_format": "rar"})
        result = kit("boot", "repack", folder, WORK / "rd-format-bad.img")
        self.assertEqual(result.returncode, 1)
        self.assertIn("rar", result.stderr.decode())

    def test_unknown_ramdisk_is_kept_as_bytes_with_a_warning(self):
        folder = WORK / "rd-kept-unknown"
        result = kit_ok("boot", "unpack", IMAGES.paths["v0_unknown_ramdisk"], folder)
        self.assertEqual(header_text(folder)["ramdisk_format"], "unknown")
        self.assertEqual((folder / "ramdisk").read_bytes(),
                         IMAGES.parts["ramdisk_unknown"].read_bytes())
        warning = result.stderr.decode()
        self.assertIn("ramdisk", warning)
        self.assertIn("未知", warning)

    def test_damaged_ramdisk_of_a_known_format_fails_the_image(self):
        for label, image in IMAGES.damaged().items():
            with self.subTest(ramdisk=label):
                parent = WORK / ("rd-damaged-" + label.replace(" ", "-").replace(",", ""))
                result = kit("boot", "unpack", image, parent / "boot")
                err = result.stderr.decode()
                self.assertEqual(result.returncode, 1, err)
                self.assertEqual(len(err.strip().splitlines()), 1, err)
                self.assertIn("ramdisk", err)
                self.assertIn(label.split()[0], err)  # the format
                self.assertFalse(parent.exists())


class BadInputTest(unittest.TestCase):
    def bad_images(self):
        v0 = bytearray(IMAGES.paths["v0"].read_bytes())
        vendor = bytearray(IMAGES.paths["vendor_v4"].read_bytes())
        rows = []
        past_end = bytearray(v0)
        struct.pack_into("<I", past_end, 8, len(v0))
        rows.append(("section past the end", past_end))
        rows.append(("truncated file", v0[:2048 + 1000]))
        for page in (0, 3000, 1024, 32768):
            image = bytearray(v0)
            struct.pack_into("<I", image, 36, page)
            rows.append(("page size %d" % page, image))
        rows.append(("truncated header", v0[:100]))
        rows.append(("not a boot image", bytes(4096)))
        table_entry = bytearray(vendor)
        ramdisk_size, = struct.unpack_from("<I", vendor, 24)
        dtb_size, = struct.unpack_from("<I", vendor, 2100)
        table_at = 4096 + -(-ramdisk_size // 4096) * 4096 + -(-dtb_size // 4096) * 4096
        struct.pack_into("<I", table_entry, table_at + 108 + 4, ramdisk_size)
        rows.append(("ramdisk table entry out of bounds", table_entry))
        too_many = bytearray(vendor)
        struct.pack_into("<I", too_many, 2116, 1000)
        rows.append(("ramdisk table count past the table", too_many))
        return rows

    def test_bad_images_fail_with_one_message_and_write_nothing(self):
        for label, data in self.bad_images():
            with self.subTest(label):
                image = WORK / "bad.img"
                image.write_bytes(bytes(data))
                parent = WORK / ("bad-" + label.replace(" ", "-"))
                folder = parent / "out"
                result = kit("boot", "unpack", image, folder)
                self.assertEqual(result.returncode, 1, result.stderr.decode())
                self.assertEqual(len(result.stderr.decode().strip().splitlines()), 1, result.stderr)
                self.assertFalse(parent.exists())
                self.assertEqual(kit("boot", "info", image).returncode, 1)

    def test_failed_unpack_keeps_an_existing_folder(self):
        folder = WORK / "kept"
        kit_ok("boot", "unpack", IMAGES.paths["v0"], folder)
        before = sorted(p.name for p in folder.iterdir())
        image = WORK / "bad-keep.img"
        image.write_bytes(IMAGES.paths["v0"].read_bytes()[:3000])
        self.assertEqual(kit("boot", "unpack", image, folder).returncode, 1)
        self.assertEqual(sorted(p.name for p in folder.iterdir()), before)
        self.assertEqual(sorted(p.name for p in WORK.iterdir() if ".tandrel-" in p.name), [])

    def test_bad_header_text_fails_and_writes_nothing(self):
        rows = [
            {"os_version": "11.0"},
            {"os_patch_level": "1999-01"},
            {"kernel_addr": "0x1ffffffff"},
            {"page_size": "0"},
            {"page_size": "3000"},
            {"header_version": "1"},
            {"name": "x" * 17},
            {"id_kind": "kept", "id": "1234"},
            {"cmdline": "bad \\q escape"},
        ]
        folder = WORK / "bad-text"
        kit_ok("boot", "unpack", IMAGES.paths["v0"], folder)
        original = (folder / "header.txt").read_text(encoding="utf-8")
        (folder / "ramdisk" / "init").write_bytes(b"changed")  # temporary archives exist on failure
        for changes in rows:
            with self.subTest(changes):
                (folder / "header.txt").write_text(original, encoding="utf-8")
                edit_header(folder, changes)
                out = WORK / "bad-text.img"
                result = kit("boot", "repack", folder, out)
                self.assertEqual(result.returncode, 1, result.stderr.decode())
                self.assertEqual(len(result.stderr.decode().strip().splitlines()), 1)
                self.assertFalse(out.exists())
        with (folder / "header.txt").open("a") as f:
            f.write("no_such_key: 1\n")
        result = kit("boot", "repack", folder, WORK / "bad-text.img")
        self.assertEqual(result.returncode, 1)
        self.assertIn("no_such_key", result.stderr.decode())
        self.assertEqual([p.name for p in WORK.iterdir() if "tandrel-partial" in p.name], [])

    def test_usage(self):
        for args in [["boot"], ["boot", "unpack", "x"], ["boot", "frobnicate", "x"],
                     ["boot", "info", "a", "b"]]:
            with self.subTest(args):
                self.assertEqual(kit(*args).returncode, 2)
        self.assertIn("boot repack DIR OUT.img", kit_ok("boot", "--help").stdout.decode())


def main():
    global KIT, WINE, WORK, IMAGES
    parser = argparse.ArgumentParser()
    parser.add_argument("--kit", required=True)
    parser.add_argument("--wine", action="store_true", help="run the Windows build under Wine")
    args, rest = parser.parse_known_args()
    KIT = Path(args.kit).resolve()
    WINE = args.wine
    if WINE and not rest:
        rest = ["RoundTripTest.test_unchanged_folder_gives_the_same_bytes"]
    WORK = Path(tempfile.mkdtemp(prefix="tandrel-boot-"))
    try:
        IMAGES = Images(WORK)
        unittest.main(argv=[sys.argv[0]] + rest)
    finally:
        shutil.rmtree(WORK, ignore_errors=True)


if __name__ == "__main__":
    main()
