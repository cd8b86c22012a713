#!/usr/bin/python3
"""The dashboard as its users meet it: headless Chromium against bmsctl serve on several
simulated packs, each on its own pseudo-terminal.

    dashboard_e2e.py bank --bmsctl B --bms-sim S --work DIR [--axe axe.min.js]
        four packs (charging, a low cell, a cell apart, one unplugged): the bank strip's values
        and order, the cells an alarm is about, banners with live values, a zoom that live
        updates keep, the values' freshness when serve goes away, both languages; axe-core on
        every state (loaded, alarm, offline, disconnected) in both themes and languages, and
        screenshots of each at 1366, 390 and 360 px
    dashboard_e2e.py proxy --bmsctl B --bms-sim S --work DIR
        the page behind Debian's nginx, through a restart of serve: it says at once that the
        link is gone and is current again within 15 s of the server's return; energy today
        goes on from where it was
    dashboard_e2e.py heap --bmsctl B --bms-sim S --work DIR
        8 packs fed a week of stream events faster than real time: the JS heap does not grow
        between the second and the seventh day, and no chart holds more points than its range
        has steps

Exit 77 (a skip for CTest) when a tool is missing, unless BMSTOOL_E2E_REQUIRED is set. Every
process started here is stopped by its own process id.
"""

import argparse
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from http_e2e import (Simulator, check, chromium, free_port, need_browser,  # noqa: E402
                      run_case, skip, wait_for)

# Four packs of four cells (mV, mA, %, mAh), each a state the owner must see at a glance.
PACKS = {
    "charging": {"cell1": 3320, "cell2": 3322, "cell3": 3321, "cell4": 3323, "current": 2500,
                 "soc": 60, "actual": 20000, "temp": 240},
    "lowcell": {"cell1": 3010, "cell2": 3012, "cell3": 2990, "cell4": 3011, "current": -1200,
                "soc": 35, "actual": 10000, "temp": 251},
    "apart": {"cell1": 3300, "cell2": 3380, "cell3": 3305, "cell4": 3302, "current": -800,
              "soc": 70, "actual": 20000, "temp": 262},
    "unplugged": {"cell1": 3290, "cell2": 3291, "cell3": 3292, "cell4": 3290, "current": -3000,
                  "soc": 45, "actual": 20000, "temp": 230},
}

RULES = {"format": "bmstool-alarms", "version": 1, "rules": [
    {"id": "cell_low", "set": 3.0, "clear": 3.005, "for": 0},
    {"id": "cell_high", "set": 3.6, "clear": 3.55, "for": 0},
    {"id": "cell_spread", "set": 0.05, "clear": 0.04, "for": 0}]}

STATES = ["loaded", "alarm", "offline", "disconnected"]
WIDTHS = [1366, 390, 360]


def set_pack(sim, fields):
    for field, value in fields.items():
        sim.say("set %s %d" % (field, value))
    cells = [fields.get("cell%d" % i, 3300) for i in range(1, 5)]
    sim.say("set total %d" % sum(cells))
    sim.say("set pack %d" % sum(cells))


