#!/usr/bin/env python3
"""`tandrel-kit avb info` on AVB images written by the tests' own writer
(avb_images.py, from libavb's public layout, signed by Debian's openssl): a
phone maker's top-level vbmeta.img (a dozen properties, a hash descriptor for
boot, hashtree descriptors with FEC for product and vendor, a chain to
vbmeta_system, a kernel command line, rollback indexes above 0), a
vbmeta_system.img, a boot image with a hash footer and an ext4 system image
with a hashtree footer (Debian's mke2fs, veritysetup's tree), raw, sparse
(Debian's img2simg) and compressed; every algorithm; hostile blobs and
footers refused with their reason.

    python3 tests/kit/avb_test.py --kit PATH [--wine] [unittest options]

With --wine, PATH is tandrel-kit.exe, run through scripts/wine.sh with Z:
paths, and only the cases marked for Wine run.
"""

import hashlib
import lzma
import os
import shutil
import struct
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import avb_images as avb  # noqa: E402
import fixtures as fx  # noqa: E402
import kit_runner as kr  # noqa: E402

IMAGES = None
KIB = 1024
MIB = 1 << 20


def properties():
    """What a phone maker's vbmeta carries: fingerprints and patch levels."""
    names = ["system", "vendor", "product", "odm", "system_ext", "boot"]
    pairs = [("com.android.build.%s.fingerprint" % name,
              "Tandrel/phone/phone:14/UP1A.231005.007/10754064:user/release-keys")
             for name in names]
    pairs += [("com.android.build.%s.security_patch" % name, "2026-11-05") for name in names]
    return pairs


class Images:
    """The fixtures, made once: keys, a phone's vbmeta set and partitions."""

    def __init__(self, work):
        self.folder = work / "images"
        self.folder.mkdir()
        self.key2048 = avb.Key(str(self.folder), 2048)
        self.key4096 = avb.Key(str(self.folder), 4096)
        self.make_partitions()
        self.make_vbmeta()

    def make_partitions(self):
        self.boot = self.folder / "boot.img"
        self.boot.write_bytes(b"ANDROID!" + fx.seeded_bytes(7, 300 * KIB))
        self.boot_descriptor = avb.add_hash_footer(
            str(self.boot), 1 * MIB, "boot", bytes(range(32)), "SHA256_RSA4096", self.key4096,
            rollback_index=2)
        tree = self.folder / "tree"
        (tree / "etc").mkdir(parents=True)
        (tree / "etc" / "build.prop").write_text("ro.build.version.sdk=34\n" * 200)
        (tree / "etc" / "data.bin").write_bytes(fx.seeded_bytes(8, 100 * KIB))
        self.system = self.folder / "system.img"
        fx.make_ext4(str(tree), str(self.system), "512K")
        self.system_data = self.system.read_bytes()
        self.system_descriptor = avb.add_hashtree_footer(
            str(self.system), 1 * MIB, "system", bytes.fromhex("5a" * 20), fec_roots=2,
            algorithm="SHA256_RSA2048", key=self.key2048, rollback_index=3, location=1)

    def make_vbmeta(self):
        self.properties = properties()
        self.descriptors = [avb.property_descriptor(k, v) for k, v in self.properties]
        self.descriptors += [
            self.boot_descriptor,
            avb.hashtree_descriptor("product", 64 * MIB, 64 * MIB, 516 * 4096, b"\x11" * 32,
                                    b"\x22" * 32, 2, 64 * MIB + 516 * 4096, 65 * 4096),
            avb.hashtree_descriptor("vendor", 32 * MIB, 32 * MIB, 260 * 4096, b"\x33" * 32,
                                    b"\x44" * 32, 2, 32 * MIB + 260 * 4096, 33 * 4096,
                                    flags=1),
            avb.chain_descriptor("vbmeta_system", 1, self.key2048.avb_public_key()),
            avb.kernel_cmdline_descriptor("androidboot.hardware=tandrel", flags=2),
        ]
        self.vbmeta = self.folder / "vbmeta.img"
        self.vbmeta.write_bytes(avb.padded(avb.vbmeta_blob(
            self.descriptors, "SHA256_RSA4096", self.key4096, rollback_index=1767225600,
            location=0, release="avbtool 1.3.0"), 4096))
        self.vbmeta_system = self.folder / "vbmeta_system.img"
        self.vbmeta_system.write_bytes(avb.vbmeta_blob(
            [self.system_descriptor], "SHA256_RSA2048", self.key2048, rollback_index=3,
            location=1))


