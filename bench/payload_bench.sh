#!/usr/bin/env bash
# Times tandrel-kit's payload extract on a full payload of three partitions
# (2 GiB in all, REPLACE_XZ in 2 MiB pieces as Android's generator makes them,
# a few ZERO runs) against Debian's xz -dc of the same xz data one piece after
# another, with the peak memory of the extraction.
#
#   bench/payload_bench.sh [--warm] [PATH-TO-tandrel-kit]
#
# Without a path it builds its own Release tandrel-kit in build/bench-kit.
# Each time is the median of three runs; the page cache is dropped before
# every run when allowed, otherwise (or with --warm) warmed by a first run.
# The fixtures (about 4 GiB) are made in build/bench-kit and removed at the end.
set -euo pipefail

usage_lines=2,13p
peak_goal_mib=256
# shellcheck source=bench/bench_lib.sh
source "$(dirname "$0")/bench_lib.sh"

need_tools xz python3
make_work payload 6

# ---------------------------------------------------------------- fixtures
say "making fixtures in $work"
# 48 different 2 MiB pieces of file-system-like data (text, tables of
# numbers, random bytes), each compressed once with xz -6 (CRC32 check, as
# the generator writes them); the partitions are runs of them, every 16th
# piece a zero run. payload.bin holds one xz blob per piece, and all.xz the
# same blobs end to end for the reference.
PYTHONPATH="$root/tests/kit" python3 - "$work" <<'EOF'
import hashlib
import lzma
import random
import struct
import sys
from concurrent.futures import ProcessPoolExecutor

import payload_writer as pw

work = sys.argv[1]
mib = 1 << 20
piece_blocks = 2 * mib // pw.BLOCK


def piece(seed):
    rng = random.Random(seed)
    words = [b"ro.vendor.%d" % i for i in range(2000)] + [b"libandroid_%d.so" % i for i in range(500)]
    out = bytearray()
    while len(out) < 2 * mib:
        kind = rng.random()
        if kind < 0.45:
            out += b" ".join(rng.choice(words) for _ in range(400)) + b"\n"
        elif kind < 0.75:
            out += struct.pack("<256I", *(rng.randrange(1 << 20) for _ in range(256)))
        else:
            out += rng.randbytes(4096)
    return bytes(out[:2 * mib])


def compressed(seed):
    data = piece(seed)
    blob = lzma.compress(data, format=lzma.FORMAT_XZ, check=lzma.CHECK_CRC32, preset=6)
    return data, blob


with ProcessPoolExecutor(2) as pool:
    pieces = list(pool.map(compressed, range(48)))

sizes = {"system": 1024 * mib, "vendor": 512 * mib, "product": 512 * mib}
partitions, order, at = [], [], 0
for p, (name, size) in enumerate(sizes.items()):
    operations, digest = [], hashlib.sha256()
    for i in range(size // (2 * mib)):
        if i % 16 == 15:
            operations.append(pw.Operation(pw.ZERO, [(i * piece_blocks, piece_blocks)]))
            digest.update(bytes(2 * mib))
            continue
        data, blob = pieces[(i * 7 + p) % len(pieces)]
        op = pw.Operation(pw.REPLACE_XZ, [(i * piece_blocks, piece_blocks)], blob)
        op.placed, at = at, at + len(blob)
        operations.append(op)
        order.append(blob)
        digest.update(data)
    partition = pw.Partition(name, b"", operations)
    partition.new_size, partition.new_hash = size, digest.digest()
    partitions.append(partition)

payload = pw.Payload(partitions)
manifest = payload.manifest()
with open(work + "/payload.bin", "wb") as out, open(work + "/all.xz", "wb") as reference:
    out.write(b"CrAU" + struct.pack(">QQI", 2, len(manifest), len(payload.signature)))
    out.write(manifest + payload.signature)
    for blob in order:
        out.write(blob)
        reference.write(blob)
EOF
k=$(printf %q "$kit")
w=$(printf %q "$work")

# Each run checks its images against the SHA-256 the fixture recorded (a
# mismatch fails the run), so the timing covers that check too.
row "payload extract, 2 GiB of xz (vs xz -dc)" 0.65 \
    "$k payload extract $w/payload.bin $w/out" \
    "sh -c 'xz -dc $w/all.xz > $w/ref.img'" "$work/out" "$work/ref.img"

# ---------------------------------------------------------------- report
report "full payload, three partitions of 2 GiB in all, REPLACE_XZ in 2 MiB pieces"