class Serve:
    """bmsctl serve on the given links, at a fixed address so that it can be restarted."""

    def __init__(self, bmsctl, links, work, listen, extra=()):
        self.args = [bmsctl, "serve", "--interval", "0.5", "--listen", listen, *extra]
        for link in links:
            self.args += ["--port", link]
        self.work = work
        self.listen = listen
        self.url = "http://" + listen
        self.proc = None
        self.start()

    def start(self):
        self.log_path = os.path.join(self.work, "serve.log")
        self.log = open(self.log_path, "a")
        env = dict(os.environ, HOME=self.work, XDG_STATE_HOME=os.path.join(self.work, "state"),
                   TZ="UTC")
        self.proc = subprocess.Popen(self.args, stdin=subprocess.DEVNULL, stdout=self.log,
                                     stderr=subprocess.STDOUT, env=env)
        begun = os.path.getsize(self.log_path)

        def ready():
            check(self.proc.poll() is None, "serve ended: " + open(self.log_path).read()[-2000:])
            with open(self.log_path) as log:
                log.seek(begun)
                return "dashboard at" in log.read()
        wait_for("serve's dashboard", ready)

    def get(self, path):
        import urllib.request
        with urllib.request.urlopen(self.url + path, timeout=10) as reply:
            return reply.read()

    def packs(self):
        return {p["id"]: p for p in json.loads(self.get("/api/v1/packs"))}

    def stop(self, how=signal.SIGTERM):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(how)
            try:
                self.proc.wait(15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.log:
            self.log.close()
            self.log = None


class Page:
    """One browser on the dashboard, its width and theme changed in place."""

    def __init__(self, url, work, language):
        self.driver = chromium(1366, 900, False, language, tempfile.mkdtemp(dir=work))
        self.url = url
        self.driver.get(url + "/")

    def js(self, script, *args):
        return self.driver.execute_script(script, *args)

    def view(self, width, dark):
        self.driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
            "width": width, "height": 900, "deviceScaleFactor": 1, "mobile": width < 500})
        self.driver.execute_cdp_cmd("Emulation.setEmulatedMedia", {"features": [
            {"name": "prefers-color-scheme", "value": "dark" if dark else "light"}]})

    def find(self, selector):
        return self.driver.find_elements("css selector", selector)

    def text(self, selector):
        # One script, so a strip redrawn between finding an element and reading it cannot
        # leave a stale reference behind.
        return self.js("const e = document.querySelector(arguments[0]);"
                       " return e ? e.innerText.trim() : null;", selector)

    def strip(self):
        return self.js("return [...document.querySelectorAll('#bank .strip li')]"
                       ".map((li) => li.dataset.pack)")

    def marks(self, pack):
        return self.js("return Object.fromEntries([...document.querySelectorAll("
                       "'.card[data-pack=\"' + arguments[0] + '\"] .cell')].filter((c) => "
                       "c.dataset.mark).map((c) => [c.dataset.cell, c.dataset.mark]))", pack)

    def axe(self, source):
        """axe-core's serious and critical violations, WCAG 2.1 A and AA."""
        self.js(source)
        result = self.driver.execute_async_script(
            "const done = arguments[arguments.length - 1];"
            "axe.run(document, {runOnly: {type: 'tag', values: ['wcag2a', 'wcag2aa', "
            "'wcag21a', 'wcag21aa']}}).then((r) => done(r.violations.map((v) => ({id: v.id, "
            "impact: v.impact, nodes: v.nodes.slice(0, 3).map((n) => n.target.join(' ') + ': "
            "' + (n.failureSummary || '').slice(0, 160))})))).catch((e) => done([{id: 'axe', "
            "impact: 'critical', nodes: [String(e)]}]));")
        return [v for v in result if v["impact"] in ("serious", "critical")]

    def quit(self):
        self.driver.quit()


