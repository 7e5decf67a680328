"""Runs tandrel-kit for the test scripts: natively, or under Wine through
scripts/wine.sh with Z: paths, in a Wine prefix of the script's own (unless
WINEPREFIX is set). Under Wine only the tests marked with on_wine run."""

import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
WINE = REPO / "scripts" / "wine.sh"


class Result:
    def __init__(self, words, completed):
        self.words = words
        self.code = completed.returncode
        self.out = completed.stdout.decode("utf-8", errors="replace")
        self.err = completed.stderr.decode("utf-8", errors="replace")

    def __str__(self):
        return "tandrel-kit %s\nexit %d\n--- stdout\n%s--- stderr\n%s" % (
            " ".join(self.words), self.code, self.out, self.err)


class Runner:
    """Runs the kit natively, or under Wine with Z: paths. Path arguments are
    given as Path objects, everything else as str."""

    # Variables of the caller's environment that the kit never sees.
    cleared = ("TANDREL_YES", "TANDREL_NO_PAUSE")

    def __init__(self, kit, wine=False):
        self.kit = Path(kit).resolve()
        self.wine = wine
        self.work = None  # the script's temporary folder, once made: the Wine prefix lies in it
        if not self.kit.is_file():
            raise SystemExit("no such program: %s" % self.kit)

    def word(self, value):
        if isinstance(value, Path):
            return "Z:" + str(value.resolve()) if self.wine else str(value)
        return value

    def shown(self, folder, name):
        """The path the kit shows for `name` in `folder` (Windows joins with \\)."""
        return self.word(folder) + ("\\" if self.wine else "/") + name

    def adjust(self, environment):
        """Changes what the script's runs see, before the caller's `env`."""

    def environment(self, env=None):
        environment = {k: v for k, v in os.environ.items() if k not in self.cleared}
        if self.wine:
            # A prefix of our own: wine.sh ends its prefix's Wine server after
            # each program, which would end programs run beside ours in a shared one.
            environment["WINEPREFIX"] = os.environ.get("WINEPREFIX") or str(self.work / "wineprefix")
        self.adjust(environment)
        environment.update(env or {})
        return environment

    def command(self, args, env=None, program=None, prefix=()):
        """The command line and environment that run `program` (the kit
        unless given; a str names a program of the system) with `args`,
        after the words of `prefix` (such as setpriv's)."""
        exe = program or self.kit
        words = [self.word(a) for a in args]
        command = [str(WINE), self.word(exe)] if self.wine else [str(exe)]
        return list(prefix) + command + words, self.environment(env)

    def run(self, *args, stdin=None, env=None, cwd=None, program=None, prefix=()):
        command, environment = self.command(args, env, program, prefix)
        completed = subprocess.run(
            command,
            input=None if stdin is None else stdin.encode("utf-8"),
            stdin=subprocess.DEVNULL if stdin is None else None,
            capture_output=True,
            env=environment,
            cwd=cwd,
            timeout=600 if self.wine else 120,
        )
        return Result([self.word(a) for a in args], completed)


def stop_once_writing(command, environment, cwd, writing, sig=signal.SIGTERM):
    """Runs `command` and sends it `sig` once `writing()` says it has begun to
    write; returns its exit code and standard error."""
    process = subprocess.Popen([str(word) for word in command], env=environment, cwd=cwd,
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE)
    try:
        while process.poll() is None and not writing():
            time.sleep(0.01)
        process.send_signal(sig)
        # A guard against a hang only: a stopped kit ends in well under a second.
        _, err = process.communicate(timeout=60)
    finally:
        process.kill()
        process.wait()
    return process.returncode, err.decode("utf-8", errors="replace")


