#!/usr/bin/env python3
"""The clean-up jobs in a tool root. Eliminate empties the four working
folders and nothing outside them, whatever links they hold; Uninstall removes
what the release's list of files names, keeps the user's files unless told
otherwise, and refuses a list that points outside the tool root.

    python3 tests/kit/cleanup_test.py --kit PATH [unittest options]
"""

import argparse
import os
import shutil
import sys
import tempfile
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import kit_runner as kr  # noqa: E402

KIT = None  # the Runner, set by main()
WORK = None
WORKING_FOLDERS = ["system_files", "boot_files", "done", "g-apktool"]
NOBODY = 65534


def snapshot(folder):
    """Every entry under `folder`: kind and contents or link target."""
    folder = Path(folder)
    found = {}
    if not folder.exists():
        return found
    for path in sorted(folder.rglob("*")):
        key = str(path.relative_to(folder))
        if path.is_symlink():
            found[key] = ("link", os.readlink(path))
        elif path.is_dir():
            found[key] = ("folder", None)
        else:
            found[key] = ("file", path.read_bytes())
    return found


def write(path, data):
    path = Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data if isinstance(data, bytes) else data.encode("utf-8"))
    return path


def run_job(root, name, *extra, stdin=None, env=None, program=None, prefix=()):
    return KIT.run("job", name, "--root", root, "--no-pause", *extra, stdin=stdin, env=env,
                   cwd=WORK, program=program, prefix=prefix)


class CleanupCase(unittest.TestCase):
    maxDiff = None

    def setUp(self):
        self.dir = Path(tempfile.mkdtemp(dir=WORK))
        self.addCleanup(self.remove_all, self.dir)
        self.root = self.dir / "root"
        self.root.mkdir()
        self.outside = self.dir / "outside"
        write(self.outside / "keep.txt", "outside the tool root")
        write(self.outside / "folder" / "deep.bin", os.urandom(3000))

    @staticmethod
    def remove_all(folder):
        for path in [folder] + list(Path(folder).rglob("*")):
            if path.is_dir() and not path.is_symlink():
                path.chmod(0o755)
        shutil.rmtree(folder, ignore_errors=True)


