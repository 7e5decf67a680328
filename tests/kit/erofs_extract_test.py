#!/usr/bin/env python3
"""`tandrel-kit erofs extract`, `erofs info` and `erofs build` on images made
by Debian's mkfs.erofs: the folder and records compared with a listing of the
source tree (content, modes, owners, capabilities, labels, attributes,
hard-link groups, links, special files, times), the parameters against
dump.erofs, damaged images refused with nothing written, and every image
rebuilt into one that fsck.erofs accepts and that extracts to the same tree.

    python3 tests/kit/erofs_extract_test.py --kit PATH [unittest options]
"""

import hashlib
import os
import shutil
import stat
import struct
import subprocess
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import fixtures as fx  # noqa: E402
import kit_runner as kr  # noqa: E402
import tree_records as tr  # noqa: E402

KIT = None
WORK = None
IMAGES = None

LABEL = b"u:object_r:system_file:s0"
LONG_TARGET = "/".join(["long-target-%02d" % i for i in range(16)])[:200]
STAMP = 1600000000 * 10**9 + 123456789

# mkfs.erofs options for each fixture: every layout Debian 12's mkfs writes.
VARIANTS = {
    "plain": [],
    "lz4": ["-zlz4"],
    "lz4hc": ["-zlz4hc"],
    "big-pcluster": ["-zlz4hc", "-C65536"],
    "ztailpacking": ["-zlz4hc", "-Eztailpacking"],
    "chunked": ["--chunksize", "4096"],
    "legacy-index": ["-zlz4hc", "-Elegacy-compress"],
    "extended-inodes": ["-Eforce-inode-extended"],
}


def set_xattr(path, name, value):
    os.setxattr(path, name, value, follow_symlinks=False)


def make_rich_tree(root):
    """A partition-like tree with every kind of entry and metadata."""
    root = Path(root)
    for folder in ["bin", "etc", "dev", "中文 目录", "deep", "data"]:
        (root / folder).mkdir(parents=True)
    (root / "中文 目录" / "名字 有空格.txt").write_text("你好\n" * 300, encoding="utf-8")
    (root / "etc" / "build.prop").write_text(
        "".join("ro.prop.%d=value %d\n" % (i, i * 7) for i in range(3000)))
    for name, size in [("empty", 0), ("one-byte", 1), ("one-block", 4096), ("odd", 4097),
                       ("odder", 12345), ("block-and-a-bit", 65537)]:
        (root / "data" / name).write_bytes(fx.seeded_bytes(size + 1, size))
    (root / "data" / "compressible").write_bytes(b"abcdefgh" * 40000 + b"tail")
    (root / "data" / "incompressible").write_bytes(fx.seeded_bytes(21, 300 * 1024 + 17))
    with open(root / "data" / "holes", "wb") as f:
        f.write(fx.seeded_bytes(22, 5000))
        f.seek(3 << 20)
        f.write(fx.seeded_bytes(23, 100))
        f.truncate(5 << 20)
    (root / "bin" / "su").write_bytes(fx.seeded_bytes(5, 9000))
    os.chmod(root / "bin" / "su", 0o4755)
    (root / "bin" / "sgid").write_bytes(b"sgid\n")
    os.chmod(root / "bin" / "sgid", 0o2750)
    (root / "etc" / "owned").write_bytes(b"owned\n")
    os.chown(root / "etc" / "owned", 1000, 2000)
    (root / "etc" / "big-uid").write_bytes(b"big\n")
    os.chown(root / "etc" / "big-uid", 70000, 65540)
    # The kernel refuses revision 1 and stores revision 3 of root as 2.
    caps = {"cap2": tr.cap_xattr(2, (1 << 34) | 0x400), "cap3": tr.cap_xattr(3, 0x20),
            "cap2-noeff": tr.cap_xattr(2, 0x20, effective=False)}
    for name, value in caps.items():
        (root / "bin" / name).write_bytes(name.encode() * 10)
        set_xattr(root / "bin" / name, "security.capability", value)
    for name in ["labelled", "labelled-nul", "commented"]:
        (root / "bin" / name).write_bytes(name.encode() * 10)
    set_xattr(root / "bin" / "labelled", "security.selinux", LABEL)
    set_xattr(root / "bin" / "labelled-nul", "security.selinux", LABEL + b"\0")
    for path in ["bin/su", "etc/build.prop", "data/odd", "data/odder", "bin"]:
        set_xattr(root / path, "security.selinux", LABEL + b"\0")  # shared by several
    set_xattr(root / "bin" / "commented", "user.comment", b"hello")
    set_xattr(root / "bin" / "commented", "trusted.blob", b"\0\x01 \xff\n")
    (root / "bin" / "toybox").write_bytes(fx.seeded_bytes(9, 70000))
    set_xattr(root / "bin" / "toybox", "user.shared", b"one")
    os.link(root / "bin" / "toybox", root / "bin" / "ls")
    os.link(root / "bin" / "toybox", root / "etc" / "toybox-again")
    os.symlink("toybox", root / "bin" / "sh")
    os.symlink(LONG_TARGET, root / "bin" / "long-link")
    os.symlink("../../etc", root / "bin" / "up")
    os.mkfifo(root / "dev" / "fifo")
    os.mknod(root / "dev" / "null", stat.S_IFCHR | 0o666, os.makedev(1, 3))
    os.mknod(root / "dev" / "loop300", stat.S_IFBLK | 0o600, os.makedev(7, 300))
    os.mknod(root / "dev" / "big", stat.S_IFCHR | 0o600, os.makedev(259, 4000))
    deep = root / "deep"
    for level in range(40):
        deep = deep / ("d%02d" % level)
    deep.mkdir(parents=True)
    (deep / "bottom.txt").write_bytes(b"bottom\n")
    os.chmod(root / "etc", 0o1751)
    stamp_times(root)