def info_lines(text):
    """The `key: value` lines of `avb info`, as pairs in order."""
    pairs = []
    for line in text.splitlines():
        key, _, value = line.partition(":")
        pairs.append((key, value[1:] if value.startswith(" ") else value))
    return pairs


def descriptors_of(pairs):
    """The descriptors in `avb info` lines: (kind, {field: value}) in order."""
    found = []
    for key, value in pairs:
        if key == "descriptor":
            found.append((value, {}))
        elif key.startswith("  "):
            found[-1][1][key.strip()] = value
    return found


def header_of(pairs):
    return {key: value for key, value in pairs if not key.startswith(" ") and key != "descriptor"}


def expected_fields(raw):
    """The fields the independent reader finds in one descriptor's bytes."""
    tag, size = struct.unpack(">QQ", raw[:16])
    body = raw[16:16 + size]
    if tag == 0:
        key_size, value_size = struct.unpack(">QQ", body[:16])
        key = body[16:16 + key_size]
        value = body[17 + key_size:17 + key_size + value_size]
        return "property", {"key": key.decode(), "value": value.decode()}
    if tag == 1:
        (version, image_size, tree_offset, tree_size, data_block, hash_block, roots, fec_offset,
         fec_size) = struct.unpack(">IQQQIIIQQ", body[:56])
        algorithm = body[56:88].rstrip(b"\0").decode()
        name_len, salt_len, root_len, flags = struct.unpack(">IIII", body[88:104])
        rest = body[164:]
        return "hashtree", {
            "dm_verity_version": str(version), "image_size": str(image_size),
            "tree_offset": str(tree_offset), "tree_size": str(tree_size),
            "data_block_size": str(data_block), "hash_block_size": str(hash_block),
            "fec_num_roots": str(roots), "fec_offset": str(fec_offset),
            "fec_size": str(fec_size), "hash_algorithm": algorithm,
            "partition_name": rest[:name_len].decode(),
            "salt": rest[name_len:name_len + salt_len].hex(),
            "root_digest": rest[name_len + salt_len:name_len + salt_len + root_len].hex(),
            "flags": str(flags)}
    if tag == 2:
        image_size, = struct.unpack(">Q", body[:8])
        algorithm = body[8:40].rstrip(b"\0").decode()
        name_len, salt_len, digest_len, flags = struct.unpack(">IIII", body[40:56])
        rest = body[116:]
        return "hash", {
            "image_size": str(image_size), "hash_algorithm": algorithm,
            "partition_name": rest[:name_len].decode(),
            "salt": rest[name_len:name_len + salt_len].hex(),
            "digest": rest[name_len + salt_len:name_len + salt_len + digest_len].hex(),
            "flags": str(flags)}
    if tag == 3:
        flags, length = struct.unpack(">II", body[:8])
        return "kernel_cmdline", {"flags": str(flags), "command_line": body[8:8 + length].decode()}
    if tag == 4:
        location, name_len, key_len, flags = struct.unpack(">IIII", body[:16])
        rest = body[76:]
        return "chain_partition", {
            "rollback_index_location": str(location),
            "partition_name": rest[:name_len].decode(),
            "public_key_sha1": hashlib.sha1(rest[name_len:name_len + key_len]).hexdigest(),
            "flags": str(flags)}
    raise AssertionError("unknown tag %d" % tag)


