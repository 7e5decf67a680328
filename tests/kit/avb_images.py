"""Android Verified Boot 2.0 images written and read for the tests, from the
public layout of libavb's headers (avb_footer.h, avb_vbmeta_image.h and the
descriptor headers), independent of the kit: vbmeta blobs signed with
Debian's openssl (PKCS#1 v1.5), hash and hashtree footers (the tree from
veritysetup, FEC parity from fec_parity), and a reader that checks what they
hold. Big-endian throughout."""

import hashlib
import os
import struct
import subprocess
import tempfile

import fec_parity

FOOTER_SIZE = 64
HEADER_SIZE = 256

# name: (number, hash name, key bits)
ALGORITHMS = {
    "NONE": (0, None, 0),
    "SHA256_RSA2048": (1, "sha256", 2048),
    "SHA256_RSA4096": (2, "sha256", 4096),
    "SHA256_RSA8192": (3, "sha256", 8192),
    "SHA512_RSA2048": (4, "sha512", 2048),
    "SHA512_RSA4096": (5, "sha512", 4096),
    "SHA512_RSA8192": (6, "sha512", 8192),
}


def padded(data, unit):
    return data + bytes(-len(data) % unit)


# ------------------------------------------------------------------- keys


class Key:
    """An RSA key made by openssl, with its AVB form."""

    def __init__(self, folder, bits):
        self.bits = bits
        self.pem = os.path.join(folder, "key%d.pem" % bits)
        if not os.path.exists(self.pem):
            subprocess.run(["openssl", "genrsa", "-out", self.pem, str(bits)], check=True,
                           capture_output=True)
        text = subprocess.run(["openssl", "rsa", "-in", self.pem, "-noout", "-modulus"],
                              check=True, capture_output=True, text=True).stdout
        self.modulus = int(text.strip().split("=", 1)[1], 16)

    def avb_public_key(self):
        return avb_public_key(self.modulus, self.bits)

    def sign(self, data, hash_name):
        """PKCS#1 v1.5 signature of data's digest with its DigestInfo."""
        with tempfile.NamedTemporaryFile() as message:
            message.write(data)
            message.flush()
            return subprocess.run(["openssl", "dgst", "-" + hash_name, "-sign", self.pem,
                                   message.name], check=True, capture_output=True).stdout


def avb_public_key(modulus, bits):
    n0inv = (-pow(modulus, -1, 2 ** 32)) % 2 ** 32
    rr = pow(2, 2 * bits, modulus)
    size = bits // 8
    return struct.pack(">II", bits, n0inv) + modulus.to_bytes(size, "big") + rr.to_bytes(size, "big")


# ------------------------------------------------------------ descriptors


def descriptor(tag, body):
    body = padded(body, 8)
    return struct.pack(">QQ", tag, len(body)) + body


def property_descriptor(key, value):
    key = key.encode() if isinstance(key, str) else key
    value = value.encode() if isinstance(value, str) else value
    return descriptor(0, struct.pack(">QQ", len(key), len(value)) + key + b"\0" + value + b"\0")


def algorithm_field(name):
    return name.encode().ljust(32, b"\0")


def hashtree_descriptor(name, image_size, tree_offset, tree_size, salt, root, fec_roots=0,
                        fec_offset=0, fec_size=0, block=4096, hash_name="sha256", flags=0):
    name = name.encode()
    fixed = struct.pack(">IQQQIIIQQ", 1, image_size, tree_offset, tree_size, block, block,
                        fec_roots, fec_offset, fec_size)
    fixed += algorithm_field(hash_name)
    fixed += struct.pack(">IIII", len(name), len(salt), len(root), flags) + bytes(60)
    return descriptor(1, fixed + name + salt + root)


def hash_descriptor(name, image_size, salt, digest, hash_name="sha256", flags=0):
    name = name.encode()
    fixed = struct.pack(">Q", image_size) + algorithm_field(hash_name)
    fixed += struct.pack(">IIII", len(name), len(salt), len(digest), flags) + bytes(60)
    return descriptor(2, fixed + name + salt + digest)


def kernel_cmdline_descriptor(line, flags=0):
    line = line.encode()
    return descriptor(3, struct.pack(">II", flags, len(line)) + line)


def chain_descriptor(name, location, public_key, flags=0):
    name = name.encode()
    fixed = struct.pack(">IIII", location, len(name), len(public_key), flags) + bytes(60)
    return descriptor(4, fixed + name + public_key)


# ------------------------------------------------------------ vbmeta blob


