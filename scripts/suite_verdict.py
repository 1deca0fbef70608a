#!/usr/bin/env python3
"""The verdict of one pass of the suite, from the JUnit file CTest wrote
(ctest --output-junit FILE): every skipped test and every skipped case of a
test that ran, each with its reason, then one line

    LABEL: N passed, M failed, K skipped

(counting CTest's tests). Usage: suite_verdict.py LABEL JUNIT-FILE. Exit
status 0, or 2 when the file cannot be read.
"""
import re
import sys
import xml.etree.ElementTree as ET

# A case that tests/lib/vrun.py or a test of its own says was skipped.
CASE_SKIPPED = re.compile(r"^skipped: (.+)$", re.M)
# GoogleTest's skip: "FILE:LINE: Skipped", the reason, "[  SKIPPED ] NAME".
GTEST_SKIPPED = re.compile(r": Skipped\n(.*?)\n\[  SKIPPED \]", re.S)


def reasons(output):
    """The skip reasons an output gives."""
    found = [m.group(1).strip() for m in GTEST_SKIPPED.finditer(output)]
    return found + [m.group(1).strip() for m in CASE_SKIPPED.finditer(output)]


def main(argv):
    if len(argv) != 3:
        sys.stderr.write("usage: suite_verdict.py LABEL JUNIT-FILE\n")
        return 2
    label, path = argv[1], argv[2]
    try:
        cases = ET.parse(path).getroot().iter("testcase")
    except (OSError, ET.ParseError) as e:
        sys.stderr.write("suite_verdict.py: %s: %s\n" % (path, e))
        return 2
    passed = failed = skipped = 0
    notes = []
    for case in cases:
        name, status = case.get("name"), case.get("status")
        out = case.findtext("system-out") or ""
        why = reasons(out)
        marked = case.find("skipped")
        if status in ("notrun", "disabled") and marked is not None and \
                (marked.get("message", "").startswith("SKIP_") or status == "disabled"):
            skipped += 1
            notes.append("  skipped %s: %s" % (name, "; ".join(why) or "(no reason given)"))
        elif status == "run":
            passed += 1
            notes += ["  skipped within %s: %s" % (name, w) for w in why]
        else:
            failed += 1
    if notes:
        print("%s, skipped:" % label)
        print("\n".join(notes))
    print("%s: %d passed, %d failed, %d skipped" % (label, passed, failed, skipped))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