def stamp_times(root):
    """Distinct times with nanoseconds on everything, folders last."""
    for i, (parent, dirs, files) in enumerate(sorted(os.walk(root, topdown=False))):
        for j, name in enumerate(sorted(dirs + files)):
            t = STAMP + (i * 1000 + j) * 1000000007
            os.utime(os.path.join(parent, name), ns=(t, t), follow_symlinks=False)
    os.utime(root, ns=(STAMP, STAMP))


def make_sar_tree(root):
    (root / "system" / "bin").mkdir(parents=True)
    (root / "system" / "build.prop").write_text("ro.build.id=1\n")
    (root / "system" / "bin" / "app_process").write_bytes(b"elf")
    os.symlink("/system/bin/init", root / "init")


def listing(root):
    """{path: entry} of a source tree: what an extraction must reproduce."""
    out = {}
    root = Path(root)
    for parent, dirs, files in os.walk(root):
        for name in dirs + files:
            path = Path(parent) / name
            st = os.lstat(path)
            entry = {"mode": stat.S_IMODE(st.st_mode), "type": stat.S_IFMT(st.st_mode),
                     "uid": st.st_uid, "gid": st.st_gid, "inode": st.st_ino,
                     "mtime": st.st_mtime_ns,
                     "xattrs": {k: os.getxattr(path, k, follow_symlinks=False)
                                for k in os.listxattr(path, follow_symlinks=False)}}
            if stat.S_ISREG(st.st_mode):
                entry["sha"] = hashlib.sha256(path.read_bytes()).hexdigest()
            elif stat.S_ISLNK(st.st_mode):
                entry["target"] = os.readlink(path)
            elif stat.S_ISCHR(st.st_mode) or stat.S_ISBLK(st.st_mode):
                entry["rdev"] = (os.major(st.st_rdev), os.minor(st.st_rdev))
            out[os.path.relpath(path, root).encode()] = entry
    return out


def make_erofs(tree, image, options):
    fx.run_tool("mkfs.erofs", "--quiet", *options, image, tree)


class Images:
    """The fixtures, made once: {variant: image} of the rich tree, plus a
    sparse copy, a system-as-root image and a vendor_a image."""

    def __init__(self, root):
        self.rich_tree = root / "rich"
        make_rich_tree(self.rich_tree)
        self.listing = listing(self.rich_tree)
        self.variants = {}
        for label, options in VARIANTS.items():
            image = root / ("system-%s.img" % label)
            make_erofs(self.rich_tree, image, options)
            self.variants[label] = image
        self.sparse = root / "system_sparse.img"
        fx.run_tool("img2simg", self.variants["lz4hc"], self.sparse)
        sar_tree = root / "sar"
        make_sar_tree(sar_tree)
        self.sar = root / "sar.img"
        make_erofs(sar_tree, self.sar, ["-zlz4"])
        self.slot = root / "vendor_a.img"
        make_erofs(root / "sar" / "system", self.slot, [])


class ExtractCase(tr.ExtractCase):
    FORMAT = "erofs"

    def check_against_listing(self, folder, records, source, root):
        """Every entry of the source tree in the folder or the records, with
        its metadata; hard-link groups kept as groups."""
        groups = {}
        for path, entry in source.items():
            groups.setdefault(entry["inode"], []).append(path)
        first_of = {}
        for members in groups.values():
            first = min(members, key=lambda p: p.split(b"/"))
            for member in members:
                first_of[member] = first
        for path, entry in source.items():
            with self.subTest(path=path):
                rp = tr.record_path(root, path.decode("utf-8", "surrogateescape"))
                xattrs = dict(entry["xattrs"])
                caps = 0
                cap = xattrs.get("security.capability")
                if cap is not None and tr.canonical_mask(cap) is not None:
                    caps = tr.canonical_mask(cap)
                    del xattrs["security.capability"]
                label = xattrs.pop("security.selinux", None)
                self.assertEqual(records["labels"].get(rp), None if label is None
                                 else label.rstrip(b"\0"))
                self.assertEqual(records["fs_config"][rp],
                                 (entry["uid"], entry["gid"], entry["mode"], caps))
                first = first_of[path]
                if first != path:
                    self.assertEqual(records["hardlinks"][rp],
                                     tr.record_path(root, first.decode()))
                    continue
                recorded = {name: value for (p, name), value in records["xattrs"].items()
                            if p == rp}
                self.assertEqual(recorded, xattrs)
                on_disk = folder / path.decode()
                kind = entry["type"]
                if kind in (stat.S_IFCHR, stat.S_IFBLK, stat.S_IFIFO):
                    letter = {stat.S_IFCHR: "c", stat.S_IFBLK: "b", stat.S_IFIFO: "p"}[kind]
                    self.assertEqual(records["special"][rp],
                                     (letter,) + entry.get("rdev", (0, 0)))
                    self.assertFalse(os.path.lexists(on_disk))
                    continue
                st = os.lstat(on_disk)
                self.assertEqual(stat.S_IFMT(st.st_mode), kind)
                self.assertEqual(st.st_mtime_ns, entry["mtime"])
                if kind == stat.S_IFREG:
                    self.assertEqual(tr.sha256(on_disk), entry["sha"])
                elif kind == stat.S_IFLNK:
                    self.assertEqual(os.readlink(on_disk), entry["target"])
        later = {p for p in source if first_of[p] != p}
        self.assertEqual(set(records["hardlinks"]),
                         {tr.record_path(root, p.decode()) for p in later})
        self.assertEqual({p.encode() for p in tr.tree_of(folder)},
                         {p for p, e in source.items() if p not in later and
                          e["type"] not in (stat.S_IFCHR, stat.S_IFBLK, stat.S_IFIFO)})