def run_bank(args, work):
    need_browser()
    axe = open(args.axe).read() if args.axe and os.path.exists(args.axe) else None
    if axe is None:
        skip("axe-core not installed (the test set-up installs it from npm)")
    rules = os.path.join(work, "alarms.json")
    with open(rules, "w") as f:
        json.dump(RULES, f)
    sims = {}
    serve = None
    pages = []
    shots = os.path.join(work, "screenshots")
    os.makedirs(shots, exist_ok=True)
    findings = []
    try:
        for name in PACKS:
            sims[name] = Simulator(args.bms_sim, os.path.join(work, name))
            set_pack(sims[name], PACKS[name])
        serve = Serve(args.bmsctl, [sims[n].link for n in PACKS], work,
                      "127.0.0.1:%d" % free_port(), ["--alarms", rules, "--no-store",
                       "--bank", "shed=bms_lowcell,bms_charging"])
        def all_read():
            packs = serve.packs()
            if len(packs) < 4 or not all(p["last_reading"] for p in packs.values()):
                return None
            return packs
        known = wait_for("a reading of each pack", all_read, timeout=30)
        # serve names a pack on a port without a serial number after the port's name.
        ids = {name: "bms_" + name for name in PACKS}
        check(sorted(known) == sorted(ids.values()), "packs: %s" % sorted(known))
        en = Page(serve.url, work, "en-US")
        zh = Page(serve.url, work, "zh-CN")
        pages = [en, zh]
        card = lambda name: '.card[data-pack="%s"]' % ids[name]  # noqa: E731

        wait_for("the alarms on the page", lambda: en.find(card("lowcell") + " .banner .alarm")
                 and en.find(card("apart") + " .banner .alarm"), timeout=20)

        # The strip: trouble first (critical, warning, offline, the rest), then the totals.
        sims["unplugged"].say("unplug")
        wait_for("the unplugged pack offline", lambda: "Offline" in (
            en.text(card("unplugged") + " .state") or ""), timeout=15)
        order = wait_for("the strip's order", lambda: en.strip() == [
            ids["lowcell"], ids["apart"], ids["unplugged"], ids["charging"]] and en.strip(),
            timeout=10)
        cards = en.js("return [...document.querySelectorAll('#packs > .card')]"
                      ".map((c) => c.dataset.pack)")
        check(cards == order, "cards in the strip's order: %s, strip %s" % (cards, order))
        # Σ(SoC·C)/ΣC over the packs online: (60·20 + 35·10 + 70·20) / 50 = 59 %.
        totals = en.text("#bank .totals")
        check("59 %" in totals, "bank state of charge: %s" % totals)
        check("1 offline" in totals, "the offline pack named in the totals: %s" % totals)
        power = float(en.js("return document.querySelector('#bank .totals').dataset.power"))
        volts = {n: sum(PACKS[n]["cell%d" % i] for i in range(1, 5)) / 1000 for n in PACKS}
        expected = sum(volts[n] * PACKS[n]["current"] / 1000
                       for n in ("charging", "lowcell", "apart"))
        check(abs(power - expected) < 0.05, "bank power %.3f W, expected %.3f" % (power, expected))
        entry = en.text('#bank li[data-pack="%s"]' % ids["charging"])
        check("60 %" in entry and "↑ 33.2 W" in entry, "charging pack in the strip: %s" % entry)
        entry = en.text('#bank li[data-pack="%s"]' % ids["apart"])
        check("80 mV C2" in entry and "⚠" in entry, "the spread and its worst cell: %s" % entry)
        active = sum(len(p["alarms"]) for p in serve.packs().values())
        wait_for("the tab title", lambda: en.driver.title == "(%d) Battery packs" % active,
                 timeout=5)

        # The cells an alarm is about, by text beside the colour: the lowest in a low alarm,
        # both ends in a spread alarm, and no other.
        check(en.marks(ids["lowcell"]) == {"3": "low"}, "low alarm marks %s" % en.marks(ids["lowcell"]))
        check(en.marks(ids["apart"]) == {"2": "high", "1": "low"},
              "spread alarm marks %s" % en.marks(ids["apart"]))
        check("lowest" in en.text(card("lowcell") + ' .cell[data-cell="3"]'), "mark text")
        check(en.text(card("lowcell") + ' .cell[data-cell="3"] .d') == "−16 mV",
              "deviation from the mean: %s" % en.text(card("lowcell") + ' .cell[data-cell="3"] .d'))

        # The weak cell the health estimates name is marked in words in the cell list (the
        # estimate takes days of load steps: given to the page as the server would give it).
        en.js("const c = window.bmsDashboard.cards.get(arguments[0]);"
              "c.health = Object.assign({}, c.health, {weak_cell: {cell: 2, reason: 'resistance'}});"
              "c.changed = true;", ids["charging"])
        weak = wait_for("the weak cell marked", lambda: en.js(
            "return [...document.querySelectorAll(arguments[0] + ' .cell')].filter((c) => "
            "c.dataset.weak).map((c) => c.dataset.cell + ' ' + c.innerText)", card("charging")))
        check(len(weak) == 1 and weak[0].startswith("2 ") and "weak cell" in weak[0],
              "weak cell marks: %s" % weak)

        # A banner follows the reading, beside the value it was raised with.
        set_pack(sims["lowcell"], dict(PACKS["lowcell"], cell3=2980))
        wait_for("the banner's live value", lambda: "now 2.980 V" in (
            en.text(card("lowcell") + " .banner") or ""), timeout=15)
        banner = en.text(card("lowcell") + " .banner")
        check("Cell 3" in banner and "at 2.990 V" in banner, "banner: %s" % banner)

        # The last 24 hours of events, of every pack, of a bank's packs or of one pack.
        from selenium.webdriver.support.ui import Select
        en.js("document.querySelector('#alarms details').open = true")
        everyone = {"lowcell", "apart", "unplugged"}  # "unplugged" raised "no reply"
        for value, packs in (("", everyone), ("bank:shed", {"lowcell"}),
                             ("pack:" + ids["apart"], {"apart"}), ("", everyone)):
            wait_for("the choice " + (value or "of every pack"), lambda: en.find(
                '#alarms .eventsof option[value="%s"]' % value))
            Select(en.find("#alarms .eventsof")[0]).select_by_value(value)
            wanted = {ids[n] for n in packs}
            wait_for("the events of %s" % sorted(wanted), lambda: set(en.js(
                "return [...document.querySelectorAll('#alarms .events li.event')]"
                ".map((li) => li.dataset.pack)")) == wanted, timeout=10)

        # An offline pack: its last values, greyed, with their age and no direction.
        offline = en.text(card("unplugged"))
        check("discharging" not in offline and "↓" not in offline, "offline card: %s" % offline)
        check(en.find(card("unplugged") + ".stale"), "offline card not marked stale")

        # A zoom stays through live updates, until "Back to live".
        zoom_card = card("charging")
        chart = ("document.querySelector('%s').dataset.pack" % zoom_card)
        # Charts out of view are not drawn: this one comes into view first.
        en.js("document.querySelector(arguments[0]).scrollIntoView({block: 'center'})",
              zoom_card + ' .plot[data-series="cells"]')
        plot = wait_for("the cell chart drawn", lambda: en.find(
            zoom_card + ' .plot[data-series="cells"] canvas'))[-1]
        from selenium.webdriver.common.action_chains import ActionChains
        ActionChains(en.driver).move_to_element_with_offset(plot, -60, 0).click_and_hold() \
            .move_by_offset(90, 0).release().perform()
        window = lambda: en.js(  # noqa: E731
            "return window.bmsDashboard.cards.get(%s).charts.cells.xAxisRange()" % chart)
        zoomed = wait_for("a zoom", lambda: en.find(zoom_card + " .zoomed:not([hidden])")
                          and window())
        drawn = en.js("return window.bmsDashboard.cards.get(%s).drawnAt" % chart)
        wait_for("a redraw with new readings", lambda: en.js(
            "return window.bmsDashboard.cards.get(%s).drawnAt" % chart) > drawn, timeout=30)
        check(window() == zoomed, "the zoom was undone by live updates: %s -> %s"
              % (zoomed, window()))
        en.find(zoom_card + " .zoomed button")[0].click()
        live = window()
        check(live[1] - live[0] > 3500e3, "back to live: %s" % live)

        # The keyboard on a chart with the focus, each step said to a screen reader.
        from selenium.webdriver.common.keys import Keys
        zoom = lambda: en.js(  # noqa: E731
            "return window.bmsDashboard.cards.get(%s).zoom" % chart)
        said = lambda: en.text(zoom_card + " .announce")  # noqa: E731
        hour = 3600e3
        steps = (  # key, the window's width and its start against the last, what is said
            ("+", lambda b, a: abs((a[1] - a[0]) - hour / 2) < 5e3, "Showing"),
            (Keys.ARROW_LEFT, lambda b, a: abs(a[0] - (b[0] - hour / 8)) < 5e3
             and abs((a[1] - a[0]) - hour / 2) < 5e3, "Showing"),
            ("+", lambda b, a: abs((a[1] - a[0]) - hour / 4) < 5e3, "Showing"),
            ("-", lambda b, a: abs((a[1] - a[0]) - hour / 2) < 5e3, "Showing"),
            (Keys.ESCAPE, None, "Live: the last 1 h"),
        )
        before = live
        for key, right, words in steps:
            en.js("document.querySelector(arguments[0]).focus()",
                  zoom_card + ' .plot[data-series="cells"]')
            en.driver.switch_to.active_element.send_keys(key)
            def moved():
                z = zoom()
                if not said().startswith(words) or (z is None) != (right is None):
                    return None
                return [z] if right is None or right(before, z) else None
            before = wait_for("the window after %r" % key, moved, timeout=5)[0]

        # serve started a minute ago without a store: the hour's charts say where they begin.
        since = wait_for("the range said mostly empty", lambda: en.text(zoom_card + " .since"))
        check("No readings in this range before" in since, "empty range: %s" % since)

        # Chinese: every visible text of the page translated, distinct words for SoC and energy.
        check(zh.js("return document.documentElement.lang") == "zh-CN", "zh lang")
        zh_text = zh.text("body")
        check("荷电状态" in zh_text and "今日电能" in zh_text, "Chinese SoC and energy words")
        check(not re.search(r"\b(Online|Offline|Cell|charging|discharging|Power|limit)\b",
                            zh_text), "English left in the Chinese page: %s" % zh_text[:400])
        check("1 小时" in zh.text(".ranges"), "range buttons in Chinese: %s" % zh.text(".ranges"))
        for page in (en, zh):
            page.view(360, False)
            wait_for("the page at 360 px", lambda: page.js("return window.innerWidth") == 360)
            # Each button on one row, and each label on one line of its own.
            rows = page.js("return [...document.querySelectorAll('.ranges button')].map((b) => {"
                           " const r = document.createRange(); r.selectNodeContents(b);"
                           " return [b.getBoundingClientRect().top, r.getClientRects().length]; })")
            check(len({top for top, _ in rows}) == 1 and all(lines == 1 for _, lines in rows),
                  "range buttons at 360 px (top, lines): %s" % rows)
            page.view(1366, False)
        # What the health estimates still lack, worded by the page from the server's codes.
        missing = wait_for("the health notes", lambda: zh.text(card("charging") + " .missing"))
        check("尚未见到充满" in missing and not zh.find(".missing [lang=en]"),
              "health notes in Chinese: %s" % missing)

        def state_pass(state):
            for page, lang in ((en, "en"), (zh, "zh")):
                for dark in (False, True):
                    theme = "dark" if dark else "light"
                    for width in WIDTHS:
                        page.view(width, dark)
                        page.js("window.scrollTo(0, 0)")
                        time.sleep(0.3)  # the charts follow their new width
                        page.driver.save_screenshot(os.path.join(
                            shots, "%s-%s-%s-%d.png" % (state, lang, theme, width)))
                    page.view(1366, dark)
                    for v in page.axe(axe):
                        findings.append("%s %s %s: %s (%s) %s" % (state, lang, theme, v["id"],
                                                                  v["impact"], v["nodes"]))
                page.view(1366, False)

        # "loaded": every pack back to health; then the alarm and offline states.
        sims["unplugged"].say("plug")
        set_pack(sims["lowcell"], dict(PACKS["lowcell"], cell3=3011))
        set_pack(sims["apart"], dict(PACKS["apart"], cell2=3301))
        wait_for("all packs healthy", lambda: all(
            p.get("online") and not p["alarms"] for p in serve.packs().values()), timeout=30)
        wait_for("the page healthy", lambda: en.js(
            "return [...document.querySelectorAll('.card')].every((c) => c.dataset.status "
            "=== 'ok') && !document.querySelector('.card.stale')"), timeout=15)
        state_pass("loaded")
        set_pack(sims["lowcell"], PACKS["lowcell"])
        set_pack(sims["apart"], PACKS["apart"])
        wait_for("the alarms again", lambda: en.find(card("apart") + " .banner .alarm"),
                 timeout=20)
        state_pass("alarm")
        sims["unplugged"].say("unplug")
        wait_for("offline again", lambda: en.find(card("unplugged") + ".offline"), timeout=15)
        state_pass("offline")

        # Server gone: the page says so at once, and every value shows its age.
        serve.stop(signal.SIGKILL)
        gone = time.monotonic()
        wait_for("the lost link", lambda: "lost" in (en.text("#link") or ""), timeout=10,
                 step=0.05)
        took = time.monotonic() - gone
        check(took <= 3, "the link was said lost %.1f s after serve ended" % took)
        wait_for("every card stale", lambda: en.js(
            "return [...document.querySelectorAll('.card')].every((c) => "
            "c.classList.contains('stale'))"), timeout=15)
        check(not en.find(".card .dir"), "a direction shown while serve is gone")
        check("Online" not in en.text("#packs"), "'Online' while serve is gone")
        state_pass("disconnected")

        check(not findings, "axe-core: %d serious or critical violations:\n%s"
              % (len(findings), "\n".join(findings)))
        # A network namespace made by another test on this machine makes Chromium drop the
        # requests in flight (ERR_NETWORK_CHANGED) and ask again: the machine's doing, not the page's.
        errors = [e["message"] for e in en.driver.get_log("browser")
                  if e["level"] == "SEVERE" and "api/v1" not in e["message"]
                  and "ERR_NETWORK_CHANGED" not in e["message"]]
        check(not errors, "errors in the browser's console: %s" % errors)
        print("ok: strip %s, marks right, zoom kept, link lost in %.2f s, axe clean in %d states "
              "x 2 themes x 2 languages; screenshots in %s" % (order, took, len(STATES), shots))
    finally:
        for page in pages:
            page.quit()
        if serve:
            serve.stop()
        for sim in sims.values():
            sim.stop()


