#!/usr/bin/env bash
# Checks that configuring a fresh build folder a second time changes no
# compile or link command, so the build that follows the first configure is
# not redone by the next one.
#
#   scripts/check_reconfigure.sh PRESET...
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The build commands and the compile database of the folder as configured now.
snapshot() {
    ninja -C "$work/build" -t commands >"$work/$1.commands"
    cp "$work/build/compile_commands.json" "$work/$1.json"
}

status=0
for preset in "$@"; do
    rm -rf "$work/build"
    cmake --preset "$preset" -B "$work/build" >/dev/null
    snapshot first
    cmake --preset "$preset" -B "$work/build" >/dev/null
    snapshot second
    if cmp -s "$work/first.commands" "$work/second.commands" &&
        cmp -s "$work/first.json" "$work/second.json"; then
        echo "$preset: a second configure changes nothing"
    else
        echo "$preset: a second configure changes the build:"
        diff "$work/first.commands" "$work/second.commands" | head -n 6 || true
        status=1
    fi
done
exit "$status"