def dump_value(image, key):
    """A line of `dump.erofs -s`, the reference for the superblock."""
    out = subprocess.run(["dump.erofs", "-s", str(image)], capture_output=True, text=True,
                         check=True).stdout
    for line in out.split("\n"):
        if line.startswith(key):
            return line.split(":", 1)[1].strip()
    raise AssertionError("dump.erofs printed no %r" % key)


class ExtractImages(ExtractCase):
    def test_every_variant_matches_its_tree(self):
        images = dict(IMAGES.variants, sparse=IMAGES.sparse)
        for label, image in images.items():
            with self.subTest(variant=label):
                folder, _ = self.extract(image, "--name", "system")
                records = tr.read_records(folder.parent / "config", "system")
                self.check_against_listing(folder, records, IMAGES.listing, b"system")
                params = records["parameters"]
                self.assertEqual(params["fs_type"], "erofs")
                self.assertEqual(params["mount_point"], "/system")
                self.assertEqual(params["system_as_root"], "no")
                self.assertEqual(params["size"], str(os.path.getsize(IMAGES.variants["lz4hc"])
                                                     if label == "sparse"
                                                     else os.path.getsize(image)))
                compressed = "-z" in " ".join(VARIANTS.get(label, ["-z"]))
                self.assertEqual(params["compression"], "lz4" if compressed else "none")
                self.assertEqual(params["uuid"], dump_value(image if label != "sparse"
                                                            else IMAGES.variants["lz4hc"],
                                                            "Filesystem UUID"))

    def test_holes_come_back_as_holes(self):
        folder, _ = self.extract(IMAGES.variants["lz4hc"])
        holes = folder / "data" / "holes"
        self.assertLess(os.stat(holes).st_blocks * 512, 1 << 20)
        self.assertEqual(tr.sha256(holes), IMAGES.listing[b"data/holes"]["sha"])

    def test_mount_points(self):
        rows = [(IMAGES.sar, "/", "yes", b"/"), (IMAGES.slot, "/vendor", "no", b"vendor")]
        for image, mount, sar, root in rows:
            with self.subTest(image=image.name):
                folder, _ = self.extract(image)
                records = tr.read_records(folder.parent / "config", image.stem)
                self.assertEqual(records["parameters"]["mount_point"], mount)
                self.assertEqual(records["parameters"]["system_as_root"], sar)
                self.assertIn(root, records["fs_config"])

    def test_info_lines(self):
        image = IMAGES.variants["big-pcluster"]
        result = self.kit("erofs", "info", image)
        self.assertEqual(result.returncode, 0, result.text)
        lines = dict(line.split(": ", 1) if ": " in line else (line.rstrip(":"), "")
                     for line in result.out.strip().split("\n"))
        self.assertEqual(lines["fs_type"], "erofs")
        self.assertEqual(lines["block_size"], "4096")
        self.assertEqual(lines["checksum"], "ok")
        self.assertEqual(lines["algorithms"], "lz4")
        self.assertEqual(lines["max_pcluster_size"], "65536")
        self.assertEqual(lines["uuid"], dump_value(image, "Filesystem UUID"))
        self.assertEqual(lines["root_nid"], dump_value(image, "Filesystem root nid"))
        self.assertEqual(lines["inode_count"], dump_value(image, "Filesystem inode count"))
        self.assertEqual(lines["block_count"], dump_value(image, "Filesystem blocks"))
        # Bits with two names (compr_cfgs = big_pcluster) are printed with both.
        self.assertLessEqual(set(dump_value(image, "Filesystem features").split()),
                             set(lines["features"].split()))
        self.assertIn("compr_cfgs", lines["features"].split())
        self.assertEqual(lines["image_size"], str(os.path.getsize(image)))

    def test_ext4_image_is_not_erofs(self):
        ext4 = self.dir / "ext4.img"
        fx.make_ext4(IMAGES.rich_tree / "deep", ext4, "4M")
        result = self.kit("erofs", "extract", ext4, self.dir / "o")
        self.assertEqual(result.returncode, 1, result.text)
        self.assertIn("不是 EROFS 镜像", result.err)
        self.assertFalse((self.dir / "o").exists())


