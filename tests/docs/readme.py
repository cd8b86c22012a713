#!/usr/bin/python3
"""The README and docs/ against the programs they describe.

    readme.py CHECK --root SOURCE --bmsctl B --bms-sim S --launcher VIRTUAL-ADAPTER --work DIR

options   every bmsctl command and option the text names exists in that command's --help,
          every --help keeps its lines short enough for a terminal (and the top-level one names
          -V), and every link between the files leads to its file and heading
samples   the samples printed in the text are what the programs print: status --json's keys in
          their order, watch's CSV header and its summary line, a ports listing on a virtual
          adapter, the alarm command's JSON, the line of a store held by another serve, the
          metric families of /metrics and the fields of a pack in the API
Exit 77 when the virtual adapter cannot be made here, unless BMSTOOL_E2E_REQUIRED is set.
"""

import argparse
import glob
import json
import os
import re
import shutil
import subprocess
import sys
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "ecosystem"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

from peers import Failure, Simulator, check, skip, stop, wait_for  # noqa: E402
from rules import anchors  # noqa: E402

HELP_WIDTH = 100


def texts(root):
    paths = [os.path.join(root, "README.md")] + sorted(glob.glob(os.path.join(root, "docs", "*.md")))
    return {os.path.relpath(p, root): open(p).read() for p in paths}


def help_of(bmsctl, *command):
    result = subprocess.run([bmsctl, *command, "--help"], capture_output=True, text=True)
    return result.stdout + result.stderr


def named_commands(text):
    """(command, options) for every bmsctl command line in code blocks and inline code."""
    found = []
    lines = []
    for block in re.findall(r"```(?:sh|console)\n(.*?)```", text, re.S):
        joined = block.replace("\\\n", " ")
        lines += [l.lstrip("$ ").split(" #")[0] for l in joined.splitlines()]
    lines += re.findall(r"`(bmsctl [a-z][^`\n]*)`", text)
    for line in lines:
        m = re.search(r"(?:^|[\s/])bmsctl ([a-z]+)((?: [^|;&>]*)?)", line)
        if m:
            words = m.group(2).split()
            sub = words[0] if m.group(1) == "config" and words and words[0] in (
                "get", "set", "diff") else None
            # Options are words of their own; what follows an = is a value (an argument).
            options = {w.split("=")[0] for w in words if re.match(r"--[a-z]", w)}
            found.append((m.group(1), sub, sorted(options)))
    return found


def check_options(args):
    top = help_of(args.bmsctl)
    check(re.search(r"-V\b", top), "the top-level help does not name -V")
    commands = re.findall(r"^  ([a-z]+) ", top.split("Commands:")[1], re.M)
    problems = []
    helps = {}
    for command in commands:
        helps[command] = help_of(args.bmsctl, command)
        for line in helps[command].splitlines():
            if len(line) > HELP_WIDTH:
                problems.append("bmsctl %s --help has a line of %d characters: %s…"
                                % (command, len(line), line[:60]))
    for name, text in texts(args.root).items():
        for command, sub, options in named_commands(text):
            if command not in helps:
                problems.append("%s names bmsctl %s, which is no command" % (name, command))
                continue
            known = helps[command]
            if sub:
                known += help_of(args.bmsctl, command, sub)
            if command == "alarms" and "--check" in options:
                known += help_of(args.bmsctl, command, "--check", "FILE")
            for option in options:
                if option not in ("--help", "--version") and not re.search(
                        re.escape(option) + r"\b", known):
                    problems.append("%s: bmsctl %s has no option %s" % (name, command, option))
    # Every link between the files, and every #anchor, leads somewhere.
    for name, text in texts(args.root).items():
        for link in re.findall(r"\]\(([^)\s]+)\)", text):
            if re.match(r"[a-z]+:", link):
                continue
            target, _, anchor = link.partition("#")
            path = os.path.normpath(os.path.join(args.root, os.path.dirname(name), target)) \
                if target else os.path.join(args.root, name)
            if not os.path.exists(path):
                problems.append("%s links %s, which is not there" % (name, link))
            elif anchor and path.endswith(".md") and anchor not in anchors(open(path).read()):
                problems.append("%s links %s, which has no such heading" % (name, link))
    check(not problems, "\n  ".join([""] + sorted(set(problems))))
    print("ok: every command and option named in the text exists, every --help fits, and "
          "every link leads to its file and heading")


