"""Fixtures for the tool kit's command-line tests.

Independent writers and readers of the formats the kit handles (sparse images,
block transfer lists), small file trees, and ext4 images made from them with
Debian's mke2fs. Nothing here uses the kit itself.
"""

import os
import random
import struct
import subprocess
import zlib
from pathlib import Path

BLOCK = 4096
SPARSE_MAGIC = 0xED26FF3A
CHUNK_RAW = 0xCAC1
CHUNK_FILL = 0xCAC2
CHUNK_DONT_CARE = 0xCAC3
CHUNK_CRC32 = 0xCAC4
ZERO_BLOCK = bytes(BLOCK)


def seeded_bytes(seed, size):
    return random.Random(seed).randbytes(size)


def run_tool(*args, **kwargs):
    """Runs one of Debian's tools, raising with its output when it fails."""
    result = subprocess.run([str(a) for a in args], capture_output=True, **kwargs)
    if result.returncode != 0:
        raise RuntimeError(
            "%s failed (%d): %s" % (args[0], result.returncode, result.stderr.decode(errors="replace"))
        )
    return result


# ---------------------------------------------------------------------------
# File trees and ext4 images


def make_tree(root):
    """A small partition-like tree: random and compressible files, a file with
    holes, a repeated pattern, an empty file, a symlink and Chinese names."""
    root = Path(root)
    (root / "app").mkdir(parents=True)
    (root / "etc").mkdir()
    (root / "系统" / "字体").mkdir(parents=True)
    (root / "app" / "random.bin").write_bytes(seeded_bytes(1, 300 * 1024 + 123))
    lines = ["ro.build.prop.%d=value %d\n" % (i, i * 7) for i in range(4000)]
    (root / "etc" / "build.prop").write_text("".join(lines))
    with open(root / "etc" / "holes.bin", "wb") as f:
        f.write(seeded_bytes(2, 64 * 1024))
        f.seek(1024 * 1024)
        f.write(seeded_bytes(3, 8 * 1024))
        f.truncate(2 * 1024 * 1024)
    (root / "etc" / "pattern.bin").write_bytes(b"\x5a" * (4 * BLOCK))
    (root / "etc" / "empty").write_bytes(b"")
    (root / "系统" / "中文文件名.txt").write_text("你好，世界\n" * 500, encoding="utf-8")
    (root / "系统" / "字体" / "宋体.bin").write_bytes(seeded_bytes(4, 20000))
    os.symlink("../app/random.bin", root / "etc" / "link")


def make_ext4(tree, image, size="8M"):
    run_tool("mke2fs", "-q", "-F", "-t", "ext4", "-b", "4096", "-d", tree, image, size)
    run_tool("e2fsck", "-fn", image)


# ---------------------------------------------------------------------------
# Sparse images, written by hand


class Chunk:
    """One chunk of a hand-built sparse file. `blocks` is what the chunk header
    claims; `image` is what it expands to (None for a CRC chunk, and for
    chunks read back from a file)."""

    def __init__(self, kind, blocks, payload, image):
        self.kind = kind
        self.blocks = blocks
        self.payload = payload
        self.image = image


