#!/usr/bin/env bash
# Makes the release: dist/tandrel-VERSION-win32.zip and dist/tandrel-VERSION-win64.zip,
# each the whole tool root, checked. The address of the published update
# announcement is required: a release without one could never see an update.
#
#     scripts/release.sh https://example.org/tandrel.html
set -euo pipefail

if [ $# -ne 1 ] || ! [[ $1 =~ ^https?://[^[:space:]\"]+$ ]]; then
    echo "usage: scripts/release.sh ANNOUNCEMENT-URL   (http:// or https://, no spaces)" >&2
    exit 2
fi
url=$1

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/setup.sh >/dev/null

mkdir -p dist
for preset in win32 win64; do
    cmake --preset "$preset" -DTANDREL_ANNOUNCEMENT_URL="$url" >/dev/null
    cmake --build --preset "$preset" --target release_zip -j "$(nproc)"
    for zip in build/"$preset"/dist/tandrel-*-"$preset".zip; do
        if ! python3 support/release/check_release.py --arch "$preset" "$zip" >/dev/null; then
            python3 support/release/check_release.py --arch "$preset" "$zip"
            exit 1
        fi
        cp "$zip" dist/
        echo "dist/$(basename "$zip"): $(du -k "$zip" | cut -f1) KiB"
    done
done
