#!/usr/bin/python3
"""Benchmarks of bmsctl (figures, not pass/fail):

    bmsctl-bench.py latency  [--runs N]      reply's last byte -> JSON line on standard output
    bmsctl-bench.py walltime [--runs N]      status --json against --version, alternating runs
    bmsctl-bench.py memory   [--readings N]  resident memory of watch --interval 0.2 over time
    bmsctl-bench.py replug   [--runs N]      plug back in -> first row of watch --interval 0.2

latency serves a pseudo-terminal itself: it answers bmsctl's info request with the worked
reply, all but its last byte first, then after a pause the last byte, and takes the time from
that write to the arrival of the JSON line on bmsctl's standard output. It does so for
`status --json` (a new process per run) and for `watch --format jsonl` (one process, a reading
every 0.2 s). The window, for comparison, waits 100 ms of quiet before it looks at a reply.

walltime, memory and replug run bmsctl against bms-sim (replug: its link, as a by-id link, names
each new pty). The build folder is build/default, or
$BMSTOOL_BUILD_DIR.
"""

import argparse
import os
import pty
import select
import statistics
import subprocess
import sys
import tempfile
import termios
import time
import tty

HERE = os.path.dirname(os.path.realpath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
BUILD = os.environ.get("BMSTOOL_BUILD_DIR", os.path.join(REPO, "build", "default"))
BMSCTL = os.path.join(BUILD, "cli", "bmsctl")
BMS_SIM = os.path.join(BUILD, "tools", "bms-sim", "bms-sim")

INFO_REQUEST = bytes.fromhex("FEEF03330102B008")
# 4 cells of 3301, 3299, 3305, 3302 mV, 13207 and 13150 mV, -1500 mA, 20000 and 15000 mAh, 12
# cycles, 75 %, 25.3 degrees; CRC included.
WORKED_REPLY = bytes.fromhex(
    "FEEF0033010204" "0CE50CE30CE90CE6" "3397335E" "FFFFFA24" "4E203A98" "000C004B00FD" "AAE2")
# Long enough for bmsctl to have read the first part before the last byte comes, well below
# the 100 ms after which a partial block would be judged as it stands.
LAST_BYTE_PAUSE_S = 0.02


def ms(ns):
    return ns / 1e6


def summary(name, samples_ns):
    samples = sorted(samples_ns)
    p95 = samples[min(len(samples) - 1, int(len(samples) * 0.95))]
    print("%-34s runs %4d  median %7.3f ms  p95 %7.3f ms  worst %7.3f ms  best %7.3f ms"
          % (name, len(samples), ms(statistics.median(samples)), ms(p95), ms(samples[-1]),
             ms(samples[0])))


class Line:
    """The master side of a pty whose slave bmsctl opens."""

    def __init__(self):
        self.master, self.slave = pty.openpty()
        tty.setraw(self.master)
        tty.setraw(self.slave)
        attrs = termios.tcgetattr(self.slave)
        attrs[4] = attrs[5] = termios.B115200
        termios.tcsetattr(self.slave, termios.TCSANOW, attrs)
        self.path = os.ttyname(self.slave)
        self.pending = b""

    def await_request(self, deadline):
        while INFO_REQUEST not in self.pending:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.master], [], [], left)[0]:
                raise RuntimeError("no request from bmsctl")
            self.pending += os.read(self.master, 256)
        self.pending = self.pending[self.pending.index(INFO_REQUEST) + len(INFO_REQUEST):]

    def answer(self):
        """Writes the reply; returns the time of its last byte."""
        os.write(self.master, WORKED_REPLY[:-1])
        time.sleep(LAST_BYTE_PAUSE_S)
        t0 = time.perf_counter_ns()
        os.write(self.master, WORKED_REPLY[-1:])
        return t0

    def close(self):
        os.close(self.master)
        os.close(self.slave)


def read_line(stream_fd, buffer, deadline):
    """Reads until a newline; returns (time of its arrival, line, rest)."""
    while b"\n" not in buffer:
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([stream_fd], [], [], left)[0]:
            raise RuntimeError("no line from bmsctl")
        chunk = os.read(stream_fd, 4096)
        if not chunk:
            raise RuntimeError("bmsctl closed its output")
        buffer += chunk
    t1 = time.perf_counter_ns()
    line, rest = buffer.split(b"\n", 1)
    return t1, line, rest