def run_proxy(args, work):
    need_browser()
    nginx = shutil.which("nginx") or ("/usr/sbin/nginx" if os.path.exists("/usr/sbin/nginx")
                                      else None)
    if not nginx:
        skip("nginx not installed (Debian: nginx)")
    sim = Simulator(args.bms_sim, os.path.join(work, "pack1"))
    set_pack(sim, PACKS["charging"])
    serve = proxy = page = None
    try:
        backend = "127.0.0.1:%d" % free_port()
        serve = Serve(args.bmsctl, [sim.link], work, backend)
        front = free_port()
        conf = os.path.join(work, "nginx.conf")
        with open(conf, "w") as f:
            f.write("""daemon off; master_process off; worker_processes 1;
error_log %(w)s/nginx-error.log warn; pid %(w)s/nginx.pid;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path %(w)s/nginx-body; proxy_temp_path %(w)s/nginx-proxy;
  fastcgi_temp_path %(w)s/nginx-fcgi; uwsgi_temp_path %(w)s/nginx-uwsgi;
  scgi_temp_path %(w)s/nginx-scgi;
  server {
    listen 127.0.0.1:%(front)d;
    location /bms/ {
      proxy_pass http://%(back)s/;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_buffering off;
      proxy_read_timeout 1h;
    }
  }
}
""" % {"w": work, "front": front, "back": backend})
        proxy = subprocess.Popen([nginx, "-c", conf, "-p", work], stdout=subprocess.DEVNULL,
                                 stderr=open(os.path.join(work, "nginx.log"), "w"))
        url = "http://127.0.0.1:%d/bms" % front

        def up():
            import urllib.request
            try:
                urllib.request.urlopen(url + "/", timeout=2).read()
                return True
            except OSError:
                check(proxy.poll() is None, "nginx ended: " + open(
                    os.path.join(work, "nginx.log")).read())
                return False
        wait_for("nginx", up)
        pack_id = wait_for("a reading", lambda: next(
            (p["id"] for p in serve.packs().values() if p["last_reading"]), None))
        page = Page(url, work, "en-US")
        card = '.card[data-pack="%s"]' % pack_id
        wait_for("the card", lambda: "Online" in (page.text(card + " .state") or ""))
        energy = lambda: page.js(  # noqa: E731
            "return window.bmsDashboard.todayEnergy(arguments[0]).in", pack_id)
        # More than serve counts in the few seconds after a restart, so that a count started
        # afresh cannot pass for one that went on.
        wait_for("some energy today", lambda: energy() > 0.1, timeout=40)

        serve.stop()
        before = energy()
        wait_for("the lost link", lambda: "lost" in (page.text("#link") or ""), timeout=10,
                 step=0.05)
        time.sleep(3)  # a few of the page's tries meet nginx's 502
        check(page.find(card + ".stale"), "values not marked old while serve is down")
        restarted = page.js("return Date.now()")
        serve.start()
        back = time.monotonic()

        def current():
            fresh = page.js("const p = window.bmsDashboard.packs.get(arguments[0]);"
                            "return p && p.online && Date.now() - p.last_reading_ms < 3000 && "
                            "!document.querySelector('.card.stale') && "
                            "!document.querySelector('#link.lost')", pack_id)
            return fresh
        wait_for("the page current again", current, timeout=30, step=0.2)
        took = time.monotonic() - back
        check(took <= 15, "current %.1f s after serve came back" % took)
        # Energy today from the store: it goes on across the restart instead of from zero.
        wait_for("the days asked again", lambda: page.js(
            "return window.bmsDashboard.cards.get(arguments[0]).daysAt > arguments[1]",
            pack_id, restarted), timeout=15)
        # The store answers in mWh: a rounding, not a restart from zero.
        check(energy() >= before - 0.002, "energy today went from %.4f to %.4f Wh over the "
              "restart" % (before, energy()))
        print("ok: behind nginx, current %.1f s after serve's restart; energy today %.3f Wh "
              "before, %.3f Wh after" % (took, before, energy()))
    finally:
        if page:
            page.quit()
        if proxy and proxy.poll() is None:
            proxy.terminate()
            proxy.wait(10)
        if serve:
            serve.stop()
        sim.stop()


