#!/usr/bin/python3
"""bmsctl serve with a web configuration (TLS and a login), end to end, against the simulated
pack on a pseudo-terminal; certificates made by the openssl command, the hash by htpasswd:

    tls_e2e.py prometheus --bmsctl B --bms-sim S --work DIR
        a real Prometheus scrapes serve over TLS (tls_config.ca_file) with basic_auth: up 1
        for the right password, up 0 for a wrong one
    tls_e2e.py curl ...
        curl without a login gets 401 with WWW-Authenticate: Basic, with it the metrics; a
        verifying curl refuses an expired server certificate; serve refuses a key that is not
        its certificate's with one line and exit 2
    tls_e2e.py browser ...
        headless Chromium logs in (the Authorization field on every request, as after the
        browser's login dialog): the dashboard shows the pack, draws its history and follows it
        through the event stream behind the login

Exit 77 (a skip for CTest) when a tool is missing, unless BMSTOOL_E2E_REQUIRED is set. Every
process started here is stopped by its own process id.
"""

import argparse
import base64
import json
import os
import re
import shutil
import ssl
import subprocess
import sys
import tempfile
import urllib.error
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from http_e2e import Simulator  # noqa: E402  (the pack the HTTP tests know)
from peers import (Prometheus, Serve, check, chromium, need_browser, run_case,  # noqa: E402
                   skip, wait_for)

USER, PASSWORD = "owner", "lead-acid.forever"


def openssl(*args):
    done = subprocess.run(["openssl", *args], capture_output=True, text=True)
    check(done.returncode == 0, "openssl %s: %s" % (" ".join(args), done.stderr))


def make_certificates(work):
    """ca.pem; server.pem/.key for 127.0.0.1 and localhost; stale.pem/.key, expired."""
    path = lambda name: os.path.join(work, name)  # noqa: E731
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", path("ca.key"), "-out", path("ca.pem"), "-days", "30",
            "-subj", "/CN=test authority")
    open(path("index"), "w").close()
    with open(path("serial"), "w") as f:
        f.write("1000\n")
    with open(path("ca.cnf"), "w") as f:
        f.write("[ca]\ndefault_ca = d\n[d]\ndatabase = %s\nnew_certs_dir = %s\nserial = %s\n"
                "default_md = sha256\npolicy = p\ncopy_extensions = copy\nunique_subject = no\n"
                "[p]\ncommonName = supplied\n" % (path("index"), work, path("serial")))
    for name, end in [("server", "20991231000000Z"), ("stale", "20200102000000Z")]:
        openssl("req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                "-keyout", path(name + ".key"), "-out", path(name + ".csr"),
                "-subj", "/CN=" + name, "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1")
        openssl("ca", "-batch", "-notext", "-config", path("ca.cnf"), "-cert", path("ca.pem"),
                "-keyfile", path("ca.key"), "-in", path(name + ".csr"), "-out", path(name + ".pem"),
                "-startdate", "20200101000000Z", "-enddate", end)


def bcrypt_hash(password):
    # What a user types: htpasswd -nBC 10 USER, reading the password from standard input.
    done = subprocess.run(["htpasswd", "-niBC", "10", USER], input=password + "\n",
                          capture_output=True, text=True)
    check(done.returncode == 0, "htpasswd: " + done.stderr)
    return done.stdout.strip().split(":", 1)[1]


def web_config(work, cert="server", key="server", users=True):
    config = os.path.join(work, "web-%s-%s.yml" % (cert, key))
    with open(config, "w") as f:
        # Relative names: read beside the file, as exporter-toolkit reads them.
        f.write("tls_server_config:\n  cert_file: %s.pem\n  key_file: %s.key\n" % (cert, key))
        if users:
            f.write("basic_auth_users:\n  %s: %s\n" % (USER, bcrypt_hash(PASSWORD)))
    return config


def start_serve(bmsctl, link, work, extra):
    # cwd /: the web configuration names its files relative to itself, never to serve's folder.
    return Serve(bmsctl, link, work, extra, cwd="/")


def get(url, ca, login=None):
    """(status, headers, body) of a GET over TLS verified against `ca`."""
    request = urllib.request.Request(url)
    if login:
        request.add_header("Authorization",
                           "Basic " + base64.b64encode(login.encode()).decode())
    context = ssl.create_default_context(cafile=ca)
    try:
        with urllib.request.urlopen(request, timeout=10, context=context) as reply:
            return reply.status, reply.headers, reply.read()
    except urllib.error.HTTPError as error:
        return error.code, error.headers, error.read()


