# Shared by the tool kit's benchmarks: options, the Release build, timing
# (median of three, page cache dropped or warmed) and the table of ratios.
# A benchmark sets `usage_lines` and `peak_goal_mib`, sources this file, calls
# need_tools and make_work, makes its fixtures in $work, calls row/memory, then
# report.

root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/bench-kit"
warm=0
kit=""
for arg in "$@"; do
    case "$arg" in
    --warm) warm=1 ;;
    -h | --help)
        sed -n "$usage_lines" "$0" | sed 's/^# \{0,1\}//'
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

# need_tools TOOL...: stops naming the first tool that is not installed.
need_tools() {
    local tool
    for tool in "$@"; do
        command -v "$tool" >/dev/null || { say "missing $tool"; exit 1; }
    done
}

# make_work NAME GIB: stops unless the build folder has GIB of room, then makes
# $work, a fresh folder there for the fixtures, removed when the script ends.
make_work() {
    mkdir -p "$build"
    local free_gib
    free_gib=$(df --output=avail -BG "$build" | tail -1 | tr -dc 0-9)
    if [ "$free_gib" -lt "$2" ]; then
        say "only ${free_gib} GiB free under $build; about $2 GiB are needed"
        exit 1
    fi
    work=$(mktemp -d "$build/$1.XXXXXX")
    trap 'rm -rf "$work"' EXIT
}

cold=0
if [ "$warm" = 0 ] && { sync && echo 3 >/proc/sys/vm/drop_caches; } 2>/dev/null; then
    cold=1
fi

# timed OUT COMMAND...: runs the command three times (after a warm-up run when
# the cache stays warm), removing OUT before each run, and leaves the median
# milliseconds and the largest peak resident memory (KiB) in $work/result.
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
    echo "$(printf '%s\n' "${runs[@]}" | sort -n | sed -n 2p) $peak" >"$work/result"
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
    read -r our_ms our_kib <"$work/result"
    eval timed "$(printf %q "$6")" "$4"
    read -r ref_ms _ <"$work/result"
    rows+=("$1|$our_ms|$ref_ms|$2|$our_kib")
}
# memory OPERATION OUTPUT OURS: our command alone.
memory() {
    local our_ms our_kib
    say "memory: $1"
    eval timed "$(printf %q "$2")" "$3"
    read -r our_ms our_kib <"$work/result"
    rows+=("$1|$our_ms|-|-|$our_kib")
}

# report DESCRIPTION: the table, goals missed, and the exit status.
report() {
    echo
    echo "tandrel-kit: $kit"
    echo "$1;" \
        "$([ "$cold" = 1 ] && echo "page cache dropped before each run" || echo "warm page cache")," \
        "median of 3 runs"
    echo
    printf '%-42s %9s %9s %7s %5s %9s\n' operation "ours (s)" "ref (s)" ratio goal "peak MiB"
    local misses=() entry name our_ms ref_ms goal kib ref ratio ours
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
        if [ "$((kib / 1024))" -gt "$peak_goal_mib" ]; then
            misses+=("$name: peak $((kib / 1024)) MiB, goal $peak_goal_mib MiB")
        fi
        printf '%-42s %9s %9s %7s %5s %9s\n' "$name" "$ours" "$ref" "$ratio" "$goal" "$((kib / 1024))"
    done
    echo "goals: ratio (ours / reference) at most the goal; peak memory at most $peak_goal_mib MiB"
    for entry in "${misses[@]}"; do
        echo "over goal: $entry"
    done
    exit "$mismatch"
}
