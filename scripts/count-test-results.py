#!/usr/bin/env python3
# SPDX-License-Identifier: LGPL-2.1-or-later
"""Prints "N passed, N failed" over the tests that the last `meson test` ran
in each build folder given.

A GoogleTest program counts by its test cases, read from its XML report; any
other test counts once. A program that failed without a report (crash,
time-out) counts as one failure, and one that failed beyond its cases adds
one. A folder of checks that are not meson tests (build-box, the camera in a
box) lists them in its results.txt, one "PASS NAME" or "FAIL NAME" a line,
each counting once. Exits 1 if anything failed or none passed.
"""

import json
import sys
import xml.etree.ElementTree as ElementTree
from pathlib import Path


def succeeded(result):
    return result in ("OK", "EXPECTEDFAIL")


def count_report(report):
    """(passed, failed) of one GoogleTest XML report; a case with a failure
    fails, one that ran and was not skipped passes."""
    passed = failed = 0
    for case in ElementTree.parse(report).iter("testcase"):
        if case.find("failure") is not None:
            failed += 1
        elif case.get("status") == "run" and case.get("result") != "skipped":
            passed += 1
    return passed, failed


def gtest_names(folder):
    """The names of the folder's tests that use the GoogleTest protocol."""
    tests = json.loads((folder / "meson-info" / "intro-tests.json").read_text())
    return {test["name"] for test in tests if test.get("protocol") == "gtest"}


def count_test(folder, gtests, name, result):
    """(passed, failed) of one test, from meson's result and the folder's
    reports. The folder is named as it was given."""
    report = Path(folder) / f"{name}.xml"
    if name not in gtests:
        if result == "SKIP":
            return 0, 0
        return (1, 0) if succeeded(result) else (0, 1)
    if report.is_file():
        try:
            passed, failed = count_report(report)
        except ElementTree.ParseError as error:
            print(f"{folder}: {report.name} cannot be read: {error}", file=sys.stderr)
            return 0, 1
        if failed == 0 and not succeeded(result):
            failed = 1
        return passed, failed
    if succeeded(result):
        print(f"{folder}: {name} ran no GoogleTest case", file=sys.stderr)
        return 0, 0
    return 0, 1


def non_empty(path):
    return path.is_file() and path.stat().st_size > 0


def count_folder(name):
    """(passed, failed) of every test in the folder that name names."""
    folder = Path(name)
    checks = folder / "results.txt"
    if checks.is_file():
        lines = checks.read_text().splitlines()
        return (sum(line.startswith("PASS ") for line in lines),
                sum(line.startswith("FAIL ") for line in lines))
    # The log of the "full" test setup, which the test command runs, else the
    # default setup's.
    log = folder / "meson-logs" / "testlog-full.json"
    if not non_empty(log):
        log = folder / "meson-logs" / "testlog.json"
    # Every folder given was meant to run its tests: one whose build failed
    # before them counts as a failure, not as nothing.
    if not non_empty(log):
        print(f"{name}: no test ran", file=sys.stderr)
        return 0, 1
    gtests = gtest_names(folder)
    passed = failed = 0
    # Each line of the log is one test; its name may carry a "suite / " prefix.
    for line in log.read_text().splitlines():
        if not line.strip():
            continue
        test = json.loads(line)
        counts = count_test(name, gtests, test["name"].rsplit(" / ", 1)[-1], test["result"])
        passed += counts[0]
        failed += counts[1]
    return passed, failed


def main(folders):
    passed = failed = 0
    for folder in folders:
        counts = count_folder(folder)
        passed += counts[0]
        failed += counts[1]
    print(f"{passed} passed, {failed} failed")
    return 0 if failed == 0 and passed > 0 else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
