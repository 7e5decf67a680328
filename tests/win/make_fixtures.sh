#!/bin/sh
# Fixtures for the Windows-side tests, made with Debian's tools on the build
# machine: a boot image (mkbootimg, header version 2, gzip cpio ramdisk) and
# a compiled file_contexts.bin (sefcontext_compile).
#   tests/win/make_fixtures.sh OUTPUT-FOLDER
set -eu
PATH="$PATH:/usr/sbin:/sbin"
out=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$out" "$work/ramdisk"
printf '#!/system/bin/sh\n' >"$work/ramdisk/init"
head -c 200000 /dev/zero | tr '\0' 'k' >"$work/kernel"
(cd "$work/ramdisk" && find . | cpio -o -H newc 2>/dev/null) | gzip -9n >"$work/ramdisk.gz"
mkbootimg --header_version 2 --kernel "$work/kernel" --ramdisk "$work/ramdisk.gz" \
    --dtb "$work/kernel" --cmdline "console=ttyS0" -o "$out/boot.img"
printf '/system(/.*)?  u:object_r:system_file:s0\n/system/bin/sh  --  u:object_r:shell_exec:s0\n' \
    >"$work/file_contexts"
sefcontext_compile -o "$out/file_contexts.bin" "$work/file_contexts"
