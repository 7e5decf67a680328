#!/usr/bin/env bash
# Times tandrel-kit's super commands on a 4 GiB sparse super image holding
# three partitions with 1.5 GiB of data: unpacking against Debian's simg2img
# of the same file, rebuilding against cp of the partition images, and the
# peak memory of each.
#
#   bench/super_bench.sh [--warm] [PATH-TO-tandrel-kit]
#
# Without a path it builds its own Release tandrel-kit in build/bench-kit.
# Each time is the median of three runs (see bench_lib.sh). The fixtures
# (about 8 GiB of disk, much of it holes) are removed at the end.
set -euo pipefail

usage_lines=2,11p
peak_goal_mib=64
# shellcheck source=bench/bench_lib.sh
source "$(dirname "$0")/bench_lib.sh"

need_tools img2simg simg2img python3
make_work data 10

# ---------------------------------------------------------------- fixtures
say "making fixtures in $work"
# Three partitions of 512 MiB each: data that does not compress, with a
# 64 MiB run of zeros in the middle of each (holes and FILL chunks).
PYTHONPATH="$root/tests/kit" python3 - "$work" <<'EOF'
import sys
import lp_image as lp

work = sys.argv[1]
mib = 1 << 20
layout = lp.Layout(minor=2, flags=lp.VIRTUAL_AB, slots=3,
                   devices=[lp.Device("super", 4096 * mib)],
                   groups=[lp.Group("default"), lp.Group("main_a", 2048 * mib),
                           lp.Group("main_b", 2048 * mib)])
for name in ["system", "vendor", "product"]:
    layout.partitions.append(lp.Partition(name + "_a", 1, lp.READONLY | lp.SLOT_SUFFIXED))
    layout.partitions.append(lp.Partition(name + "_b", 2, lp.READONLY | lp.SLOT_SUFFIXED))
    lp.allocate(layout, name + "_a", 512 * mib)
lp.write_super(work + "/super.img", layout, {})
with open(work + "/super.img", "r+b") as out:
    for p in layout.partitions:
        if p.extents:
            with open("/dev/urandom", "rb") as random:
                out.seek(p.extents[0].start * lp.SECTOR)
                for i in range(512):
                    out.write(bytes(mib) if 224 <= i < 288 else random.read(mib))
EOF
img2simg "$work/super.img" "$work/super.simg"
"$kit" super unpack "$work/super.simg" "$work/parts" >/dev/null

k=$(printf %q "$kit")
w=$(printf %q "$work")

row "super unpack, 4 GiB sparse (vs simg2img)" 1.0 \
    "$k super unpack $w/super.simg $w/out" \
    "simg2img $w/super.simg $w/ref.img" "$work/out" "$work/ref.img"
for name in system_a vendor_a product_a; do
    same "super unpack $name" "$work/out/$name.img" "$work/parts/$name.img"
done
rm -rf "$work/out" "$work/ref.img"

row "super build, 1.5 GiB (vs cp of the images)" 1.3 \
    "$k super build $w/parts/super_layout $w/new.simg" \
    "sh -c 'mkdir $w/copies && cp $w/parts/system_a.img $w/parts/vendor_a.img $w/parts/product_a.img $w/copies/'" \
    "$work/new.simg" "$work/copies"
simg2img "$work/new.simg" "$work/new.img"
same "super build" "$work/new.img" "$work/super.img"

# ---------------------------------------------------------------- report
report "4 GiB sparse super, three partitions with 1.5 GiB of data"
