#!/usr/bin/python3
"""Benchmarks of serve's TLS and login (figures, not pass/fail), against bmsctl serve itself on
simulated packs (bms-sim), certificates made by openssl, hashes by htpasswd:

    tls-bench.py metrics [--requests N]  /metrics over plain HTTP and over TLS with a login, the
                                         two serves side by side in the same run: median and
                                         99th percentile, kept-alive and a new connection each
    tls-bench.py chart   [--requests N]  a 24-hour chart (30-64 KB) again and again on one
                                         kept-alive connection: first answer against the rest
    tls-bench.py bcrypt  [--logins N]    time per login (a first login, so bcrypt runs) at
                                         cost 10 and 12
    tls-bench.py flood   [--seconds S]   readings' interval while 20 logins a second are tried
                                         from 200 client addresses (127.0.0.x)

The build folder is build/default, or $BMSTOOL_BUILD_DIR.
"""

import argparse
import base64
import http.client
import os
import re
import ssl
import statistics
import subprocess
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.environ.get("BMSTOOL_BUILD_DIR", os.path.join(ROOT, "build", "default"))
BMSCTL = os.path.join(BUILD, "cli", "bmsctl")
BMS_SIM = os.path.join(BUILD, "tools", "bms-sim", "bms-sim")
FEED = os.path.join(BUILD, "tools", "bench", "http_feed")
PASSWORD = "lead-acid.forever"
# One client context for every connection, as a scraper keeps it: making one per connection
# would load the system's authorities each time and time this client, not the server.
CLIENT_TLS = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
CLIENT_TLS.check_hostname = False
CLIENT_TLS.verify_mode = ssl.CERT_NONE


def percentiles(times):
    times = sorted(times)
    return statistics.median(times), times[min(len(times) - 1, int(len(times) * 0.99))]


def certificate(work):
    key, cert = os.path.join(work, "server.key"), os.path.join(work, "server.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:P-256", "-nodes", "-keyout", key, "-out", cert,
                    "-days", "2", "-subj", "/CN=localhost",
                    "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"],
                   check=True, capture_output=True)
    return cert, key


def bcrypt_hash(user, cost):
    done = subprocess.run(["htpasswd", "-niBC", str(cost), user], input=PASSWORD + "\n",
                          capture_output=True, text=True, check=True)
    return done.stdout.strip().split(":", 1)[1]


def web_config(work, users=("owner",), cost=10, tls=True):
    path = os.path.join(work, "web-%d.yml" % cost)
    with open(path, "w") as f:
        if tls:
            cert, key = certificate(work)
            f.write("tls_server_config:\n  cert_file: %s\n  key_file: %s\n" % (cert, key))
        f.write("basic_auth_users:\n")
        for user in users:
            f.write("  %s: %s\n" % (user, bcrypt_hash(user, cost)))
    return path


class Serve:
    """bmsctl serve on `packs` simulated packs, with `extra` options."""

    def __init__(self, extra=(), packs=2, interval=2.0, listen="127.0.0.1:0"):
        self.work = tempfile.mkdtemp(prefix="tls-bench-serve-")
        self.sims, links = [], []
        for n in range(packs):
            link = os.path.join(self.work, "sim%d" % (n + 1))
            sim = subprocess.Popen([BMS_SIM, "--link", link, "--live"], stdin=subprocess.PIPE,
                                   stdout=subprocess.PIPE, text=True)
            sim.stdout.readline()
            self.sims.append(sim)
            links += ["--port", link]
        env = dict(os.environ, HOME=self.work, XDG_STATE_HOME=os.path.join(self.work, "state"))
        self.proc = subprocess.Popen([BMSCTL, "serve", *links, "--interval", str(interval),
                                      "--no-store", "--listen", listen, *extra],
                                     stdin=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                     env=env)
        for line in self.proc.stderr:
            found = re.search(r"dashboard at (https?)://[0-9.]+:(\d+)/", line)
            if found:
                self.tls, self.port = found.group(1) == "https", int(found.group(2))
                break
        else:
            raise SystemExit("serve did not start")
        self.lines = []
        threading.Thread(target=lambda: self.lines.extend(self.proc.stderr), daemon=True).start()

    def connection(self, source=None):
        address = (source, 0) if source else None
        if self.tls:
            return http.client.HTTPSConnection("127.0.0.1", self.port, context=CLIENT_TLS,
                                               source_address=address, timeout=30)
        return http.client.HTTPConnection("127.0.0.1", self.port, source_address=address,
                                          timeout=30)

    def close(self):
        self.proc.terminate()
        self.proc.wait(15)
        for sim in self.sims:
            sim.stdin.write("quit\n")
            sim.stdin.flush()
            sim.wait(5)


def login(user, password=PASSWORD):
    return {"Authorization": "Basic " + base64.b64encode(
        ("%s:%s" % (user, password)).encode()).decode()}


def get(connection, path, headers):
    connection.request("GET", path, headers=headers)
    response = connection.getresponse()
    body = response.read()
    return response.status, body


def timed(serve, path, headers, count, fresh):
    """Milliseconds per request: on one kept-alive connection, or a new one for each."""
    times = []
    connection = None if fresh else serve.connection()
    for _ in range(count):
        start = time.perf_counter()
        if fresh:
            connection = serve.connection()
        status, _ = get(connection, path, headers)
        if fresh:
            connection.close()
        times.append((time.perf_counter() - start) * 1000)
        assert status == 200, status
    if not fresh:
        connection.close()
    return times


