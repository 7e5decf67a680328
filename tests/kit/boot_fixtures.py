"""Boot images for the tool kit's tests, made without the kit.

Versions 0 to 2 come from Debian's mkbootimg (its page count is a float under
Python 3, which breaks --recovery_dtbo, so it runs here with that one function
done in integers). Versions 3 and 4 and vendor_boot 3 and 4 come from the small
writer below: Debian's mkbootimg writes pre-release header sizes for version 3
and refuses version 4. Ramdisks are newc cpio archives made by cpio and
compressed by the usual tools; wrappers and trailers are added by hand.
"""

import gzip
import hashlib
import os
import random
import struct
import subprocess
import sys
from pathlib import Path

import fixtures as fx

MKBOOTIMG_RUNNER = """
import sys
source = open("/usr/bin/mkbootimg").read()
space = {"__name__": "mkbootimg"}
exec(compile(source, "/usr/bin/mkbootimg", "exec"), space)
space["get_number_of_pages"] = lambda size, page: (size + page - 1) // page
sys.argv = ["mkbootimg"] + sys.argv[1:]
space["main"]()
"""

COMPRESSORS = {
    "gzip": ["gzip", "-n", "-9", "-c"],
    "lz4_legacy": ["lz4", "-l", "-c"],
    "xz": ["xz", "--check=crc32", "-c"],
    "lzma": ["lzma", "-c"],
    "bzip2": ["bzip2", "-c"],
    "zstd": ["zstd", "-q", "-c"],
}


def pad(data, page):
    return data + bytes(-len(data) % page)


def make_ramdisk_tree(root, seed):
    root = Path(root)
    (root / "system" / "etc").mkdir(parents=True)
    (root / "init").write_bytes(fx.seeded_bytes(seed, 5000))
    (root / "init.rc").write_text("on boot\n    start adbd\n" * (20 + seed))
    fstab = "/dev/block/by-name/system /system ext4 ro 0 0\n"
    (root / "system" / "etc" / "fstab").write_text(fstab)
    (root / "sbin").mkdir()
    os.symlink("/init", root / "sbin" / "ueventd")


def cpio_archive(tree):
    names = subprocess.run("find . | LC_ALL=C sort", shell=True, cwd=tree, capture_output=True,
                           check=True).stdout
    return subprocess.run(["cpio", "-o", "-H", "newc", "-R", "0:0", "--quiet"], cwd=tree,
                          input=names, capture_output=True, check=True).stdout


def compress(data, kind):
    if kind is None:
        return data
    return subprocess.run(COMPRESSORS[kind], input=data, capture_output=True, check=True).stdout


# Formats whose streams carry an integrity check, with the commands that
# write and read them (standard input to standard output).
CHECKED_FORMATS = {
    "gzip": (COMPRESSORS["gzip"], ["gzip", "-dc"]),
    "lz4": (["lz4", "-c"], ["lz4", "-dc"]),
    "xz": (COMPRESSORS["xz"], ["xz", "-dc"]),
    "zstd": (COMPRESSORS["zstd"], ["zstd", "-q", "-dc"]),
}


def check_offset(kind, data):
    """Where a byte of the integrity check of one `kind` stream lies."""
    if kind == "xz":  # the block's CRC32 just before the index, whose size the footer gives
        backward, = struct.unpack_from("<I", data, len(data) - 8)
        return len(data) - 12 - (backward + 1) * 4 - 4
    # gzip: CRC32 and size; lz4 frame: content checksum; zstd: XXH64 checksum
    return len(data) - {"gzip": 8, "lz4": 4, "zstd": 4}[kind]


