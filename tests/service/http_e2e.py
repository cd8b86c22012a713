#!/usr/bin/python3
"""bmsctl serve over HTTP, end to end, against the simulated pack on a pseudo-terminal:

    http_e2e.py prometheus --bmsctl B --bms-sim S --work DIR
        a real Prometheus scrapes serve; through its query API a cell voltage equals what the
        simulator served, and bms_up goes 0 when the simulator pulls the plug; promtool passes
        serve's own /metrics
    http_e2e.py browser --bmsctl B --bms-sim S --work DIR
        headless Chromium on the dashboard: the card's values equal the simulator's, a chart has
        drawn the readings, an unplug turns the card offline within 3 s, an alarm banner naming
        the cell appears and clears; screenshots at desktop and phone width, light and dark

Exit 77 (a skip for CTest) when prometheus or chromium is missing, unless BMSTOOL_E2E_REQUIRED
is set. Every process started here is stopped by its own process id; the peers are started by
tests/support/peers.py.
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import peers  # noqa: E402
# The shared helpers, also for the scripts that import them from here (tls_e2e, dashboard_e2e).
from peers import (SKIP, Failure, Prometheus, Serve, check, chromium, free_port,  # noqa: E402,F401
                   need_browser, run_case, skip, wait_for)

# What the simulated pack serves for the whole test (mV, mA, %, tenths of °C).
PACK = {"cell1": 3301, "cell2": 3302, "cell3": 3310, "cell4": 3290, "total": 13203,
        "pack": 13200, "current": -1500, "soc": 77, "temp": 253}


class Simulator(peers.Simulator):
    """bms-sim serving PACK, unless told other fields."""

    def __init__(self, bms_sim, link, fields=None, args=()):
        super().__init__(bms_sim, link, PACK if fields is None else fields, args)


def volts(millivolts):
    return millivolts / 1000.0


# ---- Prometheus -------------------------------------------------------------------------------

def run_prometheus(args, work):
    promtool = shutil.which("promtool")
    if not shutil.which("prometheus") or not promtool:
        skip("prometheus or promtool not installed (Debian: prometheus)")
    sim = Simulator(args.bms_sim, os.path.join(work, "pack1"))
    serve = prom = None
    try:
        serve = Serve(args.bmsctl, sim.link, work)
        wait_for("a first reading", lambda: (serve.pack() or {}).get("last_reading"))
        metrics = serve.get("/metrics")
        lint = subprocess.run([promtool, "check", "metrics"], input=metrics,
                              capture_output=True)
        check(lint.returncode == 0 and not (lint.stdout + lint.stderr).strip(),
              "promtool check metrics: %s" % (lint.stdout + lint.stderr).decode())

        prom = Prometheus(work, "  - job_name: bms\n    static_configs:\n"
                                "      - targets: ['%s']\n" % serve.address)

        def query(expression):
            result = prom.query(expression)
            return result[0]["value"][1] if result else None

        # A few scrapes, then the values as Prometheus stored them.
        wait_for("three scrapes",
                 lambda: float(query('count_over_time(bms_up[1m])') or 0) >= 3,
                 timeout=60, step=0.5)
        cell = query('bms_cell_voltage_volts{cell="1"}')
        check(cell is not None and float(cell) == volts(PACK["cell1"]),
              "cell 1 in Prometheus: %s, served %s" % (cell, volts(PACK["cell1"])))
        check(float(query("bms_current_amperes")) == PACK["current"] / 1000.0, "current")
        check(float(query("bms_state_of_charge_ratio")) == PACK["soc"] / 100.0, "soc")
        check(query("bms_up") == "1", "bms_up before the unplug")
        check(query("bms_info") == "1", "bms_info")

        sim.say("unplug")
        wait_for("bms_up 0 in Prometheus", lambda: query("bms_up") == "0", timeout=30, step=0.5)
        losses = query("bms_link_losses_total")
        check(losses is not None and float(losses) >= 1, "link losses counted: %s" % losses)
        print("ok: Prometheus read cell 1 = %s V and bms_up 0 after the unplug" % cell)
    finally:
        if prom:
            prom.stop()
        if serve:
            serve.stop(expect_status=0)
        sim.stop()


# ---- the browser ------------------------------------------------------------------------------

def run_browser(args, work):
    need_browser()
    rules = os.path.join(work, "alarms.json")
    with open(rules, "w") as f:
        json.dump({"format": "bmstool-alarms", "version": 1, "rules": [
            {"id": "cell_high", "set": 3.5, "clear": 3.45, "for": 0}]}, f)
    sim = Simulator(args.bms_sim, os.path.join(work, "pack1"))
    serve = driver = None
    shots = os.path.join(work, "screenshots")
    os.makedirs(shots, exist_ok=True)
    try:
        serve = Serve(args.bmsctl, sim.link, work, ["--alarms", rules])
        pack_id = wait_for("a first reading", lambda: (serve.pack() or {}).get("last_reading")
                           and serve.pack()["id"])
        driver = chromium(1280, 1000, False, "en-US", tempfile.mkdtemp(dir=work))
        driver.get(serve.url + "/")
        card = '.card[data-pack="%s"]' % pack_id

        def text(selector):
            found = driver.find_elements("css selector", card + " " + selector)
            return found[0].text if found else None

        # The card shows exactly what the simulator serves.
        wait_for("the card's cells", lambda: len(driver.find_elements(
            "css selector", card + " .cell .v")) == 4)
        cells = [e.text for e in driver.find_elements("css selector", card + " .cell .v")]
        check(cells == ["%.3f V" % volts(PACK["cell%d" % i]) for i in range(1, 5)],
              "cells on the card: %s" % cells)
        check(text(".pv") == "13.200 V", "pack voltage: %s" % text(".pv"))
        check(text(".current").startswith("-1.500 A"), "current: %s" % text(".current"))
        check("discharging" in text(".power"), "current's direction: %s" % text(".power"))
        check(text(".power").startswith("-19.8 W"), "power: %s" % text(".power"))
        check(text(".soc") == "77 %", "soc: %s" % text(".soc"))
        check(text(".temp") == "25.3 °C", "temperature: %s" % text(".temp"))
        check(text(".spread") == "20 mV (Cell 4)", "spread: %s" % text(".spread"))
        check(text(".state") == "✓ Online", "state: %s" % text(".state"))

        # A chart has drawn the readings, and goes on with the new ones.
        rows = lambda: int(driver.find_element(  # noqa: E731
            "css selector", card + ' .plot[data-series="cells"]').get_attribute("data-rows") or 0)
        first = wait_for("a drawn chart", rows, timeout=20)
        wait_for("the chart to take new readings", lambda: rows() > first, timeout=20)
        canvas = driver.find_elements("css selector", card + ' .plot[data-series="cells"] canvas')
        check(canvas, "no canvas in the cell chart")

        for name, width, height, dark, language in [
                ("desktop-light", 1280, 1000, False, "en-US"),
                ("desktop-dark", 1280, 1000, True, "en-US"),
                ("phone-light", 390, 1600, False, "zh-CN"),
                ("phone-dark", 390, 1600, True, "zh-CN")]:
            other = chromium(width, height, dark, language, tempfile.mkdtemp(dir=work))
            try:
                other.get(serve.url + "/")
                wait_for("the chart in " + name, lambda: other.find_elements(
                    "css selector", card + ' .plot[data-series="cells"] canvas'))
                time.sleep(0.5)  # the charts' own layout pass
                other.save_screenshot(os.path.join(shots, name + ".png"))
                if language.startswith("zh"):
                    state = other.find_element("css selector", card + " .state").text
                    check(state == "✓ 在线", "Chinese state text: %s" % state)
            finally:
                other.quit()

        # An alarm: the banner names the cell, and goes when the alarm clears.
        sim.say("set cell2 3600")
        banner = wait_for("the alarm banner", lambda: (text(".banner") or "").strip(), timeout=15)
        check("Cell 2" in banner and "3.600 V" in banner, "banner: %s" % banner)
        driver.save_screenshot(os.path.join(shots, "alarm.png"))
        sim.say("set cell2 3302")
        wait_for("the banner to clear", lambda: not driver.find_element(
            "css selector", card + " .banner").is_displayed(), timeout=15)

        # Unplugged: offline within 3 s.
        sim.say("unplug")
        unplugged = time.monotonic()
        wait_for("the card offline", lambda: "Offline since" in text(".state"),
                 timeout=10, step=0.05)
        took = time.monotonic() - unplugged
        check(took <= 3.0, "the card went offline %.2f s after the unplug" % took)
        driver.save_screenshot(os.path.join(shots, "offline.png"))
        sim.say("plug")
        wait_for("the card online again", lambda: text(".state") == "✓ Online", timeout=20)

        errors = [entry["message"] for entry in driver.get_log("browser")
                  if entry["level"] == "SEVERE" and "favicon" not in entry["message"]]
        check(not errors, "errors in the browser's console: %s" % errors)
        print("ok: card equals the simulator, chart drawn, alarm shown and cleared, offline "
              "%.2f s after the unplug; screenshots in %s" % (took, shots))
    finally:
        if driver:
            driver.quit()
        if serve:
            serve.stop(expect_status=0)
        sim.stop()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("case", choices=["prometheus", "browser"])
    parser.add_argument("--bmsctl", required=True)
    parser.add_argument("--bms-sim", required=True)
    parser.add_argument("--work", required=True)
    return run_case(parser.parse_args(), {"prometheus": run_prometheus, "browser": run_browser})


if __name__ == "__main__":
    sys.exit(main())
