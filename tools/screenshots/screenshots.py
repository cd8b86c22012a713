#!/usr/bin/python3
"""The README's pictures, made from the real programs on simulated packs.

    screenshots.py BUILD_DIR OUT_DIR [--window-only | --dashboard-only]

window.png: bmstool in English under Xvfb behind the virtual adapter, on its status page after
a reading of a live simulated pack. dashboard.png: bmsctl serve's dashboard in headless
Chromium, on two simulated packs with a week of history (store-fill), one of them with a cell
that has drifted far enough to raise the spread alarm.
"""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.realpath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

from harness import STATUS_READ_BUTTON, Launched, Window, Xvfb, check, poll  # noqa: E402


class EnglishWindow(Window):
    def _search(self, title="BMS Tool"):
        return super()._search(title)

PACKS = ("a1b2c3", "d4e5f6")  # the README's example pack is bms_a1b2c3


def window_picture(build, out, work):
    xvfb = Xvfb(work)
    program = None
    try:
        env = xvfb.env()
        env["LANGUAGE"] = "en"
        program = Launched(os.path.join(ROOT, "tools", "virtual-adapter", "virtual-adapter"),
                           os.path.join(build, "bmstool"),
                           os.path.join(build, "tools", "bms-sim", "bms-sim"), env, work,
                           ["--live"])
        window = EnglishWindow(env)
        window.measure()
        for command in ("set cell1 3301", "set cell2 3297", "set cell3 3305", "set cell4 3299",
                        "set soc 76", "set current 3250", "set temp 243"):
            program.send(command)
        window.show_page(1)
        time.sleep(0.5)
        window.click_page(STATUS_READ_BUTTON)
        time.sleep(3)  # two readings in: every value filled in
        window.settle()
        window.screenshot().save(os.path.join(work, "screen.ppm"))
        subprocess.run(["convert", os.path.join(work, "screen.ppm"), "-crop",
                        "%dx%d+%d+%d" % (window.width, window.height, window.x, window.y),
                        "+repage", os.path.join(out, "window.png")], check=True)
    finally:
        if program is not None:
            program.stop()
        xvfb.stop()


def dashboard_picture(build, out, work):
    bmsctl = os.path.join(build, "cli", "bmsctl")
    sim = os.path.join(build, "tools", "bms-sim", "bms-sim")
    store = os.path.join(work, "history.sqlite")
    subprocess.run([os.path.join(build, "tools", "store-fill", "store-fill"), "--store", store,
                    "--days", "7", "--ids", ",".join("bms_" + p for p in PACKS),
                    "--interval", "10", "--quiet"], check=True)
    procs = []
    try:
        sims = []
        for name in PACKS:
            link = os.path.join(work, name)
            proc = subprocess.Popen([sim, "--link", link, "--live"], stdin=subprocess.PIPE,
                                    stdout=subprocess.PIPE, text=True, bufsize=1)
            procs.append(proc)
            sims.append(proc)
            check(proc.stdout.readline().startswith("PTY "), "bms-sim did not start")
        first, second = sims
        for command in ("set cell1 3320", "set cell2 3324", "set cell3 3321", "set cell4 3323",
                        "set current 2500", "set soc 64", "set temp 238"):
            first.stdin.write(command + "\n")
        for command in ("set cell1 3300", "set cell2 3302", "set cell3 3371", "set cell4 3301",
                        "set current -1800", "set soc 71", "set temp 262"):
            second.stdin.write(command + "\n")
        rules = os.path.join(work, "alarms.json")
        with open(rules, "w") as f:  # the spread alarm at once, not after its minute
            f.write('{"format": "bmstool-alarms", "version": 1, "rules": '
                    '[{"id": "cell_spread", "for": 0}]}\n')
        listen = "127.0.0.1:%d" % (19000 + os.getpid() % 1000)
        serve = subprocess.Popen([bmsctl, "serve", "--store", store, "--listen", listen,
                                  "--alarms", rules]
                                 + sum((["--port", os.path.join(work, p)] for p in PACKS), []),
                                 stderr=open(os.path.join(work, "serve.log"), "w"))
        procs.append(serve)
        url = "http://%s/" % listen

        def ready():
            result = subprocess.run(["curl", "-sf", url + "api/v1/alarms?active=true"],
                                    stdout=subprocess.PIPE, text=True)
            return result.returncode == 0 and "cell_spread" in result.stdout

        check(poll(ready, 60, 0.5), "serve did not raise the spread alarm (see serve.log)")
        time.sleep(4)
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
        options = webdriver.ChromeOptions()
        for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                    "--hide-scrollbars", "--lang=en-GB", "--window-size=1280,940",
                    "--force-device-scale-factor=1"):
            options.add_argument(arg)
        driver = webdriver.Chrome(service=Service(shutil.which("chromedriver")), options=options)
        try:
            driver.get(url)
            time.sleep(2)
            for button in driver.find_elements("tag name", "button"):
                if button.text.strip() == "24 h":
                    button.click()
            time.sleep(5)  # the charts drawn from the history, a few live readings added
            driver.save_screenshot(os.path.join(out, "dashboard.png"))
        finally:
            driver.quit()
    finally:
        for proc in reversed(procs):
            if proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
                try:
                    proc.wait(10)
                except subprocess.TimeoutExpired:
                    proc.kill()


def main():
    build, out = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    os.makedirs(out, exist_ok=True)
    work = tempfile.mkdtemp(prefix="bmstool-screenshots-")
    print("work:", work, file=sys.stderr)
    try:
        if "--dashboard-only" not in sys.argv:
            window_picture(build, out, work)
        if "--window-only" not in sys.argv:
            dashboard_picture(build, out, work)
    finally:
        if "--keep" not in sys.argv:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
