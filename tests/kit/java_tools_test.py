#!/usr/bin/env python3
"""The adb, apktool and Java jobs of tandrel-kit, with a stand-in for Java
that records how it was run and makes what apktool would make.

    python3 tests/kit/java_tools_test.py --kit PATH [unittest options]
    python3 tests/kit/java_tools_test.py --kit tandrel-kit.exe --wine \\
        --java-standin java_standin.exe [unittest options]

Natively the stand-in is a Python script placed as HOME/bin/java. Under Wine
it is the small Windows program of tests/win, placed as HOME\\bin\\java.exe in
a folder that a vendor's registry key names; only the tests marked for Wine
run there, in a Wine prefix of the test's own (unless WINEPREFIX is set).
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import zipfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import kit_runner as kr  # noqa: E402
from kit_runner import on_wine  # noqa: E402

STAGING_SUFFIX = ".tandrel-partial"
JAVA_VERSION = 'openjdk version "17.0.9" 2023-10-17'
ADOPTIUM_VERSIONS = r"HKLM\SOFTWARE\Eclipse Adoptium\JDK"

KIT = None  # the Runner, set by main()
WORK = None  # the module's temporary folder

# The native stand-in for java. It logs each call beside itself; `-version`
# prints a version line on stderr like Java; for apktool's d and b it makes
# the output folder or file, and fails after writing part of it when the
# input says FAIL (the APK's bytes, or a file named "fail" in the folder).
NATIVE_STANDIN = r'''#!%(python)s
import json, os, sys
args = sys.argv[1:]
home = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
with open(os.path.join(home, "calls.jsonl"), "a", encoding="utf-8") as log:
    log.write(json.dumps({"args": args, "cwd": os.getcwd()}) + "\n")
if args == ["-version"]:
    sys.stderr.write(open(os.path.join(home, "version.txt"), encoding="utf-8").read())
    sys.exit(0)
command, rest = args[2], args[3:]
output = rest[rest.index("-o") + 1] if "-o" in rest else None
if command == "d" and output:
    os.makedirs(output, exist_ok=True)
    with open(os.path.join(output, "apktool.yml"), "w") as f:
        f.write("apkFileName: " + os.path.basename(rest[1]) + "\n")
    if open(rest[1], "rb").read().startswith(b"FAIL"):
        sys.exit(1)
elif command == "b" and output:
    with open(output, "wb") as f:
        f.write(b"built from " + os.path.basename(rest[0]).encode())
    if os.path.exists(os.path.join(rest[0], "fail")):
        sys.exit(1)
'''


class JavaRunner(kr.Runner):
    """Runs the kit with no Java of this machine's in sight, and Wine's own
    programs in the same prefix."""

    cleared = kr.Runner.cleared + ("JAVA_HOME",)

    def __init__(self, kit, wine, standin):
        super().__init__(kit, wine)
        self.standin = Path(standin).resolve() if standin else None
        if wine and (self.standin is None or not self.standin.is_file()):
            raise SystemExit("--wine needs --java-standin, the Windows stand-in for java")

    def adjust(self, environment):
        if not self.wine:
            # No Java of this machine's: PATH holds none.
            environment["PATH"] = str(self.work / "empty")

    def wine_tool(self, *args):
        """Runs one of Wine's own programs (reg) in the test's prefix."""
        completed = subprocess.run([str(kr.WINE)] + list(args),
                                   capture_output=True, env=self.environment(), timeout=600)
        if completed.returncode != 0:
            raise AssertionError("wine %s failed:\n%s%s" % (
                " ".join(args), completed.stdout.decode(errors="replace"),
                completed.stderr.decode(errors="replace")))
        # Wine's reg writes to a pipe in the prefix's ANSI code page (GBK
        # for the zh_CN locale of wine.sh).
        try:
            return completed.stdout.decode("utf-8")
        except UnicodeDecodeError:
            return completed.stdout.decode("gbk")


def setUpModule():
    global WORK
    WORK = Path(tempfile.mkdtemp(prefix="tandrel-kit-java-"))
    KIT.work = WORK
    (WORK / "empty").mkdir()


def tearDownModule():
    shutil.rmtree(WORK, ignore_errors=True)


class JavaToolsCase(unittest.TestCase):
    maxDiff = None

    def setUp(self):
        case = Path(tempfile.mkdtemp(dir=WORK))
        self.addCleanup(shutil.rmtree, case, True)
        # Blanks and Chinese in the root reach every path argument.
        self.root = case / "tool root 工具"
        for folder in ["g-apktool", "done", "bin/apktool", "bin/ADB", "bin/java", "bin/tools"]:
            (self.root / folder).mkdir(parents=True)
        self.apks = self.root / "g-apktool"
        self.jar = self.root / "bin" / "apktool" / "apktool.jar"
        self.jar.write_bytes(b"PK stand-in jar")
        self.java_homes = case / "java homes"

    # --- Java stand-ins

    def make_java(self, home, version=JAVA_VERSION):
        """A stand-in Java in `home` (home/bin/java); returns `home`."""
        (home / "bin").mkdir(parents=True, exist_ok=True)
        (home / "version.txt").write_text(version + "\n", encoding="utf-8")
        if KIT.wine:
            shutil.copy(KIT.standin, home / "bin" / "java.exe")
        else:
            program = home / "bin" / "java"
            program.write_text(NATIVE_STANDIN % {"python": sys.executable}, encoding="utf-8")
            program.chmod(0o755)
        return home

    def java_environment(self):
        """A stand-in Java that the kit finds: JAVA_HOME natively, the
        Adoptium registry key under Wine. Returns (home, environment)."""
        home = self.make_java(self.java_homes / "jdk-17.0.9.9-hotspot")
        if KIT.wine:
            self.register_java(home)
            return home, {}
        return home, {"JAVA_HOME": str(home)}

    def register_java(self, home, version="17.0.9.9"):
        """Registers `home` as the Adoptium installer does."""
        key = ADOPTIUM_VERSIONS + "\\" + version + r"\hotspot\MSI"
        KIT.wine_tool("reg", "add", key, "/v", "Path", "/d", KIT.word(home) + "\\", "/f")
        if not getattr(self, "registered", False):
            self.registered = True
            self.addCleanup(KIT.wine_tool, "reg", "delete", ADOPTIUM_VERSIONS, "/f")

    def calls(self, home):
        log = home / "calls.jsonl"
        if not log.exists():
            return []
        return [json.loads(line) for line in log.read_text(encoding="utf-8").splitlines()]

    # --- running the kit

    def job(self, name, *extra, env=None, stdin=None):
        return KIT.run("job", name, "--root", self.root, "--no-pause", *extra, env=env,
                       stdin=stdin, cwd=self.root)

    def native(self, path):
        """How the kit names `path` under the root: the root as given, then
        the platform's separators."""
        relative = Path(path).relative_to(self.root)
        separator = "\\" if KIT.wine else "/"
        return KIT.word(self.root) + separator + separator.join(relative.parts)

    def comparable(self, path):
        """A path as Windows compares it: letter case and separators aside."""
        return path.replace("/", "\\").lower() if KIT.wine else path

    def apktool_words(self, *arguments):
        return ["-jar", self.native(self.jar)] + list(arguments)

    def assertCalls(self, home, expected, result):
        """The stand-in ran with exactly `expected` (lists of arguments) in
        g-apktool, and the console showed each command line before it ran."""
        calls = self.calls(home)
        self.assertEqual([c["args"] for c in calls], expected, result)
        folder = self.native(self.apks)
        for call in calls:
            self.assertEqual(self.comparable(call["cwd"]), self.comparable(folder), result)
            if KIT.wine:
                self.assertIn("> " + call["line"] + "\n", result.out.replace("\r\n", "\n"), result)
            else:
                shown = " ".join('"%s"' % w if " " in w else w
                                 for w in [str(home / "bin" / "java")] + call["args"])
                self.assertIn("> " + shown + "\n", result.out, result)

    def assertNoStaging(self, folder):
        leftovers = [str(p) for p in Path(folder).rglob("*") if STAGING_SUFFIX in p.name]
        self.assertEqual(leftovers, [], "temporary files left behind")


