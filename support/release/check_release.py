#!/usr/bin/env python3
"""Checks a release zip made by make_release.py.

    check_release.py --arch win32 build/win32/dist/tandrel-2.0.0-win32.zip

Checks that the zip holds one folder tandrel-VERSION with the whole tool root
(every program path of the panel's table, the kit program, the working
folders, the help texts, every file of support/release/tool_root, README,
licence and notices), that the uninstaller's file list names exactly what the
zip holds, that every executable is of the zip's architecture, imports system
DLLs only, carries a version block of the release's version and an icon, and
is a console program (tandrel.exe: a GUI program), that the texts are GBK with
CR LF, and that the zip is under 10 MiB. Prints one line per check; exits 1
when one fails.
"""

import argparse
import pathlib
import re
import struct
import sys
import zipfile

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parents[1] / "scripts"))

import check_pe  # noqa: E402
import make_release  # noqa: E402

ARCHES = {"win32": "x86", "win64": "x64"}
SIZE_LIMIT = 10 * 1024 * 1024
# The DLLs every Windows system has; nothing else may be imported.
SYSTEM_DLLS = {"advapi32.dll", "comctl32.dll", "gdi32.dll", "kernel32.dll", "msvcrt.dll",
               "ole32.dll", "shell32.dll", "user32.dll", "wininet.dll", "ws2_32.dll"}
OTHER_FILES = ["README.md", "LICENSE.txt", "THIRD-PARTY-NOTICES.txt", "tandrel.exe",
               make_release.KIT_PROGRAM, make_release.MANIFEST]


def tool_root_entries(archive, report):
    """The zip's entries relative to its one top folder: path -> is folder."""
    names = archive.namelist()
    tops = {name.split("/")[0] for name in names}
    version_folder = len(tops) == 1 and re.fullmatch(r"tandrel-\d+\.\d+\.\d+", next(iter(tops)))
    report.check("top folder", bool(version_folder), "%s (want one tandrel-VERSION)" % sorted(tops))
    entries = {}
    for name in names:
        relative = name.split("/", 1)[1] if "/" in name else ""
        if relative:
            entries[relative.rstrip("/").replace("/", "\\")] = name.endswith("/")
    return entries


def check_layout(report, entries):
    table = make_release.cpp_constants(make_release.TOOL_KIT_TABLE.read_text(encoding="utf-8"))
    release_files = [path.relative_to(make_release.RELEASE_FILES).as_posix().replace("/", "\\")
                     for path in make_release.RELEASE_FILES.rglob("*") if path.is_file()]
    wanted_files = table["kPrograms"] + table["kHelpTexts"] + release_files + OTHER_FILES
    missing = [path for path in wanted_files if entries.get(path) is not False]
    missing += [path for path in table["kWorkingFolders"] if entries.get(path) is not True]
    report.check("tool root", not missing,
                 "%d programs, %d working folders, %d help texts%s" % (
                     len(table["kPrograms"]), len(table["kWorkingFolders"]),
                     len(table["kHelpTexts"]), "; missing %s" % missing if missing else ""))
    return table


def check_manifest(report, archive, top, entries):
    text = archive.read(top + "/" + make_release.MANIFEST.replace("\\", "/")).decode("utf-8")
    listed = {}
    for line in text.splitlines():
        if line and not line.startswith("#"):
            listed[line.rstrip("\\")] = line.endswith("\\")
    report.check("uninstaller's file list", listed == entries,
                 "%d entries%s" % (len(listed), "" if listed == entries else
                                   "; only in the list %s, only in the zip %s" % (
                                       sorted(set(listed) - set(entries)),
                                       sorted(set(entries) - set(listed)))))


