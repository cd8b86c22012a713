#!/usr/bin/python3
"""A fleet of sites into one Prometheus and one broker, as an operator with many boxes runs it.

    fleet.py --bmsctl B --bms-sim S --launcher VIRTUAL-ADAPTER --rules RULES
             --dashboard JSON --work DIR [--sites 20]

Each site is a serve of its own in its own network namespace (a veth link to this machine,
10.X.N.2 there, X the first /16 from 10.200 no interface uses) and its own user and mount namespace, where the virtual adapter shows two USB
adapters with serial numbers of the site's own (SnnA0001, SnnA0002) and serve finds them as it
would real ones, with its own store. One Prometheus scrapes every site (each its own
`instance`), loads the shipped rules and forwards everything with remote_write to a
VictoriaMetrics; every site publishes to one central mosquitto, except site 1, whose own broker
(in its namespace) bridges to the central one.

Checked: every pack of every site in Prometheus exactly once and in the broker's retained
discovery exactly once, no topic shared by two packs; every dashboard query per site returns
that site's data and no other's; an alarm raised at one site fires BmsAlarmActive for that site
and pack alone; the fleet's cell voltages read back from VictoriaMetrics equal Prometheus's;
site 2's link cut and restored: its scrapes fail while cut and come back, its packs publish
again, and no other site misses a scrape or stops publishing meanwhile. Printed: Prometheus's
scrape duration and samples per scrape, the broker's messages per second, each serve's CPU and
resident memory.
Needs root (network namespaces); exit 77 without it or without the engines, unless
BMSTOOL_E2E_REQUIRED is set.
"""

import argparse
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

from dashboard import panels_of  # noqa: E402
from peers import (Failure, Prometheus, check, free_port, need, skip, stop,  # noqa: E402
                   wait_for)

NET = None  # 10.X: the first /16 from 10.200 on that no interface of this machine uses
INTERVAL_S = 1
SCRAPE = "2s"
HZ = os.sysconf("SC_CLK_TCK")


def run(*argv):
    result = subprocess.run(argv, capture_output=True, text=True)
    check(result.returncode == 0, "%s: %s" % (" ".join(argv), result.stderr.strip()))
    return result.stdout