class Info(kr.KitCase):
    def info(self, image):
        return info_lines(self.ok("avb", "info", image).out)

    @kr.on_wine
    def test_a_phones_vbmeta_shows_every_field(self):
        pairs = self.info(IMAGES.vbmeta)
        header = header_of(pairs)
        self.assertEqual(header["footer"], "no")
        self.assertEqual(header["partition_size"], str(IMAGES.vbmeta.stat().st_size))
        self.assertEqual(header["required_libavb_version"], "1.0")
        self.assertEqual(header["algorithm"], "SHA256_RSA4096")
        self.assertEqual(header["rollback_index"], "1767225600")
        self.assertEqual(header["rollback_index_location"], "0")
        self.assertEqual(header["flags"], "0")
        self.assertEqual(header["release_string"], "avbtool 1.3.0")
        self.assertEqual(header["public_key_sha1"],
                         hashlib.sha1(IMAGES.key4096.avb_public_key()).hexdigest())
        blob = IMAGES.vbmeta.read_bytes()
        auth_size, aux_size = struct.unpack(">QQ", blob[12:28])
        self.assertEqual(header["authentication_block_size"], str(auth_size))
        self.assertEqual(header["auxiliary_block_size"], str(aux_size))
        aux = blob[256 + auth_size:256 + auth_size + aux_size]
        self.assertEqual(header["hash"], hashlib.sha256(blob[:256] + aux).hexdigest())
        self.assertEqual(descriptors_of(pairs), [expected_fields(d) for d in IMAGES.descriptors])

    def test_footers_are_read_from_raw_sparse_and_compressed_images(self):
        sparse = self.dir / "system_sparse.img"
        fx.run_tool("img2simg", str(IMAGES.system), str(sparse))
        packed = self.dir / "boot.img.xz"
        packed.write_bytes(lzma.compress(IMAGES.boot.read_bytes()))
        boot, system = IMAGES.boot.read_bytes(), IMAGES.system.read_bytes()
        rows = [
            (IMAGES.boot, boot, IMAGES.boot_descriptor, 300 * KIB + 8, "SHA256_RSA4096", "2"),
            (packed, boot, IMAGES.boot_descriptor, 300 * KIB + 8, "SHA256_RSA4096", "2"),
            (IMAGES.system, system, IMAGES.system_descriptor, len(IMAGES.system_data),
             "SHA256_RSA2048", "3"),
            (sparse, system, IMAGES.system_descriptor, len(IMAGES.system_data),
             "SHA256_RSA2048", "3"),
        ]
        for image, raw, descriptor, original, algorithm, rollback in rows:
            with self.subTest(image=image.name):
                pairs = self.info(image)
                header = header_of(pairs)
                self.assertEqual(header["footer"], "yes")
                self.assertEqual(header["partition_size"], str(MIB))
                self.assertEqual(header["footer_version"], "1.0")
                self.assertEqual(header["original_image_size"], str(original))
                self.assertEqual(header["algorithm"], algorithm)
                self.assertEqual(header["rollback_index"], rollback)
                offset, size = int(header["vbmeta_offset"]), int(header["vbmeta_size"])
                self.assertEqual(raw[offset:offset + 4], b"AVB0")
                self.assertEqual(struct.unpack(">QQQ", raw[-52:-28]), (original, offset, size))
                self.assertEqual(descriptors_of(pairs), [expected_fields(descriptor)])

    def test_every_algorithm_is_named_with_its_hash(self):
        for name, (_, hash_name, bits) in avb.ALGORITHMS.items():
            if bits == 8192:
                continue  # the key takes long to make; 2048 and 4096 cover both hashes
            with self.subTest(algorithm=name):
                key = {2048: IMAGES.key2048, 4096: IMAGES.key4096}.get(bits)
                blob = avb.vbmeta_blob([avb.property_descriptor("k", "v")], name, key)
                image = self.dir / ("%s.img" % name)
                image.write_bytes(blob)
                header = header_of(self.info(image))
                self.assertEqual(header["algorithm"], name)
                auth_size = struct.unpack(">Q", blob[12:20])[0]
                aux = blob[256 + auth_size:]
                expected = hashlib.new(hash_name, blob[:256] + aux).hexdigest() if hash_name else ""
                self.assertEqual(header["hash"], expected)
                self.assertEqual(header["signature_size"], str(bits // 8))

    def test_unknown_descriptors_and_binary_values_are_shown_not_refused(self):
        unknown = avb.descriptor(77, b"\x01\x02\x03\x04\x05\x06\x07\x08")
        blob = avb.vbmeta_blob([unknown, avb.property_descriptor("bin", b"\x00\xff\\x")])
        image = self.dir / "odd.img"
        image.write_bytes(blob)
        self.assertEqual(descriptors_of(self.info(image)), [
            ("unknown", {"tag": "77", "data": "0102030405060708"}),
            ("property", {"key": "bin", "value": "\\x00\\xFF\\x5Cx"}),
        ])


def openssl(*args):
    return fx.run_tool("openssl", *[str(a) for a in args])


class PublicKey(kr.KitCase):
    """`avb key`: the public half in AVB's form, from a given key or the
    tool root's own, made once."""

    def test_a_given_key_gives_aosps_bytes(self):
        pkcs1 = self.dir / "pkcs1.pem"
        openssl("rsa", "-in", IMAGES.key4096.pem, "-traditional", "-out", pkcs1)
        self.assertIn(b"BEGIN RSA PRIVATE KEY", pkcs1.read_bytes())
        self.assertIn(b"BEGIN PRIVATE KEY", Path(IMAGES.key2048.pem).read_bytes())
        for key, pem in ((IMAGES.key2048, Path(IMAGES.key2048.pem)), (IMAGES.key4096, pkcs1)):
            with self.subTest(bits=key.bits, pem=pem.name):
                out = self.dir / ("pkmd%d.bin" % key.bits)
                self.ok("avb", "key", out, "--key", pem)
                self.assertEqual(out.read_bytes(), key.avb_public_key())

    @kr.on_wine
    def test_a_key_and_output_under_chinese_names(self):
        folder = self.dir / "密钥 文件夹"
        folder.mkdir()
        pem = folder / "签名.pem"
        shutil.copyfile(IMAGES.key2048.pem, pem)
        out = self.dir / "输出" / "公钥.bin"
        out.parent.mkdir()
        self.ok("avb", "key", out, "--key", pem)
        self.assertEqual(out.read_bytes(), IMAGES.key2048.avb_public_key())

    def test_the_root_key_is_made_once_and_never_replaced(self):
        tools = self.dir / "root" / "bin" / "tools"
        tools.mkdir(parents=True)
        program = tools / self.runner.kit.name
        os.link(self.runner.kit, program)
        pem = self.dir / "root" / "bin" / "avb" / "tandrel_avb.pem"
        first = self.kit("avb", "key", self.dir / "one.bin", program=program)
        self.assertEqual(first.returncode, 0, first.text)
        self.assertIn("已生成签名密钥", first.out)
        text = openssl("rsa", "-in", pem, "-noout", "-text").stdout.decode()
        self.assertIn("Private-Key: (4096 bit", text)
        modulus = int(openssl("rsa", "-in", pem, "-noout", "-modulus").stdout.decode()
                      .strip().split("=", 1)[1], 16)
        self.assertEqual((self.dir / "one.bin").read_bytes(), avb.avb_public_key(modulus, 4096))
        kept = pem.read_bytes()
        again = self.kit("avb", "key", self.dir / "two.bin", program=program)
        self.assertEqual(again.returncode, 0, again.text)
        self.assertNotIn("已生成签名密钥", again.out)
        self.assertEqual(pem.read_bytes(), kept)
        self.assertEqual((self.dir / "two.bin").read_bytes(), (self.dir / "one.bin").read_bytes())

    def test_keys_that_will_not_do_are_refused_and_nothing_is_written(self):
        small = self.dir / "small.pem"
        openssl("genrsa", "-out", small, "1024")
        curve = self.dir / "curve.pem"
        openssl("ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", curve)
        text = self.dir / "text.pem"
        text.write_text("not a key\n")
        huge = self.dir / "huge.pem"
        huge.write_bytes(b"-" * (2 * MIB))
        rows = [
            (small, "AVB 只接受 2048、4096 或 8192 位"),
            (curve, "不是 RSA 密钥"),
            (text, "无法读取 PEM 私钥"),
            (huge, "不是 PEM 密钥"),
            (self.dir / "missing.pem", "missing.pem"),
        ]
        for pem, message in rows:
            with self.subTest(pem=pem.name):
                self.refused("avb", "key", self.dir / "out.bin", "--key", pem, message=message)
                self.assertFalse((self.dir / "out.bin").exists())
        key = self.dir / "key.pem"
        shutil.copyfile(IMAGES.key2048.pem, key)
        result = self.kit("avb", "key", key, "--key", key)
        self.assertEqual(result.returncode, 2, result.text)
        self.assertIn("就是密钥文件", result.err)
        self.assertEqual(key.read_bytes(), Path(IMAGES.key2048.pem).read_bytes())


def patched(data, offset, fmt, *values):
    data = bytearray(data)
    struct.pack_into(fmt, data, offset, *values)
    return bytes(data)


class Hostile(kr.KitCase):
    """Damaged and lying blobs and footers: each refused with its reason."""

    def test_lying_blobs_are_refused_with_their_reason(self):
        good = avb.vbmeta_blob([avb.property_descriptor("k", "v"),
                                avb.hash_descriptor("boot", 4096, b"s" * 4, b"d" * 32)],
                               "SHA256_RSA2048", IMAGES.key2048)
        auth = struct.unpack(">Q", good[12:20])[0]
        descriptors = 256 + auth  # the descriptors start the auxiliary block
        first = struct.unpack(">Q", good[descriptors + 8:descriptors + 16])[0]
        second = descriptors + 16 + first
        rows = [
            ("not AVB", b"\0" * 4096, "没有 AVB 数据"),
            ("header cut short", good[:200], "缺少 AVB0 头"),
            ("libavb 2.0 wanted", patched(good, 4, ">I", 2), "需要 libavb 2.0"),
            ("block not a multiple of 64", patched(good, 12, ">Q", auth + 8), "不是 64 的倍数"),
            ("blocks past the blob", patched(good, 20, ">Q", 64 * KIB), "超过 65536 字节"),
            ("block sizes that wrap", patched(good, 12, ">QQ", 2 ** 64 - 64, 128),
             "超过 65536 字节"),
            ("blocks past the file", good[:len(good) - 64], "超出它所在的数据"),
            ("unknown algorithm", patched(good, 28, ">I", 99), "未知的签名算法 99"),
            ("hash past its block", patched(good, 32, ">Q", auth - 8), "哈希"),
            ("signature offset that wraps", patched(good, 48, ">Q", 2 ** 64 - 1), "签名"),
            ("descriptors past their block", patched(good, 104, ">Q", 64 * KIB - 1), "描述符"),
            ("a descriptor longer than the rest", patched(good, descriptors + 8, ">Q", 4096),
             "超出描述符区"),
            ("a length not a multiple of 8", patched(good, descriptors + 8, ">Q", first - 4),
             "不是 8 的倍数"),
            ("a key size that wraps", patched(good, descriptors + 16, ">Q", 2 ** 64 - 1),
             "property 描述符的长度字段超出描述符"),
            ("a name longer than its descriptor", patched(good, second + 16 + 40, ">I", 999),
             "hash 描述符的长度字段超出描述符"),
            ("a hash descriptor cut short", patched(good, second + 8, ">Q", 64),
             "比它的固定部分还短"),
        ]
        for what, blob, message in rows:
            with self.subTest(what):
                image = self.dir / "hostile.img"
                image.write_bytes(blob)
                self.refused("avb", "info", image, message=message)

    def test_lying_footers_are_refused(self):
        image = IMAGES.boot.read_bytes()
        size = len(image)
        end = size - 64
        rows = [
            ("vbmeta past the image", patched(image, end + 20, ">Q", size), "尾部指向镜像之外"),
            ("offset that wraps", patched(image, end + 20, ">Q", 2 ** 64 - 16), "尾部指向镜像之外"),
            ("original size past the image", patched(image, end + 12, ">Q", size),
             "尾部指向镜像之外"),
            ("vbmeta over 64 KiB", patched(image, end + 28, ">Q", 64 * KIB + 64), "超过 65536 字节"),
            ("footer version 2", patched(image, end + 4, ">I", 2), "版本 2.0 不受支持"),
            ("footer pointing at no vbmeta", patched(image, end + 20, ">Q", 0), "缺少 AVB0 头"),
            ("image only a footer", image[-64:], "尾部指向镜像之外"),
        ]
        for what, data, message in rows:
            with self.subTest(what):
                path = self.dir / "hostile.img"
                path.write_bytes(data)
                self.refused("avb", "info", path, message=message)


def make_images(work):
    global IMAGES
    IMAGES = Images(work)


if __name__ == "__main__":
    kr.run_kit_tests(__doc__.splitlines()[0], "tandrel-avb-", make_images)