class ApktoolJobs(JavaToolsCase):
    """apktool_d_apk, apktool_b_apk and apktool_if_apk run apktool.jar through
    Java with exact command lines, one APK or folder at a time."""

    @on_wine
    def test_decompile_every_apk_into_its_folder(self):
        home, env = self.java_environment()
        names = ["app.apk", "my app.apk", "应用 测试.apk"]
        for name in names:
            (self.apks / name).write_bytes(b"APK " + name.encode())
        (self.apks / "notes.txt").write_bytes(b"not an apk")
        result = self.job("apktool_d_apk", env=env)
        self.assertEqual(result.code, 0, result)
        expected = []
        for name in sorted(names, key=lambda n: n.encode()):
            stem = name[:-4]
            staging = self.apks / ("." + stem + STAGING_SUFFIX)
            expected.append(self.apktool_words("d", "-f", self.native(self.apks / name),
                                               "-o", self.native(staging)))
            yml = self.apks / stem / "apktool.yml"
            self.assertEqual(yml.read_text(), "apkFileName: %s\n" % name, result)
        self.assertCalls(home, expected, result)
        self.assertNoStaging(self.root)

    def test_existing_folder_is_replaced_only_when_confirmed(self):
        rows = [
            # label, more arguments, standard input, replaced
            ("no answer", [], None, False),
            ("answer n", [], "n\n", False),
            ("answer y", [], "y\n", True),
            ("--yes", ["--yes"], None, True),
        ]
        home, env = self.java_environment()
        for label, extra, stdin, replaced in rows:
            with self.subTest(case=label):
                (home / "calls.jsonl").unlink(missing_ok=True)
                shutil.rmtree(self.apks / "app", ignore_errors=True)
                (self.apks / "app").mkdir()
                (self.apks / "app" / "old.smali").write_text("old")
                (self.apks / "app.apk").write_bytes(b"APK app")
                result = self.job("apktool_d_apk", *extra, env=env, stdin=stdin)
                self.assertEqual(result.code, 0, result)
                self.assertEqual((self.apks / "app" / "old.smali").exists(), not replaced, result)
                self.assertEqual((self.apks / "app" / "apktool.yml").exists(), replaced, result)
                self.assertEqual(len(self.calls(home)), 1 if replaced else 0, result)
                self.assertNoStaging(self.root)

    def test_failing_apk_is_reported_and_the_others_go_on(self):
        home, env = self.java_environment()
        (self.apks / "a.apk").write_bytes(b"APK a")
        (self.apks / "bad.apk").write_bytes(b"FAIL on purpose")
        (self.apks / "z.apk").write_bytes(b"APK z")
        result = self.job("apktool_d_apk", env=env)
        self.assertEqual(result.code, 1, result)
        self.assertIn("bad.apk", result.err, result)
        self.assertEqual(len(self.calls(home)), 3, result)
        self.assertTrue((self.apks / "a" / "apktool.yml").is_file(), result)
        self.assertTrue((self.apks / "z" / "apktool.yml").is_file(), result)
        self.assertFalse((self.apks / "bad").exists(), result)
        self.assertNoStaging(self.root)

    def test_apk_names_that_leave_g_apktool_or_replace_an_input_fail_alone(self):
        home, env = self.java_environment()
        hostile = ["...apk", "..apk", "app.apk.apk"]
        for name in ["app.apk"] + hostile:
            (self.apks / name).write_bytes(b"APK " + name.encode())
        result = self.job("apktool_d_apk", "--yes", env=env)
        self.assertEqual(result.code, 1, result)
        for name in hostile:
            self.assertIn("失败 g-apktool/" + name, result.err, result)
        self.assertEqual(len(self.calls(home)), 1, result)
        self.assertEqual(sorted(p.name for p in self.apks.iterdir()), sorted(["app"] + hostile + [
            "app.apk"]))
        self.assertEqual((self.apks / "app.apk").read_bytes(), b"APK app.apk")
        self.assertEqual(sorted(p.name for p in self.root.iterdir()), ["bin", "done", "g-apktool"])
        self.assertNoStaging(self.root)

    @on_wine
    def test_rebuild_every_decompiled_folder_into_done(self):
        home, env = self.java_environment()
        names = ["app", "我的 应用", "broken"]
        for name in names:
            (self.apks / name).mkdir()
            (self.apks / name / "apktool.yml").write_text("version: 2.9.3\n")
        (self.apks / "broken" / "fail").write_text("")
        (self.apks / "not decompiled").mkdir()
        older = self.root / "done" / "broken.apk"
        older.write_bytes(b"an older broken.apk")
        result = self.job("apktool_b_apk", "--yes", env=env)
        self.assertEqual(result.code, 1, result)
        self.assertIn("broken", result.err, result)
        expected = []
        for name in sorted(names, key=lambda n: n.encode()):
            staging = self.root / "done" / ("." + name + ".apk" + STAGING_SUFFIX)
            expected.append(self.apktool_words("b", self.native(self.apks / name),
                                               "-o", self.native(staging)))
        self.assertCalls(home, expected, result)
        for name in ["app", "我的 应用"]:
            self.assertEqual((self.root / "done" / (name + ".apk")).read_bytes(),
                             b"built from " + name.encode(), result)
        self.assertEqual(older.read_bytes(), b"an older broken.apk", result)
        self.assertNoStaging(self.root)

    @on_wine
    def test_framework_apks_are_installed(self):
        home, env = self.java_environment()
        for name in ["framework-res.apk", "miui-Framework.apk", "mediatek-res.apk", "Settings.apk"]:
            (self.apks / name).write_bytes(b"APK")
        result = self.job("apktool_if_apk", env=env)
        self.assertEqual(result.code, 0, result)
        expected = [self.apktool_words("if", self.native(self.apks / name))
                    for name in ["framework-res.apk", "mediatek-res.apk", "miui-Framework.apk"]]
        self.assertCalls(home, expected, result)

    def test_nothing_to_work_on_says_what_to_put_where(self):
        rows = [
            # job, set-up of g-apktool, what stderr must hold
            ("apktool_d_apk", lambda: None, "*.apk"),
            ("apktool_b_apk", lambda: (self.apks / "x").mkdir(), "apktool.yml"),
            ("apktool_if_apk", lambda: (self.apks / "Settings.apk").write_bytes(b"APK"),
             "framework-res.apk"),
        ]
        home, env = self.java_environment()
        for job, prepare, said in rows:
            with self.subTest(job=job):
                prepare()
                result = self.job(job, env=env)
                self.assertEqual(result.code, 1, result)
                self.assertIn(said, result.err, result)
                self.assertEqual(self.calls(home), [], result)

    @on_wine
    def test_missing_jar_or_java_says_what_to_do(self):
        rows = [
            # label, what stderr must hold (all of it)
            ("no Java", ["一键安装配置JAVA环境"]),
            ("no apktool.jar", ["apktool.jar", "https://apktool.org", "bin"]),
        ]
        jobs = ["apktool_d_apk", "apktool_b_apk", "apktool_if_apk", "apktool"]
        if KIT.wine:
            jobs = jobs[:1]
        (self.apks / "framework-res.apk").write_bytes(b"APK")
        (self.apks / "app").mkdir()
        (self.apks / "app" / "apktool.yml").write_text("version: 2.9.3\n")
        for label, said in rows:
            if label == "no apktool.jar":
                home, env = self.java_environment()
                self.jar.unlink()
            else:
                home, env = self.java_homes / "unused", {}
                self.jar.write_bytes(b"PK stand-in jar")
            for job in jobs:
                with self.subTest(case=label, job=job):
                    before = sorted(p.name for p in self.apks.iterdir())
                    result = self.job(job, env=env, stdin="exit\n")
                    self.assertEqual(result.code, 1, result)
                    for text in said:
                        self.assertIn(text, result.err, result)
                    self.assertEqual(self.calls(home), [], result)
                    self.assertEqual(sorted(p.name for p in self.apks.iterdir()), before)

    @on_wine
    def test_apktool_prompt_runs_the_jar_as_a_command(self):
        home, env = self.java_environment()
        if KIT.wine:
            # Wine's cmd.exe reads one line of piped input: the commands share it.
            typed = 'apktool d "x y.apk" & exit\r\n'
            launcher = self.root / "bin" / "apktool" / "apktool.bat"
        else:
            # The system's PATH for the shell's own tools; the prompt puts the
            # stand-in's bin before it.
            env.update({"SHELL": "/bin/sh", "PATH": "/usr/bin:/bin"})
            typed = "pwd\napktool d 'x y.apk'\nexit\n"
            launcher = self.root / "bin" / "apktool" / "apktool"
        result = self.job("apktool", env=env, stdin=typed)
        self.assertEqual(result.code, 0, result)
        self.assertTrue(launcher.is_file(), result)
        folder = self.native(self.apks)
        calls = self.calls(home)
        self.assertEqual(len(calls), 1, result)
        self.assertEqual(self.comparable(calls[0]["cwd"]), self.comparable(folder), result)
        self.assertEqual(self.comparable(calls[0]["args"][1]), self.comparable(self.native(self.jar)),
                         result)
        if not KIT.wine:
            self.assertIn(folder + "\n", result.out, result)
            self.assertTrue(os.access(launcher, os.X_OK))
        self.assertEqual(calls[0]["args"][0], "-jar", result)
        self.assertEqual(calls[0]["args"][2:], ["d", "x y.apk"], result)