def check_executable(report, path, data, arch):
    try:
        pe = check_pe.PeFile(data)
        tree = pe.resources()
        dlls = pe.imported_dlls()
    except (check_pe.NotPe, struct.error, UnicodeDecodeError) as error:
        report.check(path, False, "not a PE file: %s" % error)
        return
    expected = check_pe.ARCHES[ARCHES[arch]]
    problems = []
    if (pe.magic, pe.machine) != (expected["magic"], expected["machine"]):
        problems.append("format 0x%x machine 0x%x (want %s %s)" % (
            pe.magic, pe.machine, expected["format"], expected["machine_name"]))
    subsystem = 2 if path == "tandrel.exe" else 3
    if pe.subsystem != subsystem:
        problems.append("subsystem %d (want %d)" % (pe.subsystem, subsystem))
    foreign = [dll for dll in dlls if dll.lower() not in SYSTEM_DLLS]
    if foreign:
        problems.append("imports %s" % foreign)
    problems += version_problems(tree)
    if check_pe.only_resource(tree, check_pe.RT_GROUP_ICON, check_pe.ICON_GROUP) is None:
        problems.append("no icon group %s" % check_pe.ICON_GROUP)
    report.check(path, not problems, "; ".join(problems) or "%s, %s, imports %s, version %s" % (
        expected["format"], "GUI" if subsystem == 2 else "console", ", ".join(dlls),
        check_pe.version_text(check_pe.VERSION)))


def version_problems(tree):
    data = check_pe.only_resource(tree, check_pe.RT_VERSION, 1)
    if data is None:
        return ["no version block"]
    key, value, _, children, _ = check_pe.version_node(data, 0)
    if key != "VS_VERSION_INFO" or len(value) < 52:
        return ["no fixed version information"]
    fixed = struct.unpack_from("<13I", value)
    version = (fixed[2] >> 16, fixed[2] & 0xFFFF, fixed[3] >> 16, fixed[3] & 0xFFFF)
    problems = [] if version == check_pe.VERSION else ["version %s" % (version,)]
    strings = {}
    for block in children:
        if block[0] == "StringFileInfo":
            for table in block[3]:
                strings.update({node[0]: check_pe.text_value(node) for node in table[3]})
    if strings.get("ProductName") != "Tandrel" or not strings.get("FileDescription"):
        problems.append("version strings %s" % strings)
    return problems


def check_texts(report, archive, top, entries):
    problems = []
    for path, is_folder in sorted(entries.items()):
        if is_folder or not path.endswith(".txt") or path.startswith("bin\\tools"):
            continue
        data = archive.read(top + "/" + path.replace("\\", "/"))
        encoding = "utf-8" if path in OTHER_FILES else "gbk"
        try:
            data.decode(encoding)
        except UnicodeDecodeError:
            problems.append("%s is not %s" % (path, encoding))
        if not data or data.count(b"\n") != data.count(b"\r\n"):
            problems.append("%s is empty or has bare line feeds" % path)
    report.check("texts", not problems, "; ".join(problems) or "GBK (notices UTF-8), CR LF")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("zip")
    parser.add_argument("--arch", choices=sorted(ARCHES), required=True)
    args = parser.parse_args()
    sys.stdout.reconfigure(errors="backslashreplace")
    report = check_pe.Report()

    size = pathlib.Path(args.zip).stat().st_size
    report.check("size", size < SIZE_LIMIT, "%.2f MiB (limit 10 MiB)" % (size / 1048576))
    with zipfile.ZipFile(args.zip) as archive:
        report.check("zip integrity", archive.testzip() is None, "every entry's CRC")
        top = archive.namelist()[0].split("/")[0]
        entries = tool_root_entries(archive, report)
        check_layout(report, entries)
        check_manifest(report, archive, top, entries)
        for path, is_folder in sorted(entries.items()):
            if not is_folder and path.lower().endswith(".exe"):
                check_executable(report, path, archive.read(top + "/" + path.replace("\\", "/")),
                                 args.arch)
        check_texts(report, archive, top, entries)
    print("%s: %s" % (args.zip, "all checks passed" if not report.failures
                      else "%d check(s) failed" % report.failures))
    return 1 if report.failures else 0


if __name__ == "__main__":
    sys.exit(main())