# ---------------------------------------------------------------------------
# Damaged images: a few fields of mkfs.erofs images changed by hand.


def crc32c(data, crc=0xFFFFFFFF):
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ (0x82F63B78 if crc & 1 else 0)
    return crc


class Erofs:
    """Just enough of the format to find the fields the damage changes."""

    def __init__(self, data):
        self.data = bytearray(data)
        sb = 1024
        self.blkbits = self.data[sb + 12]
        self.root = struct.unpack_from("<H", self.data, sb + 14)[0]
        self.meta = struct.unpack_from("<I", self.data, sb + 40)[0] << self.blkbits

    def inode(self, nid):
        pos = self.meta + nid * 32
        fmt, icount = struct.unpack_from("<HH", self.data, pos)
        size = 64 if fmt & 1 else 32
        xattrs = 12 + 4 * (icount - 1) if icount else 0
        return {"pos": pos, "extended": fmt & 1, "layout": (fmt >> 1) & 7, "end": pos + size + xattrs,
                "mode": struct.unpack_from("<H", self.data, pos + 4)[0],
                "size": struct.unpack_from("<Q" if fmt & 1 else "<I", self.data, pos + 8)[0],
                "u": struct.unpack_from("<I", self.data, pos + 16)[0]}

    def dirents(self, nid):
        """(offset of the dirent, name, nid) of a directory of one block."""
        ino = self.inode(nid)
        start = ino["end"] if ino["layout"] == 2 else ino["u"] << self.blkbits
        count = struct.unpack_from("<H", self.data, start + 8)[0] // 12
        out = []
        for i in range(count):
            child, nameoff = struct.unpack_from("<QH", self.data, start + 12 * i)
            end = (struct.unpack_from("<H", self.data, start + 12 * i + 20)[0] if i + 1 < count
                   else ino["size"])
            out.append((start + 12 * i, bytes(self.data[start + nameoff:start + end]).rstrip(b"\0"),
                        child))
        return out

    def lookup(self, path):
        nid = self.root
        for name in path.split("/"):
            nid = next(c for _, n, c in self.dirents(nid) if n == name.encode())
        return nid

    def fix_checksum(self):
        block = 1 << self.blkbits
        struct.pack_into("<I", self.data, 1028, 0)
        struct.pack_into("<I", self.data, 1028, crc32c(self.data[1024:block]))


