"""An independent writer of Android OTA payloads (payload.bin, major version 2)
for the tests: a hand-written protobuf encoder for update_engine's
DeltaArchiveManifest, operations made from partition images (REPLACE,
REPLACE_BZ with Python's bz2, REPLACE_XZ with lzma, the vendors' zstd
operation 14 with Debian's zstd tool, ZERO, DISCARD and, for incremental
payloads, SOURCE_COPY, SOURCE_BSDIFF with Debian's bsdiff and BROTLI_BSDIFF
with the same patch as BSDF2 in brotli), and the file itself: "CrAU", the header, the
manifest, a metadata signature and the operations' data. Nothing here uses
the kit. Every field can be set by hand, so tests can write payloads that
lie."""

import bz2
import hashlib
import lzma
import struct
import subprocess

import bsdiff_patches as bp

REPLACE, REPLACE_BZ, MOVE, BSDIFF, SOURCE_COPY, SOURCE_BSDIFF, ZERO, DISCARD, REPLACE_XZ, \
    PUFFDIFF, BROTLI_BSDIFF, ZUCCHINI, LZ4DIFF_BSDIFF, LZ4DIFF_PUFFDIFF, REPLACE_ZSTD = range(15)

NAMES = ["REPLACE", "REPLACE_BZ", "MOVE", "BSDIFF", "SOURCE_COPY", "SOURCE_BSDIFF", "ZERO",
         "DISCARD", "REPLACE_XZ", "PUFFDIFF", "BROTLI_BSDIFF", "ZUCCHINI", "LZ4DIFF_BSDIFF",
         "LZ4DIFF_PUFFDIFF", "REPLACE_ZSTD"]

BLOCK = 4096


def type_name(kind):
    return NAMES[kind] if kind < len(NAMES) else "UNKNOWN_%d" % kind


def sha256(data):
    return hashlib.sha256(data).digest()


# ---------------------------------------------------------------------------
# The protobuf wire format, written by hand


def varint(value):
    """A varint; negative numbers as their 64-bit two's complement."""
    value &= (1 << 64) - 1
    out = bytearray()
    while True:
        byte = value & 0x7F
        value >>= 7
        if value:
            out.append(byte | 0x80)
        else:
            out.append(byte)
            return bytes(out)


def key(number, wire_type):
    return varint(number << 3 | wire_type)


def uint_field(number, value):
    return key(number, 0) + varint(value)


def bytes_field(number, data):
    if isinstance(data, str):
        data = data.encode("utf-8")
    return key(number, 2) + varint(len(data)) + data


def fixed32_field(number, value):
    return key(number, 5) + struct.pack("<I", value)


def fixed64_field(number, value):
    return key(number, 1) + struct.pack("<Q", value)


def optional(number, value, encode):
    return b"" if value is None else encode(number, value)


# ---------------------------------------------------------------------------
# The manifest


class Operation:
    """One InstallOperation. `dst` and `src` are lists of (start block, block
    count). `data` is the blob; `placed` is its offset once the payload is
    laid out. data_offset, data_length, data_hash and the lengths may be set
    by hand to lie. `extra` is appended to the encoded message as it is."""

    def __init__(self, kind, dst=(), data=b"", src=(), src_hash=None):
        self.kind = kind
        self.dst = list(dst)
        self.src = list(src)
        self.data = data
        self.placed = None
        self.data_offset = None
        self.data_length = None
        self.data_hash = sha256(data) if data else None
        self.src_hash = src_hash
        self.src_length = None
        self.dst_length = None
        self.extra = b""

    def encode(self):
        out = uint_field(1, self.kind)
        out += optional(2, self.placed if self.data_offset is None else self.data_offset,
                        uint_field)
        length = len(self.data) if self.data else None
        out += optional(3, length if self.data_length is None else self.data_length, uint_field)
        for start, count in self.src:
            out += bytes_field(4, extent(start, count))
        out += optional(5, self.src_length, uint_field)
        for start, count in self.dst:
            out += bytes_field(6, extent(start, count))
        out += optional(7, self.dst_length, uint_field)
        out += optional(8, self.data_hash, bytes_field)
        out += optional(9, self.src_hash, bytes_field)
        return out + self.extra


def extent(start, count):
    return uint_field(1, start) + uint_field(2, count)


