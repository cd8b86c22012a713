"""Several virtual adapters at once, as bmsctl sees them: each with its own port, USB serial
number and simulator, each unplugged and plugged back on its own.

    adapters.py --launcher PATH --bms-sim PATH --bmsctl PATH

Runs itself again inside the launcher's namespace (--inside), where it drives the adapters
through the launcher's control FIFO. Exit status 77: the namespace cannot be made here.
"""

import json
import os
import subprocess
import sys
import time


def ports(bmsctl):
    out = subprocess.run([bmsctl, "ports", "--json"], stdout=subprocess.PIPE, check=True,
                         timeout=30).stdout
    return sorted((p["name"], p["serial_number"]) for p in json.loads(out)["ports"]
                  if p["bms_adapter"])


def soc(bmsctl, serial):
    result = subprocess.run([bmsctl, "status", "--json", "--port", serial],
                            stdout=subprocess.PIPE, timeout=30)
    return json.loads(result.stdout)["soc_percent"] if result.returncode == 0 else None


def until(what, want, timeout=20):
    deadline = time.monotonic() + timeout
    while True:
        got = what()
        if got == want or time.monotonic() > deadline:
            return got
        time.sleep(0.2)


def inside(bmsctl):
    control = os.open(os.environ["VIRTUAL_ADAPTER"], os.O_WRONLY)

    def command(line):
        os.write(control, (line + "\n").encode())

    both = [("ttyUSB0", "VA0001"), ("ttyUSB1", "VA0002")]
    failures = []

    def check(what, got, want):
        if got != want:
            failures.append("%s: %r, expected %r" % (what, got, want))

    check("at start", ports(bmsctl), both)
    command("unplug 2")
    check("adapter 2 unplugged", until(lambda: ports(bmsctl), both[:1]), both[:1])
    command("plug 2")
    check("adapter 2 plugged back", until(lambda: ports(bmsctl), both), both)
    command("unplug")
    check("a command without a number is for adapter 1",
          until(lambda: ports(bmsctl), both[1:]), both[1:])
    command("plug 1")
    until(lambda: ports(bmsctl), both)
    # Each adapter is wired to its own simulator.
    command("2 set soc 13")
    command("1 set soc 87")
    check("pack behind VA0002", until(lambda: soc(bmsctl, "VA0002"), 13), 13)
    check("pack behind VA0001", until(lambda: soc(bmsctl, "VA0001"), 87), 87)
    for line in failures:
        print("FAIL " + line, file=sys.stderr)
    return 1 if failures else 0


def main(argv):
    if argv[0] == "--inside":
        return inside(argv[1])
    args = dict(zip(argv[::2], argv[1::2]))
    check = subprocess.run([args["--launcher"], "--check"])
    if check.returncode != 0:
        return check.returncode
    return subprocess.run([args["--launcher"], "--adapters", "2", "--bms-sim", args["--bms-sim"],
                           "--run", sys.executable, os.path.realpath(__file__), "--inside",
                           args["--bmsctl"]], stdin=subprocess.DEVNULL, timeout=240).returncode


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