def curl(*args):
    return subprocess.run(["curl", "-sS", "--max-time", "20", *args], capture_output=True,
                          text=True)


def first_reading(serve, ca):
    def reading():
        status, _, body = get(serve.url + "/api/v1/packs", ca, USER + ":" + PASSWORD)
        packs = json.loads(body) if status == 200 else []
        return packs and packs[0].get("last_reading") and packs[0]["id"]
    return wait_for("a first reading", reading)


# ---- Prometheus -------------------------------------------------------------------------------

def run_prometheus(args, work):
    make_certificates(work)
    sim = Simulator(args.bms_sim, os.path.join(work, "pack1"))
    serve = prom = None
    ca = os.path.join(work, "ca.pem")
    try:
        serve = start_serve(args.bmsctl, sim.link, work, ["--web-config", web_config(work)])
        first_reading(serve, ca)
        target = urllib.parse.urlparse(serve.url).netloc
        # The wrong password scrapes seldom: failed logins from one address are limited (10 a
        # minute, then 429 for everyone there), and the right one scrapes from the same address.
        job = ("  - job_name: %s\n    scheme: https\n    scrape_interval: %s\n"
               "    tls_config:\n      ca_file: %s\n"
               "    basic_auth:\n      username: %s\n      password: '%s'\n"
               "    static_configs:\n      - targets: ['%s']\n")
        prom = Prometheus(work, job % ("right", "1s", ca, USER, PASSWORD, target)
                          + job % ("wrong", "5s", ca, USER, PASSWORD + "!", target))

        wait_for("three scrapes with the right password",
                 lambda: (prom.value('count_over_time(up{job="right"}[1m])') or 0) >= 3,
                 timeout=60, step=0.5)
        check(prom.value('min_over_time(up{job="right"}[1m])') == 1,
              "up of the right password: %s" % prom.query('up{job="right"}'))
        check(prom.value('bms_up{job="right"}') == 1, "bms_up through the login")
        wait_for("a scrape with the wrong password", lambda: prom.query('up{job="wrong"}'),
                 timeout=30, step=0.5)
        check(prom.value('max_over_time(up{job="wrong"}[1m])') == 0,
              "up of the wrong password: %s" % prom.query('up{job="wrong"}'))
        check(prom.value('bms_up{job="wrong"}') is None, "metrics scraped with a wrong password")
        with open(serve.log_path) as log:
            said = log.read()
        check("failed login from 127.0.0.1 (user owner)" in said, "no line for the failed login")
        check(PASSWORD not in said, "the password is in serve's log")
        print("ok: Prometheus over TLS with basic_auth: up 1 with the password, 0 without")
    finally:
        if prom:
            prom.stop()
        if serve:
            serve.stop()
        sim.stop()


# ---- curl -------------------------------------------------------------------------------------

def run_curl(args, work):
    if not shutil.which("curl"):
        skip("curl not installed")
    make_certificates(work)
    ca = os.path.join(work, "ca.pem")
    sim = Simulator(args.bms_sim, os.path.join(work, "pack1"))
    serve = stale = None
    try:
        serve = start_serve(args.bmsctl, sim.link, work, ["--web-config", web_config(work)])
        first_reading(serve, ca)
        without = curl("--cacert", ca, "-i", serve.url + "/metrics")
        check(without.returncode == 0, "curl without a login: " + without.stderr)
        check(without.stdout.startswith("HTTP/1.1 401"), "without a login: " + without.stdout[:200])
        check(re.search(r"(?mi)^WWW-Authenticate: Basic realm=", without.stdout),
              "no WWW-Authenticate: Basic in: " + without.stdout[:400])
        logged = curl("--cacert", ca, "-f", "-u", USER + ":" + PASSWORD, serve.url + "/metrics")
        check(logged.returncode == 0 and "bms_up{" in logged.stdout,
              "curl with the login: %s %s" % (logged.stderr, logged.stdout[:200]))
        plain = curl("http://" + urllib.parse.urlparse(serve.url).netloc + "/metrics")
        check(plain.returncode != 0 and "bms_up" not in plain.stdout,
              "plain HTTP on the TLS port answered: " + plain.stdout[:200])
        serve.stop()
        serve = None

        # An expired certificate is served (serve does not judge its own), and a verifying
        # client refuses it.
        os.rename(os.path.join(work, "serve.log"), os.path.join(work, "serve-1.log"))
        stale = start_serve(args.bmsctl, sim.link, work,
                      ["--web-config", web_config(work, "stale", "stale", users=False)])
        expired = curl("--cacert", ca, stale.url + "/metrics")
        check(expired.returncode == 60 and "expired" in expired.stderr,
              "curl on an expired certificate: %d %s" % (expired.returncode, expired.stderr))
        stale.stop()
        stale = None

        # A key that is not the certificate's: one line, exit 2, before anything listens.
        env = dict(os.environ, HOME=work, XDG_STATE_HOME=os.path.join(work, "state"))
        wrong = subprocess.run(
            [args.bmsctl, "serve", "--port", sim.link, "--no-store", "--listen", "127.0.0.1:0",
             "--web-config", web_config(work, "server", "stale", users=False)],
            capture_output=True, text=True, env=env, timeout=30, stdin=subprocess.DEVNULL)
        lines = [line for line in wrong.stderr.splitlines() if "stale.key" in line]
        check(wrong.returncode == 2 and len(lines) == 1 and "is not the key of" in lines[0],
              "serve with a mismatched key: %d %s" % (wrong.returncode, wrong.stderr))
        check("dashboard at" not in wrong.stderr, "serve listened with a mismatched key")
        print("ok: 401 with WWW-Authenticate without a login, the metrics with it; an expired "
              "certificate refused by curl; a mismatched key refused with exit 2")
    finally:
        for running in (serve, stale):
            if running:
                running.stop()
        sim.stop()