class Partition:
    """One PartitionUpdate: the new image's size and hash (of `image` unless
    given), the old one's for an incremental payload, operations and the
    dm-verity fields."""

    def __init__(self, name, image, operations, old_image=None):
        self.name = name
        self.new_size = len(image)
        self.new_hash = sha256(image)
        self.old_size = None if old_image is None else len(old_image)
        self.old_hash = None if old_image is None else sha256(old_image)
        self.operations = operations
        self.hash_tree = None  # (data extent, tree extent, algorithm, salt)
        self.fec = None  # (data extent, fec extent, roots)
        self.version = None
        self.extra = b""

    def encode(self):
        out = bytes_field(1, self.name)
        if self.old_size is not None or self.old_hash is not None:
            out += bytes_field(6, optional(1, self.old_size, uint_field) +
                               optional(2, self.old_hash, bytes_field))
        out += bytes_field(7, optional(1, self.new_size, uint_field) +
                           optional(2, self.new_hash, bytes_field))
        for operation in self.operations:
            out += bytes_field(8, operation.encode())
        if self.hash_tree is not None:
            data, tree, algorithm, salt = self.hash_tree
            out += bytes_field(10, extent(*data)) + bytes_field(11, extent(*tree))
            out += bytes_field(12, algorithm) + bytes_field(13, salt)
        if self.fec is not None:
            data, fec, roots = self.fec
            out += bytes_field(14, extent(*data)) + bytes_field(15, extent(*fec))
            out += uint_field(16, roots)
        out += optional(17, self.version, bytes_field)
        return out + self.extra


class Group:
    def __init__(self, name, size, partitions):
        self.name = name
        self.size = size
        self.partitions = partitions

    def encode(self):
        out = bytes_field(1, self.name) + uint_field(2, self.size)
        for name in self.partitions:
            out += bytes_field(3, name)
        return out


class Payload:
    """A DeltaArchiveManifest and the file around it."""

    def __init__(self, partitions, minor=0, block_size=BLOCK):
        self.partitions = partitions
        self.minor = minor
        self.block_size = block_size
        self.groups = None  # a list of Group: dynamic partition metadata
        self.snapshot = True
        self.vabc = False
        self.vabc_compression = None
        self.cow_version = None
        self.max_timestamp = None
        self.security_patch_level = None
        self.partial = None
        self.version = 2
        self.signature = b"\x5a" * 267  # stands in for a Signatures message
        self.extra = b""

    def lay_out(self):
        """Places each operation's data after the one before; returns the
        blobs in that order."""
        blobs, offset = [], 0
        for partition in self.partitions:
            for operation in partition.operations:
                if operation.data:
                    operation.placed = offset
                    blobs.append(operation.data)
                    offset += len(operation.data)
        return b"".join(blobs)

    def manifest(self):
        out = uint_field(3, self.block_size) if self.block_size is not None else b""
        out += uint_field(12, self.minor)
        for partition in self.partitions:
            out += bytes_field(13, partition.encode())
        out += optional(14, self.max_timestamp, uint_field)
        if self.groups is not None:
            dynamic = b"".join(bytes_field(1, group.encode()) for group in self.groups)
            dynamic += uint_field(2, int(self.snapshot)) + uint_field(3, int(self.vabc))
            dynamic += optional(4, self.vabc_compression, bytes_field)
            dynamic += optional(5, self.cow_version, uint_field)
            out += bytes_field(15, dynamic)
        out += optional(16, self.partial, uint_field)
        out += optional(18, self.security_patch_level, bytes_field)
        return out + self.extra

    def bytes(self):
        blobs = self.lay_out()
        manifest = self.manifest()
        header = b"CrAU" + struct.pack(">QQI", self.version, len(manifest), len(self.signature))
        return header + manifest + self.signature + blobs

    def write(self, path):
        data = self.bytes()
        with open(path, "wb") as f:
            f.write(data)
        return data

    def blobs_offset(self):
        self.lay_out()
        return 24 + len(self.manifest()) + len(self.signature)


# ---------------------------------------------------------------------------
# Operations made from images


