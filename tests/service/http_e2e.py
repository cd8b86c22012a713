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
is set. Every process started here is stopped by its own process id.
"""

import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request

SKIP = 77

# What the simulated pack serves for the whole test (mV, mA, %, tenths of °C).
PACK = {"cell1": 3301, "cell2": 3302, "cell3": 3310, "cell4": 3290, "total": 13203,
        "pack": 13200, "current": -1500, "soc": 77, "temp": 253}


class Failure(Exception):
    pass


def check(condition, what):
    if not condition:
        raise Failure(what)


def wait_for(what, predicate, timeout=20.0, step=0.1):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise Failure("timed out waiting for " + what)
        time.sleep(step)


def skip(why):
    if os.environ.get("BMSTOOL_E2E_REQUIRED"):
        raise Failure(why)
    print("SKIP: " + why)
    sys.exit(SKIP)


class Simulator:
    def __init__(self, bms_sim, link):
        self.link = link
        self.proc = subprocess.Popen([bms_sim, "--link", link], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        check(self.proc.stdout.readline().startswith("PTY "), "bms-sim did not start")
        for field, value in PACK.items():
            self.say("set %s %d" % (field, value))

    def say(self, command):
        self.proc.stdin.write(command + "\n")
        self.proc.stdin.flush()

    def stop(self):
        if self.proc.poll() is None:
            self.say("quit")
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()


class Serve:
    def __init__(self, bmsctl, link, work, extra=()):
        self.log_path = os.path.join(work, "serve.log")
        self.log = open(self.log_path, "w")
        # Whatever serve keeps by default (a store) goes into the test's own folder.
        env = dict(os.environ, HOME=work, XDG_STATE_HOME=os.path.join(work, "state"))
        self.proc = subprocess.Popen(
            [bmsctl, "serve", "--port", link, "--interval", "0.5", "--listen", "127.0.0.1:0",
             *extra],
            stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT, env=env)

        def address():
            with open(self.log_path) as log:
                found = re.search(r"dashboard at (http://[0-9.]+:\d+)/", log.read())
            check(self.proc.poll() is None, "serve ended: " + open(self.log_path).read())
            return found and found.group(1)
        self.url = wait_for("serve's dashboard address", address)

    def get(self, path):
        with urllib.request.urlopen(self.url + path, timeout=10) as reply:
            return reply.read()

    def pack(self):
        packs = json.loads(self.get("/api/v1/packs"))
        return packs[0] if packs else None

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                check(self.proc.wait(15) == 0, "serve did not end with status 0 on SIGTERM")
            except subprocess.TimeoutExpired:
                self.proc.kill()
                raise Failure("serve did not end on SIGTERM")
        self.log.close()


def volts(millivolts):
    return millivolts / 1000.0


# ---- Prometheus -------------------------------------------------------------------------------

def run_prometheus(args, work):
    prometheus, promtool = shutil.which("prometheus"), shutil.which("promtool")
    if not prometheus or not promtool:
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

        target = urllib.parse.urlparse(serve.url).netloc
        config = os.path.join(work, "prometheus.yml")
        with open(config, "w") as f:
            f.write("global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                    "scrape_configs:\n  - job_name: bms\n    static_configs:\n"
                    "      - targets: ['%s']\n" % target)
        listen = "127.0.0.1:%d" % free_port()
        prom_log = open(os.path.join(work, "prometheus.log"), "w")
        prom = subprocess.Popen(
            [prometheus, "--config.file=" + config,
             "--storage.tsdb.path=" + os.path.join(work, "tsdb"),
             "--web.listen-address=" + listen, "--log.level=warn"],
            stdout=prom_log, stderr=subprocess.STDOUT)

        def query(expression):
            url = "http://%s/api/v1/query?query=%s" % (listen, urllib.parse.quote(expression))
            try:
                with urllib.request.urlopen(url, timeout=5) as reply:
                    answer = json.loads(reply.read())
            except OSError:
                return None
            check(prom.poll() is None, "prometheus ended")
            result = answer.get("data", {}).get("result", [])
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
        if prom and prom.poll() is None:
            prom.terminate()
            try:
                prom.wait(10)
            except subprocess.TimeoutExpired:
                prom.kill()
        if serve:
            serve.stop()
        sim.stop()


def free_port():
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# ---- the browser ------------------------------------------------------------------------------

def chromium(width, height, dark, language, profile):
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    options = webdriver.ChromeOptions()
    options.binary_location = shutil.which("chromium")
    for arg in ["--headless=new", "--disable-gpu", "--disable-dev-shm-usage", "--no-first-run",
                "--disable-background-networking", "--disable-component-update",
                "--disable-sync", "--user-data-dir=" + profile,
                "--window-size=%d,%d" % (width, height), "--lang=" + language]:
        options.add_argument(arg)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    options.add_experimental_option("prefs", {"intl.accept_languages": language})
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    driver = webdriver.Chrome(service=Service(shutil.which("chromedriver")), options=options)
    driver.execute_cdp_cmd("Emulation.setEmulatedMedia", {"features": [
        {"name": "prefers-color-scheme", "value": "dark" if dark else "light"}]})
    return driver


def run_browser(args, work):
    if not shutil.which("chromium") or not shutil.which("chromedriver"):
        skip("chromium or chromedriver not installed (Debian: chromium, chromium-driver)")
    try:
        import selenium  # noqa: F401
    except ImportError:
        skip("python3-selenium not installed")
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
            serve.stop()
        sim.stop()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("case", choices=["prometheus", "browser"])
    parser.add_argument("--bmsctl", required=True)
    parser.add_argument("--bms-sim", required=True)
    parser.add_argument("--work", required=True)
    args = parser.parse_args()
    work = os.path.join(args.work, args.case)
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    try:
        {"prometheus": run_prometheus, "browser": run_browser}[args.case](args, work)
    except Failure as failure:
        print("FAIL: %s" % failure)
        log = os.path.join(work, "serve.log")
        if os.path.exists(log):
            print("serve said:\n" + open(log).read()[-3000:])
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