class AdbPrompt(JavaToolsCase):
    """adb: a prompt in bin/ADB with the platform tools first on PATH."""

    @on_wine
    def test_missing_platform_tools_say_where_to_get_them(self):
        result = self.job("adb", stdin="exit\n")
        self.assertEqual(result.code, 1, result)
        for text in ["https://developer.android.com/tools/releases/platform-tools",
                     "AdbWinApi.dll", "AdbWinUsbApi.dll", "platform-tools", "ADB"]:
            self.assertIn(text, result.err, result)

    def test_prompt_opens_in_bin_adb_with_adb_first_on_path(self):
        adb = self.root / "bin" / "ADB" / "adb"
        adb.write_text("#!/bin/sh\necho stand-in adb \"$@\"\n")
        adb.chmod(0o755)
        result = self.job("adb", env={"SHELL": "/bin/sh", "PATH": "/usr/bin:/bin"},
                          stdin="pwd\nadb devices\nexit\n")
        self.assertEqual(result.code, 0, result)
        self.assertIn(str(adb.parent) + "\n", result.out, result)
        self.assertIn("stand-in adb devices\n", result.out, result)


class InstallJava(JavaToolsCase):
    """install_java finds Java (or installs the JDK placed in bin/java) and
    runs its java -version; on Windows it sets the user's JAVA_HOME and Path."""

    def assertRanVersion(self, home, result):
        self.assertEqual(result.code, 0, result)
        self.assertEqual([c["args"] for c in self.calls(home)], [["-version"]], result)
        self.assertIn(home.joinpath("version.txt").read_text(encoding="utf-8").strip(),
                      result.err, result)

    def test_which_java_is_chosen(self):
        homes = self.java_homes
        rows = [
            # label, homes made (name: version), environment, the home chosen
            ("JAVA_HOME first", {"a": "java A", "b": "java B"},
             lambda: {"JAVA_HOME": str(homes / "a"), "PATH": str(homes / "b" / "bin")}, "a"),
            ("PATH next", {"b": "java B"}, lambda: {"PATH": str(homes / "b" / "bin")}, "b"),
            ("JAVA_HOME without java is passed over", {"b": "java B"},
             lambda: {"JAVA_HOME": str(homes / "none"), "PATH": str(homes / "b" / "bin")}, "b"),
            ("the tool root's newest JDK last",
             {"../tool root 工具/bin/java/jdk-17.0.9/jdk-17.0.9+9": "java 17",
              "../tool root 工具/bin/java/jdk-21.0.1": "java 21",
              "../tool root 工具/bin/java/jdk-8u392": "java 8"},
             lambda: {}, "../tool root 工具/bin/java/jdk-21.0.1"),
        ]
        for label, made, env, chosen in rows:
            with self.subTest(case=label):
                shutil.rmtree(homes, ignore_errors=True)
                shutil.rmtree(self.root / "bin" / "java", ignore_errors=True)
                (self.root / "bin" / "java").mkdir()
                for name, version in made.items():
                    self.make_java(homes / name, version)
                result = self.job("install_java", env=env())
                self.assertRanVersion(homes / chosen, result)
                self.assertIn("shell", result.out, result)
                for name in made:
                    if name != chosen:
                        self.assertEqual(self.calls(homes / name), [], label)

    @on_wine
    def test_nothing_found_says_where_to_get_a_jdk(self):
        result = self.job("install_java")
        self.assertEqual(result.code, 1, result)
        self.assertIn("https://adoptium.net", result.err, result)
        self.assertIn("bin", result.err, result)
        self.assertEqual(sorted(p.name for p in (self.root / "bin" / "java").iterdir()), [])

    @on_wine
    def test_registered_java_becomes_the_users_java(self):
        if not KIT.wine:
            self.skipTest("the registry and the user's environment are Windows'")
        home = self.make_java(self.java_homes / "jdk-17.0.9.9-hotspot")
        older = self.make_java(self.java_homes / "jdk-11.0.21.9-hotspot", "java 11")
        # The newest version wins, whatever order the keys come in.
        self.register_java(older, "11.0.21.9")
        self.register_java(home, "17.0.9.9")
        self.register_java(self.java_homes / "uninstalled", "21.0.1.12")
        key = r"HKCU\Environment"
        KIT.wine_tool("reg", "add", key, "/v", "Path", "/t", "REG_EXPAND_SZ",
                      "/d", r"C:\some tools;%SystemRoot%", "/f")
        self.addCleanup(KIT.wine_tool, "reg", "delete", key, "/v", "Path", "/f")
        self.addCleanup(KIT.wine_tool, "reg", "delete", key, "/v", "JAVA_HOME", "/f")
        for run in ["first", "again"]:
            with self.subTest(run=run):
                (home / "calls.jsonl").unlink(missing_ok=True)
                result = self.job("install_java")
                self.assertRanVersion(home, result)
                self.assertEqual(self.calls(older), [], result)
                self.assertEqual(self.user_variable("JAVA_HOME"), ("REG_SZ", KIT.word(home)))
                self.assertEqual(self.user_variable("Path"),
                                 ("REG_EXPAND_SZ", r"%JAVA_HOME%\bin;C:\some tools;%SystemRoot%"))

    @on_wine
    def test_placed_zip_is_unpacked_and_used(self):
        if not KIT.wine:
            self.skipTest("a zip keeps no permission to run its files here")
        standin = self.make_java(self.java_homes / "standin")
        archive = self.root / "bin" / "java" / "OpenJDK17U-jdk_x64_windows_hotspot.zip"
        with zipfile.ZipFile(archive, "w", zipfile.ZIP_DEFLATED) as z:
            for path in sorted(standin.rglob("*")):
                if path.is_file():
                    z.write(path, "jdk-17.0.9+9/" + str(path.relative_to(standin)))
        result = self.job("install_java")
        home = archive.with_suffix("") / "jdk-17.0.9+9"
        self.assertRanVersion(home, result)
        if KIT.wine:
            self.assertEqual(self.user_variable("JAVA_HOME")[1], self.native(home))
            KIT.wine_tool("reg", "delete", r"HKCU\Environment", "/v", "JAVA_HOME", "/f")
            KIT.wine_tool("reg", "delete", r"HKCU\Environment", "/v", "Path", "/f")

    def user_variable(self, name):
        """(type, value) of a variable in HKCU\\Environment."""
        out = KIT.wine_tool("reg", "query", r"HKCU\Environment", "/v", name)
        for line in out.splitlines():
            fields = line.strip().split(None, 2)
            if len(fields) == 3 and fields[0].lower() == name.lower():
                return fields[1], fields[2]
        self.fail("%s is not set:\n%s" % (name, out))


def load_tests(loader, standard_tests, pattern):
    return kr.tests_to_run(standard_tests, KIT.wine)


def main():
    global KIT
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--kit", required=True, help="tandrel-kit, or tandrel-kit.exe with --wine")
    parser.add_argument("--wine", action="store_true", help="run the Windows build under Wine")
    parser.add_argument("--java-standin", help="the Windows stand-in for java.exe (with --wine)")
    options, rest = parser.parse_known_args()
    KIT = JavaRunner(options.kit, options.wine, options.java_standin)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
