#!/usr/bin/python3
"""bmsctl serve judging a pack's health, end to end: the simulated cells at sixty times the
clock under load steps, one cell at 1.5 x the others' R0.

    health_e2e.py --bmsctl B --bms-sim S --work DIR

While serve runs, /metrics gives each cell's resistance within 10 % of the simulator's truth
(read from its side channel, never the wire) and names cell 3 weak; the bank declared with a
pack that is not there counts only the one online. After serve stops, bmsctl health reads the
same from the store, text and JSON. Every process started here is stopped by its own id.
"""

import argparse
import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import urllib.request


sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

from peers import Failure, check, free_port, wait_for  # noqa: E402


def get(url):
    with urllib.request.urlopen(url, timeout=10) as reply:
        return reply.read().decode()


SAMPLE = re.compile(r'^(\w+)\{([^}]*)\} (\S+)$')


def metrics(port):
    """{(name, frozenset of label items): value}"""
    found = {}
    for line in get("http://127.0.0.1:%d/metrics" % port).splitlines():
        m = SAMPLE.match(line)
        if m:
            labels = frozenset(re.findall(r'(\w+)="([^"]*)"', m.group(2)))
            found[(m.group(1), labels)] = float(m.group(3))
    return found


def per_cell(found, name, pack):
    return {int(dict(labels)["cell"]): value for (n, labels), value in found.items()
            if n == name and dict(labels).get("pack") == pack}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bmsctl", required=True)
    parser.add_argument("--bms-sim", required=True)
    parser.add_argument("--work", required=True)
    args = parser.parse_args()
    os.makedirs(args.work, exist_ok=True)
    work = tempfile.mkdtemp(dir=args.work)
    env = dict(os.environ, XDG_STATE_HOME=work, XDG_CONFIG_HOME=work, NO_COLOR="1")
    truth_path = os.path.join(work, "truth.json")
    store = os.path.join(work, "history.sqlite")
    port = free_port()
    started = []
    try:
        sim = subprocess.Popen([args.bms_sim, "--model", "nmc", "--profile", "steps",
                                "--time-scale", "60", "--truth", truth_path],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)
        started.append(sim)
        line = sim.stdout.readline().decode().split()
        check(len(line) == 2 and line[0] == "PTY", "bms-sim gave no PTY line")
        pty = line[1]
        sim.stdin.write(b"set cell3 r0 45\n")
        sim.stdin.flush()
        pack = "bms_" + re.sub(r"[^a-z0-9_]", "_", os.path.relpath(pty, "/dev").lower())
        serve = subprocess.Popen([args.bmsctl, "serve", "--port", pty, "--interval", "0.5",
                                  "--store", store, "--listen", "127.0.0.1:%d" % port,
                                  "--bank", "house=%s,bms_not_here" % pack],
                                 env=env, stderr=subprocess.DEVNULL)
        started.append(serve)

        def judged():
            try:
                found = metrics(port)
            except OSError:
                return None
            steps = per_cell(found, "bms_cell_resistance_steps", pack)
            weak = per_cell(found, "bms_weak_cell", pack)
            if len(steps) == 4 and min(steps.values()) >= 50 and weak:
                return found
            return None

        found = wait_for("50 steps per cell and a weak cell in /metrics", judged, timeout=200,
                         step=0.5)
        with open(truth_path) as f:
            truth = json.load(f)
        ohms = per_cell(found, "bms_cell_resistance_ohms", pack)
        for cell, value in sorted(ohms.items()):
            real = truth["cells"][cell - 1]["resistance_ohms"]
            check(abs(value - real) <= 0.10 * real,
                  "cell %d: %.2f mOhm, truly %.2f mOhm" % (cell, value * 1000, real * 1000))
        check(list(per_cell(found, "bms_weak_cell", pack)) == [3], "cell 3 is not the weak one")
        check(found.get(("bms_bank_packs_online", frozenset({("bank", "house")}))) == 1,
              "the bank does not count one pack online")
        health = json.loads(get("http://127.0.0.1:%d/api/v1/packs/%s/health" % (port, pack)))
        check(health["weak_cell"]["cell"] == 3, "the API does not name cell 3")
        banks = json.loads(get("http://127.0.0.1:%d/api/v1/banks" % port))["banks"]
        check(banks[0]["offline"] == ["bms_not_here"], "the absent pack is not named offline")

        # Stopped, serve leaves its estimates in the store for bmsctl health.
        serve.send_signal(signal.SIGTERM)
        check(serve.wait(timeout=30) == 0, "serve did not stop cleanly")
        report = json.loads(subprocess.run([args.bmsctl, "health", "--store", store, "--json"],
                                           env=env, capture_output=True, check=True).stdout)
        kept = report["packs"][0]
        check(kept["pack"] == pack and kept["weak_cell"]["cell"] == 3,
              "bmsctl health --json does not name cell 3")
        for entry in kept["resistance"]["cells"]:
            check(abs(entry["ohms"] - ohms[entry["cell"]]) <= 0.05 * ohms[entry["cell"]],
                  "bmsctl health and /metrics disagree on cell %d" % entry["cell"])
        check(report["banks"][0]["name"] == "house", "the bank is not in the store")
        text = subprocess.run([args.bmsctl, "health", "--store", store, "--pack", pack],
                              env=env, capture_output=True, check=True).stdout.decode()
        check(re.search(r"weak cell +cell 3: resistance", text), "the text names no weak cell")
        check("no full charge seen yet: charge to 100 % once" in text,
              "the text does not say what is missing")
        print("ok: resistances within 10 %% of the truth, cell 3 weak; %s" %
              ", ".join("%.1f" % (v * 1000) for _, v in sorted(ohms.items())))
        return 0
    except Failure as failure:
        print("FAIL: %s" % failure, file=sys.stderr)
        return 1
    finally:
        for process in reversed(started):
            if process.poll() is None:
                os.kill(process.pid, signal.SIGTERM)
                try:
                    process.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    os.kill(process.pid, signal.SIGKILL)
                    process.wait()


if __name__ == "__main__":
    sys.exit(main())