def vbmeta_blob(descriptors, algorithm="NONE", key=None, rollback_index=0, flags=0,
                location=0, release="avbtool 1.3.0", metadata=b"", required=(1, 0)):
    """A vbmeta blob in avbtool's layout: the auxiliary block holds the
    descriptors, the key and its metadata; the authentication block the hash
    and the signature."""
    number, hash_name, bits = ALGORITHMS[algorithm]
    descriptor_bytes = b"".join(descriptors)
    public_key = key.avb_public_key() if key else b""
    auxiliary = padded(descriptor_bytes + public_key + metadata, 64)
    hash_size = hashlib.new(hash_name).digest_size if hash_name else 0
    signature_size = bits // 8
    authentication_size = len(padded(bytes(hash_size + signature_size), 64))
    header = b"AVB0" + struct.pack(
        ">IIQQIQQQQQQQQQQQII", required[0], required[1], authentication_size, len(auxiliary),
        number, 0, hash_size, hash_size, signature_size,
        len(descriptor_bytes), len(public_key),
        len(descriptor_bytes) + len(public_key), len(metadata),
        0, len(descriptor_bytes), rollback_index, flags, location)
    header += release.encode().ljust(48, b"\0") + bytes(80)
    assert len(header) == HEADER_SIZE
    if hash_name:
        digest = hashlib.new(hash_name, header + auxiliary).digest()
        signature = key.sign(header + auxiliary, hash_name)
    else:
        digest = signature = b""
    authentication = padded(digest + signature, 64)
    assert len(authentication) == authentication_size
    return header + authentication + auxiliary


def footer(original_size, vbmeta_offset, vbmeta_size):
    return b"AVBf" + struct.pack(">IIQQQ", 1, 0, original_size, vbmeta_offset,
                                 vbmeta_size) + bytes(28)


# ---------------------------------------------------------------- footers


def add_hash_footer(image, partition_size, name, salt, algorithm="NONE", key=None, **vbmeta):
    """Appends a hash descriptor's vbmeta and a footer to a boot-like image
    file, padding it to partition_size. Returns the descriptor."""
    with open(image, "rb") as f:
        data = f.read()
    digest = hashlib.sha256(salt + data).digest()
    described = hash_descriptor(name, len(data), salt, digest)
    blob = vbmeta_blob([described], algorithm, key, **vbmeta)
    offset = len(padded(data, 4096))
    assert offset + len(blob) + FOOTER_SIZE <= partition_size
    with open(image, "wb") as f:
        f.write(padded(data, 4096) + blob)
        f.write(bytes(partition_size - FOOTER_SIZE - f.tell()))
        f.write(footer(len(data), offset, len(blob)))
    return described


def hash_tree(data, salt, block=4096):
    """dm-verity's tree of data (a whole number of blocks) as veritysetup
    writes it (top level first), and its root digest."""
    with tempfile.TemporaryDirectory() as folder:
        data_path = os.path.join(folder, "data")
        tree_path = os.path.join(folder, "tree")
        with open(data_path, "wb") as f:
            f.write(data)
        text = subprocess.run(
            ["veritysetup", "format", "--no-superblock", "--format=1", "--hash=sha256",
             "--data-block-size=%d" % block, "--hash-block-size=%d" % block,
             "--salt=" + (salt.hex() or "-"), data_path, tree_path],
            check=True, capture_output=True, text=True).stdout
        root = next(line.split(":", 1)[1].strip() for line in text.splitlines()
                    if line.startswith("Root hash:"))
        with open(tree_path, "rb") as f:
            tree = f.read()
    return tree, bytes.fromhex(root)


def add_hashtree_footer(image, partition_size, name, salt, fec_roots=0, algorithm="NONE",
                        key=None, **vbmeta):
    """Appends the hash tree, FEC parity (when fec_roots), vbmeta and a
    footer to a file system image, padding it to partition_size. Returns
    the descriptor."""
    with open(image, "rb") as f:
        data = padded(f.read(), 4096)
    tree, root = hash_tree(data, salt) if data else (b"", hashlib.sha256(salt + bytes(4096)).digest())
    fec = fec_parity.parity(data + tree, fec_roots) if fec_roots else b""
    described = hashtree_descriptor(name, len(data), len(data), len(tree), salt, root, fec_roots,
                                    len(data) + len(tree) if fec else 0, len(fec))
    blob = vbmeta_blob([described], algorithm, key, **vbmeta)
    offset = len(data) + len(tree) + len(fec)
    assert offset + len(blob) + FOOTER_SIZE <= partition_size
    with open(image, "wb") as f:
        f.write(data + tree + fec + blob)
        f.write(bytes(partition_size - FOOTER_SIZE - f.tell()))
        f.write(footer(len(data), offset, len(blob)))
    return described
