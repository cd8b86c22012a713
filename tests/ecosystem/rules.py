#!/usr/bin/python3
"""The Prometheus rules the package ships, checked as Prometheus would load them.

    rules.py --rules prometheus/bmstool-rules.yml --tests prometheus/bmstool-rules.test.yml
             --readme README.md

promtool check rules and promtool test rules pass; every alert carries for:, a severity, a
summary, a description and a runbook_url whose anchor is a heading of the README; and the unit
tests hold, for every alert, a case where it fires and one where it does not.
Exit 77 (a skip for CTest) without promtool, unless BMSTOOL_E2E_REQUIRED is set.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys

import yaml


def fail(why):
    print("FAIL: " + why)
    sys.exit(1)


def anchors(markdown):
    """GitHub's anchors for the headings of a Markdown file."""
    found = set()
    for line in markdown.splitlines():
        heading = re.match(r"#+\s+(.*)", line)
        if heading:
            text = re.sub(r"[^\w\- ]", "", heading.group(1).strip().lower())
            found.add(text.replace(" ", "-"))
    return found


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rules", required=True)
    parser.add_argument("--tests", required=True)
    parser.add_argument("--readme", required=True)
    args = parser.parse_args()
    args.rules, args.tests = os.path.abspath(args.rules), os.path.abspath(args.tests)

    promtool = shutil.which("promtool")
    if not promtool:
        if os.environ.get("BMSTOOL_E2E_REQUIRED"):
            fail("promtool not installed (Debian: prometheus)")
        print("SKIP: promtool not installed (Debian: prometheus)")
        sys.exit(77)

    for command in (["check", "rules", args.rules], ["test", "rules", args.tests]):
        result = subprocess.run([promtool] + command, capture_output=True, text=True,
                                cwd=os.path.dirname(os.path.abspath(args.tests)))
        print(result.stdout + result.stderr)
        if result.returncode != 0:
            fail("promtool " + " ".join(command))

    with open(args.rules) as f:
        rules = yaml.safe_load(f)
    with open(args.readme) as f:
        headings = anchors(f.read())
    alerts = [rule for group in rules["groups"] for rule in group["rules"] if "alert" in rule]
    problems = []
    for alert in alerts:
        name = alert["alert"]
        annotations = alert.get("annotations", {})
        for key in ("summary", "description", "runbook_url"):
            if not annotations.get(key):
                problems.append("%s has no %s" % (name, key))
        if "for" not in alert:
            problems.append("%s has no for:" % name)
        if not alert.get("labels", {}).get("severity"):
            problems.append("%s has no severity label" % name)
        anchor = annotations.get("runbook_url", "").partition("#")[2]
        if anchor not in headings:
            problems.append("%s: the README has no heading for #%s" % (name, anchor))

    with open(args.tests) as f:
        cases = yaml.safe_load(f)
    fires, quiet = set(), set()
    for case in cases["tests"]:
        for check in case.get("alert_rule_test", []):
            (fires if check.get("exp_alerts") else quiet).add(check["alertname"])
    for alert in alerts:
        name = alert["alert"]
        if name not in fires:
            problems.append("no unit test where %s fires" % name)
        if name not in quiet:
            problems.append("no unit test where %s stays quiet" % name)

    if problems:
        fail("; ".join(problems))
    print("ok: %d alerts, each with its annotations, a README section and unit tests both ways"
          % len(alerts))


if __name__ == "__main__":
    main()
