#!/usr/bin/python3
"""Benchmarks of serve's HTTP side (figures, not pass/fail), on http_feed's synthetic packs:

    http-bench.py metrics   [--requests N]   /metrics for 4 packs: median and 99th percentile
    http-bench.py history   [--requests N] [--store FILE --pack ID]
                                             a 30-day chart request (1000 points) over 30 days
    http-bench.py dashboard                  bytes on first load, time to the first drawn chart
    http-bench.py stream    [--seconds S] [--serve]
                                             reading -> browser latency through the event stream
    http-bench.py clients   [--seconds S]    200 clients at once: errors, requests, memory
    http-bench.py memory    [--minutes M] [--serve]
                                             RSS with 10 dashboards open (two browsers, five
                                             windows each); --serve: of bmsctl serve itself

http_feed stamps every reading with the time it fed it to the sink, so the browser's clock at
the event, minus that stamp, is the latency through the sink, the socket and the browser. The
build folder is build/default, or $BMSTOOL_BUILD_DIR.
"""

import argparse
import http.client
import json
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.environ.get("BMSTOOL_BUILD_DIR", os.path.join(ROOT, "build", "default"))
FEED = os.path.join(BUILD, "tools", "bench", "http_feed")
BMSCTL = os.path.join(BUILD, "cli", "bmsctl")
BMS_SIM = os.path.join(BUILD, "tools", "bms-sim", "bms-sim")


class Feed:
    def __init__(self, packs=4, interval=2.0, days=0, store=None):
        self.proc = subprocess.Popen(
            [FEED, "--packs", str(packs), "--interval", str(interval), "--days", str(days)]
            + (["--store", store] if store else []),
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline().split()
        if not line or line[0] != "listening":
            raise SystemExit("http_feed did not start")
        self.port = int(line[1])
        self.url = "http://127.0.0.1:%d" % self.port

    def rss_kb(self):
        with open("/proc/%d/status" % self.proc.pid) as status:
            for line in status:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return 0

    def close(self):
        self.proc.stdin.write("quit\n")
        self.proc.stdin.flush()
        try:
            self.proc.wait(5)
        except subprocess.TimeoutExpired:
            self.proc.kill()


class Serve(Feed):
    """bmsctl serve itself on `packs` simulated packs (bms-sim on pseudo-terminals)."""

    def __init__(self, packs=2, interval=2.0):  # noqa: super().__init__ starts http_feed
        import re
        self.work = tempfile.mkdtemp(prefix="http-bench-serve-")
        self.sims = []
        links = []
        for n in range(packs):
            link = os.path.join(self.work, "sim%d" % (n + 1))
            sim = subprocess.Popen([BMS_SIM, "--link", link, "--live"], stdin=subprocess.PIPE,
                                   stdout=subprocess.PIPE, text=True)
            sim.stdout.readline()
            self.sims.append(sim)
            links += ["--port", link]
        env = dict(os.environ, HOME=self.work, XDG_STATE_HOME=os.path.join(self.work, "state"))
        self.proc = subprocess.Popen([BMSCTL, "serve", *links, "--interval", str(interval),
                                      "--listen", "127.0.0.1:0"], stdin=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True, env=env)
        for line in self.proc.stderr:
            found = re.search(r"dashboard at http://[0-9.]+:(\d+)/", line)
            if found:
                self.port = int(found.group(1))
                break
        self.url = "http://127.0.0.1:%d" % self.port
        threading.Thread(target=self.proc.stderr.read, daemon=True).start()

    def close(self):
        self.proc.terminate()
        self.proc.wait(15)
        for sim in self.sims:
            sim.stdin.write("quit\n")
            sim.stdin.flush()
            sim.wait(5)


def timed_gets(port, path, count):
    connection = http.client.HTTPConnection("127.0.0.1", port)
    times = []
    for _ in range(count):
        start = time.perf_counter()
        connection.request("GET", path)
        response = connection.getresponse()
        body = response.read()
        times.append((time.perf_counter() - start) * 1000)
        assert response.status == 200, response.status
    connection.close()
    return times, len(body)


def percentiles(times):
    times = sorted(times)
    return statistics.median(times), times[min(len(times) - 1, int(len(times) * 0.99))]


def browser(width=1280, height=900):
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for arg in ["--headless=new", "--disable-gpu", "--disable-dev-shm-usage", "--no-first-run",
                "--disable-background-networking", "--disable-component-update",
                "--disable-sync", "--user-data-dir=" + tempfile.mkdtemp(prefix="bms-chromium-"),
                "--window-size=%d,%d" % (width, height)]:
        options.add_argument(arg)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    return webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)


