#!/usr/bin/python3
"""The dashboard in headless Chromium: what it costs left open, and what its first load costs.

    dashboard-bench.py BUILD_DIR [--packs 8] [--days 7] [--ranges 1h,6h,24h,7d,30d]
                       [--only left-open,stream,first-load]

Left open: for each range, a fresh page is fed --days of stream events for --packs packs at a
2 s interval, faster than real time (the page's clock moved along, the events handed to its
own handler; the feeder of tests/service/dashboard_e2e.py). After day 1 and the last day: the
JS heap after a collection, and the redraw of one round (a reading of every pack, then the
charts in view drawn), the median of 20 rounds.

First load: bmsctl serve on one simulated pack; the bytes on the wire, the time to the page's
loading state and to its first drawn chart, on loopback and under Chromium's "Slow 3G"
(400 kbit/s, 2 s round trip), and whether "No pack yet" was ever shown. And the stream: bytes
a second for --packs packs read every 2 s, counted on the wire for 30 s.
"""

import argparse
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "tests", "service"))
from dashboard_e2e import FEED, Serve, heap_used, set_pack, PACKS  # noqa: E402
from http_e2e import Simulator, chromium, free_port, wait_for  # noqa: E402

ROUND = """
const [t, packs, done] = [arguments[0], arguments[1], arguments[arguments.length - 1]];
const d = window.bmsDashboard;
d.clock.now = () => t;
const before = d.stats.redrawMs.length;
const began = performance.now();
for (let p = 0; p < packs; p++) {
  const cells = [0, 1, 2, 3].map((c) => 3.3 + 0.01 * Math.sin(t / 1e5 + c));
  d.feed("delta", { id: "pack" + p, last_reading_ms: t, last_reading: { cell_voltages_v: cells,
    pack_voltage_v: 13.2, current_a: 1.5, soc_percent: 50, temperature_c: 25,
    actual_capacity_ah: 20 } });
}
for (const card of d.cards.values()) { card.drawnAt = 0; card.dirty = true; }
const handled = performance.now() - began;
requestAnimationFrame(() => requestAnimationFrame(() => {
  const drawn = d.stats.redrawMs.slice(before).reduce((a, b) => a + b, 0);
  done(handled + drawn);
}));
"""


def left_open(url, work, packs, days, range_name):
    driver = chromium(1366, 900, False, "en-US", tempfile.mkdtemp(dir=work))
    try:
        driver.get(url + "/")
        wait_for("the page", lambda: driver.execute_script(
            "return !!(window.bmsDashboard && window.Dygraph)"))
        start = int(time.time() * 1000) - days * 86400 * 1000
        start -= start % 3600000
        driver.execute_script("""
            const [n, t] = arguments;
            for (let p = 0; p < n; p++) window.bmsDashboard.feed('pack', {id: 'pack' + p,
              port: 'ttyUSB' + p, serial: '', online: true, since_ms: t, last_reading: null,
              last_reading_ms: null, energy: {}, alarms: [], interval_s: 2,
              spread_limit_v: 0.05});""", packs, start)
        driver.execute_script("document.querySelector('[data-range=\"%s\"]').click()"
                              % range_name)
        time.sleep(1)
        driver.set_script_timeout(600)
        figures = {}
        for day in range(days):
            for hour in range(0, 24, 6):
                driver.execute_script(FEED, start + (day * 24 + hour) * 3600000, 6, packs, 2000)
                driver.execute_async_script("requestAnimationFrame(() => "
                                            "requestAnimationFrame(arguments[0]))")
            if day + 1 in (1, days):
                t = start + (day + 1) * 86400000
                rounds = [driver.execute_async_script(ROUND, t + i * 2000, packs)
                          for i in range(20)]
                figures[day + 1] = (heap_used(driver) / 1e6, statistics.median(rounds))
        return figures
    finally:
        driver.quit()


