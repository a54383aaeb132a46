#!/usr/bin/env python3
# SPDX-License-Identifier: LGPL-2.1-or-later
"""Runs the report probe (report-probe.cpp), whose one test fails quoting
bytes that are no UTF-8 and characters that XML cannot hold, and checks
that its GoogleTest report is XML that Python's reader, which Meson uses,
takes, with the quoted text readable in its failure.

  check-report.py PROBE

The probe runs behind KIV_TEST_WRAPPER (qemu-arm in a cross build)."""

import os
import shlex
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as et

# Valid UTF-8 and the markup's own characters stay; a byte that begins no
# character, a lone surrogate's bytes, a noncharacter and a cut sequence
# are written as escapes.
QUOTED = b"caf\xc3\xa9 <&\"]]> \xff \xed\xa0\x80 \xef\xbf\xbe end \xc3"
READABLE = "caf\u00e9 <&\"]]> \\xFF \\xED\\xA0\\x80 \\uFFFE end \\xC3"


def main():
    probe = sys.argv[1]
    wrapper = shlex.split(os.environ.get("KIV_TEST_WRAPPER", ""))
    with tempfile.TemporaryDirectory() as folder:
        report = os.path.join(folder, "report.xml")
        environment = os.environb.copy()
        environment[b"KIV_TEST_QUOTED"] = QUOTED
        run = subprocess.run([*wrapper, probe, f"--gtest_output=xml:{report}"],
                             env=environment, stdout=subprocess.DEVNULL)
        if run.returncode != 1:
            sys.exit(f"the probe ended with {run.returncode}, not with its failure's 1")
        try:
            failures = et.parse(report).getroot().findall(".//failure")
        except et.ParseError as error:
            sys.exit(f"the report is no XML: {error}")
    if len(failures) != 1:
        sys.exit(f"the report holds {len(failures)} failures, not the probe's one")
    failure = failures[0]
    for place, text in (("message", failure.get("message", "")), ("text", failure.text or "")):
        if READABLE not in text:
            sys.exit(f"the failure's {place} lacks {READABLE!r}: {text!r}")


if __name__ == "__main__":
    main()