def raw_chunk(data, block_size=BLOCK):
    assert len(data) % block_size == 0
    return Chunk(CHUNK_RAW, len(data) // block_size, data, data)


def fill_chunk(word, blocks, block_size=BLOCK):
    return Chunk(CHUNK_FILL, blocks, word, word * (blocks * block_size // 4))


def skip_chunk(blocks, block_size=BLOCK):
    return Chunk(CHUNK_DONT_CARE, blocks, b"", b"\0" * (blocks * block_size))


def crc_chunk(value):
    return Chunk(CHUNK_CRC32, 0, struct.pack("<I", value), None)


def crc_of(chunks):
    """The CRC32 of the image the chunks expand to (skipped blocks as zeros)."""
    crc = 0
    for chunk in chunks:
        if chunk.image is not None:
            crc = zlib.crc32(chunk.image, crc)
    return crc


def expand(chunks):
    return b"".join(chunk.image for chunk in chunks if chunk.image is not None)


def sparse_bytes(chunks, block_size=BLOCK, file_header=28, chunk_header=12, total_blocks=None):
    """A sparse file of `chunks`; longer headers are padded with 0xEE so that a
    reader which ignores the header sizes reads garbage."""
    if total_blocks is None:
        total_blocks = sum(chunk.blocks for chunk in chunks)
    out = bytearray(
        struct.pack("<IHHHHIIII", SPARSE_MAGIC, 1, 0, file_header, chunk_header,
                    block_size, total_blocks, len(chunks), 0)
    )
    out += b"\xee" * (file_header - 28)
    for chunk in chunks:
        size = chunk_header + len(chunk.payload)
        out += struct.pack("<HHII", chunk.kind, 0, chunk.blocks, size)
        out += b"\xee" * (chunk_header - 12)
        out += chunk.payload
    return bytes(out)


def read_sparse(data):
    """(block size, total blocks, chunks) of a sparse file; the chunks carry
    their payload only. Raises when the chunks do not fill the file exactly."""
    magic, major, _, file_header, chunk_header, block_size, total_blocks, count, _ = \
        struct.unpack_from("<IHHHHIIII", data)
    if magic != SPARSE_MAGIC or major != 1:
        raise ValueError("not a sparse file")
    offset, chunks = file_header, []
    for _ in range(count):
        kind, _, blocks, size = struct.unpack_from("<HHII", data, offset)
        chunks.append(Chunk(kind, blocks, data[offset + chunk_header:offset + size], None))
        offset += size
    if offset != len(data):
        raise ValueError("the chunks end at %d, the file at %d" % (offset, len(data)))
    return block_size, total_blocks, chunks


def split_sparse(data, parts):
    """Splits a sparse file into `parts` files of the same image, each holding
    a run of the chunks and skipping the blocks of the others."""
    block_size, total_blocks, chunks = read_sparse(data)
    if len(chunks) < parts:
        raise ValueError("too few chunks to split")
    files, start, position = [], 0, 0
    for i in range(parts):
        stop = len(chunks) * (i + 1) // parts
        mine = chunks[start:stop]
        blocks = sum(c.blocks for c in mine)
        after = total_blocks - position - blocks
        pieces = ([skip_chunk(position, block_size)] if position else []) + mine
        pieces += [skip_chunk(after, block_size)] if after else []
        files.append(sparse_bytes(pieces, block_size, total_blocks=total_blocks))
        start, position = stop, position + blocks
    return files


# ---------------------------------------------------------------------------
# Block transfer lists


def parse_ranges(text):
    numbers = [int(n) for n in text.split(",")]
    if numbers[0] != len(numbers) - 1 or numbers[0] % 2:
        raise ValueError("bad range set " + text)
    return [(numbers[i], numbers[i + 1]) for i in range(1, len(numbers), 2)]


def parse_transfer_list(text):
    """(version, stated new blocks, [(command, ranges)]) of a full-update list."""
    lines = [line.rstrip("\r") for line in text.split("\n")]
    while lines and not lines[-1]:
        lines.pop()
    version, total = int(lines[0]), int(lines[1])
    first = 2 if version == 1 else 4
    commands = []
    for line in lines[first:]:
        words = line.split()
        if not words:
            continue
        if words[0] in ("new", "zero", "erase"):
            commands.append((words[0], parse_ranges(words[1])))
        elif words[0] == "stash":
            commands.append(("stash", parse_ranges(words[2])))
        elif words[0] == "free":
            commands.append(("free", []))
        else:
            raise ValueError("not a full-update command: " + line)
    return version, total, commands


def apply_transfer_list(text, dat):
    """The image a full-update list builds from its .new.dat."""
    _, _, commands = parse_transfer_list(text)
    end = max((e for _, ranges in commands for _, e in ranges), default=0)
    image = bytearray(end * BLOCK)
    taken = 0
    for name, ranges in commands:
        for begin, stop in ranges:
            length = (stop - begin) * BLOCK
            if name == "new":
                piece = dat[taken:taken + length]
                if len(piece) != length:
                    raise ValueError(".new.dat too short")
                image[begin * BLOCK:stop * BLOCK] = piece
                taken += length
            elif name in ("zero", "erase"):
                image[begin * BLOCK:stop * BLOCK] = bytes(length)
    return bytes(image)


def new_blocks(commands):
    return sum(e - b for name, ranges in commands if name == "new" for b, e in ranges)


def range_text(ranges):
    """"4,0,10,20,30" for [(0, 10), (20, 30)]."""
    return ",".join([str(2 * len(ranges))] + ["%d,%d" % (b, e) for b, e in ranges])


def nonzero_blocks_list(image):
    """A version 4 list naming only the image's non-zero blocks with `new`
    (nothing about the zero ones), and its .new.dat."""
    blocks = [i for i in range(len(image) // BLOCK) if image[i * BLOCK:(i + 1) * BLOCK] != ZERO_BLOCK]
    ranges = []
    for block in blocks:
        if ranges and ranges[-1][1] == block:
            ranges[-1][1] += 1
        else:
            ranges.append([block, block + 1])
    text = "4\n%d\n0\n0\nnew %s\n" % (len(blocks), range_text(ranges))
    return text, b"".join(image[i * BLOCK:(i + 1) * BLOCK] for i in blocks)
