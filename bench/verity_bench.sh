#!/usr/bin/env bash
# Times the kit's dm-verity hash tree and FEC on a 1 GiB image, as
# update_engine lays them out (data, tree, parity of both, 2 roots), and the
# tree alone, against Debian's veritysetup making the tree, with the peak
# memory of each. Ours copies the 1 GiB of data into its output first (the
# partition it works on is written anyway), so the reference is cp of the
# data followed by veritysetup.
#
#   bench/verity_bench.sh [--warm] [PATH-TO-kit_patch_tools]
#
# Without a path it builds its own Release kit_patch_tools (the tests' program
# over the kit's code) in build/bench-verity. Each time is the median of three
# runs (see bench_lib.sh). The fixtures (about 4 GiB) are removed at the end.
set -euo pipefail

usage_lines=2,12p
peak_goal_mib=64
root=$(cd "$(dirname "$0")/.." && pwd)
tools=""
for arg in "$@"; do
    case "$arg" in
    --warm | -h | --help) ;;
    *) tools=$arg ;;
    esac
done
if [ -z "$tools" ]; then
    echo "building kit_patch_tools (Release) in $root/build/bench-verity" >&2
    cmake -S "$root" -B "$root/build/bench-verity" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
    cmake --build "$root/build/bench-verity" --target kit_patch_tools -j2 >/dev/null
    set -- "$@" "$root/build/bench-verity/tests/kit/kit_patch_tools"
fi
# shellcheck source=bench/bench_lib.sh
source "$(dirname "$0")/bench_lib.sh"

need_tools veritysetup
make_work verity 5

# ---------------------------------------------------------------- fixtures
say "making fixtures in $work"
size=$((1 << 30))
salt=5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a
head -c "$size" /dev/urandom >"$work/data.img"

t=$(printf %q "$kit")
w=$(printf %q "$work")
reference="sh -c 'cp $w/data.img $w/copy.img && veritysetup format --no-superblock --format=1 \
--hash=sha256 --salt=$salt $w/copy.img $w/hashes'"

row "tree + FEC, 1 GiB (vs cp + veritysetup)" 1.5 \
    "$t verity $w/data.img $w/out.img $size 4096 sha256 $salt 2" \
    "$reference" "$work/out.img" "$work/hashes"
row "tree alone, 1 GiB (vs cp + veritysetup)" 1.2 \
    "$t verity $w/data.img $w/tree.img $size 4096 sha256 $salt 0" \
    "$reference" "$work/tree.img" "$work/hashes"
tail -c +$((size + 1)) "$work/tree.img" >"$work/our_hashes"
same "hash tree" "$work/our_hashes" "$work/hashes"
head -c "$(stat -c %s "$work/tree.img")" "$work/out.img" | cmp -s - "$work/tree.img" ||
    { say "WARNING: the images with and without FEC differ before the parity"; mismatch=1; }

# ---------------------------------------------------------------- report
report "1 GiB of random data, SHA-256 tree with salt, FEC with 2 roots over data and tree"
