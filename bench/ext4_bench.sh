#!/usr/bin/env bash
# Times tandrel-kit's ext4 extract and build on a 512 MiB image of about
# 20,000 files against Debian's debugfs (rdump), cp -a and mke2fs -d, with
# the peak memory of each.
#
#   bench/ext4_bench.sh [--warm] [PATH-TO-tandrel-kit]
#
# Without a path it builds its own Release tandrel-kit in build/bench-kit.
# Each time is the median of three runs; the page cache is dropped before
# every run when allowed, otherwise (or with --warm) warmed by a first run.
# The fixtures (about 3 GiB) are made in build/bench-kit and removed at the end.
set -euo pipefail

usage_lines=2,11p
peak_goal_mib=128
# shellcheck source=bench/bench_lib.sh
source "$(dirname "$0")/bench_lib.sh"

need_tools mke2fs debugfs e2fsck python3
make_work ext4 4

# ---------------------------------------------------------------- fixtures
say "making fixtures in $work"
# 20,000 files in 400 folders: mostly small ones of random and text bytes,
# some larger, a few with holes; about 370 MiB in all.
python3 - "$work/tree" <<'PY'
import os, random, sys
root = sys.argv[1]
rng = random.Random(20)
text = b"".join(b"ro.product.property.%d=tandrel value\n" % i for i in range(20000))
for d in range(400):
    folder = os.path.join(root, "app%03d" % d, "lib" if d % 2 else "res")
    os.makedirs(folder)
    for f in range(50):
        path = os.path.join(folder, "file%02d.%s" % (f, "so" if f % 3 else "txt"))
        size = rng.choice([600, 2000, 6000, 12000, 30000, 60000])
        with open(path, "wb") as out:
            if f % 3:
                out.write(rng.randbytes(size))
            else:
                out.write(text[:size])
            if f == 7:
                out.truncate(size + (1 << 20))  # a hole at the end
PY
mke2fs -q -F -t ext4 -b 4096 -d "$work/tree" "$work/system.img" 512M >&2
"$kit" ext4 extract "$work/system.img" "$work/records/system" >/dev/null
files=$(find "$work/tree" -type f | wc -l)
data_mib=$(($(du -s --block-size=1M "$work/tree" | cut -f1)))

k=$(printf %q "$kit")
w=$(printf %q "$work")

row "extract (vs debugfs rdump)" 1.0 \
    "$k ext4 extract $w/system.img $w/a/system" \
    "sh -c 'mkdir $w/b && debugfs -R \"rdump / $w/b\" $w/system.img'" "$work/a" "$work/b"
row "extract (vs cp -a of the same tree)" 2.0 \
    "$k ext4 extract $w/system.img $w/a/system" \
    "cp -a $w/tree $w/c" "$work/a" "$work/c"
if ! diff -r -x lost+found "$work/tree" "$work/a/system" >/dev/null; then
    say "WARNING: the extracted tree differs from the original"
    mismatch=1
fi
row "build (vs mke2fs -d)" 1.2 \
    "$k ext4 build $w/records/system $w/a.img --name system" \
    "mke2fs -q -F -t ext4 -b 4096 -d $w/tree $w/b.img 512M" "$work/a.img" "$work/b.img"
if ! e2fsck -fn "$work/a.img" >/dev/null 2>&1; then
    say "WARNING: e2fsck finds errors in the built image"
    mismatch=1
fi

report "512 MiB ext4 image, $files files, ${data_mib} MiB of data"