class Eliminate(CleanupCase):
    def fill(self):
        """Each working folder with files, a nested folder and a Chinese name;
        g-apktool left out. Returns what lies in the root outside them."""
        for n, name in enumerate(WORKING_FOLDERS[:3]):
            write(self.root / name / ("file%d.img" % n), os.urandom(1000 + n))
            write(self.root / name / "中文 目录" / "子" / "文件.txt", "你好\n" * n)
            (self.root / name / "empty").mkdir()
        write(self.root / "bin" / "tools" / "tandrel-kit.exe", "the program")
        write(self.root / "notes.txt", "the user's notes beside the folders")
        return {k: v for k, v in snapshot(self.root).items()
                if k.split(os.sep)[0] not in WORKING_FOLDERS}

    def assertEmptied(self, outside_the_folders):
        for name in WORKING_FOLDERS:
            self.assertTrue((self.root / name).is_dir(), name)
            self.assertEqual(list((self.root / name).iterdir()), [], name)
        after = {k: v for k, v in snapshot(self.root).items()
                 if k.split(os.sep)[0] not in WORKING_FOLDERS}
        self.assertEqual(after, outside_the_folders)

    def test_confirmation(self):
        rows = [
            # label, more arguments, environment, standard input, emptied
            ("answer n", [], {}, "n\n", False),
            ("empty answer", [], {}, "\n", False),
            ("end of input", [], {}, None, False),
            ("TANDREL_YES=0", [], {"TANDREL_YES": "0"}, None, False),
            ("answer y", [], {}, "y\n", True),
            ("answer yes with CRLF", [], {}, "yes\r\n", True),
            ("--yes", ["--yes"], {}, None, True),
            ("TANDREL_YES=1", [], {"TANDREL_YES": "1"}, None, True),
        ]
        for label, extra, env, stdin, emptied in rows:
            with self.subTest(case=label):
                shutil.rmtree(self.root)
                self.root.mkdir()
                rest = self.fill()
                before = snapshot(self.root)
                result = run_job(self.root, "Eliminate", *extra, stdin=stdin, env=env)
                # Every entry is shown before the question.
                for name in ["file0.img", "file1.img", "中文 目录", "empty"]:
                    self.assertIn(name, result.out, result)
                if emptied:
                    self.assertEqual(result.code, 0, result)
                    self.assertEmptied(rest)
                else:
                    self.assertEqual(result.code, 1, result)
                    self.assertIn("已取消", result.err, result)
                    self.assertEqual(snapshot(self.root), before)

    def test_links_are_removed_never_followed(self):
        rest = self.fill()
        outside = snapshot(self.outside)
        os.symlink(self.outside, self.root / "done" / "folder link")
        os.symlink(self.outside / "keep.txt", self.root / "done" / "file link")
        os.symlink(self.outside / "folder", self.root / "system_files" / "中文 目录" / "deep link")
        os.symlink("../../outside/missing", self.root / "boot_files" / "dangling")
        result = run_job(self.root, "Eliminate", "--yes")
        self.assertEqual(result.code, 0, result)
        self.assertEmptied(rest)
        self.assertEqual(snapshot(self.outside), outside)

    def test_a_working_folder_that_is_a_link_is_left_alone(self):
        self.fill()
        os.symlink(self.outside, self.root / "g-apktool")
        outside = snapshot(self.outside)
        result = run_job(self.root, "Eliminate", "--yes")
        self.assertEqual(result.code, 1, result)
        self.assertIn("g-apktool", result.err, result)
        self.assertTrue((self.root / "g-apktool").is_symlink())
        self.assertEqual(snapshot(self.outside), outside)
        for name in WORKING_FOLDERS[:3]:
            self.assertEqual(list((self.root / name).iterdir()), [], name)

    def test_nothing_to_remove(self):
        (self.root / "done").mkdir()
        result = run_job(self.root, "Eliminate", stdin="")
        self.assertEqual(result.code, 0, result)
        self.assertIn("没有要删除的内容", result.out, result)
        self.assertEqual(sorted(snapshot(self.root)), sorted(WORKING_FOLDERS))

    def test_a_file_that_cannot_be_removed_stays_and_the_rest_goes(self):
        """A file in a folder its owner may not write. As root the kit runs as
        nobody, whom a read-only folder stops as it stops any other user."""
        prefix = []
        if os.geteuid() == 0:
            if shutil.which("setpriv") is None:
                self.skipTest("running as root without setpriv: no way to refuse a removal")
            prefix = ["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups"]
        rest = self.fill()
        stuck = write(self.root / "done" / "locked" / "held.img", "cannot go")
        write(self.root / "done" / "locked" / "inner" / "also.txt", "cannot go either")
        for folder in [self.dir, self.root] + [p for p in self.root.rglob("*") if p.is_dir()]:
            folder.chmod(0o755)
        if prefix:
            for path in [self.root] + list(self.root.rglob("*")):
                os.chown(path, NOBODY, NOBODY, follow_symlinks=False)
        (self.root / "done" / "locked").chmod(0o555)
        (self.root / "done" / "locked" / "inner").chmod(0o555)
        result = run_job(self.root, "Eliminate", "--yes", prefix=prefix)
        self.assertEqual(result.code, 1, result)
        shown = os.path.join("done", "locked", "held.img")
        self.assertIn(shown, result.err, result)
        self.assertIn("无法删除", result.err, result)
        self.assertIn(os.path.join("done", "locked", "inner", "also.txt"), result.err, result)
        self.assertEqual(stuck.read_text(), "cannot go")
        self.assertEqual(sorted(p.name for p in (self.root / "done").iterdir()), ["locked"])
        for name in ["system_files", "boot_files", "g-apktool"]:
            self.assertEqual(list((self.root / name).iterdir()), [], name)
        self.assertEqual({k: v for k, v in snapshot(self.root).items()
                          if k.split(os.sep)[0] not in WORKING_FOLDERS}, rest)