def bench_metrics(args):
    work = tempfile.mkdtemp(prefix="tls-bench-")
    plain = Serve()
    secure = Serve(["--web-config", web_config(work)])
    try:
        time.sleep(3)  # first readings
        headers = login("owner")
        for serve, h in ((plain, {}), (secure, headers)):
            timed(serve, "/metrics", h, 50, False)  # warm up (and the login's one bcrypt)
        results = {}
        # Interleaved in batches, so that the machine's noise falls on both alike.
        for _ in range(max(1, args.requests // 100)):
            for name, serve, h in (("plain", plain, {}), ("tls", secure, headers)):
                for fresh in (False, True):
                    results.setdefault((name, fresh), []).extend(
                        timed(serve, "/metrics", h, 100, fresh))
        size = len(get(plain.connection(), "/metrics", {})[1])
        for fresh in (False, True):
            line = []
            for name in ("plain", "tls"):
                median, p99 = percentiles(results[(name, fresh)])
                line.append("%s median %.3f ms, p99 %.3f ms" % (
                    "plain HTTP" if name == "plain" else "TLS 1.3 + login", median, p99))
            print("/metrics (2 packs, %d bytes), %s, %d requests each: %s" % (
                size, "a new connection each" if fresh else "kept alive",
                len(results[("plain", fresh)]), "; ".join(line)))
    finally:
        plain.close()
        secure.close()


def bench_chart(args):
    feed = subprocess.Popen([FEED, "--packs", "1", "--interval", "2", "--days", "1"],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        port = int(feed.stdout.readline().split()[1])
        path = "/api/v1/packs/bms_SIM1/history?since=24h&points=%d" % args.points
        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        times, size = [], 0
        for _ in range(args.requests):
            start = time.perf_counter()
            status, body = get(connection, path, {})
            times.append((time.perf_counter() - start) * 1000)
            size = len(body)
        connection.close()
        median, p99 = percentiles(times[1:])
        print("24-hour chart (%d bytes) on one kept-alive connection: first %.1f ms, the next "
              "%d: median %.1f ms, p99 %.1f ms, max %.1f ms" % (
                  size, times[0], len(times) - 1, median, p99, max(times[1:])))
    finally:
        feed.stdin.write("quit\n")
        feed.stdin.flush()
        feed.wait(5)


def bench_bcrypt(args):
    for cost in (10, 12):
        work = tempfile.mkdtemp(prefix="tls-bench-")
        users = ["user%d" % n for n in range(args.logins)]
        serve = Serve(["--web-config", web_config(work, users, cost, tls=False)], packs=1)
        try:
            get(serve.connection(), "/metrics", login("user0"))  # the first is warm-up
            times = []
            for user in users[1:]:
                connection = serve.connection()
                start = time.perf_counter()
                status, _ = get(connection, "/metrics", login(user))
                times.append((time.perf_counter() - start) * 1000)
                connection.close()
                assert status == 200, status
            median, p99 = percentiles(times)
            print("cost %d: a first login takes %.1f ms median, %.1f ms at most (%d logins, "
                  "each hashed once; later ones are remembered)"
                  % (cost, median, max(times), len(times)))
        finally:
            serve.close()


def bench_flood(args):
    work = tempfile.mkdtemp(prefix="tls-bench-")
    serve = Serve(["--web-config", web_config(work, ("owner",), 10)], packs=1, interval=0.5)
    stop = threading.Event()
    tried = []
    try:
        stamps = []

        def watch():
            connection = serve.connection()
            connection.request("GET", "/api/v1/stream", headers=login("owner"))
            response = connection.getresponse()
            while not stop.is_set():
                line = response.fp.readline().decode()
                for found in re.finditer(r'"time": ?"([^"]+)"', line):
                    stamps.append(found.group(1))

        def flood(first):
            # 20 a second from four clients, each try from an address of its own in turn, so
            # that the limit of failed logins per address does not spare the hashing.
            n = first
            next_at = time.monotonic()
            while not stop.is_set():
                source = "127.0.0.%d" % (2 + n % 200)
                try:
                    status, _ = get(serve.connection(source), "/metrics",
                                    login("owner", "guess%d" % n))
                    tried.append(status)
                except OSError:
                    tried.append(0)
                n += 4
                next_at += 0.2
                time.sleep(max(0, next_at - time.monotonic()))

        threading.Thread(target=watch, daemon=True).start()
        time.sleep(3)
        baseline = len(stamps)
        floods = [threading.Thread(target=flood, args=(k,), daemon=True) for k in range(4)]
        for thread in floods:
            thread.start()
        time.sleep(args.seconds)
        stop.set()
        from datetime import datetime
        times = sorted({datetime.fromisoformat(s).timestamp() for s in stamps[baseline:]})
        gaps = [(b - a) * 1000 for a, b in zip(times, times[1:])]
        median, p99 = percentiles(gaps)
        print("readings every 0.5 s while %d wrong logins were tried in %d s (%.1f a second; "
              "%d answered 401, %d 429, %d 503): %d readings, interval median %.0f ms, p99 "
              "%.0f ms, max %.0f ms" % (
                  len(tried), args.seconds, len(tried) / args.seconds, tried.count(401),
                  tried.count(429), tried.count(503), len(times), median, p99, max(gaps)))
    finally:
        stop.set()
        serve.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("case", choices=["metrics", "chart", "bcrypt", "flood"])
    parser.add_argument("--requests", type=int, default=1000)
    parser.add_argument("--logins", type=int, default=21)
    parser.add_argument("--seconds", type=int, default=30)
    parser.add_argument("--points", type=int, default=10000)
    args = parser.parse_args()
    {"metrics": bench_metrics, "chart": bench_chart, "bcrypt": bench_bcrypt,
     "flood": bench_flood}[args.case](args)


if __name__ == "__main__":
    main()
