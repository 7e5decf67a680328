#!/usr/bin/env bash
# Times tandrel-kit's conversions against Debian's tools (and cp), and
# measures the peak memory of each conversion on a 4 GiB ext4 image.
#
#   bench/kit_bench.sh [--warm] [PATH-TO-tandrel-kit]
#
# Without a path it builds its own Release tandrel-kit in build/bench-kit.
# Each time is the median of three runs. When the page cache can be dropped,
# it is dropped before every run; otherwise (or with --warm) each command runs
# once first to warm the cache. The fixtures (about 7 GiB of disk, much of it
# holes) are made in build/bench-kit and removed at the end.
set -euo pipefail

usage_lines=2,11p
peak_goal_mib=64
# shellcheck source=bench/bench_lib.sh
source "$(dirname "$0")/bench_lib.sh"

need_tools mke2fs img2simg simg2img brotli
make_work data 12

# ---------------------------------------------------------------- fixtures
say "making fixtures in $work"
tree="$work/tree"
mkdir -p "$tree/app" "$tree/lib" "$tree/etc" "$tree/media/字体"
for i in $(seq 1 10); do # 100 MiB that does not compress
    head -c 10M /dev/urandom >"$tree/app/blob$i.bin"
done
copied=0 # about 100 MiB of real programs and libraries
while IFS= read -r -d '' file; do
    size=$(stat -c %s "$file")
    [ "$size" -gt $((8 << 20)) ] && continue
    cp "$file" "$tree/lib/$(basename "$file")"
    copied=$((copied + size))
    [ "$copied" -gt $((100 << 20)) ] && break
done < <(find /usr/lib/x86_64-linux-gnu -maxdepth 1 -type f -name '*.so*' -print0 | sort -z)
seq -f 'ro.vendor.build.prop.%g=tandrel' 1 2000000 >"$tree/etc/build.prop" # text
head -c 45M /dev/urandom | base64 >"$tree/media/字体/encoded.txt"
mke2fs -q -F -t ext4 -b 4096 -d "$tree" "$work/system.img" 4G >&2
rm -rf "$tree"
img2simg "$work/system.img" "$work/system.simg"
"$kit" img2sdat "$work/system.img" "$work/sdat" --name system >/dev/null
brotli -q 6 -o "$work/sdat/system.new.dat.br" "$work/sdat/system.new.dat"
# A full list: every block of a 1 GiB image comes from the .new.dat.
head -c 1G /dev/urandom >"$work/full.new.dat"
printf '4\n262144\n0\n0\nnew 2,0,262144\n' >"$work/full.transfer.list"

k=$(printf %q "$kit")
w=$(printf %q "$work")

row "sdat2img 1 GiB, full list (vs cp)" 1.3 \
    "$k sdat2img $w/full.transfer.list $w/full.new.dat $w/a.img" \
    "cp $w/full.new.dat $w/b.img" "$work/a.img" "$work/b.img"
same "sdat2img" "$work/a.img" "$work/b.img"
rm -f "$work/a.img" "$work/b.img"

row ".new.dat.br decoding (vs brotli -d)" 1.1 \
    "$k brotli --decompress $w/sdat/system.new.dat.br $w/a.dat" \
    "brotli -d -f -o $w/b.dat $w/sdat/system.new.dat.br" "$work/a.dat" "$work/b.dat"
same "brotli --decompress" "$work/a.dat" "$work/b.dat"
rm -f "$work/a.dat" "$work/b.dat"

row "sparse to raw, 4 GiB (vs simg2img)" 1.0 \
    "$k simg2img $w/system.simg $w/a.img" \
    "simg2img $w/system.simg $w/b.img" "$work/a.img" "$work/b.img"
same "simg2img" "$work/a.img" "$work/b.img"
same "simg2img" "$work/a.img" "$work/system.img"
rm -f "$work/a.img" "$work/b.img"

row "raw to sparse, 4 GiB (vs img2simg)" 1.0 \
    "$k img2simg $w/system.img $w/a.simg" \
    "img2simg $w/system.img $w/b.simg" "$work/a.simg" "$work/b.simg"
simg2img "$work/a.simg" "$work/a.img"
same "img2simg" "$work/a.img" "$work/system.img"
rm -f "$work/a.simg" "$work/b.simg" "$work/a.img"

memory "img2sdat, 4 GiB raw" "$work/m" "$k img2sdat $w/system.img $w/m --name system"
memory "img2sdat --brotli, 4 GiB sparse" "$work/m" "$k img2sdat $w/system.simg $w/m --name system --brotli"
memory "sdat2img, 4 GiB" "$work/m.img" \
    "$k sdat2img $w/sdat/system.transfer.list $w/sdat/system.new.dat $w/m.img"
same "sdat2img" "$work/m.img" "$work/system.img"
memory "sdat2img from .br, 4 GiB" "$work/m.img" \
    "$k sdat2img $w/sdat/system.transfer.list $w/sdat/system.new.dat.br $w/m.img"
memory "brotli compression of the .new.dat" "$work/m.br" \
    "$k brotli $w/sdat/system.new.dat $w/m.br"

# ---------------------------------------------------------------- report
data_mib=$(($(stat -c %s "$work/sdat/system.new.dat") >> 20))
br_mib=$(($(stat -c %s "$work/sdat/system.new.dat.br") >> 20))
report "4 GiB ext4 image with ${data_mib} MiB of data (.new.dat.br: ${br_mib} MiB)"
