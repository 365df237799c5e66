#!/usr/bin/env python3
# ctest-junit.py JUNIT — the results of one ctest run, read from the JUnit
# file it wrote (ctest --output-junit JUNIT), as lines of tab-separated
# fields for scripts/test.sh:
#
#   counts   PASSED  FAILED  SKIPPED    always the first line
#   skipped  TEST    REASON             a test that did not run by its own
#                                       choice: the first line of its output
#                                       that says SKIP (empty if none; for a
#                                       disabled test, that it is)
#   case     TEST    TEXT               a case that a test which ran skipped:
#                                       Qt Test's "SKIP   : " line, without
#                                       that prefix
#
# Skipped are the tests that ctest itself says did not run: those whose
# <skipped> message begins "SKIP_" (SKIP_RETURN_CODE=N,
# SKIP_REGULAR_EXPRESSION_MATCHED), and the disabled ones. Every other test
# that did not run (its program missing, a fixture it needs failed) failed,
# as ctest counts it. The file must hold each test's whole output, as ctest
# writes it with --test-output-size-passed/-failed large enough: by default
# it keeps only the first KiB of a passing test's.
#
# Exits 1, with a message on standard error, when there is no such file or
# it is not a complete JUnit file of ctest: a run that could not start wrote
# none, one cut short may have left part of one.
import sys
import xml.etree.ElementTree as ET

CASE_SKIP = "SKIP   : "


def fail(message):
    print(f"ctest-junit.py: {message}", file=sys.stderr)
    sys.exit(1)


def main():
    if len(sys.argv) != 2:
        print("usage: ctest-junit.py JUNIT", file=sys.stderr)
        sys.exit(2)
    path = sys.argv[1]
    try:
        suite = ET.parse(path).getroot()
    except OSError as e:
        fail(f"cannot read {path}: {e.strerror}")
    except ET.ParseError as e:
        fail(f"{path} is not complete XML: {e}")
    if suite.tag != "testsuite":
        fail(f"{path} holds <{suite.tag}>, not ctest's <testsuite>")

    passed, failed, records = 0, 0, []
    for case in suite.iter("testcase"):
        name = case.get("name")
        if not name:
            fail(f"{path} has a <testcase> without a name")
        output = (case.findtext("system-out") or "").split("\n")
        skipped = case.find("skipped")
        status = case.get("status")
        if status == "disabled" or (
            status == "notrun" and skipped is not None and skipped.get("message", "").startswith("SKIP_")
        ):
            reason = next((line.lstrip() for line in output if "SKIP" in line), "")
            if status == "disabled" and not reason:
                reason = "disabled (its DISABLED property)"
            records.append(("skipped", name, reason))
            continue
        if status == "run" and case.find("failure") is None:
            passed += 1
        else:
            failed += 1
        records.extend(("case", name, line[len(CASE_SKIP):]) for line in output if line.startswith(CASE_SKIP))

    skipped_count = sum(1 for r in records if r[0] == "skipped")
    sys.stdout.reconfigure(encoding="utf-8", errors="backslashreplace")
    print(f"counts\t{passed}\t{failed}\t{skipped_count}")
    for kind, name, text in records:
        print(f"{kind}\t{name}\t{text.replace(chr(9), ' ')}")


main()
