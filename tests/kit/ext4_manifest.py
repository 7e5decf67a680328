#!/usr/bin/env python3
"""What an ext4 image holds, read with Debian's debugfs alone: for every path
its type, mode, owner, size, content digest, symlink target, extended
attributes and inode number (hard links share one). Two images hold the same
tree when their manifests match after comparable() (inode numbers aside).

    manifest(image) -> {path: entry}     path "" is the root, "a/b" below it
    python3 ext4_manifest.py IMAGE       prints the manifest as JSON
"""

import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

TYPES = {0o100000: "file", 0o040000: "dir", 0o120000: "symlink", 0o020000: "char",
         0o060000: "block", 0o010000: "fifo", 0o140000: "socket"}


def debugfs(image, commands):
    """Runs `commands` in one debugfs session; returns the output of each."""
    with tempfile.NamedTemporaryFile("w", suffix=".cmd", delete=False, encoding="utf-8") as f:
        f.write("".join(c + "\n" for c in commands))
        script = f.name
    try:
        result = subprocess.run(["debugfs", "-f", script, str(image)], capture_output=True)
    finally:
        os.unlink(script)
    if result.returncode != 0:
        raise RuntimeError("debugfs failed: " + result.stderr.decode(errors="replace"))
    # Each command's output follows its echo "debugfs: COMMAND".
    outputs, current = [], None
    for line in result.stdout.split(b"\n"):
        if line.startswith(b"debugfs: "):
            current = []
            outputs.append(current)
        elif current is not None:
            current.append(line)
    if len(outputs) != len(commands):
        raise RuntimeError("debugfs answered %d of %d commands" % (len(outputs), len(commands)))
    return outputs


def parse_listing(lines):
    """(inode, mode, uid, gid, name bytes) of each line of `ls -p`."""
    entries = []
    for line in lines:
        if not line.startswith(b"/") or not line.endswith(b"/"):
            continue
        body = line[1:-1].rsplit(b"/", 1)[0]  # the size goes; stat has it
        inode, mode, uid, gid, name = body.split(b"/", 4)
        if int(inode) == 0:
            continue  # an unused slot
        entries.append((int(inode), int(mode, 8), int(uid), int(gid), name))
    return entries


def parse_time(word):
    """(seconds, nanoseconds) of stat's "0xSECONDS:EXTRA"."""
    seconds, _, extra = word.partition(":")
    seconds, extra = int(seconds, 16), int(extra or "0", 16)
    if seconds >= 1 << 31:
        seconds -= 1 << 32
    return seconds + ((extra & 3) << 32), extra >> 2


def parse_stat(lines):
    """Size, links, modification time, device numbers and fast symlink target
    from `stat`."""
    info = {"fast_target": None, "device": None}
    for line in lines:
        text = line.decode("utf-8", errors="surrogateescape")
        words = text.split()
        if text.startswith(" mtime: "):
            info["mtime"] = parse_time(words[1])
        if "Device major/minor number: " in text:
            numbers = text.split("Device major/minor number: ")[1].split()[0]
            major, minor = numbers.split(":")
            info["device"] = (int(major), int(minor))
        if "Size:" in words and "User:" in words:
            info["size"] = int(words[words.index("Size:") + 1])
        if text.startswith("Links:"):
            info["links"] = int(words[1])
        if text.startswith("Fast link dest: "):
            raw = line[len(b"Fast link dest: "):]
            info["fast_target"] = raw[1:-1]  # between the quotes
    return info


def parse_xattr_names(lines):
    names = []
    for line in lines:
        if line.startswith(b"  ") and b" (" in line:
            names.append(line[2:line.index(b" (")].decode("utf-8", errors="surrogateescape"))
    return names


def walk(image):
    """{path bytes: (inode, mode, uid, gid)}, every directory listed once."""
    entries = {b"": None}
    root = parse_listing(debugfs(image, ["ls -p <2>"])[0])
    me = [e for e in root if e[4] == b"."]
    entries[b""] = me[0][:4]
    pending = [(b"", 2)]
    seen = {2}
    while pending:
        outputs = debugfs(image, ["ls -p <%d>" % inode for _, inode in pending])
        next_pending = []
        for (path, _), lines in zip(pending, outputs):
            for inode, mode, uid, gid, name in parse_listing(lines):
                if name in (b".", b".."):
                    continue
                child = name if not path else path + b"/" + name
                entries[child] = (inode, mode, uid, gid)
                if TYPES.get(mode & 0o170000) == "dir" and inode not in seen:
                    seen.add(inode)
                    next_pending.append((child, inode))
        pending = next_pending
    return entries


