#!/usr/bin/env python3
"""Makes the release zip: the whole tool root a user unpacks and runs.

    make_release.py --panel tandrel.exe --kit tandrel-kit.exe
                    --button tandrel-button.exe --version 2.0.0
                    --out dist/tandrel-2.0.0-win32.zip

The zip holds one folder, tandrel-VERSION, with the panel, the tool kit (the
kit program once and the button program at every program path the panel
starts), the working folders, the help texts (GBK, CR LF), the notes in
bin\\ADB, bin\\apktool and bin\\java, the README, the licence and the
third-party notices. bin\\tools\\tandrel-files.txt lists every file and folder
of the release for the uninstaller. Program paths, working folders and help
texts are read from the panel's own table, src/shell/tool_kit.h.

Python 3 standard library only.
"""

import argparse
import os
import pathlib
import re
import sys
import tarfile
import time
import zipfile

SOURCE = pathlib.Path(__file__).resolve().parents[2]
TOOL_KIT_TABLE = SOURCE / "src/shell/tool_kit.h"
RELEASE_FILES = SOURCE / "support/release/tool_root"
MANIFEST = "bin\\tools\\tandrel-files.txt"
KIT_PROGRAM = "bin\\tools\\tandrel-kit.exe"

# Every library linked into the executables: what it does there, its licence
# and where the licence text comes from (a member of the source package in
# .deps/src, or a file of this machine).
LIBRARIES = [
    ("e2fsprogs 1.47.0: libext2fs, libe2p (LGPL-2), libuuid (BSD-3-Clause), libcom_err (MIT-style)",
     "ext4 images (tandrel-kit.exe)",
     [("e2fsprogs_1.47.0.orig.tar.gz", "e2fsprogs-1.47.0/lib/uuid/COPYING"),
      ("e2fsprogs_1.47.0.orig.tar.gz", "e2fsprogs-1.47.0/lib/et/error_message.c", 17),
      ("/usr/share/common-licenses/LGPL-2", None)]),
    ("brotli 1.0.9 (MIT)", "system.new.dat.br (tandrel-kit.exe)",
     [("brotli_1.0.9.orig.tar.gz", "brotli-1.0.9/LICENSE")]),
    ("zlib 1.2.13 (zlib licence)", "gzip ramdisks, ZIP archives (tandrel-kit.exe)",
     [("zlib_1.2.13.dfsg.orig.tar.bz2", "zlib-1.2.13.dfsg/LICENSE")]),
    ("LZ4 1.9.4, lib/ (BSD-2-Clause)", "lz4 ramdisks (tandrel-kit.exe)",
     [("lz4_1.9.4.orig.tar.gz", "lz4-1.9.4/lib/LICENSE")]),
    ("XZ Utils 5.4.1, liblzma (public domain)", "xz and lzma ramdisks (tandrel-kit.exe)",
     [("xz-utils_5.4.1.orig.tar.xz", "xz-5.4.1/COPYING")]),
    ("bzip2 1.0.8 (bzip2 licence, BSD-style)", "bzip2 ramdisks (tandrel-kit.exe)",
     [("bzip2_1.0.8.orig.tar.gz", "bzip2-1.0.8/LICENSE")]),
    ("Zstandard 1.5.4 (BSD-3-Clause, chosen of its BSD/GPL-2 dual licence)",
     "zstd ramdisks (tandrel-kit.exe)",
     [("libzstd_1.5.4+dfsg2.orig.tar.xz", "zstd-1.5.4/LICENSE")]),
    ("PCRE2 10.42 (BSD-3-Clause with the PCRE2 exception)",
     "SELinux file_contexts path patterns (tandrel-kit.exe)",
     [("pcre2_10.42.orig.tar.gz", "pcre2-10.42/LICENCE")]),
    ("Mbed TLS 2.28.3, libmbedcrypto (Apache-2.0, chosen of its Apache-2.0/GPL-2.0-or-later "
     "dual licence)",
     "verified boot: RSA keys and signatures, SHA-512 (tandrel-kit.exe)",
     [("mbedtls_2.28.3.orig.tar.gz", "Mbed-TLS-mbedtls-8f97ca5/LICENSE")]),
    ("libjpeg-turbo 2.1.5 (IJG, BSD-3-Clause, zlib licence)",
     "the donation pictures (tandrel.exe)",
     [("libjpeg-turbo_2.1.5.orig.tar.gz", "libjpeg-turbo-2.1.5/LICENSE.md")]),
    ("MinGW-w64 runtime and winpthreads (ZPL-2.1, MIT, public domain and others)",
     "the C runtime start-up code of every executable",
     [("/usr/share/doc/mingw-w64-common/copyright", None)]),
    ("GCC runtime libraries: libstdc++, libgcc (GPL-3 with the GCC Runtime Library Exception)",
     "the C++ standard library of every executable; the exception allows this use "
     "without further conditions", []),
]


def fail(message):
    print(f"make_release: {message}", file=sys.stderr)
    sys.exit(1)


# ------------------------------------------------------------ the layout


def cpp_constants(text):
    """The string_view constants and arrays of tool_kit.h, by name."""
    literal = r'"(?:[^"\\]|\\.)*"'
    strings = {}
    for name, value in re.findall(
            r"std::string_view\s+(\w+)\s*=\s*((?:" + literal + r"\s*)+);", text):
        pieces = re.findall(literal, value)
        strings[name] = "".join(p[1:-1].replace("\\\\", "\\") for p in pieces)
    arrays = {}
    for name, body in re.findall(
            r"std::array<std::string_view,\s*\d+>\s+(\w+)\s*=\s*\{([^}]*)\}", text):
        arrays[name] = [strings[item] for item in re.findall(r"\w+", body)]
    return arrays


