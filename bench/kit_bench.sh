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

root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/bench-kit"
warm=0
kit=""
for arg in "$@"; do
    case "$arg" in
    --warm) warm=1 ;;
    -h | --help)
        sed -n '2,11p' "$0" | sed 's/^# \{0,1\}//'
        exit 0
        ;;
    *) kit=$(realpath "$arg") ;;
    esac
done

say() { echo "$*" >&2; }

if [ -z "$kit" ]; then
    say "building tandrel-kit (Release) in $build"
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DTANDREL_BUILD_TESTS=OFF >/dev/null
    cmake --build "$build" --target tandrel-kit -j2 >/dev/null
    kit="$build/src/kit/tandrel-kit"
fi
[ -x "$kit" ] || { say "no tandrel-kit at $kit"; exit 1; }

export PATH="$PATH:/usr/sbin:/sbin"
if [ ! -x /usr/bin/time ]; then
    say "installing GNU time"
    apt-get install -y -qq time >/dev/null
fi
for tool in mke2fs img2simg simg2img brotli; do
    command -v "$tool" >/dev/null || { say "missing $tool"; exit 1; }
done

mkdir -p "$build"
free_gib=$(df --output=avail -BG "$build" | tail -1 | tr -dc 0-9)
if [ "$free_gib" -lt 12 ]; then
    say "only ${free_gib} GiB free under $build; about 12 GiB are needed"
    exit 1
fi
work=$(mktemp -d "$build/data.XXXXXX")
trap 'rm -rf "$work"' EXIT

cold=0
if [ "$warm" = 0 ] && { sync && echo 3 >/proc/sys/vm/drop_caches; } 2>/dev/null; then
    cold=1
fi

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

# ---------------------------------------------------------------- timing
# timed OUT COMMAND...: runs the command three times (after a warm-up run when
# the cache stays warm), removing OUT before each run, and leaves the median
# milliseconds and the largest peak resident memory (KiB) in $result.
result="$work/result"
timed() {
    local out=$1
    shift
    local runs=() peak=0 i start end kib
    for ((i = cold; i <= 3; i++)); do
        rm -rf "$out"
        sync
        if [ "$cold" = 1 ]; then echo 3 >/proc/sys/vm/drop_caches; fi
        start=$(date +%s%N)
        if ! /usr/bin/time -f %M -o "$work/peak" "$@" >/dev/null 2>"$work/stderr"; then
            say "failed: $*"
            cat "$work/stderr" >&2
            exit 1
        fi
        end=$(date +%s%N)
        kib=$(tail -1 "$work/peak")
        if [ "$kib" -gt "$peak" ]; then peak=$kib; fi
        if [ "$i" -ge 1 ]; then runs+=($(((end - start) / 1000000))); fi
    done
    echo "$(printf '%s\n' "${runs[@]}" | sort -n | sed -n 2p) $peak" >"$result"
}

rows=()
mismatch=0
# same WHAT A B: the two outputs must hold the same bytes.
same() {
    if ! cmp -s "$2" "$3"; then
        say "WARNING: $1: $2 and $3 differ"
        mismatch=1
    fi
}
# row OPERATION GOAL OURS REFERENCE OUR-OUTPUT ITS-OUTPUT (commands as strings)
row() {
    local our_ms our_kib ref_ms
    say "timing: $1"
    eval timed "$(printf %q "$5")" "$3"
    read -r our_ms our_kib <"$result"
    eval timed "$(printf %q "$6")" "$4"
    read -r ref_ms _ <"$result"
    rows+=("$1|$our_ms|$ref_ms|$2|$our_kib")
}
# memory OPERATION OUTPUT OURS: our command alone.
memory() {
    local our_ms our_kib
    say "memory: $1"
    eval timed "$(printf %q "$2")" "$3"
    read -r our_ms our_kib <"$result"
    rows+=("$1|$our_ms|-|-|$our_kib")
}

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
echo
echo "tandrel-kit: $kit"
echo "4 GiB ext4 image with ${data_mib} MiB of data (.new.dat.br: ${br_mib} MiB);" \
    "$([ "$cold" = 1 ] && echo "page cache dropped before each run" || echo "warm page cache")," \
    "median of 3 runs"
echo
printf '%-38s %9s %9s %7s %5s %9s\n' operation "ours (s)" "ref (s)" ratio goal "peak MiB"
misses=()
for entry in "${rows[@]}"; do
    IFS='|' read -r name our_ms ref_ms goal kib <<<"$entry"
    if [ "$ref_ms" = - ]; then
        ref="-" ratio="-"
    else
        ref=$(awk -v m="$ref_ms" 'BEGIN { printf "%.2f", m / 1000 }')
        ratio=$(awk -v a="$our_ms" -v b="$ref_ms" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')
        if awk -v r="$ratio" -v g="$goal" 'BEGIN { exit !(r > g) }'; then
            misses+=("$name: ratio $ratio, goal $goal")
        fi
    fi
    ours=$(awk -v m="$our_ms" 'BEGIN { printf "%.2f", m / 1000 }')
    if [ "$((kib / 1024))" -gt 64 ]; then
        misses+=("$name: peak $((kib / 1024)) MiB, goal 64 MiB")
    fi
    printf '%-38s %9s %9s %7s %5s %9s\n' "$name" "$ours" "$ref" "$ratio" "$goal" "$((kib / 1024))"
done
echo "goals: ratio (ours / reference) at most the goal; peak memory at most 64 MiB"
for miss in "${misses[@]}"; do
    echo "over goal: $miss"
done
exit "$mismatch"
