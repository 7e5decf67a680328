#!/usr/bin/env bash
# Times tandrel-kit's erofs extract and build on a lz4hc image of about
# 20,000 files (some 512 MiB) against Debian's fsck.erofs --extract and
# mkfs.erofs -zlz4hc,9, with the peak memory of each and the size of the
# image each build makes.
#
#   bench/erofs_bench.sh [--warm] [PATH-TO-tandrel-kit]
#
# Without a path it builds its own Release tandrel-kit in build/bench-kit.
# Each time is the median of three runs; the page cache is dropped before
# every run when allowed, otherwise (or with --warm) warmed by a first run.
# The fixtures (about 3 GiB) are made in build/bench-kit and removed at the end.
set -euo pipefail

usage_lines=2,12p
peak_goal_mib=128
size_goal=1.01
# shellcheck source=bench/bench_lib.sh
source "$(dirname "$0")/bench_lib.sh"

need_tools mkfs.erofs fsck.erofs python3
make_work erofs 4

# ---------------------------------------------------------------- fixtures
say "making fixtures in $work"
# 20,000 files in 400 folders: small and larger ones of random bytes, text
# and half-compressible data; about 700 MiB that lz4hc makes about 512 MiB.
python3 - "$work/tree" <<'PY'
import os, random, sys
root = sys.argv[1]
rng = random.Random(18)
text = b"".join(b"ro.product.property.%d=tandrel value\n" % i for i in range(40000))
for d in range(400):
    folder = os.path.join(root, "app%03d" % d, "lib" if d % 2 else "res")
    os.makedirs(folder)
    for f in range(50):
        path = os.path.join(folder, "file%02d.%s" % (f, "so" if f % 3 else "txt"))
        size = rng.choice([600, 2000, 6000, 12000, 30000, 60000, 150000])
        with open(path, "wb") as out:
            if f % 3 == 0:
                out.write(text[:size])
            elif f % 3 == 1:
                out.write(rng.randbytes(size))
            else:
                half = rng.randbytes(size // 2)
                out.write(half + bytes(size - len(half)))
PY
mkfs.erofs --quiet -zlz4hc,9 "$work/system.img" "$work/tree"
"$kit" erofs extract "$work/system.img" "$work/records/system" >/dev/null
files=$(find "$work/tree" -type f | wc -l)
image_mib=$(($(stat -c %s "$work/system.img") >> 20))

k=$(printf %q "$kit")
w=$(printf %q "$work")

row "extract (vs fsck.erofs --extract)" 0.7 \
    "$k erofs extract $w/system.img $w/a/system" \
    "fsck.erofs --extract=$w/b $w/system.img" "$work/a" "$work/b"
if ! diff -r "$work/tree" "$work/a/system" >/dev/null; then
    say "WARNING: the extracted tree differs from the original"
    mismatch=1
fi
row "build (vs mkfs.erofs -zlz4hc,9)" 0.7 \
    "$k erofs build $w/records/system $w/a.img --name system" \
    "mkfs.erofs --quiet -zlz4hc,9 $w/b.img $w/tree" "$work/a.img" "$work/b.img"
if ! fsck.erofs "$work/a.img" >/dev/null 2>&1; then
    say "WARNING: fsck.erofs finds errors in the built image"
    mismatch=1
fi
ours=$(stat -c %s "$work/a.img")
theirs=$(stat -c %s "$work/b.img")
size_ratio=$(awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "%.3f", a / b }')
say "image size: ours $ours bytes, mkfs.erofs $theirs bytes, ratio $size_ratio (goal $size_goal)"
echo "image size: ours $ours bytes, mkfs.erofs $theirs bytes, ratio $size_ratio (goal $size_goal)" >"$work/size"
if awk -v r="$size_ratio" -v g="$size_goal" 'BEGIN { exit !(r > g) }'; then
    echo "over goal: image size ratio $size_ratio, goal $size_goal" >>"$work/size"
fi
trap 'cat "$work/size"; rm -rf "$work"' EXIT

report "${image_mib} MiB EROFS image (lz4hc), $files files"