def release_text(relative):
    """A text of the release folder: UTF-8 and LF there, GBK and CR LF in the zip."""
    text = (RELEASE_FILES / relative).read_text(encoding="utf-8")
    return text.replace("\n", "\r\n").encode("gbk")


def licence_texts(deps_source):
    parts = [
        "Tandrel 第三方软件声明 / Third-party notices\r\n\r\n"
        "Tandrel's own code is under the MIT licence (LICENSE.txt). The executables also\r\n"
        "contain the following libraries, linked statically, under their own licences.\r\n"
        "The source code of every one of them is the Debian 12 source package of the same\r\n"
        "version; Tandrel's source code, with the build that links them, is public.\r\n"
    ]
    for name, use, sources in LIBRARIES:
        parts.append(f"\r\n{'=' * 78}\r\n{name}\r\nUsed for: {use}\r\n{'=' * 78}\r\n")
        for source in sources:
            parts.append("\r\n" + licence_text(deps_source, *source).replace("\n", "\r\n"))
    return "".join(parts).encode("utf-8")


def licence_text(deps_source, archive, member, lines=None):
    if member is None:
        return pathlib.Path(archive).read_text(encoding="utf-8")
    path = deps_source / archive
    if not path.is_file():
        fail(f"{path} is missing (scripts/setup.sh downloads the source packages)")
    with tarfile.open(path) as tar:
        text = tar.extractfile(member).read().decode("utf-8")
    if lines is not None:
        text = "\n".join(text.splitlines()[:lines]) + "\n"
    return text


def release_entries(args):
    """Path in the tool root -> bytes for a file, None for a folder."""
    table = cpp_constants(TOOL_KIT_TABLE.read_text(encoding="utf-8"))
    panel = pathlib.Path(args.panel).read_bytes()
    kit = pathlib.Path(args.kit).read_bytes()
    button = pathlib.Path(args.button).read_bytes()

    entries = {"tandrel.exe": panel, KIT_PROGRAM: kit}
    for program in table["kPrograms"]:
        entries[program] = button
    for folder in table["kWorkingFolders"]:
        entries[folder] = None
    for text in table["kHelpTexts"]:
        entries[text] = release_text(text.replace("\\", "/"))
    for path in sorted(RELEASE_FILES.rglob("*")):
        relative = path.relative_to(RELEASE_FILES).as_posix()
        if path.is_file():
            entries.setdefault(relative.replace("/", "\\"), release_text(relative))
    entries["README.md"] = (SOURCE / "README.md").read_bytes()
    entries["LICENSE.txt"] = (SOURCE / "LICENSE").read_bytes().replace(b"\n", b"\r\n")
    entries["THIRD-PARTY-NOTICES.txt"] = licence_texts(pathlib.Path(args.deps_source))

    for path in list(entries):
        parts = path.split("\\")
        for depth in range(1, len(parts)):
            entries.setdefault("\\".join(parts[:depth]), None)
    entries[MANIFEST] = manifest(entries)
    return entries


def manifest(entries):
    lines = [
        "# Tandrel: every file and folder of the release (folders end in \\).",
        "# The uninstaller removes these and keeps anything else.",
    ]
    for path in sorted(entries, key=lambda p: p.split("\\")):
        lines.append(path + "\\" if entries[path] is None else path)
    lines.append(MANIFEST)
    return ("\r\n".join(lines) + "\r\n").encode("utf-8")


# ------------------------------------------------------------ the zip


def write_zip(entries, top, out):
    stamp = time.gmtime(int(os.environ.get("SOURCE_DATE_EPOCH", time.time())))[:6]
    out.parent.mkdir(parents=True, exist_ok=True)
    partial = out.with_name(out.name + ".partial")
    with zipfile.ZipFile(partial, "w", zipfile.ZIP_DEFLATED, compresslevel=9) as archive:
        archive.writestr(directory_info(top + "/", stamp), b"")
        for path in sorted(entries, key=lambda p: p.split("\\")):
            name = top + "/" + path.replace("\\", "/")
            data = entries[path]
            if data is None:
                archive.writestr(directory_info(name + "/", stamp), b"")
            else:
                info = zipfile.ZipInfo(name, stamp)
                info.compress_type = zipfile.ZIP_DEFLATED
                info.external_attr = 0o100644 << 16
                archive.writestr(info, data)
    partial.replace(out)


def directory_info(name, stamp):
    info = zipfile.ZipInfo(name, stamp)
    info.external_attr = (0o40755 << 16) | 0x10  # a folder, for Unix and for Windows
    return info


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--panel", required=True, help="tandrel.exe")
    parser.add_argument("--kit", required=True, help="tandrel-kit.exe")
    parser.add_argument("--button", required=True, help="tandrel-button.exe")
    parser.add_argument("--version", required=True, help="for example 2.0.0")
    parser.add_argument("--deps-source", default=str(SOURCE / ".deps/src"),
                        help="the source packages of the linked libraries")
    parser.add_argument("--out", required=True, help="the zip to write")
    args = parser.parse_args()
    entries = release_entries(args)
    out = pathlib.Path(args.out)
    write_zip(entries, f"tandrel-{args.version}", out)
    print(f"{out}: {out.stat().st_size / 1048576:.2f} MiB, {len(entries)} entries")


if __name__ == "__main__":
    main()