def first_load(url, work, slow):
    driver = chromium(1366, 900, False, "en-US", tempfile.mkdtemp(dir=work))
    try:
        driver.execute_cdp_cmd("Network.enable", {})
        driver.execute_cdp_cmd("Network.setCacheDisabled", {"cacheDisabled": True})
        if slow:
            driver.execute_cdp_cmd("Network.emulateNetworkConditions", {
                "offline": False, "latency": 2000, "downloadThroughput": 50000,
                "uploadThroughput": 50000})
        # Whether the page ever said "No pack yet", from the first node on.
        driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": """
            window.sawNoPacks = false;
            new MutationObserver(() => { if (document.querySelector('.nopacks'))
              window.sawNoPacks = true; }).observe(document, {subtree: true, childList: true});
        """})
        began = time.monotonic()
        driver.get(url + "/")
        wait_for("the first chart", lambda: driver.execute_script(
            "return window.bmsDashboard && window.bmsDashboard.stats.firstChartMs"),
            timeout=60, step=0.05)
        chart_ms = driver.execute_script("return window.bmsDashboard.stats.firstChartMs")
        loading_ms = driver.execute_script(
            "return performance.getEntriesByName('first-contentful-paint')[0]?.startTime")
        wire = driver.execute_script(
            "return performance.getEntriesByType('navigation').concat("
            "performance.getEntriesByType('resource')).filter((e) => !e.name.includes("
            "'api/v1/stream')).reduce((s, e) => s + e.transferSize, 0)")
        return {"bytes": wire, "loading_ms": loading_ms, "chart_ms": chart_ms,
                "no_pack_seen": driver.execute_script("return window.sawNoPacks"),
                "wall_s": time.monotonic() - began}
    finally:
        driver.quit()


def stream_rate(host, port, seconds=30):
    with socket.create_connection((host, port)) as s:
        # serve answers only to its own name (421 otherwise): the address it listens on.
        s.sendall(b"GET /api/v1/stream HTTP/1.1\r\nHost: %s:%d\r\n\r\n" % (host.encode(), port))
        s.settimeout(1)
        first = b""
        while b"\r\n\r\n" not in first:
            first += s.recv(65536)
        if not first.startswith(b"HTTP/1.1 200"):
            raise SystemExit("the stream answered: %s" % first.split(b"\r\n")[0].decode())
        # The hello (every pack whole) is not the steady rate: read past it for a second.
        drain = time.monotonic() + 1
        while time.monotonic() < drain:
            try:
                s.recv(65536)
            except socket.timeout:
                pass
        total = 0
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            try:
                total += len(s.recv(65536))
            except socket.timeout:
                pass
        return total / seconds


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--packs", type=int, default=8)
    parser.add_argument("--days", type=int, default=7)
    parser.add_argument("--ranges", default="1h,6h,24h,7d,30d")
    parser.add_argument("--only", default="left-open,stream,first-load")
    args = parser.parse_args()
    parts = args.only.split(",")
    bmsctl = os.path.join(args.build, "cli", "bmsctl")
    bms_sim = os.path.join(args.build, "tools", "bms-sim", "bms-sim")
    work = tempfile.mkdtemp(prefix="dashboard-bench-")
    sims = []
    serve = None
    try:
        serve = Serve(bmsctl, [], work, "127.0.0.1:%d" % free_port(), ["--no-store"])
        if "left-open" in parts:
            print("left open, %d packs, %d simulated days (heap MB after a collection, redraw "
                  "of one round ms, median of 20):" % (args.packs, args.days))
            for range_name in args.ranges.split(","):
                figures = left_open(serve.url, work, args.packs, args.days, range_name)
                print("  %-4s " % range_name + "   ".join(
                    "day %d: heap %.1f MB, round %.1f ms" % (day, heap, ms)
                    for day, (heap, ms) in sorted(figures.items())), flush=True)
        serve.stop()

        for n in range(args.packs):
            sim = Simulator(bms_sim, os.path.join(work, "pack%d" % n))
            set_pack(sim, PACKS["charging"])
            sims.append(sim)
        # Read every 2 s, as the figure is asked for (the later --interval wins).
        serve = Serve(bmsctl, [s.link for s in sims], work, "127.0.0.1:%d" % free_port(),
                      ["--no-store", "--interval", "2"])
        wait_for("every pack read", lambda: all(p["last_reading"] for p in serve.packs().values())
                 and len(serve.packs()) == args.packs, timeout=30)
        host, port = serve.listen.split(":")
        if "stream" in parts:
            # Readings that change as real ones do: every cell, the current, now and then the rest.
            import threading
            stop = threading.Event()

            def vary():
                k = 0
                while not stop.wait(2):
                    k += 1
                    for n, sim in enumerate(sims):
                        for c in range(1, 5):
                            sim.say("set cell%d %d" % (c, 3300 + (k * (c + n)) % 7))
                        sim.say("set current %d" % (2500 + (k * 37 + n) % 300))
                        if k % 20 == 0:
                            sim.say("set temp %d" % (240 + k // 20 % 5))
            varying = threading.Thread(target=vary)
            varying.start()
            try:
                rate = stream_rate(host, int(port))
            finally:
                stop.set()
                varying.join()
            print("stream: %.0f B/s for %d packs read every 2 s, every cell and the current "
                  "changing at each reading" % (rate, args.packs))
        for slow in (False, True) if "first-load" in parts else ():
            f = first_load(serve.url, work, slow)
            print("first load%s: %d bytes on the wire, loading state at %.0f ms, first chart at "
                  "%.0f ms, 'No pack yet' %s" % (" on Slow 3G" if slow else " on loopback",
                                                 f["bytes"], f["loading_ms"] or -1, f["chart_ms"],
                                                 "shown" if f["no_pack_seen"] else "never shown"))
    finally:
        if serve:
            serve.stop()
        for sim in sims:
            sim.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