def compress(kind, data):
    if kind == REPLACE:
        return data
    if kind == REPLACE_BZ:
        return bz2.compress(data, 9)
    if kind == REPLACE_XZ:
        return lzma.compress(data, format=lzma.FORMAT_XZ, check=lzma.CHECK_CRC32)
    if kind == REPLACE_ZSTD:
        return subprocess.run(["zstd", "-q", "-c", "-19"], input=data, capture_output=True,
                              check=True).stdout
    raise ValueError("no compression for %s" % type_name(kind))


def blocks_of(image, block_size=BLOCK):
    return [image[i:i + block_size] for i in range(0, len(image), block_size)]


def runs(indices):
    """[(start, count)] of sorted block numbers."""
    out = []
    for index in indices:
        if out and out[-1][0] + out[-1][1] == index:
            out[-1][1] += 1
        else:
            out.append([index, 1])
    return [tuple(run) for run in out]


def full_operations(image, kinds, chunk=64, block_size=BLOCK):
    """Operations that write `image` (a whole number of blocks): its zero
    blocks in one ZERO operation and one DISCARD operation (half the runs
    each), the rest in chunks of `chunk` blocks taking `kinds` in turn; one
    data operation covers two chunks in reverse order (two extents)."""
    blocks = blocks_of(image, block_size)
    zero = bytes(block_size)
    data_blocks = [i for i, b in enumerate(blocks) if b != zero]
    zero_runs = runs([i for i, b in enumerate(blocks) if b == zero])
    operations = []
    chunks = [run for start, count in runs(data_blocks)
              for run in split_run(start, count, chunk)]
    for number, (start, count) in enumerate(chunks):
        kind = kinds[number % len(kinds)]
        data = b"".join(blocks[start:start + count])
        operations.append(Operation(kind, [(start, count)], compress(kind, data)))
    if len(chunks) >= 3:
        first, second = chunks[0], chunks[2]
        data = b"".join(blocks[second[0]:second[0] + second[1]]) + \
            b"".join(blocks[first[0]:first[0] + first[1]])
        operations[0] = Operation(REPLACE_XZ, [second, first], compress(REPLACE_XZ, data))
        del operations[2]
    if zero_runs:
        operations.append(Operation(ZERO, zero_runs[0::2]))
    if zero_runs[1::2]:
        operations.append(Operation(DISCARD, zero_runs[1::2]))
    return operations


def split_run(start, count, chunk):
    return [(s, min(chunk, start + count - s)) for s in range(start, start + count, chunk)]


def patch_operation(kind, start, old_piece, new_piece):
    """A SOURCE_BSDIFF (BSDIFF40) or BROTLI_BSDIFF (BSDF2, brotli streams)
    operation making `new_piece` at block `start` from `old_piece` at the
    same place."""
    patch = bp.bsdiff(old_piece, new_piece)
    if kind == BROTLI_BSDIFF:
        patch = bp.bsdf2(patch, (bp.BROTLI,) * 3)
    return Operation(kind, [(start, len(new_piece) // BLOCK)], patch,
                     src=[(start, len(old_piece) // BLOCK)], src_hash=sha256(old_piece))


def incremental_operations(old, new, chunk=16, block_size=BLOCK):
    """Operations that turn `old` into `new`: chunks of `new` found anywhere
    in `old` (at a chunk boundary) become SOURCE_COPY from there, with the
    hash of the blocks read; the others are patched from the chunk at the same
    place in `old`, SOURCE_BSDIFF and BROTLI_BSDIFF in turn, or REPLACE_XZ
    where `old` has none."""
    old_chunks = {}
    for start in range(0, len(old) // block_size, chunk):
        piece = old[start * block_size:(start + chunk) * block_size]
        old_chunks.setdefault(piece, (start, len(piece) // block_size))
    operations = []
    patches = [SOURCE_BSDIFF, BROTLI_BSDIFF]
    for start in range(0, len(new) // block_size, chunk):
        piece = new[start * block_size:(start + chunk) * block_size]
        count = len(piece) // block_size
        beside = old[start * block_size:(start + chunk) * block_size]
        if piece in old_chunks:
            source = old_chunks[piece]
            operations.append(Operation(SOURCE_COPY, [(start, count)], src=[source],
                                        src_hash=sha256(piece)))
        elif beside:
            operations.append(patch_operation(patches[0], start, beside, piece))
            patches.reverse()
        else:
            operations.append(Operation(REPLACE_XZ, [(start, count)], compress(REPLACE_XZ, piece)))
    return operations