# The release's list: files, and folders (ending in a backslash) it created.
RELEASE = [
    "# Tandrel 的文件",
    "Uninstall.exe",
    "Tandrel.exe",
    "使用说明.txt",
    "bin\\tools\\tandrel-kit",
    "bin\\tools\\tandrel-files.txt",
    "bin\\tools\\unpack_system.img.exe",
    "bin\\Vorlin\\1\\2\\Eliminate.exe",
    "bin\\ADB\\readme.txt",
    "bin\\",
    "bin\\tools\\",
    "bin\\ADB\\",
    "bin\\apktool\\",
    "bin\\java\\",
    "system_files\\",
    "boot_files\\",
    "done\\",
    "g-apktool\\",
]
# What the user put into the release's folders.
USER_FILES = {
    "done/system.img": b"the user's image",
    "g-apktool/app/smali/a.smali": "中文内容".encode("utf-8"),
    "bin/ADB/platform-tools/adb.exe": b"the user's adb",
}


class Uninstall(CleanupCase):
    def lay_out(self, listed=RELEASE, user_files=USER_FILES):
        """A tool root as the list describes it, with this kit copied in as
        bin/tools/tandrel-kit, and the user's files."""
        for line in listed:
            if line.startswith("#"):
                continue
            if line.endswith("\\"):
                (self.root / line.rstrip("\\").replace("\\", "/")).mkdir(parents=True, exist_ok=True)
            else:
                write(self.root / line.replace("\\", "/"), "release file " + line)
        shutil.copy2(KIT.kit, self.root / "bin" / "tools" / "tandrel-kit")
        (self.root / "bin" / "tools" / "tandrel-files.txt").write_bytes(
            ("\ufeff" + "\r\n".join(listed) + "\r\n").encode("utf-8"))
        for name, data in user_files.items():
            write(self.root / name, data)

    def uninstall(self, *extra, **kwargs):
        return run_job(self.root, "Uninstall", *extra,
                       program=self.root / "bin" / "tools" / "tandrel-kit", **kwargs)

    def assertOnlyUserFilesLeft(self):
        expected = {}
        for name, data in USER_FILES.items():
            folder = os.path.dirname(name)
            while folder:
                expected[folder] = ("folder", None)
                folder = os.path.dirname(folder)
            expected[name] = ("file", data)
        self.assertEqual(snapshot(self.root), expected)

    def test_answers_and_switches(self):
        rows = [
            # label, more arguments, environment, standard input, what is left
            ("y then n", [], {}, "y\nn\n", "user files"),
            ("y then empty", [], {}, "y\n\n", "user files"),
            ("y then end of input", [], {}, "y\n", "user files"),
            ("y then y", [], {}, "y\ny\n", "nothing"),
            ("--yes", ["--yes"], {}, None, "user files"),
            ("TANDREL_YES=1", [], {"TANDREL_YES": "1"}, None, "user files"),
            ("--yes --remove-user-files", ["--yes", "--remove-user-files"], {}, None, "nothing"),
            ("y, --remove-user-files", ["--remove-user-files"], {}, "y\n", "nothing"),
            ("n", [], {}, "n\n", "everything"),
            ("empty answer", [], {}, "\n", "everything"),
        ]
        for label, extra, env, stdin, left in rows:
            with self.subTest(case=label):
                shutil.rmtree(self.root, ignore_errors=True)
                self.root.mkdir()
                self.lay_out()
                before = snapshot(self.root)
                result = self.uninstall(*extra, stdin=stdin, env=env)
                if left == "everything":
                    self.assertEqual(result.code, 1, result)
                    self.assertEqual(snapshot(self.root), before)
                    continue
                self.assertEqual(result.code, 0, result)
                # The user is shown what is theirs before it is kept or removed.
                for name in ["system.img", os.path.join("g-apktool", "app"), "platform-tools"]:
                    self.assertIn(name, result.out, result)
                if left == "nothing":
                    self.assertFalse(self.root.exists(), snapshot(self.root))
                else:
                    self.assertOnlyUserFilesLeft()
                self.assertEqual(snapshot(self.outside)["keep.txt"],
                                 ("file", b"outside the tool root"))

    def test_files_outside_the_list_elsewhere_are_never_offered(self):
        self.lay_out()
        write(self.root / "notes" / "mine.txt", "not in a folder of the release")
        write(self.root / "bin" / "Vorlin" / "1" / "mine.txt", "in a folder the list does not create")
        result = self.uninstall("--yes", "--remove-user-files")
        self.assertEqual(result.code, 0, result)
        self.assertEqual(sorted(snapshot(self.root)), sorted([
            "bin", os.path.join("bin", "Vorlin"), os.path.join("bin", "Vorlin", "1"),
            os.path.join("bin", "Vorlin", "1", "mine.txt"), "notes",
            os.path.join("notes", "mine.txt")]))

    def test_unsafe_lines_refuse_the_whole_list(self):
        write(self.dir / "x", "beside the tool root")
        rows = [
            ("..\\x", "parent folder"),
            ("bin\\..\\..\\x", "parent folder inside"),
            ("C:\\x", "drive letter"),
            ("C:x", "drive-relative"),
            ("\\x", "rooted"),
            ("\\\\server\\share\\x", "network path"),
            ("/x", "rooted with a slash"),
            ("done\\.\\x", "a dot"),
            ("done\\\\x", "an empty part"),
            ("done\\x:stream", "a stream name"),
        ]
        for line, label in rows:
            with self.subTest(case=label):
                shutil.rmtree(self.root, ignore_errors=True)
                self.root.mkdir()
                self.lay_out(RELEASE + [line])
                before = snapshot(self.dir)
                result = self.uninstall("--yes", "--remove-user-files")
                self.assertEqual(result.code, 1, result)
                self.assertIn(line, result.err, result)
                self.assertEqual(snapshot(self.dir), before)

    def test_links_in_the_root_are_not_followed(self):
        self.lay_out(RELEASE + ["done\\keep.txt", "bin\\java\\folder\\deep.bin"])
        shutil.rmtree(self.root / "done")
        os.symlink(self.outside, self.root / "done")
        shutil.rmtree(self.root / "bin" / "java")
        os.symlink(self.outside, self.root / "bin" / "java")
        os.symlink(self.outside, self.root / "g-apktool" / "link to outside")
        outside = snapshot(self.outside)
        result = self.uninstall("--yes", "--remove-user-files")
        self.assertEqual(result.code, 1, result)
        self.assertIn(os.path.join("done", "keep.txt"), result.err, result)
        self.assertEqual(snapshot(self.outside), outside)
        self.assertTrue((self.root / "done").is_symlink())
        self.assertFalse((self.root / "g-apktool").exists())

    def test_a_missing_list_removes_nothing(self):
        self.lay_out()
        (self.root / "bin" / "tools" / "tandrel-files.txt").unlink()
        before = snapshot(self.root)
        result = self.uninstall("--yes", "--remove-user-files")
        self.assertEqual(result.code, 1, result)
        self.assertIn("tandrel-files.txt", result.err, result)
        self.assertEqual(snapshot(self.root), before)


def main():
    global KIT, WORK
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--kit", required=True, help="the native tandrel-kit")
    options, rest = parser.parse_known_args()
    KIT = kr.Runner(options.kit)
    with tempfile.TemporaryDirectory(prefix="tandrel-cleanup-") as work:
        WORK = Path(work)
        WORK.chmod(0o755)
        program = unittest.main(argv=[sys.argv[0]] + rest, verbosity=2, exit=False)
    sys.exit(0 if program.result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