class Site:
    """One box by one battery: a network namespace, two virtual adapters, serve."""

    def __init__(self, n, tag, args, work, broker, extra):
        self.n = n
        self.name = "site%d" % n
        self.netns = "%s-s%d" % (tag, n)
        self.host_if = "%sh%d" % (tag, n)
        self.host_ip = "%s.%d.1" % (NET, n)
        self.ip = "%s.%d.2" % (NET, n)
        self.address = "%s:9732" % self.ip
        self.work = os.path.join(work, self.name)
        os.makedirs(self.work)
        self.packs = ["bms_s%02da%04d" % (n, a) for a in (1, 2)]
        run("ip", "netns", "add", self.netns)
        run("ip", "link", "add", self.host_if, "type", "veth", "peer", "name", "eth" + tag)
        run("ip", "link", "set", "eth" + tag, "netns", self.netns)
        run("ip", "addr", "add", self.host_ip + "/24", "dev", self.host_if)
        run("ip", "link", "set", self.host_if, "up")
        inside = ["ip", "netns", "exec", self.netns]
        run(*inside, "ip", "link", "set", "lo", "up")
        run(*inside, "ip", "link", "set", "eth" + tag, "name", "eth0")
        run(*inside, "ip", "addr", "add", self.ip + "/24", "dev", "eth0")
        run(*inside, "ip", "link", "set", "eth0", "up")
        self.local_broker = None
        if broker is None:  # this site has a broker of its own, bridged to the central one
            self.local_broker = self._bridge(extra["central"])
            broker = "127.0.0.1:1883"
        control = os.path.join(self.work, "control-path")
        serve = [args.bmsctl, "serve", "--interval", str(INTERVAL_S), "--listen", self.address,
                 "--store", os.path.join(self.work, "history.sqlite"), "--alarms", extra["alarms"],
                 "--mqtt-broker", broker, "--mqtt-client-id", self.name]
        env = dict(os.environ, VIRTUAL_ADAPTER_SERIAL_PREFIX="S%02dA" % n,
                   BMSTOOL_BUILD_DIR=os.path.dirname(os.path.dirname(args.bmsctl)),
                   HOME=self.work, XDG_STATE_HOME=os.path.join(self.work, "state"))
        self.log = open(os.path.join(self.work, "site.log"), "w")
        # The launcher runs serve as its program; the wrapper tells us where its control FIFO is.
        self.proc = subprocess.Popen(
            inside + [sys.executable, args.launcher, "--adapters", "2", "--bms-sim", args.bms_sim,
                      "--run", "sh", "-c", 'echo "$VIRTUAL_ADAPTER" > "$0"; exec "$@"',
                      control] + serve,
            stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT, env=env)
        self.control_path = control
        self.control = None
        self.serve_pid = None

    def _bridge(self, central):
        config = os.path.join(self.work, "mosquitto.conf")
        with open(config, "w") as f:
            f.write("user root\nlistener 1883 127.0.0.1\nallow_anonymous true\n"
                    "persistence false\n"
                    "connection central\naddress %s\nclientid %s-bridge\n"
                    "topic bmstool/# out 1\ntopic homeassistant/# out 1\n"
                    "cleansession true\nstart_type automatic\nrestart_timeout 1 5\n" % (
                        central, self.name))
        return subprocess.Popen(["ip", "netns", "exec", self.netns, "mosquitto", "-c", config],
                                stdout=open(os.path.join(self.work, "mosquitto.log"), "w"),
                                stderr=subprocess.STDOUT)

    def ready(self):
        check(self.proc.poll() is None, "%s ended: %s" % (
            self.name, open(os.path.join(self.work, "site.log")).read()[-2000:]))
        if self.control is None and os.path.exists(self.control_path):
            path = open(self.control_path).read().strip()
            if path:
                self.control = os.open(path, os.O_WRONLY | os.O_NONBLOCK)
        return self.control is not None

    def say(self, command):
        os.write(self.control, (command + "\n").encode())

    def find_serve(self):
        """serve's pid, seen from here (it runs in the site's namespaces)."""
        store = os.path.join(self.work, "history.sqlite").encode()
        for pid in os.listdir("/proc"):
            if not pid.isdigit():
                continue
            try:
                cmdline = open("/proc/%s/cmdline" % pid, "rb").read().split(b"\0")
            except OSError:
                continue
            if len(cmdline) > 2 and cmdline[1] == b"serve" and store in cmdline:
                self.serve_pid = int(pid)
                return True
        return False

    def cpu_s(self):
        fields = open("/proc/%d/stat" % self.serve_pid).read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / HZ

    def rss_mb(self):
        for line in open("/proc/%d/status" % self.serve_pid):
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
        return 0

    def cut(self, down):
        run("ip", "link", "set", self.host_if, "down" if down else "up")

    def stop(self):
        if self.control is not None:
            os.close(self.control)
        stop(self.proc, 20)
        stop(self.local_broker)
        self.log.close()
        subprocess.run(["ip", "netns", "del", self.netns], capture_output=True)
        subprocess.run(["ip", "link", "del", self.host_if], capture_output=True)


class Subscriber:
    """mosquitto_sub on the central broker, every message with its arrival time."""

    def __init__(self, port, topic, work):
        self.messages = []
        self.proc = subprocess.Popen(
            ["mosquitto_sub", "-h", "127.0.0.1", "-p", str(port), "-t", topic, "-v", "-q", "1"],
            stdout=subprocess.PIPE, stderr=open(os.path.join(work, "sub.log"), "w"), text=True)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            topic, _, payload = line.rstrip("\n").partition(" ")
            self.messages.append((time.monotonic(), topic, payload))

    def states(self, since, until=None):
        """Count of state messages per pack id in a time window."""
        counts = {}
        for t, topic, _ in list(self.messages):
            m = re.fullmatch(r"bmstool/([a-z0-9_]+)/state", topic)
            if m and t >= since and (until is None or t <= until):
                counts[m.group(1)] = counts.get(m.group(1), 0) + 1
        return counts


def retained(port, topic):
    """Every retained message under a topic filter: {topic: payload}."""
    out = subprocess.run(["mosquitto_sub", "-h", "127.0.0.1", "-p", str(port), "-t", topic, "-v",
                          "--retained-only", "-W", "3"], capture_output=True, text=True).stdout
    found = {}
    for line in out.splitlines():
        name, _, payload = line.partition(" ")
        check(name not in found, "retained topic %s seen twice" % name)
        found[name] = payload
    return found