def sample_block(text, after):
    """The first code block after the line that contains `after`."""
    start = text.index(after)
    return re.search(r"```[a-z]*\n(.*?)```", text[start:], re.S).group(1)


def pattern_of(sample):
    """A sample line as a pattern: numbers, paths and names of the example vary."""
    out = re.escape(sample)
    out = re.sub(r"(?:\\\.|\\-|[0-9A-Za-z_/.])*[0-9](?:[0-9A-Za-z_/.]|\\\.|\\-)*", r"\\S+", out)
    out = out.replace(r"pack\.csv", r"\S+").replace("…", ".*")
    # one row, 2 rows; 1 link loss, 0 link losses
    out = re.sub(r"\b(row|reading|loss)(es|s)?\b", lambda m: m.group(1) + "(?:es|s)?", out)
    return "^" + out + "$"


def check_samples(args):
    docs = texts(args.root)
    readme, formats = docs["README.md"], docs["docs/formats.md"]
    work = args.work
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    env = dict(os.environ, HOME=work, XDG_STATE_HOME=os.path.join(work, "state"))
    sim = Simulator(args.bms_sim, os.path.join(work, "a1b2c3"), {})
    procs = []
    try:
        port = ["--port", sim.link]
        status = subprocess.run([args.bmsctl, "status", "--json", *port], capture_output=True,
                                text=True, env=env)
        sample = re.search(r"\$ bmsctl status --json\n(\{.*\})", readme).group(1)
        check(list(json.loads(status.stdout)) == list(json.loads(sample)),
              "status --json keys: %s, the README's: %s" % (
                  list(json.loads(status.stdout)), list(json.loads(sample))))

        watch = subprocess.run([args.bmsctl, "watch", "--count", "2", "--interval", "0.2",
                                "--output", os.path.join(work, "pack.csv"), *port],
                               capture_output=True, text=True, env=env)
        header = open(os.path.join(work, "pack.csv")).readline().rstrip("\r\n")
        check(header == sample_block(formats, "The CSV (RFC 4180").splitlines()[0],
              "watch's CSV header: %s" % header)
        summary = re.search(r"summary goes to standard\s+error \(`([^`]+)`", readme).group(1)
        check(re.match(pattern_of(summary), watch.stderr.strip().splitlines()[-1]),
              "watch's summary %r against the README's %r" % (watch.stderr, summary))

        # The alarm command's JSON, key by key in its order.
        hook = os.path.join(work, "hook")
        with open(hook, "w") as f:
            f.write("#!/bin/sh\ncat > \"$0.json\"\n")
        os.chmod(hook, 0o755)
        rules = os.path.join(work, "rules.json")
        with open(rules, "w") as f:
            f.write('{"format": "bmstool-alarms", "version": 1, "rules": [{"id": "warm", '
                    '"quantity": "temperature", "direction": "above", "set": -30, '
                    '"clear": -35, "for": 0}]}\n')
        store = os.path.join(work, "history.sqlite")
        log = open(os.path.join(work, "serve.log"), "w")
        # A broker that is not there: its families are served (and said to be 0) all the same.
        serve = subprocess.Popen([args.bmsctl, "serve", "--store", store, "--listen",
                                  "127.0.0.1:0", "--alarms", rules, "--on-alarm", hook,
                                  "--mqtt-broker", "127.0.0.1:9", *port],
                                 stderr=log, stdout=log, env=env)
        procs.append(serve)
        wait_for("the alarm command's JSON", lambda: os.path.exists(hook + ".json")
                 and os.path.getsize(hook + ".json") > 0, 30)
        event = json.loads(open(hook + ".json").read())
        documented = json.loads(sample_block(formats, "## The alarm command's event"))
        check(list(event) == list(documented), "the alarm command's JSON: %s, documented: %s"
              % (list(event), list(documented)))

        # A second serve on the same store: the line the docs print.
        second = subprocess.run([args.bmsctl, "serve", "--store", store, "--no-http", *port],
                                capture_output=True, text=True, env=env, timeout=30)
        held = re.search(r"`(bmsctl: serve: the store … is in use by [^`]+)`",
                         docs["docs/store.md"].replace("\n", " ")).group(1)
        line = [l for l in second.stderr.splitlines() if "in use by" in l]
        check(second.returncode == 2 and line and re.match(pattern_of(held), line[0]),
              "a held store: %r against the docs' %r" % (second.stderr, held))

        # The families of /metrics and the fields of a pack, as the HTTP reference lists them.
        address = wait_for("serve's address", lambda: (re.findall(
            r"dashboard at http://([0-9.:]+)/", open(os.path.join(work, "serve.log")).read())
            or [None])[0], 30)
        metrics = urllib.request.urlopen("http://%s/metrics" % address, timeout=10).read()
        families = set(re.findall(r"^# TYPE (\S+)", metrics.decode(), re.M))
        http = docs["docs/http-api.md"]
        listed = set(re.findall(r"`(bms_[a-z_]+)", http))
        check(families == listed, "families in /metrics and not in docs/http-api.md: %s; "
              "listed and not served: %s" % (sorted(families - listed), sorted(listed - families)))
        pack = json.loads(urllib.request.urlopen(
            "http://%s/api/v1/packs/bms_a1b2c3" % address, timeout=10).read())
        comment = " ".join(re.findall(r"# (.*)", sample_block(http, "## The JSON API")))
        missing = [key for key in pack if not re.search(r"\b%s\b" % key, comment)]
        check(not missing, "fields of a pack the API reference does not name: %s" % missing)

        # bmsctl ports on a virtual adapter, line by line as the README shows it.
        listing = subprocess.run([sys.executable, args.launcher, "--bms-sim", args.bms_sim,
                                  "--run", args.bmsctl, "ports"], capture_output=True, text=True,
                                 env=env, timeout=60)
        if listing.returncode == 77 or "namespaces are not available" in listing.stderr:
            skip("the virtual adapter cannot be made here")
        shown = sample_block(readme, "## When it will not open")
        shown_usb = [l for l in shown.splitlines() if l.strip().startswith("USB      2e88")][0]
        real_usb = [l for l in listing.stdout.splitlines() if "2e88:4603" in l][0]
        shape = re.sub(r'"[^"]*"', '"X"', re.sub(r"serial \S+,", "serial S,", shown_usb))
        check(shape == re.sub(r'"[^"]*"', '"X"', re.sub(r"serial \S+,", "serial S,", real_usb)),
              "ports' USB line %r against the README's %r" % (real_usb, shown_usb))
        labels = [l.split()[0] for l in listing.stdout.splitlines() if l.startswith("  ")]
        shown_labels = [l.split()[0] for l in shown.splitlines()[1:] if l.startswith("  ")]
        check(labels[:2] == shown_labels[:2] and "open" in labels,
              "ports' fields %s against the README's %s" % (labels, shown_labels))
        print("ok: status, watch, the alarm command, a held store, /metrics, the API and ports "
              "print what the text shows")
    finally:
        for proc in procs:
            stop(proc, 15)
        sim.stop()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("check", choices=["options", "samples"])
    for option in ("--root", "--bmsctl", "--bms-sim", "--launcher", "--work"):
        parser.add_argument(option, required=True)
    args = parser.parse_args()
    (check_options if args.check == "options" else check_samples)(args)


if __name__ == "__main__":
    try:
        main()
    except Failure as failure:
        print("FAIL: %s" % failure)
        sys.exit(1)