def damaged_images(root):
    out = {}

    def edit(label, source, change):
        fs = Erofs(Path(source).read_bytes())
        change(fs)
        path = root / (label.replace(" ", "-") + ".img")
        path.write_bytes(bytes(fs.data))
        out[label] = path

    plain = IMAGES.variants["plain"]
    (root / "truncated.img").write_bytes(plain.read_bytes()[:os.path.getsize(plain) // 2])
    out["truncated"] = root / "truncated.img"

    def bad_checksum(fs):
        fs.data[1024 + 64] ^= 0x55

    def unknown_feature(fs):
        struct.pack_into("<I", fs.data, 1024 + 80,
                         struct.unpack_from("<I", fs.data, 1024 + 80)[0] | 0x200)
        fs.fix_checksum()

    def loop(fs):
        offset = next(o for o, n, _ in fs.dirents(fs.lookup("deep")) if n == b"d00")
        struct.pack_into("<Q", fs.data, offset, fs.lookup("deep"))

    def index_past_end(fs):
        ino = fs.inode(fs.lookup("etc/build.prop"))
        assert ino["layout"] == 1, ino
        first_index = ((ino["end"] + 7) // 8 * 8) + 16
        struct.pack_into("<I", fs.data, first_index + 4, 0x7FFFFFF0)

    def absurd_size(fs):
        ino = fs.inode(fs.lookup("data/odd"))
        struct.pack_into("<Q", fs.data, ino["pos"] + 8, 1 << 60)

    def short_cluster(fs):
        # The file's first compressed cluster loses its first bytes to zeros:
        # what is left decodes to less than the extent needs, or not at all.
        ino = fs.inode(fs.lookup("data/compressible"))
        assert ino["layout"] == 1, ino
        first_index = ((ino["end"] + 7) // 8 * 8) + 16
        block = struct.unpack_from("<I", fs.data, first_index + 4)[0] << fs.blkbits
        data = fs.data[block:block + (1 << fs.blkbits)]
        start = len(data) - len(data.lstrip(b"\0"))
        fs.data[block + start:block + start + 64] = bytes(64)

    edit("bad checksum", plain, bad_checksum)
    edit("unknown incompat feature", plain, unknown_feature)
    edit("directory loop", plain, loop)
    edit("index past the end", IMAGES.variants["legacy-index"], index_past_end)
    edit("absurd size", IMAGES.variants["extended-inodes"], absurd_size)
    edit("short cluster", IMAGES.variants["legacy-index"], short_cluster)
    return out


class BadImages(ExtractCase):
    # An absurd size is weighed against the free disk space before anything is written.
    EXPECTED = {"truncated": "镜像不完整", "bad checksum": "校验和不符",
                "unknown incompat feature": "incompat_0x200", "directory loop": "成环",
                "index past the end": "超出镜像", "absurd size": "磁盘空间不足",
                "short cluster": "压缩簇"}

    def test_refused_with_old_result_kept(self):
        for label, image in damaged_images(self.dir).items():
            with self.subTest(image=label):
                out = self.dir / ("out-" + label.replace(" ", "-"))
                folder = out / "system"
                (folder / "keep").mkdir(parents=True)
                (out / "config").mkdir()
                (out / "config" / "system_fs_config").write_bytes(b"old\n")
                before = set(os.listdir(self.dir))
                result = self.kit("erofs", "extract", image, folder, "--name", "system")
                self.assertEqual(result.returncode, 1, result.text)
                self.assertEqual(len([l for l in result.err.split("\n") if l.strip()]), 1,
                                 result.text)
                self.assertIn(self.EXPECTED[label], result.err)
                self.assertEqual(sorted(os.listdir(out)), ["config", "system"], result.text)
                self.assertEqual(os.listdir(folder), ["keep"])
                self.assertEqual(os.listdir(out / "config"), ["system_fs_config"])
                self.assertEqual(set(os.listdir(self.dir)), before)

    def test_usage_and_folders_made_for_nothing(self):
        image = IMAGES.variants["plain"]
        damaged = damaged_images(self.dir)
        rows = [(["erofs", "extract", image], 2), (["erofs", "info", image, "x"], 2),
                (["erofs", "extract", image, "o", "--bogus"], 2),
                (["erofs", "build", image, "o"], 1),
                (["erofs", "extract", self.dir / "missing.img", self.dir / "o"], 1),
                (["erofs", "info", damaged["bad checksum"]], 1),
                (["erofs", "extract", damaged["absurd size"], self.dir / "o" / "new" / "vendor"], 1)]
        for args, code in rows:
            with self.subTest(args=args):
                result = self.kit(*args)
                self.assertEqual(result.returncode, code, result.text)
                self.assertFalse((self.dir / "o").exists())
        result = self.kit("erofs", "--help")
        self.assertIn("erofs extract IMAGE DIR", result.out)


# ---------------------------------------------------------------------------
# Rebuilding: extract, build, check the image with fsck.erofs and extract it
# again.

# Parameters a rebuild keeps from the records of the image it came from.
KEPT_PARAMETERS = ["block_size", "compression", "max_pcluster_size", "uuid", "volume_name",
                   "build_time", "build_time_nsec", "stored_format", "mount_point"]


def fsck_extract(image, into):
    """What Debian's fsck.erofs reads from `image`: {path: sha256 or link target}
    of its regular files and links (it keeps no other metadata)."""
    raw = image
    if Path(image).read_bytes()[:4] == b"\x3a\xff\x26\xed":
        raw = Path(into).with_suffix(".raw")
        fx.run_tool("simg2img", image, raw)
    fx.run_tool("fsck.erofs", raw)
    fx.run_tool("fsck.erofs", "--extract=%s" % into, raw)
    return contents(into)


def contents(root):
    out = {}
    for parent, dirs, files in os.walk(root):
        for name in files + dirs:
            path = Path(parent) / name
            key = os.path.relpath(path, root).encode()
            if path.is_symlink():
                out[key] = os.readlink(path)
            elif path.is_file():
                out[key] = tr.sha256(path)
    return out


def source_contents(listing):
    return {p: e.get("sha", e.get("target")) for p, e in listing.items()
            if e["type"] in (stat.S_IFREG, stat.S_IFLNK)}


class BuildImages(ExtractCase):
    def build(self, folder, output, *options, code=0):
        result = self.kit("erofs", "build", folder, output, *options)
        self.assertEqual(result.returncode, code, result.text)
        return result

    def rebuild(self, image, *options):
        """Extracts `image`, builds it again and extracts the build: the
        folder, records and new image of the second extraction."""
        folder, _ = self.extract(image, "--name", "system")
        rebuilt = self.dir / ("rebuilt-" + Path(image).name)
        self.build(folder, rebuilt, "--name", "system", *options)
        again, _ = self.extract(rebuilt, "--name", "system", place="again")
        return folder, again, rebuilt

    def test_every_variant_rebuilds_losslessly(self):
        images = dict(IMAGES.variants, sparse=IMAGES.sparse)
        for label, image in images.items():
            with self.subTest(variant=label):
                folder, again, rebuilt = self.rebuild(image)
                self.assertEqual(fsck_extract(rebuilt, self.dir / ("fsck-" + label)),
                                 source_contents(IMAGES.listing))
                before = tr.read_records(folder.parent / "config", "system")
                after = tr.read_records(again.parent / "config", "system")
                self.check_against_listing(again, after, IMAGES.listing, b"system")
                for key in KEPT_PARAMETERS:
                    self.assertEqual(after["parameters"][key], before["parameters"][key], key)

    def test_a_folder_without_records_takes_androids_profile(self):
        tree = self.dir / "tree"
        fx.make_tree(tree)
        image = self.dir / "product.img"
        result = self.build(tree, image)
        self.assertIn("按 Android 的常用参数", result.out)
        self.assertEqual(fsck_extract(image, self.dir / "fsck"), contents(tree))
        folder, _ = self.extract(image, place="again")
        self.assertEqual(contents(folder), contents(tree))
        params = tr.read_records(folder.parent / "config", "product")["parameters"]
        self.assertEqual((params["block_size"], params["compression"], params["max_pcluster_size"]),
                         ("4096", "lz4", "4096"))
        self.assertIn("0padding", params["features"].split())
        self.assertEqual(params["mount_point"], "/product")

    def test_records_that_share_a_block_never_cross_it(self):
        # Shared labels of many lengths before the root, whose entries sit
        # inline: every split of the first metadata block between them.
        for labels in range(20, 140, 9):
            with self.subTest(labels=labels):
                tree = self.dir / ("tree%d" % labels)
                tree.mkdir()
                rules = []
                for i in range(labels):
                    for twin in "ab":
                        (tree / ("f%03d%s" % (i, twin))).write_bytes(b"x" * (i + 1))
                    rules.append("/product/f%03d[ab] u:object_r:label_%03d_%s:s0"
                                 % (i, i, "y" * (i % 23)))
                contexts = self.dir / ("contexts%d" % labels)
                contexts.write_text("\n".join(rules) + "\n", encoding="utf-8")
                image = self.dir / ("product%d.img" % labels)
                self.build(tree, image, "--name", "product", "--file-contexts", contexts)
                self.assertEqual(fsck_extract(image, self.dir / ("fsck%d" % labels)),
                                 contents(tree))
                folder, _ = self.extract(image, "--name", "product", place="x%d" % labels)
                labelled = tr.read_records(folder.parent / "config", "product")["labels"]
                self.assertEqual(len(labelled), 2 * labels)

    def test_compression_choices(self):
        tree = self.dir / "tree"
        fx.make_tree(tree)
        sizes = {}
        # Debian's fsck.erofs reads no lzma: those images are checked by extraction alone.
        for choice, compression in [("none", "none"), ("lz4", "lz4"), ("lz4hc,12", "lz4"),
                                    ("lzma", "lzma"), ("lzma,9", "lzma")]:
            with self.subTest(choice=choice):
                image = self.dir / ("vendor-%s.img" % choice.replace(",", "-"))
                self.build(tree, image, "--compress", choice)
                if compression != "lzma":
                    self.assertEqual(fsck_extract(image, self.dir / ("fsck-" + choice)),
                                     contents(tree))
                folder, _ = self.extract(image, "--name", "vendor", place=choice)
                self.assertEqual(contents(folder), contents(tree))
                params = tr.read_records(folder.parent / "config", "vendor")["parameters"]
                self.assertEqual(params["compression"], compression)
                sizes[choice] = os.path.getsize(image)
                if compression == "lzma":
                    # Rebuilt from its records, an lzma image stays lzma.
                    again = self.dir / ("again-%s.img" % choice.replace(",", "-"))
                    self.build(folder, again, "--name", "vendor")
                    refolder, _ = self.extract(again, "--name", "vendor", place="re-" + choice)
                    reparams = tr.read_records(refolder.parent / "config", "vendor")["parameters"]
                    self.assertEqual((reparams["compression"], reparams["lzma_dict_size"]),
                                     ("lzma", params["lzma_dict_size"]))
                    self.assertEqual(contents(refolder), contents(tree))
        self.assertLess(sizes["lz4hc,12"], sizes["none"])
        self.assertLess(sizes["lzma,9"], sizes["lz4hc,12"])
        for choice, message in [("zstd", "不支持的压缩方式"), ("lz4hc,13", "压缩等级无效"),
                                ("lz4,3", "压缩等级无效"), ("lzma,10", "压缩等级无效"),
                                ("none,1", "不支持的压缩方式")]:
            with self.subTest(choice=choice):
                result = self.build(tree, self.dir / "bad.img", "--compress", choice, code=1)
                self.assertIn(message, result.err)
                self.assertFalse((self.dir / "bad.img").exists())

    def test_recorded_block_sizes(self):
        folder, _ = self.extract(IMAGES.variants["lz4hc"], "--name", "system")
        parameters = folder.parent / "config" / "system_parameters"
        recorded = parameters.read_text(encoding="utf-8")
        for size in [1024, 16384]:
            with self.subTest(block_size=size):
                text = recorded.replace("block_size: 4096", "block_size: %d" % size)
                text = text.replace("max_pcluster_size: 4096", "max_pcluster_size: %d" % size)
                parameters.write_text(text, encoding="utf-8")
                image = self.dir / ("bs%d.img" % size)
                self.build(folder, image, "--name", "system")
                again, _ = self.extract(image, "--name", "system", place="bs%d" % size)
                records = tr.read_records(again.parent / "config", "system")
                self.assertEqual(records["parameters"]["block_size"], str(size))
                self.check_against_listing(again, records, IMAGES.listing, b"system")

    def test_records_that_cannot_be_built_are_refused(self):
        folder, _ = self.extract(IMAGES.variants["plain"], "--name", "system")
        config = folder.parent / "config"
        originals = {name: (config / name).read_bytes() for name in os.listdir(config)}
        rows = [("system_xattrs", b"system/bin/su odd.name value\n", "名称前缀"),
                ("system_parameters", None, "块大小"),
                ("system_parameters", b"uuid: not-a-uuid\n", "uuid"),
                ("system_parameters", b"volume_name: seventeen-bytes-xx\n", "卷名"),
                ("system_names", ("system/" + "名" * 90 + " bin\n").encode(), "255 字节"),
                ("system_xattrs", b"".join(b"system/bin/su user.big%d " % i + b"v" * 60000 + b"\n"
                                           for i in range(5)), "扩展属性太多")]
        for record, line, message in rows:
            with self.subTest(record=record, message=message):
                text = originals[record]
                if line is None:
                    text = text.replace(b"block_size: 4096", b"block_size: 3000")
                elif record == "system_parameters":
                    key = line.split(b":")[0] + b": "
                    text = b"".join(l + b"\n" if not l.startswith(key) else line
                                    for l in text.split(b"\n") if l)
                else:
                    text += line
                (config / record).write_bytes(text)
                result = self.build(folder, self.dir / "out.img", "--name", "system", code=1)
                self.assertIn(message, result.err)
                self.assertEqual(sorted(os.listdir(self.dir)), ["out"])
                (config / record).write_bytes(originals[record])


# ---------------------------------------------------------------------------
# Many files: their data is written by worker threads while the walk goes
# on; what comes out must not depend on which thread is quicker.

TEXT = b"".join(b"ro.vendor.prop.%d=value %d\n" % (i, i * 3) for i in range(40000))
SIZES = [0, 1, 100, 4095, 4096, 4097, 12000, 65536, 70001, 300000]


def mixed_bytes(seed, size):
    """Text, random bytes, or random bytes then zeros, by the seed."""
    if seed % 3 == 0:
        start = seed * 37 % (len(TEXT) - size) if size < len(TEXT) else 0
        return TEXT[start:start + size]
    if seed % 3 == 1:
        return fx.seeded_bytes(seed, size)
    half = fx.seeded_bytes(seed, size // 2)
    return half + bytes(size - len(half))


def make_many_files_tree(root):
    """600 files of mixed sizes in 24 folders, hard links across folders,
    links and a file with holes; distinct times everywhere."""
    for d in range(24):
        folder = root / ("d%02d" % d) / ("lib" if d % 2 else "res")
        folder.mkdir(parents=True)
        for f in range(25):
            seed = d * 25 + f
            (folder / ("f%02d.bin" % f)).write_bytes(mixed_bytes(seed, SIZES[seed % len(SIZES)]))
    for d in range(0, 24, 5):
        os.link(root / "d00" / "res" / ("f%02d.bin" % (d // 5 + 9)),
                root / ("d%02d" % d) / ("lib" if d % 2 else "res") / "again.bin")
        os.symlink("f01.bin", root / ("d%02d" % d) / ("lib" if d % 2 else "res") / "link")
    with open(root / "d23" / "lib" / "holes", "wb") as f:
        f.write(TEXT[:9000])
        f.seek(2 << 20)
        f.write(fx.seeded_bytes(7, 5000))
        f.truncate(3 << 20)
    stamp_times(root)


def walk_order(root, top):
    """The record paths of a tree in the walk's order: a folder, then its
    entries by name (bytes), each folder's entries before the next name."""
    out = [top]

    def visit(folder, record):
        for name in sorted(os.listdir(os.fsencode(folder))):
            path = os.path.join(os.fsencode(folder), name)
            out.append(record + b"/" + name)
            if os.path.isdir(path) and not os.path.islink(path):
                visit(path, record + b"/" + name)

    visit(root, top)
    return out


def full_index_heads(fs, path):
    """Byte offsets of the head entries (those with a block) of a file's
    full (legacy) compressed index whose extents start inside the file."""
    ino = fs.inode(fs.lookup(path))
    assert ino["layout"] == 1, ino
    start = (ino["end"] + 7) // 8 * 8 + 16
    heads = []
    for lcn in range((ino["size"] + 4095) // 4096):
        advise, cluster_offset = struct.unpack_from("<HH", fs.data, start + 8 * lcn)
        if advise & 3 != 2 and lcn * 4096 + cluster_offset < ino["size"]:
            heads.append(start + 8 * lcn)
    return heads


class ManyFiles(ExtractCase):
    @classmethod
    def setUpClass(cls):
        cls.root = Path(tempfile.mkdtemp(dir=WORK))
        cls.tree = cls.root / "tree"
        make_many_files_tree(cls.tree)
        cls.listing = listing(cls.tree)
        cls.image = cls.root / "system.img"
        make_erofs(cls.tree, cls.image, ["-zlz4hc"])

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root, True)

    def test_files_match_fsck_and_records_keep_the_walk_order(self):
        folder, _ = self.extract(self.image, "--name", "system")
        config = folder.parent / "config"
        records = tr.read_records(config, "system")
        self.check_against_listing(folder, records, self.listing, b"system")
        ours = contents(folder)
        theirs = fsck_extract(self.image, self.dir / "fsck")
        self.assertEqual(ours, {path: theirs[path] for path in ours})
        self.assertEqual({tr.record_path(b"system", p.decode()) for p in set(theirs) - set(ours)},
                         set(records["hardlinks"]))
        for record in ["fs_config", "hardlinks"]:
            with self.subTest(record=record):
                lines = (config / ("system_" + record)).read_text(encoding="utf-8").split("\n")
                order = [tr.unescape_field(line.split(" ")[0]) for line in lines if line]
                walked = [p for p in walk_order(self.tree, b"system") if p in set(order)]
                self.assertEqual(order, walked)

    def test_the_first_damage_in_walk_order_is_the_one_reported(self):
        # A: a long file damaged in its last cluster, B: the next file,
        # damaged in its first; folders "0meta" and "z9" hold a loop before and
        # after them. Whichever worker fails first, the walk's order decides;
        # damage to the tree itself is found before any data is read.
        tree = self.dir / "tree"
        (tree / "a").mkdir(parents=True)
        long_text = b"".join(b"line %d of a long file\n" % i for i in range(400000))
        (tree / "a" / "big.txt").write_bytes(long_text)
        (tree / "a" / "big.txu").write_bytes(TEXT[:200000])
        for name in ["0meta", "f", "z9"]:
            (tree / name / "d00").mkdir(parents=True)
        for i in range(100):
            (tree / "f" / ("filler%03d" % i)).write_bytes(mixed_bytes(i, SIZES[i % len(SIZES)]))
        image = self.dir / "clean.img"
        make_erofs(tree, image, ["-zlz4hc", "-Elegacy-compress"])

        def damage_a(fs):
            struct.pack_into("<I", fs.data, full_index_heads(fs, "a/big.txt")[-1] + 4, 0x7FFFFFF0)

        def damage_b(fs):
            struct.pack_into("<I", fs.data, full_index_heads(fs, "a/big.txu")[0] + 4, 0x7FFFFFE0)

        def loop_in(folder):
            def change(fs):
                offset = next(o for o, n, _ in fs.dirents(fs.lookup(folder)) if n == b"d00")
                struct.pack_into("<Q", fs.data, offset, fs.lookup(folder))
            return change

        a_said = "块号 %d 超出镜像" % 0x7FFFFFF0
        rows = [("data, then data", [damage_a, damage_b], a_said),
                ("data, then the walk", [damage_a, loop_in("z9")], "成环"),
                ("the walk, then data", [loop_in("0meta"), damage_a], "成环")]
        for n, (label, changes, said) in enumerate(rows):
            with self.subTest(case=label):
                fs = Erofs(image.read_bytes())
                for change in changes:
                    change(fs)
                fs.fix_checksum()
                damaged = self.dir / ("damaged%d.img" % n)
                damaged.write_bytes(bytes(fs.data))
                out = self.dir / ("out%d" % n)
                folder = out / "system"
                (folder / "keep").mkdir(parents=True)
                before = set(os.listdir(self.dir))
                result = self.kit("erofs", "extract", damaged, folder)
                self.assertEqual(result.returncode, 1, result.text)
                self.assertEqual(len([l for l in result.err.split("\n") if l.strip()]), 1,
                                 result.text)
                self.assertIn(said, result.err)
                self.assertEqual(sorted(os.listdir(out)), ["system"])
                self.assertEqual(os.listdir(folder), ["keep"])
                self.assertEqual(set(os.listdir(self.dir)), before)

    def test_a_stop_while_workers_write_removes_everything(self):
        tree = self.dir / "tree"
        tree.mkdir()
        for i in range(96):
            (tree / ("file%02d" % i)).write_bytes(b"file %d\n" % i + TEXT)
        image = self.dir / "system.img"
        make_erofs(tree, image, ["-zlz4hc"])
        before = sorted(os.listdir(self.dir))
        out = self.dir / "out" / "system"
        staging = out.parent / ".system.tandrel-partial"

        def writing():
            try:
                return any(p.stat().st_blocks for p in staging.iterdir())
            except OSError:
                return False

        code, err = kr.stop_once_writing([KIT, "erofs", "extract", image, out],
                                         dict(os.environ, TANDREL_NO_PAUSE="1"), self.dir, writing)
        self.assertEqual(code, 1, err)
        self.assertIn("已按用户要求停止", err)
        self.assertEqual(sorted(os.listdir(self.dir)), before)


def main():
    def start(kit, work):
        global KIT, WORK, IMAGES
        KIT, WORK = kit, work
        tr.configure(kit, work)
        IMAGES = Images(work)

    kr.run_native_tests(__doc__.split("\n")[0], "tandrel-erofs-extract-", start)


if __name__ == "__main__":
    main()