# A week of stream events for 8 packs at 2 s, fed straight into the page's event handler with
# the page's clock moved along. One call of the page's own feeder per simulated hour.
FEED = """
const [fromMs, hours, packs, intervalMs] = arguments;
const d = window.bmsDashboard;
for (let h = 0; h < hours; h++) {
  const start = fromMs + h * 3600e3;
  for (let t = start; t < start + 3600e3; t += intervalMs) {
    d.clock.now = () => t;
    for (let p = 0; p < packs; p++) {
      const phase = t / 3600e3 + p;
      const cells = [0, 1, 2, 3].map((c) => 3.3 + 0.05 * Math.sin(phase + c) + c * 0.002);
      const current = 5 * Math.sin(phase / 3);
      d.feed("delta", { id: "pack" + p, last_reading_ms: t, last_reading: {
        cell_voltages_v: cells, pack_voltage_v: cells.reduce((a, b) => a + b, 0),
        current_a: current, soc_percent: Math.round(50 + 40 * Math.sin(phase / 5)),
        temperature_c: 25 + Math.sin(phase), actual_capacity_ah: 20 },
        energy: { today_charged_wh: h, today_discharged_wh: h / 2 } });
    }
  }
}
return d.stats.events;
"""


def heap_used(driver):
    driver.execute_cdp_cmd("HeapProfiler.collectGarbage", {})
    return driver.execute_cdp_cmd("Runtime.getHeapUsage", {})["usedSize"]