def sha256_file(path, size):
    """The digest of the first `size` bytes of `path`."""
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        while size > 0:
            piece = f.read(min(size, 1 << 20))
            if not piece:
                raise RuntimeError("%s is shorter than its file" % path)
            digest.update(piece)
            size -= len(piece)
    return digest.hexdigest()


def manifest(image):
    """{path: entry} of `image` (raw; a sparse image must be expanded first).
    Paths are str (undecodable bytes kept as surrogates); an entry has type,
    mode (07777 bits), uid, gid, size, links, inode, sha256 (files), target
    (symlinks, str), device ((major, minor) of devices), mtime ((seconds,
    nanoseconds)) and xattrs ({name: value bytes})."""
    entries = walk(image)
    paths = sorted(entries)
    inodes = sorted({entries[p][0] for p in paths})
    work = Path(tempfile.mkdtemp(prefix="ext4-manifest-"))
    try:
        stats = dict(zip(inodes, debugfs(image, ["stat <%d>" % i for i in inodes])))
        names = dict(zip(inodes, [parse_xattr_names(lines) for lines in
                                  debugfs(image, ["ea_list <%d>" % i for i in inodes])]))
        info = {i: parse_stat(stats[i]) for i in inodes}
        modes = {entries[p][0]: entries[p][1] for p in paths}
        dumps, gets = [], []
        for i in inodes:
            kind = TYPES.get(modes[i] & 0o170000)
            if kind == "file" or (kind == "symlink" and info[i]["fast_target"] is None):
                dumps.append("dump <%d> %s" % (i, work / ("data%d" % i)))
            for n, name in enumerate(names[i]):
                gets.append("ea_get -f %s <%d> %s" % (work / ("xattr%d_%d" % (i, n)), i, name))
        if dumps or gets:
            debugfs(image, dumps + gets)
        result = {}
        for path in paths:
            inode, mode, uid, gid = entries[path]
            kind = TYPES.get(mode & 0o170000, "unknown")
            entry = {"type": kind, "mode": mode & 0o7777, "uid": uid, "gid": gid,
                     "size": info[inode].get("size"), "links": info[inode].get("links"),
                     "mtime": info[inode].get("mtime"), "inode": inode, "xattrs": {}}
            if kind in ("char", "block"):
                entry["device"] = info[inode]["device"]
            for n, name in enumerate(names[inode]):
                value = work / ("xattr%d_%d" % (inode, n))
                entry["xattrs"][name] = value.read_bytes() if value.exists() else b""
            data = work / ("data%d" % inode)
            if kind == "file":
                # debugfs dumps the whole inline area of a small file: its
                # size tells how much of the dump is the file.
                entry["sha256"] = sha256_file(data, entry["size"])
            if kind == "symlink":
                target = info[inode]["fast_target"]
                if target is None:
                    target = data.read_bytes()[:entry["size"]]
                entry["target"] = target.decode("utf-8", errors="surrogateescape")
            result[path.decode("utf-8", errors="surrogateescape")] = entry
        return result
    finally:
        shutil.rmtree(work, ignore_errors=True)


def hard_link_groups(entries):
    """Sets of paths sharing an inode, for every inode with more than one."""
    groups = {}
    for path, entry in entries.items():
        if entry["type"] != "dir":
            groups.setdefault(entry["inode"], []).append(path)
    return sorted(sorted(g) for g in groups.values() if len(g) > 1)


def comparable(entries):
    """The manifest without what differs between equal trees: inode numbers,
    and the attribute that holds inline data."""
    out = {}
    for path, entry in entries.items():
        e = {k: v for k, v in entry.items() if k != "inode"}
        e["xattrs"] = {k: v for k, v in entry["xattrs"].items() if k != "system.data"}
        out[path] = e
    return out, hard_link_groups(entries)


def main():
    if len(sys.argv) != 2:
        raise SystemExit("usage: ext4_manifest.py IMAGE")
    entries = manifest(sys.argv[1])
    for entry in entries.values():
        entry["xattrs"] = {k: v.hex() for k, v in entry["xattrs"].items()}
    print(json.dumps(entries, indent=1, ensure_ascii=False, sort_keys=True))


if __name__ == "__main__":
    main()
