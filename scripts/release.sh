#!/usr/bin/env bash
# Makes the release: dist/tandrel-VERSION-win32.zip and dist/tandrel-VERSION-win64.zip,
# each the whole tool root, built from a clean configure and checked.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/setup.sh >/dev/null

mkdir -p dist
for preset in win32 win64; do
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" --target release_zip -j "$(nproc)"
    for zip in build/"$preset"/dist/tandrel-*-"$preset".zip; do
        python3 support/release/check_release.py --arch "$preset" "$zip" >/dev/null || {
            python3 support/release/check_release.py --arch "$preset" "$zip"
            exit 1
        }
        cp "$zip" dist/
        echo "dist/$(basename "$zip"): $(du -k "$zip" | cut -f1) KiB"
    done
done
