"""The real programs the end-to-end tests start: simulated packs, serve, Prometheus, Chromium.

Every process is started here with its own files under the test's folder and stopped by its
own process id. A script that cannot find a program it needs exits 77 (a skip for CTest),
unless BMSTOOL_E2E_REQUIRED is set.
"""

import json
import os
import re
import shutil
import socket
import subprocess
import sys
import time
import urllib.parse
import urllib.request

SKIP = 77


class Failure(Exception):
    pass


def check(condition, what):
    if not condition:
        raise Failure(what)


def wait_for(what, predicate, timeout=30.0, step=0.1):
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


def need(*tools):
    found = [shutil.which(tool) for tool in tools]
    missing = [tool for tool, path in zip(tools, found) if not path]
    if missing:
        skip("not installed: " + ", ".join(missing))
    return found


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def stop(proc, grace=10):
    if proc is not None and proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(grace)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


class Simulator:
    """bms-sim on a pty behind a link; fields as `set` takes them (mV, mA, %, tenths of °C)."""

    def __init__(self, bms_sim, link, fields=None, args=()):
        self.link = link
        self.proc = subprocess.Popen([bms_sim, "--link", link, *args], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        check(self.proc.stdout.readline().startswith("PTY "), "bms-sim did not start")
        for field, value in (fields or {}).items():
            self.say("set %s %d" % (field, value))

    def say(self, command):
        self.proc.stdin.write(command + "\n")
        self.proc.stdin.flush()

    def stop(self):
        if self.proc.poll() is None:
            try:
                self.say("quit")
                self.proc.wait(5)
            except (BrokenPipeError, subprocess.TimeoutExpired):
                self.proc.kill()


class Serve:
    """bmsctl serve on named ports, its HTTP side on a free local port, its log in work.

    store: the --store file (None: serve's default, under the test's own XDG_STATE_HOME).
    url is http://ADDRESS, address the host and port alone.
    """

    def __init__(self, bmsctl, ports, work, extra=(), store=None, cwd=None):
        self.log_path = os.path.join(work, "serve.log")
        self.log = open(self.log_path, "w")
        env = dict(os.environ, HOME=work, XDG_STATE_HOME=os.path.join(work, "state"))
        command = [bmsctl, "serve", "--interval", "0.5", "--listen", "127.0.0.1:0"]
        if store:
            command += ["--store", store]
        command += list(extra)
        for port in [ports] if isinstance(ports, str) else ports:
            command += ["--port", port]
        self.proc = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=self.log,
                                     stderr=subprocess.STDOUT, env=env, cwd=cwd)

        def address():
            check(self.proc.poll() is None, "serve ended: " + open(self.log_path).read())
            with open(self.log_path) as log:
                found = re.search(r"dashboard at (https?)://([0-9.]+:\d+)/", log.read())
            return found and found.groups()

        scheme, self.address = wait_for("serve's dashboard address", address)
        self.url = scheme + "://" + self.address

    def get(self, path):
        with urllib.request.urlopen(self.url + path, timeout=10) as reply:
            return reply.read()

    def pack(self):
        """The first pack of the API, or None before there is one."""
        packs = json.loads(self.get("/api/v1/packs"))
        return packs[0] if packs else None

    def stop(self, expect_status=None):
        """SIGTERM, then SIGKILL after 15 s; with expect_status, a Failure unless serve ended
        by itself with that status."""
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                status = self.proc.wait(15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
                status = None
            if expect_status is not None:
                check(status is not None, "serve did not end on SIGTERM")
                check(status == expect_status,
                      "serve did not end with status %d on SIGTERM" % expect_status)
        self.log.close()


class Prometheus:
    """A real Prometheus with its own configuration, storage and port."""

    def __init__(self, work, scrape_configs, rule_files=(), extra_config="", interval="1s"):
        prometheus, = need("prometheus")
        self.work = work
        config = os.path.join(work, "prometheus.yml")
        with open(config, "w") as f:
            f.write("global:\n  scrape_interval: %s\n  scrape_timeout: %s\n"
                    "  evaluation_interval: %s\n" % (interval, interval, interval))
            if rule_files:
                f.write("rule_files:\n" + "".join("  - %s\n" % r for r in rule_files))
            f.write("scrape_configs:\n" + scrape_configs + extra_config)
        self.address = "127.0.0.1:%d" % free_port()
        self.log = open(os.path.join(work, "prometheus.log"), "w")
        self.proc = subprocess.Popen(
            [prometheus, "--config.file=" + config,
             "--storage.tsdb.path=" + os.path.join(work, "tsdb"),
             "--web.listen-address=" + self.address, "--log.level=warn"],
            stdout=self.log, stderr=subprocess.STDOUT)
        wait_for("prometheus to answer", lambda: self._get("/-/ready") is not None, 60)

    def _get(self, path):
        try:
            with urllib.request.urlopen("http://%s%s" % (self.address, path),
                                        timeout=10) as reply:
                return reply.read()
        except OSError:
            check(self.proc.poll() is None, "prometheus ended (see prometheus.log)")
            return None

    def api(self, path, **params):
        answer = self._get("/api/v1/%s?%s" % (path, urllib.parse.urlencode(params)))
        check(answer is not None, "prometheus did not answer /api/v1/" + path)
        data = json.loads(answer)
        check(data.get("status") == "success", "prometheus: %s" % data)
        return data["data"]

    def query(self, expression):
        return self.api("query", query=expression)["result"]

    def query_range(self, expression, seconds, step="1s"):
        now = time.time()
        return self.api("query_range", query=expression, start="%.3f" % (now - seconds),
                        end="%.3f" % now, step=step)["result"]

    def value(self, expression):
        result = self.query(expression)
        return float(result[0]["value"][1]) if result else None

    def stop(self):
        stop(self.proc)
        self.log.close()


def need_browser():
    if not shutil.which("chromium") or not shutil.which("chromedriver"):
        skip("chromium or chromedriver not installed (Debian: chromium, chromium-driver)")
    try:
        import selenium  # noqa: F401
    except ImportError:
        skip("python3-selenium not installed")


def run_case(args, cases):
    """Runs cases[args.case](args, work) in a fresh args.work/CASE; a Failure is printed with
    the end of serve's log there and gives exit status 1."""
    work = os.path.join(args.work, args.case)
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    try:
        cases[args.case](args, work)
    except Failure as failure:
        print("FAIL: %s" % failure)
        log = os.path.join(work, "serve.log")
        if os.path.exists(log):
            print("serve said:\n" + open(log).read()[-3000:])
        return 1
    return 0


def chromium(width, height, dark, language, profile):
    """Headless Chromium through chromedriver, at a window size, colour scheme and language."""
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
