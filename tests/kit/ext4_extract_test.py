#!/usr/bin/env python3
"""`tandrel-kit ext4 extract` against what Debian's debugfs reads from the
same images (ext4_manifest.py): the folder's contents, owners, modes,
capabilities, labels, attributes, links and special files in the records,
and the refusal of damaged images with nothing left behind.

    python3 tests/kit/ext4_extract_test.py --kit PATH [unittest options]
"""

import hashlib
import os
import shutil
import socket
import struct
import subprocess
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import ext4_manifest as em  # noqa: E402
import fixtures as fx  # noqa: E402
import kit_runner as kr  # noqa: E402
import tree_records as tr  # noqa: E402
from tree_records import cap_xattr, canonical_mask, read_records, record_path, sha256, tree_of, walk_key  # noqa: E402

KIT = None
WORK = None
IMAGES = None

LABEL = b"u:object_r:system_file:s0"
SLOW_TARGET = "/".join(["long-target-%02d" % i for i in range(16)])[:200]


def debugfs_script(image, lines):
    script = WORK / "edit.cmd"
    script.write_text("".join(line + "\n" for line in lines), encoding="utf-8")
    fx.run_tool("debugfs", "-w", "-f", script, image)


def write_value(name, value):
    path = WORK / name
    path.write_bytes(value)
    return path


def make_rich_tree(root):
    """Everything a partition may hold that mke2fs -d copies itself."""
    root = Path(root)
    for folder in ["bin", "etc", "dev", "中文 目录", "deep"]:
        (root / folder).mkdir(parents=True)
    (root / "中文 目录" / "名字.txt").write_text("你好\n" * 300, encoding="utf-8")
    (root / "etc" / "with space.txt").write_bytes(b"space\n")
    (root / "etc" / "colon:star*.txt").write_bytes(b"colon\n")
    (root / "etc" / "Case.txt").write_bytes(b"upper\n")
    (root / "etc" / "case.txt").write_bytes(b"lower\n")
    (root / "etc" / "empty").write_bytes(b"")
    (root / "etc" / "owned").write_bytes(b"owned\n")
    (root / "etc" / "big-uid").write_bytes(b"big\n")
    (root / "bin" / "su").write_bytes(fx.seeded_bytes(5, 9000))
    os.chmod(root / "bin" / "su", 0o4755)
    os.chmod(root / "etc", 0o1751)
    for name in ["cap1", "cap2", "cap3", "cap2-noeff", "labelled", "labelled-nul", "commented"]:
        (root / "bin" / name).write_bytes(name.encode() * 10)
    with open(root / "etc" / "holes.bin", "wb") as f:
        f.write(fx.seeded_bytes(6, 5000))
        f.seek(3 << 20)
        f.write(fx.seeded_bytes(7, 100))
        f.truncate(5 << 20)
    with open(root / "etc" / "prealloc", "wb") as f:
        f.write(fx.seeded_bytes(8, 4096))
        f.truncate(16 * 4096)
    (root / "bin" / "toybox").write_bytes(fx.seeded_bytes(9, 70000))
    os.link(root / "bin" / "toybox", root / "bin" / "ls")
    os.link(root / "bin" / "toybox", root / "etc" / "toybox-again")
    os.symlink("toybox", root / "bin" / "sh")
    os.symlink(SLOW_TARGET, root / "bin" / "slow")
    os.symlink("../../etc", root / "bin" / "up")
    os.symlink("/", root / "bin" / "slash")
    os.mkfifo(root / "dev" / "fifo")
    sock = socket.socket(socket.AF_UNIX)
    sock.bind(str(root / "dev" / "sock"))
    sock.close()
    deep = root / "deep"
    for level in range(40):
        deep = deep / ("d%02d" % level)
    deep.mkdir(parents=True)
    (deep / "bottom.txt").write_bytes(b"bottom\n")