def latency(runs):
    line = Line()
    try:
        samples = []
        for _ in range(runs):
            proc = subprocess.Popen([BMSCTL, "status", "--json", "--port", line.path],
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            deadline = time.monotonic() + 10
            line.await_request(deadline)
            t0 = line.answer()
            t1, text, _ = read_line(proc.stdout.fileno(), b"", deadline)
            if b'"cell_voltages_v": [3.301, 3.299, 3.305, 3.302]' not in text:
                raise RuntimeError("unexpected output: %r" % text)
            proc.wait(10)
            samples.append(t1 - t0)
        summary("status --json (a process per run)", samples)

        proc = subprocess.Popen([BMSCTL, "watch", "--format", "jsonl", "--interval", "0.2",
                                 "--count", str(runs), "--port", line.path],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        samples = []
        rest = b""
        for _ in range(runs):
            deadline = time.monotonic() + 10
            line.await_request(deadline)
            t0 = line.answer()
            t1, text, rest = read_line(proc.stdout.fileno(), rest, deadline)
            samples.append(t1 - t0)
        proc.wait(10)
        summary("watch --format jsonl (one process)", samples)
    finally:
        line.close()
    print("(the window waits 100 ms of quiet before it looks at a reply)")


class Simulator:
    def __init__(self, link):
        self.link = link
        self.proc = subprocess.Popen([BMS_SIM, "--link", link], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        if not self.proc.stdout.readline().startswith(b"PTY "):
            raise RuntimeError("bms-sim did not start")

    def stop(self):
        self.proc.stdin.write(b"quit\n")
        self.proc.stdin.close()
        self.proc.wait(10)


def walltime(runs):
    with tempfile.TemporaryDirectory() as folder:
        sim = Simulator(os.path.join(folder, "bms"))
        try:
            commands = {
                "bmsctl status --json": [BMSCTL, "status", "--json", "--port", sim.link],
                "bmsctl --version": [BMSCTL, "--version"],
            }
            times = {name: [] for name in commands}
            for _ in range(runs):
                for name, argv in commands.items():  # alternating, so drift hits both alike
                    t0 = time.perf_counter_ns()
                    result = subprocess.run(argv, stdout=subprocess.DEVNULL,
                                            stderr=subprocess.DEVNULL)
                    times[name].append(time.perf_counter_ns() - t0)
                    if result.returncode != 0:
                        raise RuntimeError("%s exited with %d" % (name, result.returncode))
            for name, samples in times.items():
                summary(name, samples)
            extra = statistics.median(times["bmsctl status --json"]) - statistics.median(
                times["bmsctl --version"])
            print("status --json costs %.3f ms more than --version (medians)" % ms(extra))
        finally:
            sim.stop()


def replug(runs):
    with tempfile.TemporaryDirectory() as folder:
        sim = Simulator(os.path.join(folder, "bms"))
        try:
            proc = subprocess.Popen([BMSCTL, "watch", "--interval", "0.2", "--format", "jsonl",
                                     "--port", sim.link],
                                    stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
            out = proc.stdout.fileno()
            rest = b""
            _, _, rest = read_line(out, rest, time.monotonic() + 10)
            samples = []
            for _ in range(runs):
                sim.proc.stdin.write(b"unplug\n")
                sim.proc.stdin.flush()
                time.sleep(1.0)
                # Rows already on their way before the plug was pulled do not count.
                while select.select([out], [], [], 0)[0]:
                    rest = b""
                    os.read(out, 65536)
                t0 = time.perf_counter_ns()
                sim.proc.stdin.write(b"plug\n")
                sim.proc.stdin.flush()
                t1, _, rest = read_line(out, rest, time.monotonic() + 10)
                samples.append(t1 - t0)
            proc.terminate()
            proc.wait(10)
            summary("plug -> first row (watch, 0.2 s)", samples)
        finally:
            sim.stop()


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        fields = dict(line.split(":", 1) for line in f if ":" in line)
    return int(fields["VmRSS"].split()[0]), int(fields["VmHWM"].split()[0])


def memory(readings):
    # Measured while it runs: the last mark must come before its last reading.
    marks = {10, 100, 500, 1000, 2000, 3000, 4000, 5000}
    with tempfile.TemporaryDirectory() as folder:
        sim = Simulator(os.path.join(folder, "bms"))
        try:
            proc = subprocess.Popen([BMSCTL, "watch", "--interval", "0.2", "--format", "jsonl",
                                     "--port", sim.link, "--count", str(readings)],
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            rows = 0
            rest = b""
            print("readings  VmRSS KiB  VmHWM KiB")
            while rows < readings:
                chunk = os.read(proc.stdout.fileno(), 65536)
                if not chunk:
                    break
                rest += chunk
                count = rest.count(b"\n")
                rest = rest[rest.rfind(b"\n") + 1:]
                for _ in range(count):
                    rows += 1
                    if rows in marks and rows < readings:
                        rss, hwm = rss_kib(proc.pid)
                        print("%8d  %9d  %9d" % (rows, rss, hwm), flush=True)
            proc.wait(30)
            print("%d rows; %s" % (rows, proc.stderr.read().decode().strip()))
        finally:
            sim.stop()


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("what", choices=["latency", "walltime", "memory", "replug"])
    parser.add_argument("--runs", type=int, default=200)
    parser.add_argument("--readings", type=int, default=5001)
    args = parser.parse_args()
    for path in (BMSCTL, BMS_SIM):
        if not os.access(path, os.X_OK):
            sys.exit("bmsctl-bench: %s not found (build first)" % path)
    if args.what == "latency":
        latency(args.runs)
    elif args.what == "walltime":
        walltime(args.runs)
    elif args.what == "replug":
        replug(args.runs)
    else:
        memory(args.readings)


if __name__ == "__main__":
    main()