# ---- the browser ------------------------------------------------------------------------------

def run_browser(args, work):
    need_browser()
    make_certificates(work)
    ca = os.path.join(work, "ca.pem")
    sim = Simulator(args.bms_sim, os.path.join(work, "pack1"))
    serve = driver = None
    try:
        serve = start_serve(args.bmsctl, sim.link, work, ["--web-config", web_config(work)])
        pack_id = first_reading(serve, ca)
        driver = chromium(1280, 1000, False, "en-US", tempfile.mkdtemp(dir=work))
        # The browser does not know the test's authority; the certificate is verified by curl
        # and Prometheus above, the login is what is tested here.
        driver.execute_cdp_cmd("Security.setIgnoreCertificateErrors", {"ignore": True})
        # Logged in as the browser is after its login dialog: the Authorization field on every
        # request of the page, its scripts' fetches and the event stream. (Credentials in the
        # address are no way in: Chromium refuses a page's fetch of a relative address then.)
        driver.execute_cdp_cmd("Network.enable", {})
        driver.execute_cdp_cmd("Network.setExtraHTTPHeaders", {"headers": {
            "Authorization": "Basic " + base64.b64encode(
                (USER + ":" + PASSWORD).encode()).decode()}})
        driver.get(serve.url + "/")
        card = '.card[data-pack="%s"]' % pack_id

        def cell(number):
            return driver.execute_script(
                "const v = document.querySelectorAll(arguments[0]);"
                "return v.length >= arguments[1] ? v[arguments[1] - 1].textContent : null;",
                card + " .cell .v", number)

        wait_for("the card's cells behind the login", lambda: cell(2) == "3.302 V", timeout=30)
        # A chart's history comes through the API behind the same login.
        wait_for("a drawn chart", lambda: driver.execute_script(
            "const p = document.querySelector(arguments[0]);"
            "return p ? Number(p.getAttribute('data-rows') || 0) : 0;",
            card + ' .plot[data-series="cells"]'), timeout=30)
        # Only the event stream brings a new reading to the page.
        sim.say("set cell2 3333")
        wait_for("the stream's new reading", lambda: cell(2) == "3.333 V", timeout=20)
        errors = [entry["message"] for entry in driver.get_log("browser")
                  if entry["level"] == "SEVERE" and "favicon" not in entry["message"]]
        check(not errors, "errors in the browser's console: %s" % errors)
        print("ok: Chromium logged in over TLS; the card followed the pack through the stream")
    finally:
        if driver:
            driver.quit()
        if serve:
            serve.stop()
        sim.stop()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("case", choices=["prometheus", "curl", "browser"])
    parser.add_argument("--bmsctl", required=True)
    parser.add_argument("--bms-sim", required=True)
    parser.add_argument("--work", required=True)
    args = parser.parse_args()
    args.bmsctl, args.bms_sim = os.path.abspath(args.bmsctl), os.path.abspath(args.bms_sim)
    for tool in ("openssl", "htpasswd"):
        if not shutil.which(tool):
            skip("%s not installed (Debian: openssl, apache2-utils)" % tool)
    return run_case(args, {"prometheus": run_prometheus, "curl": run_curl,
                           "browser": run_browser})


if __name__ == "__main__":
    sys.exit(main())