def damaged_ramdisks(archive):
    """{label: ramdisk}: the cpio `archive` in each checked format with a wrong
    check, cut short, followed by bytes that start no further stream, and a
    sound stream that holds no cpio archive. Debian's own decompressors refuse
    the first two."""
    out = {}
    for kind, (packer, unpacker) in CHECKED_FORMATS.items():
        good = subprocess.run(packer, input=archive, capture_output=True, check=True).stdout
        bad = bytearray(good)
        bad[check_offset(kind, good)] ^= 0x5A
        out[kind + " bad check"] = bytes(bad)
        out[kind + " cut short"] = good[:len(good) * 2 // 3]
        out[kind + " trailing garbage"] = good + b"\x01garbage"
        for label in (kind + " bad check", kind + " cut short"):
            refused = subprocess.run(unpacker, input=out[label], capture_output=True)
            assert refused.returncode != 0, label
        noise = b"not a cpio archive\n" + random_bytes(40 + len(kind), 3000)
        out[kind + " no cpio inside"] = subprocess.run(packer, input=noise, capture_output=True,
                                                       check=True).stdout
    return out


def fdt_blob(seed, size):
    """Something shaped like a flattened device tree: its magic and total size."""
    return struct.pack(">II", 0xD00DFEED, size) + fx.seeded_bytes(seed, size - 8)


def kernel_with_dtbs(seed):
    image = gzip.compress(fx.seeded_bytes(seed, 40000), mtime=0)
    return image + fdt_blob(seed + 1, 3000) + fdt_blob(seed + 2, 2000)


def mtk_wrap(data, name):
    header = struct.pack("<II32s", 0x58881688, len(data), name.encode()) + b"\xff" * 472
    return header + data


def mkbootimg(out, files, version, page=2048, cmdline="console=ttyS0 androidboot.hardware=qcom",
              board="tandrel", os_version="11.0.0", patch="2021-08"):
    """Debian's mkbootimg; `files` maps kernel, ramdisk, second, recovery_dtbo,
    dtb to paths."""
    args = [sys.executable, "-c", MKBOOTIMG_RUNNER, "--header_version", str(version),
            "--pagesize", str(page), "--cmdline", cmdline, "--board", board,
            "--os_version", os_version, "--os_patch_level", patch, "-o", out]
    for key, path in files.items():
        args += ["--" + key, path]
    fx.run_tool(*args)


def os_word(version, patch):
    a, b, c = (int(x) for x in version.split("."))
    y, m = (int(x) for x in patch.split("-"))
    return (a << 25) | (b << 18) | (c << 11) | ((y - 2000) << 4) | m


def boot_v3(version, kernel, ramdisk, signature=b"", cmdline=b"console=ttyS0",
            os_version="12.0.0", patch="2022-03"):
    header = b"ANDROID!" + struct.pack("<4I", len(kernel), len(ramdisk),
                                       os_word(os_version, patch), 1584 if version == 4 else 1580)
    header += bytes(16) + struct.pack("<I", version) + cmdline.ljust(1536, b"\0")
    if version == 4:
        header += struct.pack("<I", len(signature))
    parts = [header, kernel, ramdisk] + ([signature] if version == 4 else [])
    return b"".join(pad(p, 4096) for p in parts)


def vendor_boot(version, ramdisks, dtb, bootconfig=b"", page=4096, cmdline=b"androidboot.x=1",
                board=b"vendorboard"):
    """`ramdisks`: (name, type, board_id words, bytes) for version 4; one
    ramdisk's bytes for version 3."""
    if version == 3:
        ramdisk = ramdisks
    else:
        ramdisk = b"".join(r[3] for r in ramdisks)
    header = b"VNDRBOOT" + struct.pack("<5I", version, page, 0x10008000, 0x11000000, len(ramdisk))
    header += cmdline.ljust(2048, b"\0") + struct.pack("<I", 0x10000100) + board.ljust(16, b"\0")
    header += struct.pack("<IIQ", 2128 if version == 4 else 2112, len(dtb), 0x11f00000)
    table = b""
    if version == 4:
        offset = 0
        for name, kind, board_id, data in ramdisks:
            table += struct.pack("<III32s16I", len(data), offset, kind, name.encode(), *board_id)
            offset += len(data)
        header += struct.pack("<4I", len(table), len(ramdisks), 108, len(bootconfig))
    parts = [header, ramdisk, dtb] + ([table, bootconfig] if version == 4 else [])
    return b"".join(pad(p, page) for p in parts)


def avb_footer(image, partition_size, vbmeta):
    """The image, its vbmeta at the next 4096 bytes and the footer at the end."""
    vbmeta_offset = (len(image) + 4095) // 4096 * 4096
    body = image + bytes(vbmeta_offset - len(image)) + vbmeta
    footer = b"AVBf" + struct.pack(">IIQQQ", 1, 0, len(image), vbmeta_offset, len(vbmeta))
    footer += bytes(28)
    return body + bytes(partition_size - len(body) - 64) + footer


def parse_avb_footer(image):
    tail = image[-64:]
    assert tail[:4] == b"AVBf"
    return struct.unpack(">QQQ", tail[12:36])


def with_dt(image, dt, page=2048):
    """A version 0 image given a device tree section as old vendors' tools
    wrote it: the size where header_version is, the id hashing it too."""
    head = bytearray(image[:page])
    kernel, ramdisk, second = struct.unpack_from("<I4xI4xI", head, 8)
    sections = []
    offset = page
    for size in (kernel, ramdisk, second):
        sections.append(image[offset:offset + size])
        offset += -(-size // page) * page
    body = image[:offset]
    sha = hashlib.sha1()
    for data in sections + [dt]:
        sha.update(data + struct.pack("<I", len(data)))
    struct.pack_into("<I", head, 40, len(dt))
    head[576:608] = sha.digest().ljust(32, b"\0")
    return bytes(head) + body[page:] + pad(dt, page)


def boot_sections(image):
    """The sections of a version 0-2 image made by mkbootimg, in order."""
    kernel, ramdisk, second, page, version = struct.unpack_from("<I4xI4xI8xII", image, 8)
    sizes = [kernel, ramdisk, second]
    if version >= 1:
        sizes.append(struct.unpack_from("<I", image, 1632)[0])
    if version >= 2:
        sizes.append(struct.unpack_from("<I", image, 1648)[0])
    sections, offset = [], page
    for size in sizes:
        sections.append(image[offset:offset + size])
        offset += -(-size // page) * page
    return sections


def image_id(image, algorithm):
    digest = hashlib.new(algorithm)
    for data in boot_sections(image):
        digest.update(data + struct.pack("<I", len(data)))
    return digest.digest().ljust(32, b"\0")


def with_sha256_id(image):
    return image[:576] + image_id(image, "sha256") + image[608:]


def random_bytes(seed, size):
    return random.Random(seed).randbytes(size)