class KitCase(unittest.TestCase):
    """A case with a folder of its own in the work folder of `runner` (set by
    the script before its cases run), running the kit in it."""

    maxDiff = None
    runner = None  # a Runner whose work folder is set

    def setUp(self):
        self.dir = self.runner.work / self.id().split(".")[-1]
        self.dir.mkdir()

    def kit(self, *args, program=None):
        words = [a if isinstance(a, Path) else str(a) for a in args]
        result = self.runner.run(*words, cwd=self.dir, program=program,
                                 env={"TANDREL_NO_PAUSE": "1"})
        result.returncode, result.text = result.code, str(result)
        return result

    def ok(self, *args):
        result = self.kit(*args)
        self.assertEqual(result.returncode, 0, result.text)
        return result

    def refused(self, *args, message):
        result = self.kit(*args)
        self.assertEqual(result.returncode, 1, result.text)
        self.assertIn(message, result.err)
        return result

    def links_to_a_victim(self, *names):
        """An output folder `out` whose `names` are links to a file outside
        it; returns the folder and the file, which holds b"keep"."""
        out = self.dir / "out"
        out.mkdir()
        victim = self.dir / "victim"
        victim.write_bytes(b"keep")
        for name in names:
            os.symlink(victim, out / name)
        return out, victim


def on_wine(test):
    """Marks a test that also runs under Wine."""
    test.on_wine = True
    return test


def tests_to_run(standard_tests, wine):
    """Every test natively; under Wine only those marked with on_wine."""
    if not wine:
        return standard_tests
    suite = unittest.TestSuite()

    def visit(tests):
        for test in tests:
            if isinstance(test, unittest.TestSuite):
                visit(test)
            elif getattr(getattr(test, test._testMethodName), "on_wine", False):
                suite.addTest(test)

    visit(standard_tests)
    return suite


class WineAwareLoader(unittest.TestLoader):
    """Every case natively; under Wine only those marked with on_wine."""

    def __init__(self, wine):
        super().__init__()
        self.wine = wine

    def loadTestsFromModule(self, module, *args, **kwargs):
        return tests_to_run(super().loadTestsFromModule(module, *args, **kwargs), self.wine)

    def loadTestsFromNames(self, names, module=None):
        return tests_to_run(super().loadTestsFromNames(names, module), self.wine)


def run_kit_tests(description, prefix, start):
    """The main program of a script that runs the kit natively or, with
    --wine, tandrel-kit.exe under Wine (only the cases marked for Wine): reads
    --kit and --wine, puts the system folders of Debian's image tools on PATH,
    makes a temporary folder, hands it to `start(work)` for the fixtures, runs
    the script's tests and exits with their result, the folder removed."""
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--kit", required=True, help="tandrel-kit, or tandrel-kit.exe with --wine")
    parser.add_argument("--wine", action="store_true", help="run the Windows build under Wine")
    options, rest = parser.parse_known_args()
    os.environ["PATH"] += os.pathsep + "/usr/sbin" + os.pathsep + "/sbin"
    runner = Runner(options.kit, wine=options.wine)
    runner.work = Path(tempfile.mkdtemp(prefix=prefix))
    KitCase.runner = runner
    try:
        start(runner.work)
        program = unittest.main(module="__main__", argv=[sys.argv[0]] + rest, verbosity=2,
                                exit=False, testLoader=WineAwareLoader(options.wine))
    finally:
        shutil.rmtree(runner.work, ignore_errors=True)
    sys.exit(0 if program.result.wasSuccessful() else 1)


def run_native_tests(description, prefix, start):
    """The main program of a script that runs the native kit only: reads
    --kit, puts the system folders of Debian's image tools on PATH, makes a
    temporary folder, hands both to `start(kit, work)`, runs the script's
    tests and exits with their result, the folder removed."""
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--kit", required=True, help="the native tandrel-kit")
    options, rest = parser.parse_known_args()
    os.environ["PATH"] += os.pathsep + "/usr/sbin" + os.pathsep + "/sbin"
    work = Path(tempfile.mkdtemp(prefix=prefix))
    try:
        start(Path(options.kit).resolve(), work)
        program = unittest.main(module="__main__", argv=[sys.argv[0]] + rest, verbosity=2,
                                exit=False)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    sys.exit(0 if program.result.wasSuccessful() else 1)
