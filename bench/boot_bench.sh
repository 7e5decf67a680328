#!/usr/bin/env bash
# Times tandrel-kit's boot unpack plus repack of a 64 MiB boot image (header
# version 2, a 32 MiB lz4-legacy ramdisk) against Debian's unpack_bootimg
# plus mkbootimg, with the peak memory of each.
#
#   bench/boot_bench.sh [--warm] [PATH-TO-tandrel-kit]
#
# Without a path it builds its own Release tandrel-kit in build/bench-kit.
# Each time is the median of three runs; the page cache is dropped before
# every run when allowed, otherwise (or with --warm) warmed by a first run.
set -euo pipefail

usage_lines=2,10p
peak_goal_mib=128
# shellcheck source=bench/bench_lib.sh
source "$(dirname "$0")/bench_lib.sh"

need_tools mkbootimg unpack_bootimg lz4 cpio
make_work boot 1

# ---------------------------------------------------------------- fixtures
say "making fixtures in $work"
mkdir -p "$work/tree/system/lib" "$work/tree/etc"
for i in $(seq 1 32); do # 32 MiB that lz4 cannot shrink
    head -c 1M /dev/urandom >"$work/tree/system/lib/lib$i.so"
done
seq -f 'ro.boot.property.%g=tandrel' 1 20000 >"$work/tree/etc/prop.default"
(cd "$work/tree" && find . | LC_ALL=C sort | cpio -o -H newc 2>/dev/null) |
    lz4 -l -9 -q >"$work/ramdisk.lz4"
head -c 30M /dev/urandom >"$work/kernel"
head -c 100K /dev/urandom >"$work/dtb"
mkbootimg --header_version 2 --kernel "$work/kernel" --ramdisk "$work/ramdisk.lz4" \
    --dtb "$work/dtb" --cmdline "console=ttyMSM0 androidboot.hardware=qcom" \
    -o "$work/boot.img"
image_mib=$(($(stat -c %s "$work/boot.img") >> 20))
ramdisk_mib=$(($(stat -c %s "$work/ramdisk.lz4") >> 20))

k=$(printf %q "$kit")
w=$(printf %q "$work")

row "unpack + repack (vs unpack_bootimg + mkbootimg)" 0.5 \
    "sh -c 'mkdir $w/a && $k boot unpack $w/boot.img $w/a/boot && $k boot repack $w/a/boot $w/a/new.img'" \
    "sh -c 'unpack_bootimg --boot_img $w/boot.img --out $w/b && mkbootimg --header_version 2 \
--kernel $w/b/kernel --ramdisk $w/b/ramdisk --dtb $w/b/dtb \
--cmdline \"console=ttyMSM0 androidboot.hardware=qcom\" -o $w/b/new.img'" \
    "$work/a" "$work/b"
same "boot repack" "$work/a/new.img" "$work/boot.img"
same "mkbootimg" "$work/b/new.img" "$work/boot.img"

report "${image_mib} MiB boot image, header version 2, ${ramdisk_mib} MiB lz4-legacy ramdisk"