def bench_metrics(args):
    feed = Feed(packs=4)
    try:
        timed_gets(feed.port, "/metrics", 200)  # warm up
        # Interleaved with the smallest answer there is, the floor of this client and the socket.
        times, floor = [], []
        for _ in range(args.requests // 100):
            t, size = timed_gets(feed.port, "/metrics", 100)
            times += t
            floor += timed_gets(feed.port, "/api/v1/alarms?active=true", 100)[0]
        median, p99 = percentiles(times)
        floor_median, floor_p99 = percentiles(floor)
        print("/metrics, 4 packs, %d bytes: median %.3f ms, p99 %.3f ms (%d requests); "
              "an empty JSON answer on the same connection: median %.3f ms, p99 %.3f ms"
              % (size, median, p99, len(times), floor_median, floor_p99))
    finally:
        feed.close()


def bench_history(args):
    # From a store (store-fill --days 30 --interval 2 makes one) or from http_feed's memory.
    feed = Feed(packs=1, days=0 if args.store else 30, store=args.store)
    try:
        path = "/api/v1/packs/%s/history?since=30d&points=1000" % args.pack
        times, size = timed_gets(feed.port, path, args.requests)
        median, p99 = percentiles(times)
        print("30-day chart request of %s (1000 points, %d bytes) from %s: median %.1f ms, "
              "p99 %.1f ms" % (args.pack, size, "the store " + args.store if args.store
                               else "memory (30 days at 2 s)", median, p99))
    finally:
        feed.close()


def bench_dashboard(args):
    feed = Feed(packs=1, days=30)
    driver = browser()
    try:
        driver.get(feed.url + "/")
        deadline = time.time() + 20
        first = None
        while time.time() < deadline and first is None:
            first = driver.execute_script("return window.bmsDashboard.firstChartMs")
            time.sleep(0.05)
        transferred = driver.execute_script("""
            const nav = performance.getEntriesByType('navigation')[0];
            let total = nav.transferSize;
            for (const r of performance.getEntriesByType('resource')) total += r.transferSize;
            return total;""")
        print("dashboard first load: %d bytes transferred; first chart drawn %.0f ms after "
              "navigation start (30 days of history, 1 pack)" % (transferred, first))
    finally:
        driver.quit()
        feed.close()


def bench_stream(args):
    feed = Serve(packs=1, interval=0.5) if args.serve else Feed(packs=1, interval=0.5)
    driver = browser()
    try:
        driver.get(feed.url + "/")
        driver.execute_script("""
            window.latencies = [];
            const s = new EventSource('api/v1/stream');
            let last = 0;
            s.addEventListener('pack', (e) => {
              const p = JSON.parse(e.data);
              if (p.last_reading_ms && p.last_reading_ms !== last) {
                if (last) window.latencies.push(Date.now() - p.last_reading_ms);
                last = p.last_reading_ms;
              }
            });""")
        time.sleep(args.seconds)
        latencies = driver.execute_script("return window.latencies")
        median, p99 = percentiles(latencies)
        print("reading -> browser through the stream of %s: median %.1f ms, p99 %.1f ms, "
              "max %.1f ms (%d readings; the browser's clock has 1 ms steps)"
              % ("bmsctl serve" if args.serve else "http_feed", median, p99, max(latencies),
                 len(latencies)))
    finally:
        driver.quit()
        feed.close()


def bench_clients(args):
    feed = Feed(packs=4, interval=0.5)
    errors, done = [], [0]
    lock = threading.Lock()
    stop = time.time() + args.seconds
    before = feed.rss_kb()
    samples = []

    def client(index):
        connection = http.client.HTTPConnection("127.0.0.1", feed.port, timeout=10)
        paths = ["/metrics", "/api/v1/packs", "/api/v1/packs/bms_SIM1/history?since=1h&points=500"]
        n = 0
        while time.time() < stop:
            try:
                connection.request("GET", paths[(index + n) % len(paths)])
                response = connection.getresponse()
                response.read()
                if response.status != 200:
                    raise RuntimeError("status %d" % response.status)
                n += 1
            except Exception as error:  # noqa: BLE001 -- every failure is a figure
                with lock:
                    errors.append(repr(error))
                connection.close()
                connection = http.client.HTTPConnection("127.0.0.1", feed.port, timeout=10)
        with lock:
            done[0] += n

    threads = [threading.Thread(target=client, args=(i,)) for i in range(200)]
    for t in threads:
        t.start()
    while time.time() < stop:
        samples.append(feed.rss_kb())
        time.sleep(2)
    for t in threads:
        t.join()
    after = feed.rss_kb()
    print("200 clients for %d s: %d requests, %d errors%s; RSS %d kB before, %s during, %d kB after"
          % (args.seconds, done[0], len(errors), (" (first: %s)" % errors[0]) if errors else "",
             before, "/".join(str(s) for s in samples[:: max(1, len(samples) // 6)]), after))
    feed.close()


def bench_memory(args):
    # Two browsers of five windows each: a browser keeps at most six connections to one server,
    # and every dashboard holds one for its stream.
    feed = Serve(packs=2) if args.serve else Feed(packs=2, interval=2)
    drivers = []
    try:
        for _ in range(2):
            driver = browser()
            drivers.append(driver)
            driver.get(feed.url + "/")
            for _ in range(4):
                driver.switch_to.new_window("window")
                driver.get(feed.url + "/")
        samples = []
        end = time.time() + args.minutes * 60
        while time.time() < end:
            samples.append((round(args.minutes * 60 - (end - time.time())), feed.rss_kb()))
            time.sleep(max(1, args.minutes * 6))
        samples.append((args.minutes * 60, feed.rss_kb()))
        streams = json.loads(urllib.request.urlopen(feed.url + "/api/v1/packs").read())
        print("RSS of %s with 10 dashboards open for %g min (s: kB): %s; %d packs served"
              % ("bmsctl serve" if args.serve else "http_feed", args.minutes,
                 ", ".join("%d: %d" % s for s in samples), len(streams)))
    finally:
        for driver in drivers:
            driver.quit()
        feed.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("what", choices=["metrics", "history", "dashboard", "stream", "clients",
                                         "memory"])
    parser.add_argument("--requests", type=int, default=2000)
    parser.add_argument("--seconds", type=int, default=30)
    parser.add_argument("--minutes", type=float, default=10)
    parser.add_argument("--store", help="history: answer from this store")
    parser.add_argument("--serve", action="store_true",
                        help="memory, stream: bmsctl serve on simulated packs, not http_feed")
    parser.add_argument("--pack", default="bms_SIM1", help="history: the pack to ask for")
    args = parser.parse_args()
    if args.what == "history" and args.requests == 2000:
        args.requests = 20
    globals()["bench_" + args.what](args)


if __name__ == "__main__":
    sys.exit(main())
