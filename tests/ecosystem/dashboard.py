#!/usr/bin/python3
"""The Grafana dashboard the package ships, against a real Prometheus scraping serve.

    dashboard.py --dashboard JSON --rules RULES --bmsctl B --bms-sim S --work DIR

Every panel has a title, a Prometheus data source, a query and a unit; every variable a query
uses is one the dashboard defines. Then two simulated packs (cells of the cell model under load
steps, with an alarm rule that holds an alarm active, so the alarm panels have something to
show) are read by serve, as one bank, and scraped by Prometheus with the shipped rules loaded,
and every query of every panel, its variables filled in with all packs and with each pack
alone, returns data.

A query whose every metric has no sample yet is reported and passed over only when its
metrics are among those a short run cannot fill (LATER below); once serve gives them a value,
the check covers them by itself. Any other metric without samples is a mistake in the
dashboard or in serve and fails the test.
Exit 77 without prometheus, unless BMSTOOL_E2E_REQUIRED is set.
"""

import argparse
import json
import os
import re
import shutil
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

from peers import Failure, Prometheus, Serve, Simulator, check, need, wait_for  # noqa: E402

# Families that may have no sample in a short run: power until serve exposes it, the state of
# health until a pack has been through a full charge and discharge.
LATER = {"bms_power_watts", "bms_state_of_health_ratio"}

# Cells that behave like cells under load steps (so that serve learns each cell's resistance),
# sixty times faster than the clock.
SIM_ARGS = ["--model", "nmc", "--profile", "steps", "--time-scale", "60"]
PACKS = ["a1b2c3", "d4e5f6"]


def panels_of(dashboard):
    for panel in dashboard["panels"]:
        if panel["type"] == "row":
            yield from panel.get("panels", [])
        else:
            yield panel


def static_checks(dashboard):
    variables = {v["name"] for v in dashboard["templating"]["list"]}
    check({"datasource", "instance", "pack", "bank"} <= variables,
          "variables: %s" % sorted(variables))
    problems = []
    for panel in panels_of(dashboard):
        title = panel.get("title", "")
        where = title or "panel %s" % panel.get("id")
        if not title.strip():
            problems.append("%s has no title" % where)
        ds = panel.get("datasource") or {}
        if ds.get("type") != "prometheus" or ds.get("uid") != "${datasource}":
            problems.append("%s: data source %s" % (where, ds))
        if not panel.get("fieldConfig", {}).get("defaults", {}).get("unit"):
            problems.append("%s has no unit" % where)
        targets = panel.get("targets") or []
        if not targets or not all(t.get("expr", "").strip() for t in targets):
            problems.append("%s has a target without a query" % where)
        for target in targets:
            for used in re.findall(r"\$(\w+)", target.get("expr", "")):
                if used not in variables:
                    problems.append("%s uses $%s, which is not a variable" % (where, used))
    check(not problems, "; ".join(problems))


def metric_names(expression, recorded):
    """The serve families an expression reads, directly or through a recording rule."""
    names = set()
    for name in re.findall(r"[a-zA-Z_:][a-zA-Z0-9_:]*", expression):
        if name in recorded:
            names |= metric_names(recorded[name], recorded)
        elif name.startswith("bms_"):
            names.add(name)
    return names


def main():
    parser = argparse.ArgumentParser()
    for option in ("--dashboard", "--rules", "--bmsctl", "--bms-sim", "--work"):
        parser.add_argument(option, required=True)
    args = parser.parse_args()
    with open(args.dashboard) as f:
        dashboard = json.load(f)
    static_checks(dashboard)
    need("prometheus")
    import yaml
    with open(args.rules) as f:
        recorded = {rule["record"]: rule["expr"] for group in yaml.safe_load(f)["groups"]
                    for rule in group["rules"] if "record" in rule}

    shutil.rmtree(args.work, ignore_errors=True)
    os.makedirs(args.work)
    rules = os.path.join(args.work, "alarms.json")
    with open(rules, "w") as f:  # raised at once at any temperature a room has
        f.write('{"format": "bmstool-alarms", "version": 1, "rules": [{"id": "warm", '
                '"quantity": "temperature", "direction": "above", "set": -30, "clear": -35, '
                '"for": 0}]}\n')
    sims, serve, prom = [], None, None
    try:
        for name in PACKS:
            sims.append(Simulator(args.bms_sim, os.path.join(args.work, name), {}, SIM_ARGS))
        extra = ["--alarms", rules, "--bank", "house=" + ",".join("bms_" + p for p in PACKS)]
        serve = Serve(args.bmsctl, [s.link for s in sims], args.work, extra,
                      store=os.path.join(args.work, "history.sqlite"))
        prom = Prometheus(args.work, "  - job_name: bms\n    static_configs:\n"
                          "      - targets: ['%s']\n" % serve.address,
                          rule_files=[os.path.abspath(args.rules)])
        wait_for("both packs' alarms in Prometheus",
                 lambda: len(prom.query("bms_alarm_active")) == len(PACKS), 60)
        wait_for("five scrapes", lambda: (prom.value("count_over_time(bms_up[1m])") or 0) >= 5,
                 60)
        # Some of serve's figures are learned (resistance): wait until every family the
        # dashboard reads that can get a sample in a short run has one.
        used = set()
        for panel in panels_of(dashboard):
            for target in panel["targets"]:
                used |= metric_names(target["expr"], recorded)

        missing = set()

        def sampled():
            text = serve.get("/metrics").decode()
            with_samples = set(re.findall(r"^(bms_[a-z_]+)\{", text, re.M))
            missing.clear()
            missing.update(used - with_samples - LATER)
            return with_samples if not missing else None

        try:
            exposed = wait_for("a sample of every family", sampled, 120, 1)
        except Failure:
            raise Failure("serve gives no sample of %s, which the dashboard reads"
                          % sorted(missing))
        wait_for("Prometheus holding them", lambda: len(prom.query(
            'count by (__name__) ({__name__=~"bms_.+"})')) >= len(exposed), 60)

        # As Grafana fills them in: "All" is the variables' allValue, a single value is
        # regex-escaped (and its backslashes escaped again inside a PromQL string).
        def one(value):
            return re.escape(value).replace("\\", "\\\\")

        fills = [{"instance": one(serve.address), "pack": ".*", "bank": ".*"}]
        fills += [{"instance": one(serve.address), "pack": one("bms_" + p), "bank": ".*"}
                  for p in PACKS]
        checked, waiting = 0, set()
        for panel in panels_of(dashboard):
            for target in panel["targets"]:
                expression = target["expr"]
                names = metric_names(expression, recorded)
                unknown = names - exposed - LATER
                check(not unknown, "%s: serve has no %s" % (panel["title"], sorted(unknown)))
                if names and not (names & exposed):
                    waiting.add(panel["title"])
                    continue
                for fill in fills:
                    filled = re.sub(r"\$(\w+)", lambda m: fill[m.group(1)], expression)
                    if target.get("instant"):
                        result = prom.query(filled)
                    else:
                        result = prom.query_range(filled, 120)
                    check(result, "%s: no data for %s" % (panel["title"], filled))
                    checked += 1
        for title in sorted(waiting):
            print("no sample yet (learned over a full cycle), passed over: %s" % title)
        print("ok: %d panel queries returned data" % checked)
    finally:
        if prom:
            prom.stop()
        if serve:
            serve.stop()
        for sim in sims:
            sim.stop()


if __name__ == "__main__":
    try:
        main()
    except Failure as failure:
        print("FAIL: %s" % failure)
        sys.exit(1)
