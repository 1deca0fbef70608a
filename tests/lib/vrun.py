"""Run one test file as one CTest test: python3 -m vrun MODULE.

Its cases run verbosely, as `python3 -m unittest -v MODULE` runs them, and
after them comes a line "skipped: CASE: REASON" for every case or subtest
that was skipped, so that every skip says why where the suite's summary
finds it. Exit status: 0 when every case passed or was skipped and at
least one ran, SKIPPED (CTest's SKIP_RETURN_CODE) when every case was
skipped, 1 when one failed or the file could not be loaded, 2 for a wrong
command line.
"""
import sys
import unittest

SKIPPED = 77


def whole_cases_skipped(result):
    """How many cases were skipped as a whole (not one of their subtests)."""
    return sum(1 for test, _ in result.skipped if isinstance(test, unittest.TestCase)
               and not isinstance(test, unittest.case._SubTest))


def main(argv):
    if len(argv) != 2:
        sys.stderr.write("usage: python3 -m vrun MODULE\n")
        return 2
    suite = unittest.defaultTestLoader.loadTestsFromName(argv[1])
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.stderr.flush()
    for test, reason in result.skipped:
        print("skipped: %s: %s" % (test.id(), reason))
    if not result.wasSuccessful():
        return 1
    if result.testsRun == 0:
        print("no test found in %s" % argv[1])
        return 1
    return SKIPPED if whole_cases_skipped(result) == result.testsRun else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