def rich_edits(image):
    """Owners, attributes and devices debugfs sets afterwards."""
    values = {
        "cap1": cap_xattr(1, 0x3000),
        "cap2": cap_xattr(2, (1 << 34) | 0x400),
        "cap3": cap_xattr(3, 0x20),
        "cap2-noeff": cap_xattr(2, 0x20, effective=False),
    }
    lines = ["sif /etc/owned uid 1000", "sif /etc/owned gid 2000",
             "sif /etc/big-uid uid 70000", "sif /etc/big-uid gid 65540"]
    for name, value in values.items():
        lines.append("ea_set -f %s /bin/%s security.capability" % (write_value(name, value), name))
    lines.append("ea_set -f %s /bin/labelled security.selinux" % write_value("label", LABEL))
    lines.append("ea_set -f %s /bin/labelled-nul security.selinux" %
                 write_value("label-nul", LABEL + b"\0"))
    lines.append("ea_set -f %s /bin/su security.selinux" % write_value("label2", LABEL + b"\0"))
    lines.append("ea_set /bin/commented user.comment hello")
    lines.append("ea_set -f %s /bin/commented trusted.blob" % write_value("blob", b"\0\x01 \xff\n"))
    lines.append("ea_set /bin/toybox user.shared one")
    lines += ["cd /dev", "mknod null c 1 3", "mknod loop300 b 7 300", "mknod big c 259 4000"]
    lines += ["fallocate /etc/prealloc 3 6"]
    debugfs_script(image, lines)


def make_image(tree, image, size, *options):
    fx.run_tool("mke2fs", "-q", "-F", *options, "-d", tree, image, size)


class Images:
    """The fixtures, made once: {label: (image, mount point, system as root)}."""

    def __init__(self, root):
        rich_tree = root / "rich"
        make_rich_tree(rich_tree)
        self.rich = root / "system.img"
        make_image(rich_tree, self.rich, "24M", "-t", "ext4", "-b", "4096", "-I", "256")
        rich_edits(self.rich)
        fx.run_tool("e2fsck", "-fn", self.rich)

        small_tree = root / "small"
        (small_tree / "dir").mkdir(parents=True)
        (small_tree / "dir" / "tiny").write_bytes(b"inline bytes")
        (small_tree / "dir" / "bigger").write_bytes(fx.seeded_bytes(10, 3000))
        (small_tree / "many").mkdir()
        for i in range(300):  # a hashed directory
            (small_tree / "many" / ("file-%03d" % i)).write_bytes(b"%d" % i)
        os.symlink("t" * 100, small_tree / "dir" / "inline-link")
        self.small = root / "vendor.img"
        make_image(small_tree, self.small, "4M", "-t", "ext4", "-b", "1024", "-I", "256",
                   "-O", "inline_data")

        map_tree = root / "map"
        map_tree.mkdir()
        (map_tree / "indirect.bin").write_bytes(fx.seeded_bytes(11, 400 * 1024))
        with open(map_tree / "sparse-map.bin", "wb") as f:
            f.write(b"x" * 10)
            f.seek(2 << 20)
            f.write(b"y" * 10)
        self.block_map = root / "odm.img"
        make_image(map_tree, self.block_map, "4M", "-t", "ext3", "-b", "2048")

        self.shared = root / "product.img"
        shutil.copy(self.rich, self.shared)
        fx.run_tool("debugfs", "-w", "-R", "feature shared_blocks", self.shared)

        self.tail = root / "tail.img"
        self.tail.write_bytes(self.small.read_bytes() + fx.seeded_bytes(12, 65536))

        self.sparse = root / "system_sparse.img"
        fx.run_tool("img2simg", self.rich, self.sparse)

        sar_tree = root / "sar"
        (sar_tree / "system" / "bin").mkdir(parents=True)
        (sar_tree / "system" / "build.prop").write_text("ro.build.id=1\n")
        (sar_tree / "system" / "bin" / "app_process").write_bytes(b"elf")
        self.sar = root / "sar.img"
        make_image(sar_tree, self.sar, "4M", "-t", "ext4", "-M", "/system")


def expanded(image, raw):
    """`image` itself when raw, else expanded into `raw` by Debian's simg2img."""
    with open(image, "rb") as f:
        if f.read(4) != b"\x3a\xff\x26\xed":
            return image
    subprocess.run(["simg2img", str(image), str(raw)], check=True)
    return raw


def same_tree(image):
    """The manifest of `image` as two builds of one tree share it: labels
    with the trailing NUL Android writes, directory sizes (a layout matter)
    left out."""
    entries, groups = em.comparable(em.manifest(image))
    for entry in entries.values():
        label = entry["xattrs"].get("security.selinux")
        if label is not None and not label.endswith(b"\0"):
            entry["xattrs"]["security.selinux"] = label + b"\0"
        if entry["type"] == "dir":
            del entry["size"]
    return entries, groups