def run_heap(args, work):
    need_browser()
    serve = None
    driver = None
    try:
        serve = Serve(args.bmsctl, [], work, "127.0.0.1:%d" % free_port(), ["--no-store"])
        driver = chromium(1366, 900, False, "en-US", tempfile.mkdtemp(dir=work))
        driver.get(serve.url + "/")
        wait_for("the page", lambda: driver.execute_script(
            "return !!(window.bmsDashboard && Dygraph)"))
        start = int(time.time() * 1000) - 7 * 86400 * 1000
        start -= start % 3600000
        # The packs as a stream's first events describe them.
        driver.execute_script("""
            const [n, t] = arguments;
            for (let p = 0; p < n; p++) window.bmsDashboard.feed('pack', {id: 'pack' + p,
              port: 'ttyUSB' + p, serial: '', online: true, since_ms: t, last_reading: null,
              last_reading_ms: null, energy: {}, alarms: [], interval_s: 2,
              spread_limit_v: 0.05});""", 8, start)
        # A range shorter than the feed: full after the first day, so nothing may grow after it.
        driver.execute_script("document.querySelector('[data-range=\"24h\"]').click()")
        time.sleep(1)  # the history answers (404: packs the server does not know)
        driver.set_script_timeout(300)
        heaps = {}
        for day in range(7):
            for hour in range(0, 24, 6):
                driver.execute_script(FEED, start + (day * 24 + hour) * 3600000, 6, 8, 2000)
                driver.execute_async_script("requestAnimationFrame(() => "
                                            "requestAnimationFrame(arguments[0]))")
            heaps[day + 1] = heap_used(driver)
            print("day %d: %.1f MB" % (day + 1, heaps[day + 1] / 1e6), flush=True)
        rows, width = driver.execute_script(
            "return [Math.max(...[...window.bmsDashboard.cards.values()].map((c) => "
            "c.table ? c.table.rows.length : 0)), document.querySelector('.plot').clientWidth]")
        mb = {d: round(h / 1e6, 1) for d, h in heaps.items()}
        # The second day against the seventh, with room for the collector's own noise.
        check(heaps[7] <= heaps[2] * 1.3 + 0.5e6, "heap grew from day 2 to day 7: %s MB" % mb)
        check(rows <= width + 2, "a chart %d px wide holds %d rows" % (width, rows))
        print("ok: heap by day (MB) %s, at most %d rows per chart" % (mb, rows))
    finally:
        if driver:
            driver.quit()
        if serve:
            serve.stop()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("case", choices=["bank", "proxy", "heap"])
    parser.add_argument("--bmsctl", required=True)
    parser.add_argument("--bms-sim", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--axe")
    args = parser.parse_args()
    return run_case(args, {"bank": run_bank, "proxy": run_proxy, "heap": run_heap})


if __name__ == "__main__":
    sys.exit(main())