def vm_query(address, expression):
    url = "http://%s/api/v1/query?%s" % (address, urllib.parse.urlencode({"query": expression}))
    with urllib.request.urlopen(url, timeout=10) as reply:
        return json.loads(reply.read())["data"]["result"]


def main():
    parser = argparse.ArgumentParser()
    for option in ("--bmsctl", "--bms-sim", "--launcher", "--rules", "--dashboard", "--work"):
        parser.add_argument(option, required=True)
    parser.add_argument("--sites", type=int, default=20)
    args = parser.parse_args()
    if os.geteuid() != 0 or not shutil.which("ip"):
        skip("network namespaces need root and iproute2")
    need("prometheus", "mosquitto", "mosquitto_sub", "victoria-metrics")
    probe = subprocess.run([sys.executable, args.launcher, "--check"], capture_output=True)
    if probe.returncode != 0:
        skip("the virtual adapter cannot be made here")

    shutil.rmtree(args.work, ignore_errors=True)
    os.makedirs(args.work)
    tag = "bf%d" % (os.getpid() % 10000)
    # Another fleet on this shared machine (another checkout's test) keeps its own addresses.
    global NET
    used = run("ip", "-o", "-4", "addr")
    NET = next(("10.%d" % x for x in range(200, 255) if " 10.%d." % x not in used), None)
    check(NET is not None, "no free 10.x.0.0/16 for the sites' links")
    alarms = os.path.join(args.work, "alarms.json")
    with open(alarms, "w") as f:
        f.write('{"format": "bmstool-alarms", "version": 1, '
                '"rules": [{"id": "cell_spread", "for": 0}]}\n')
    sites, procs = [], []
    prom = sub = None
    try:
        broker_port = free_port()
        with open(os.path.join(args.work, "central.conf"), "w") as f:
            f.write("user root\nlistener %d 0.0.0.0\nallow_anonymous true\npersistence false\n"
                    "max_queued_messages 10000\nsys_interval 5\n" % broker_port)
        central = subprocess.Popen(["mosquitto", "-c", os.path.join(args.work, "central.conf")],
                                   stdout=open(os.path.join(args.work, "central.log"), "w"),
                                   stderr=subprocess.STDOUT)
        procs.append(central)
        vm_address = "127.0.0.1:%d" % free_port()
        vm = subprocess.Popen(["victoria-metrics", "-storageDataPath=" +
                               os.path.join(args.work, "vm"), "-httpListenAddr=" + vm_address,
                               "-retentionPeriod=1d", "-search.latencyOffset=0s",
                               "-loggerLevel=ERROR"],
                              stdout=open(os.path.join(args.work, "vm.log"), "w"),
                              stderr=subprocess.STDOUT)
        procs.append(vm)
        def broker_listens():
            with socket.socket() as probe:
                return probe.connect_ex(("127.0.0.1", broker_port)) == 0

        wait_for("the central broker", broker_listens, 30, 0.1)
        sub = Subscriber(broker_port, "bmstool/#", args.work)

        started = time.monotonic()
        for n in range(1, args.sites + 1):
            site_broker = None if n == 1 else "%s.%d.1:%d" % (NET, n, broker_port)
            sites.append(Site(n, tag, args, args.work, site_broker,
                              {"central": "%s.1.1:%d" % (NET, broker_port), "alarms": alarms}))
        wait_for("every site's virtual adapters", lambda: all(s.ready() for s in sites), 120, 0.5)

        targets = ", ".join("'%s'" % s.address for s in sites)
        prom = Prometheus(args.work, "  - job_name: bms\n    static_configs:\n"
                          "      - targets: [%s]\n" % targets,
                          rule_files=[os.path.abspath(args.rules)], interval=SCRAPE,
                          extra_config="remote_write:\n  - url: http://%s/api/v1/write\n"
                          % vm_address)
        all_packs = {(s.address, p) for s in sites for p in s.packs}
        wait_for("every pack of every site in Prometheus",
                 lambda: {(r["metric"]["instance"], r["metric"]["pack"])
                          for r in prom.query("bms_up == 1")} == all_packs, 180, 1)
        print("fleet up: %d sites, %d packs, %.0f s after the first site started"
              % (len(sites), len(all_packs), time.monotonic() - started))
        for site in sites:
            check(site.find_serve(), "%s: serve not found" % site.name)

        # Exactly once in Prometheus: one series of bms_up per site and pack.
        counts = prom.query("count by (instance, pack) (bms_up)")
        check(len(counts) == len(all_packs) and all(r["value"][1] == "1" for r in counts),
              "bms_up per site and pack: %s" % counts)

        # Exactly once in the broker's retained discovery, no topic shared by two packs.
        wait_for("every pack's discovery on the central broker", lambda: {
            t.split("/")[2] for t in retained(broker_port, "homeassistant/sensor/+/+/config")}
            >= {p for _, p in all_packs}, 60, 1)
        discovery = retained(broker_port, "homeassistant/#")
        owners = {}
        unique_ids = {}
        for topic, payload in discovery.items():
            if not payload:
                continue
            pack = topic.split("/")[2]
            check(pack in {p for _, p in all_packs}, "discovery for an unknown pack: %s" % topic)
            config = json.loads(payload)
            uid = config.get("unique_id") or config.get("uniq_id")
            check(uid not in unique_ids, "unique_id %s of %s also in %s"
                  % (uid, topic, unique_ids.get(uid)))
            unique_ids[uid] = topic
            owners.setdefault(config.get("state_topic") or config.get("stat_t"), set()).add(pack)
        shared = {t: p for t, p in owners.items() if len(p) > 1}
        check(not shared, "state topics shared by packs: %s" % shared)
        availability = retained(broker_port, "bmstool/+/availability")
        check(sorted(t.split("/")[1] for t in availability) == sorted(p for _, p in all_packs),
              "retained availability: %s" % sorted(availability))
        print("broker: %d retained discovery configs, %d packs, no topic shared"
              % (len(discovery), len(availability)))

        # The dashboard, per site: each query gives that site's data and no other's.
        with open(args.dashboard) as f:
            dashboard = json.load(f)
        exposed = {r["metric"]["__name__"]
                   for r in prom.query('{__name__=~"bms_.+", instance="%s"}' % sites[0].address)}
        asked = 0
        for site in sites:
            for panel in panels_of(dashboard):
                for target in panel["targets"]:
                    names = set(re.findall(r"\bbms_[a-z_]+", target["expr"]))
                    if names and not names & exposed:
                        continue  # a family serve does not expose yet (see dashboard.py)
                    expression = target["expr"].replace(
                        "$instance", re.escape(site.address).replace("\\", "\\\\")).replace(
                        "$pack", ".*").replace("$bank", ".*")
                    result = prom.query_range(expression, 60, "2s")
                    check(result, "%s on %s: no data" % (panel["title"], site.name))
                    others = {r["metric"].get("instance") for r in result} - {site.address, None}
                    check(not others, "%s on %s also shows %s" % (panel["title"], site.name,
                                                                 others))
                    asked += 1
        print("dashboard: %d queries, each with its site's data alone" % asked)

        # An alarm at one site: the one alert for that site and pack alone.
        alarmed = sites[2]
        alarmed.say("2 set cell3 3420")
        wait_for("BmsAlarmActive for %s" % alarmed.name, lambda: prom.query(
            'ALERTS{alertname="BmsAlarmActive",alertstate="firing"}'), 60, 1)
        firing = prom.query('ALERTS{alertname="BmsAlarmActive",alertstate="firing"}')
        check([(r["metric"]["instance"], r["metric"]["pack"], r["metric"]["alarm"])
               for r in firing] == [(alarmed.address, alarmed.packs[1], "cell_spread")],
              "BmsAlarmActive: %s" % [r["metric"] for r in firing])
        print("alerts: BmsAlarmActive for %s %s alone" % (alarmed.name, alarmed.packs[1]))

        # The fleet's cell voltages back from the central store, equal to Prometheus's (the
        # simulated cells hold still; remote_write is a few seconds behind).
        def cells(result):
            return {(r["metric"]["instance"], r["metric"]["pack"], r["metric"]["cell"]):
                    r["value"][1] for r in result}

        seen = {}

        def from_vm():
            seen["vm"] = cells(vm_query(vm_address, "bms_cell_voltage_volts"))
            seen["prom"] = cells(prom.query("bms_cell_voltage_volts"))
            return len(seen["prom"]) == len(all_packs) * 4 and seen["vm"] == seen["prom"]

        try:
            wait_for("the fleet's cell voltages in VictoriaMetrics", from_vm, 90, 2)
        except Failure:
            raise Failure("VictoriaMetrics and Prometheus differ: %s" % {
                k: (seen["vm"].get(k), seen["prom"].get(k))
                for k in set(seen["vm"]) | set(seen["prom"])
                if seen["vm"].get(k) != seen["prom"].get(k)})
        in_vm = seen["vm"]
        print("victoria-metrics: %d cell voltages, equal to Prometheus's" % len(in_vm))

        # The figures, over a quiet minute.
        cpu0 = {s.name: s.cpu_s() for s in sites}
        mark0 = time.monotonic()
        time.sleep(60)
        mark1 = time.monotonic()
        cpu = {s.name: (s.cpu_s() - cpu0[s.name]) / (mark1 - mark0) * 100 for s in sites}
        rss = {s.name: s.rss_mb() for s in sites}
        received = sum(1 for t, _, _ in list(sub.messages) if mark0 <= t <= mark1)
        duration = prom.query('avg(avg_over_time(scrape_duration_seconds{job="bms"}[1m]))')
        worst = prom.query('max(max_over_time(scrape_duration_seconds{job="bms"}[1m]))')
        samples = prom.query('avg(scrape_samples_scraped{job="bms"})')
        print("figures: scrape duration %.1f ms mean, %.1f ms max; %.0f samples per scrape; "
              "broker %.1f messages/s to one subscriber of bmstool/#; serve CPU %.3f-%.3f %% of "
              "a core (mean %.3f %%), RSS %.1f-%.1f MB" % (
                  float(duration[0]["value"][1]) * 1000, float(worst[0]["value"][1]) * 1000,
                  float(samples[0]["value"][1]), received / (mark1 - mark0),
                  min(cpu.values()), max(cpu.values()), sum(cpu.values()) / len(cpu),
                  min(rss.values()), max(rss.values())))
        for site in sites:
            print("  %s: %.3f %% CPU, %.1f MB" % (site.name, cpu[site.name], rss[site.name]))

        # Site 2's link cut for 20 s and restored.
        cut = sites[1]
        cut.cut(True)
        cut_at = time.monotonic()
        wait_for("the cut site's scrapes failing", lambda: prom.value(
            'up{instance="%s"}' % cut.address) == 0, 30, 0.5)
        time.sleep(max(0.0, 20 - (time.monotonic() - cut_at)))
        cut.cut(False)
        restored_at = time.monotonic()
        wait_for("the cut site scraped again", lambda: prom.value(
            'up{instance="%s"}' % cut.address) == 1, 60, 0.5)
        wait_for("the cut site publishing again", lambda: set(
            sub.states(restored_at)) >= set(cut.packs), 120, 0.5)
        window = int(time.monotonic() - cut_at) + 5
        gaps = prom.query('min_over_time(up{instance!="%s"}[%ds]) < 1' % (cut.address, window))
        check(not gaps, "scrapes missed at other sites while site 2 was cut: %s" % gaps)
        during = sub.states(cut_at, restored_at)
        expected = (restored_at - cut_at) / INTERVAL_S
        short = {p: during.get(p, 0) for s in sites if s is not cut for p in s.packs
                 if during.get(p, 0) < 0.8 * expected}
        check(not short, "packs of other sites that published less while site 2 was cut "
              "(of about %.0f readings): %s" % (expected, short))
        print("link cut: site 2 unscraped for about 20 s, back after %.1f s; the other %d "
              "sites missed no scrape and kept publishing" % (
                  time.monotonic() - restored_at, len(sites) - 1))
        print("ok")
    finally:
        if sub:
            stop(sub.proc)
        if prom:
            prom.stop()
        for site in sites:
            site.stop()
        for proc in reversed(procs):
            stop(proc)


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    try:
        main()
    except Failure as failure:
        print("FAIL: %s" % failure)
        sys.exit(1)