class ExtractCase(tr.ExtractCase):
    FORMAT = "ext4"

    def check(self, image, folder, config, name, root):
        """The folder and records of `image` against its manifest."""
        entries = em.manifest(image)
        records = read_records(config, name)
        groups = em.hard_link_groups(entries)
        later = {p: min(g, key=walk_key) for g in groups for p in g if p != min(g, key=walk_key)}
        on_disk = set()
        for path, entry in entries.items():
            with self.subTest(path=path):
                rp = record_path(root, path)
                xattrs = {k: v for k, v in entry["xattrs"].items() if k != "system.data"}
                caps = 0
                cap = xattrs.get("security.capability")
                if cap is not None and canonical_mask(cap) is not None:
                    caps = canonical_mask(cap)
                    del xattrs["security.capability"]
                label = xattrs.pop("security.selinux", None)
                if label is not None:
                    self.assertEqual(records["labels"].get(rp), label.rstrip(b"\0"))
                self.assertEqual(records["fs_config"].get(rp),
                                 (entry["uid"], entry["gid"], entry["mode"], caps))
                if path in later:
                    self.assertEqual(records["hardlinks"].get(rp),
                                     record_path(root, later[path]))
                    continue
                for key, value in xattrs.items():
                    self.assertEqual(records["xattrs"].get((rp, key)), value, key)
                host = folder / path
                kind = entry["type"]
                if kind in ("char", "block", "fifo", "socket"):
                    letter = {"char": "c", "block": "b", "fifo": "p", "socket": "s"}[kind]
                    major, minor = entry.get("device") or (0, 0)
                    self.assertEqual(records["special"].get(rp), (letter, major, minor))
                    continue
                on_disk.add(path)
                info = os.lstat(host)
                self.assertEqual((info.st_mtime_ns // 10**9, info.st_mtime_ns % 10**9),
                                 tuple(entry["mtime"]), "modification time")
                if kind == "file":
                    self.assertEqual(info.st_size, entry["size"])
                    self.assertEqual(sha256(host), entry["sha256"])
                elif kind == "symlink":
                    self.assertEqual(os.readlink(host), entry["target"])
                else:
                    self.assertTrue(host.is_dir())
        self.assertEqual(tree_of(folder), on_disk - {""})
        self.assertEqual(records["names"], {})
        self.assertEqual(set(records["fs_config"]),
                         {record_path(root, p) for p in entries})
        return entries, records


class ExtractImages(ExtractCase):
    def test_images_match_their_manifest(self):
        rows = [
            # label, image, manifest image, mount root, system as root
            ("4 KiB blocks, every kind of entry", IMAGES.rich, IMAGES.rich, b"system", "no"),
            ("1 KiB blocks, inline data, hashed dir", IMAGES.small, IMAGES.small, b"vendor", "no"),
            ("block maps, 2 KiB blocks", IMAGES.block_map, IMAGES.block_map, b"odm", "no"),
            ("shared blocks", IMAGES.shared, IMAGES.shared, b"product", "no"),
            ("extra tail", IMAGES.tail, IMAGES.small, b"tail", "no"),
            ("sparse", IMAGES.sparse, IMAGES.rich, b"system_sparse", "no"),
            ("system as root", IMAGES.sar, IMAGES.sar, b"/", "yes"),
        ]
        for label, image, reference, root, sar in rows:
            with self.subTest(image=label):
                folder, _ = self.extract(image, place=image.stem)
                config = folder.parent / "config"
                self.check(reference, folder, config, image.stem, root)
                params = read_records(config, image.stem)["parameters"]
                self.assertEqual(params["system_as_root"], sar)
                self.assertEqual(params["mount_point"], "/" if root == b"/" else "/" + root.decode())
                self.assertEqual(params["source"], image.name)
                expanded = IMAGES.rich.stat().st_size if image == IMAGES.sparse else image.stat().st_size
                self.assertEqual(int(params["size"]), expanded)
                self.assertNothingBeside(folder, [folder.name, "config"])

    def test_every_image_builds_again_the_same(self):
        rows = [
            ("4 KiB blocks, every kind of entry", IMAGES.rich),
            ("1 KiB blocks, inline data, hashed dir", IMAGES.small),
            ("block maps, 2 KiB blocks", IMAGES.block_map),
            ("shared blocks", IMAGES.shared),
            ("extra tail", IMAGES.tail),
            ("sparse", IMAGES.sparse),
            ("system as root", IMAGES.sar),
        ]
        for label, image in rows:
            with self.subTest(image=label):
                folder, _ = self.extract(image, place=image.stem)
                config = folder.parent / "config"
                built = self.dir / image.stem / "rebuilt.img"
                result = self.kit("ext4", "build", folder, built, "--name", image.stem)
                self.assertEqual(result.returncode, 0, result.text)
                raw = expanded(built, self.dir / image.stem / "rebuilt.raw")
                fsck = subprocess.run(["e2fsck", "-fn", str(raw)], capture_output=True)
                self.assertEqual(fsck.returncode, 0, fsck.stdout.decode(errors="replace"))
                original = expanded(image, self.dir / image.stem / "original.raw")
                self.assertEqual(same_tree(raw), same_tree(original))
                again, _ = self.extract(built, "--name", image.stem, place=image.stem + "-again")
                first, second = read_records(config, image.stem), read_records(
                    again.parent / "config", image.stem)
                for record in ["fs_config", "labels", "symlinks", "hardlinks", "special",
                               "names", "xattrs"]:
                    self.assertEqual(second[record], first[record], record)

    def test_rich_image_details(self):
        folder, result = self.extract(IMAGES.rich)
        records = read_records(folder.parent / "config", "system")
        fs_config = records["fs_config"]
        self.assertEqual(fs_config[b"system/bin/su"][2], 0o4755)
        self.assertEqual(fs_config[b"system/etc"][2], 0o1751)
        self.assertEqual(fs_config[b"system/etc/owned"][:2], (1000, 2000))
        self.assertEqual(fs_config[b"system/etc/big-uid"][:2], (70000, 65540))
        self.assertEqual(fs_config[b"system/bin/cap2"][3], (1 << 34) | 0x400)
        for name in ["cap1", "cap3", "cap2-noeff"]:
            self.assertEqual(fs_config[b"system/bin/" + name.encode()][3], 0, name)
            self.assertIn((b"system/bin/" + name.encode(), "security.capability"), records["xattrs"])
        self.assertEqual(records["labels"][b"system/bin/labelled"], LABEL)
        self.assertEqual(records["labels"][b"system/bin/labelled-nul"], LABEL)
        self.assertEqual(records["xattrs"][(b"system/bin/commented", "trusted.blob")],
                         b"\0\x01 \xff\n")
        self.assertEqual(records["special"][b"system/dev/big"], ("c", 259, 4000))
        self.assertEqual(records["special"][b"system/dev/loop300"], ("b", 7, 300))
        self.assertEqual(records["hardlinks"], {b"system/bin/toybox": b"system/bin/ls",
                                                b"system/etc/toybox-again": b"system/bin/ls"})
        self.assertEqual(os.readlink(folder / "bin" / "slow"), SLOW_TARGET)
        self.assertEqual(os.readlink(folder / "bin" / "up"), "../../etc")
        holes = (folder / "etc" / "holes.bin").stat()
        self.assertLess(holes.st_blocks * 512, 1 << 20, "holes were written out")
        prealloc = (folder / "etc" / "prealloc").read_bytes()
        self.assertEqual(prealloc[4096:], bytes(15 * 4096), "unwritten extents read as zeros")
        self.assertTrue((folder / "deep").is_dir())
        self.assertIn("已解包", result.out)

    def test_options_and_replacing_an_old_result(self):
        out = self.dir / "out"
        folder = out / "vendor"
        config = self.dir / "cfg"
        (folder / "old-dir").mkdir(parents=True)
        (folder / "old-file").write_bytes(b"old")
        result = self.kit("ext4", "extract", IMAGES.small, folder, "--config", config,
                          "--name", "odm_x")
        self.assertEqual(result.returncode, 0, result.text)
        self.assertFalse((folder / "old-file").exists())
        self.check(IMAGES.small, folder, config, "odm_x", b"odm_x")
        self.assertNothingBeside(folder, ["vendor"])


def many_names_image(root, data, count):
    """An image whose /etc/data.bin has `count` names (added by debugfs, which
    leaves the link count alone) while its link count says 1."""
    tree = root / "names-tree"
    (tree / "etc").mkdir(parents=True)
    (tree / "bin").mkdir()
    (tree / "etc" / "data.bin").write_bytes(data)
    (tree / "bin" / "other").write_bytes(b"other\n")
    image = root / "names.img"
    make_image(tree, image, "8M", "-t", "ext4", "-b", "4096")
    names = ["/etc/data.bin"] + ["/%s/name-%02d" % ("bin" if i % 2 else "etc", i)
                                 for i in range(1, count)]
    debugfs_script(image, ["ln /etc/data.bin %s" % name for name in names[1:]] +
                   ["sif /etc/data.bin links_count 1"])
    return image, [name[1:] for name in names]


class NamesOfOneInode(ExtractCase):
    def test_one_inode_under_many_names_is_written_once(self):
        data = fx.seeded_bytes(13, 300000)
        image, names = many_names_image(self.dir, data, 20)
        manifest = em.manifest(image)
        self.assertEqual({manifest[n]["links"] for n in names}, {1})
        self.assertEqual(len({manifest[n]["inode"] for n in names}), 1)

        folder, _ = self.extract(image)
        config = folder.parent / "config"
        first = min(names, key=walk_key)
        copies = [p for p in folder.rglob("*") if p.is_file() and p.stat().st_size == len(data)]
        self.assertEqual(copies, [folder / first])
        self.assertEqual((folder / first).read_bytes(), data)
        written = sum(p.lstat().st_size for p in folder.rglob("*") if p.is_file())
        self.assertLess(written, len(data) + 4096)
        records = read_records(config, "names")
        self.assertEqual(records["hardlinks"],
                         {("names/" + n).encode(): ("names/" + first).encode()
                          for n in names if n != first})

        built = self.dir / "rebuilt.img"
        result = self.kit("ext4", "build", folder, built, "--name", "names")
        self.assertEqual(result.returncode, 0, result.text)
        fsck = subprocess.run(["e2fsck", "-fn", str(built)], capture_output=True)
        self.assertEqual(fsck.returncode, 0, fsck.stdout.decode(errors="replace"))
        rebuilt = em.manifest(built)
        self.assertEqual(len({rebuilt[n]["inode"] for n in names}), 1)
        self.assertEqual({rebuilt[n]["links"] for n in names}, {len(names)})
        self.assertEqual({rebuilt[n]["sha256"] for n in names},
                         {hashlib.sha256(data).hexdigest()})


# Top folders of a system-as-root image whose names need escapes in
# file_contexts (the SELinux library compares a rule's first component
# literally when it holds no regex character), or hold '\\'.
ESCAPED_TOP_FOLDERS = ["dir with spaces", "中文", "ctl\x01", "a]b)c", "x\\y\\z"]


class EscapedNames(ExtractCase):
    def make_image(self):
        tree = self.dir / "tree"
        for n, name in enumerate(ESCAPED_TOP_FOLDERS):
            (tree / name).mkdir(parents=True)
            (tree / name / "file").write_bytes(fx.seeded_bytes(40 + n, 300))
        image = self.dir / "system.img"
        make_image(tree, image, "4M", "-t", "ext4", "-M", "/")
        labels = {}
        lines = []
        for n, name in enumerate(ESCAPED_TOP_FOLDERS):
            for path in ["/" + name, "/" + name + "/file"]:
                labels[path] = b"u:object_r:escaped_%d_%d:s0" % (n, path.count("/"))
                value = write_value("label-%d-%d" % (n, path.count("/")), labels[path] + b"\0")
                lines.append('ea_set -f %s "%s" security.selinux' % (value, path))
        debugfs_script(image, lines)
        return image, labels

    def test_labels_of_escaped_first_components_survive_a_rebuild(self):
        image, labels = self.make_image()
        folder, _ = self.extract(image)
        config = folder.parent / "config"
        self.check(image, folder, config, "system", b"/")
        self.assertEqual(sorted(os.listdir(folder)), sorted(ESCAPED_TOP_FOLDERS + ["lost+found"]))
        contexts = config / "system_file_contexts"
        for path, label in labels.items():
            with self.subTest(path=path):
                lookup = subprocess.run(["selabel_lookup", "-b", "file", "-f", str(contexts), "-k",
                                         path], capture_output=True)
                self.assertEqual(lookup.stdout.decode("utf-8", "replace").strip(),
                                 "Default context: " + label.decode(),
                                 contexts.read_text(encoding="utf-8"))
        built = self.dir / "rebuilt.img"
        result = self.kit("ext4", "build", folder, built)
        self.assertEqual(result.returncode, 0, result.text)
        fx.run_tool("e2fsck", "-fn", built)
        self.assertEqual(same_tree(built), same_tree(image))


def damaged_images(root):
    """{label: image} of images the kit must refuse."""
    out = {}
    data = IMAGES.rich.read_bytes()
    out["truncated"] = root / "truncated.img"
    out["truncated"].write_bytes(data[:len(data) // 2])
    bad_super = bytearray(data)
    bad_super[1024 + 24:1024 + 28] = struct.pack("<I", 30)  # s_log_block_size
    out["damaged superblock"] = root / "bad_super.img"
    out["damaged superblock"].write_bytes(bytes(bad_super))
    loop = root / "loop.img"
    shutil.copy(IMAGES.small, loop)
    fx.run_tool("debugfs", "-w", "-R", "link /many /many/self", loop)
    out["directory loop"] = loop
    huge = root / "huge.img"
    shutil.copy(IMAGES.small, huge)
    fx.run_tool("debugfs", "-w", "-R", "sif /dir/bigger size 0x4000000000000", huge)
    out["huge size"] = huge
    slash = root / "slash.img"
    shutil.copy(IMAGES.small, slash)
    debugfs_script(slash, ["cd /dir", "mknod ../../escape p"])
    out["name with a slash"] = slash
    # mke2fs -d cannot copy a tree this deep; debugfs makes it.
    out["too deep"] = root / "deep.img"
    fx.run_tool("mke2fs", "-q", "-F", "-t", "ext4", "-b", "1024", "-N", "2048", out["too deep"], "4M")
    debugfs_script(out["too deep"], ["mkdir d\ncd d"] * 1030)
    return out


class BadImages(ExtractCase):
    def test_refused_with_old_result_kept(self):
        for label, image in damaged_images(self.dir).items():
            with self.subTest(image=label):
                out = self.dir / ("out-" + label.replace(" ", "-"))
                folder = out / "system"
                (folder / "keep").mkdir(parents=True)
                (out / "config").mkdir()
                (out / "config" / "system_fs_config").write_bytes(b"old\n")
                before = set(os.listdir(self.dir))
                result = self.kit("ext4", "extract", image, folder, "--name", "system")
                self.assertEqual(result.returncode, 1, result.text)
                self.assertEqual(len([l for l in result.err.split("\n") if l.strip()]), 1, result.text)
                self.assertIn("错误", result.err)
                self.assertEqual(sorted(os.listdir(out)), ["config", "system"], result.text)
                self.assertEqual(os.listdir(folder), ["keep"])
                self.assertEqual(os.listdir(out / "config"), ["system_fs_config"])
                self.assertEqual(set(os.listdir(self.dir)), before)

    def test_usage_and_folders_made_for_nothing(self):
        damaged = damaged_images(self.dir)
        rows = [(["ext4", "extract", IMAGES.small], 2), (["ext4", "info", IMAGES.small, "x"], 2),
                (["ext4", "extract", IMAGES.small, "o", "--bogus"], 2),
                (["ext4", "extract", self.dir / "missing.img", self.dir / "o"], 1),
                (["ext4", "extract", damaged["huge size"], self.dir / "o" / "new" / "vendor"], 1)]
        for args, code in rows:
            with self.subTest(args=args):
                result = self.kit(*args)
                self.assertEqual(result.returncode, code, result.text)
                self.assertFalse((self.dir / "o").exists())
        result = self.kit("ext4", "--help")
        self.assertIn("ext4 extract IMAGE DIR", result.out)


def main():
    def start(kit, work):
        global KIT, WORK, IMAGES
        KIT, WORK = kit, work
        tr.configure(kit, work)
        IMAGES = Images(work)

    kr.run_native_tests(__doc__.split("\n")[0], "tandrel-ext4-extract-", start)


if __name__ == "__main__":
    main()
