"""Drive the real bmstool under Xvfb, behind the virtual adapter, as a person would.

Everything the tests know about the window comes from outside: its X geometry,
screenshots, clicks through the X server, and the frames the simulated BMS
logged. Nothing here links to or reaches into the program.
"""

import ctypes
import os
import queue
import re
import shutil
import signal
import subprocess
import sys
import threading
import time

SKIP = 77

WINDOW_TITLE = "电池模块管理工具"
SCREEN = (1024, 768)

INFO_REQUEST = "FE EF 03 33 01 02 B0 08"
PARAM_REQUEST = "FE EF 03 33 03 04 31 6A"
PARAM_WRITE_PREFIX = "FE EF 17 44 05 06"

# The window's content sits inside a one-pixel margin; the pages start under
# the title bar, whose height comes from the layout and is measured (see
# Window.measure). Sizes are read from the window itself: the layout may make
# it wider than the 800 pixels start-up asks for.
MARGIN = 1

# Page widgets, page coordinates (x, y, w, h) from the form.
STATUS_READ_BUTTON = (650, 440, 131, 61)
STATUS_VALUES = {
    "totalVol": (90, 60, 120, 20),
    "packVol": (300, 60, 120, 20),
    "realCur": (510, 60, 120, 20),
    "realCapcity": (690, 60, 110, 20),
    "powerPercent": (510, 140, 120, 20),
    "batTemp": (690, 140, 110, 20),
}
CELL_ROWS = {  # picture, caption, value
    1: [(20, 310, 64, 64), (80, 300, 120, 20), (80, 340, 120, 20)],
    2: [(230, 300, 64, 64), (290, 300, 120, 20), (290, 340, 120, 20)],
    3: [(410, 290, 64, 64), (470, 300, 120, 20), (480, 340, 120, 20)],
    4: [(600, 300, 64, 64), (660, 300, 120, 20), (660, 340, 120, 20)],
}
READ_PARAM_BUTTON = (660, 410, 131, 41)
SET_PARAM_BUTTON = (660, 460, 131, 41)


def die_with_parent():
    """Child set-up: a killed test leaves no X server or program behind."""
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGTERM)


class Skipped(Exception):
    pass


class Failed(AssertionError):
    pass


def check(condition, message):
    if not condition:
        raise Failed(message)


def end_process(process, grace):
    """Waits up to grace seconds, then terminates, then kills."""
    try:
        process.wait(grace)
        return
    except subprocess.TimeoutExpired:
        pass
    process.terminate()
    try:
        process.wait(10)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def centre(rect):
    x, y, w, h = rect
    return x + w // 2, y + h // 2


def poll(predicate, timeout, interval=0.05):
    """The predicate's first truthy value within the timeout, else None."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            return None
        time.sleep(interval)


# --- pictures ----------------------------------------------------------------


class Image:
    def __init__(self, width, height, rgb):
        self.width, self.height, self.rgb = width, height, rgb

    @staticmethod
    def from_ppm(data):
        fields = []
        pos = 0
        while len(fields) < 4:
            while data[pos:pos + 1].isspace():
                pos += 1
            if data[pos:pos + 1] == b"#":
                pos = data.index(b"\n", pos) + 1
                continue
            end = pos
            while not data[end:end + 1].isspace():
                end += 1
            fields.append(data[pos:end])
            pos = end
        check(fields[0] == b"P6" and fields[3] == b"255", "unexpected screenshot format")
        width, height = int(fields[1]), int(fields[2])
        return Image(width, height, data[pos + 1:pos + 1 + width * height * 3])

    def pixels(self, rect):
        x, y, w, h = rect
        x0, y0 = max(0, x), max(0, y)
        x1, y1 = min(self.width, x + w), min(self.height, y + h)
        for row in range(y0, y1):
            line = self.rgb[(row * self.width + x0) * 3:(row * self.width + x1) * 3]
            for i in range(0, len(line), 3):
                yield line[i], line[i + 1], line[i + 2]

    def stats(self, rect):
        """Mean colour and the spread of brightness in a rectangle."""
        n = 0
        sums = [0, 0, 0]
        bright = bright2 = 0
        for r, g, b in self.pixels(rect):
            n += 1
            sums[0] += r
            sums[1] += g
            sums[2] += b
            v = r + g + b
            bright += v
            bright2 += v * v
        check(n > 0, "empty region %r" % (rect,))
        mean = tuple(s / n for s in sums)
        spread = max(0.0, bright2 / n - (bright / n) ** 2) ** 0.5 / 3
        return mean, spread

    def crop(self, rect):
        x, y, w, h = rect
        return b"".join(self.rgb[(row * self.width + x) * 3:(row * self.width + x + w) * 3]
                        for row in range(y, y + h))

    def pixel(self, x, y):
        i = (y * self.width + x) * 3
        return self.rgb[i], self.rgb[i + 1], self.rgb[i + 2]

    def count(self, rect, predicate, step=1):
        """Pixels in rect that satisfy predicate, sampling every step-th row and column."""
        x, y, w, h = rect
        x0, y0 = max(0, x), max(0, y)
        x1, y1 = min(self.width, x + w), min(self.height, y + h)
        n = 0
        for row in range(y0, y1, step):
            base = row * self.width * 3
            line = self.rgb[base + x0 * 3:base + x1 * 3]
            for i in range(0, len(line), 3 * step):
                if predicate(line[i], line[i + 1], line[i + 2]):
                    n += 1
        return n

    def save(self, path):
        with open(path, "wb") as f:
            f.write(b"P6\n%d %d\n255\n" % (self.width, self.height))
            f.write(self.rgb)


def greenish(r, g, b):
    return g > 120 and g > r + 50 and g > b + 30


def reddish(r, g, b):
    return r > 120 and r > g + 50 and r > b + 30


def light(r, g, b):
    return r + g + b > 360


# --- the X server ----------------------------------------------------------


class Xvfb:
    def __init__(self, workdir):
        read_end, write_end = os.pipe()
        self.process = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "%dx%dx24" % SCREEN,
             "-nolisten", "tcp", "-noreset"],
            pass_fds=[write_end], stdout=subprocess.DEVNULL, preexec_fn=die_with_parent,
            stderr=open(os.path.join(workdir, "xvfb.log"), "w"))
        os.close(write_end)
        number = b""
        deadline = time.monotonic() + 30
        os.set_blocking(read_end, False)
        while not number.endswith(b"\n") and time.monotonic() < deadline:
            try:
                chunk = os.read(read_end, 16)
            except BlockingIOError:
                chunk = None
            if chunk == b"":
                break
            if chunk:
                number += chunk
            else:
                time.sleep(0.05)
        os.close(read_end)
        if not number.strip():
            self.stop()
            raise Skipped("Xvfb did not start (see xvfb.log)")
        self.display = ":" + number.decode().strip()

    def env(self):
        env = dict(os.environ)
        env["DISPLAY"] = self.display
        env.pop("XAUTHORITY", None)
        env.pop("WAYLAND_DISPLAY", None)
        env["QT_QPA_PLATFORM"] = "xcb"
        # The window speaks the desktop's language; these tests read its Chinese texts, so the
        # machine's own locale must not choose for them.
        env.pop("LANGUAGE", None)
        env.pop("LC_MESSAGES", None)
        env["LC_ALL"] = "C.UTF-8"
        return env

    def stop(self):
        if self.process.poll() is None:
            end_process(self.process, 0)


# --- the simulated BMS's log -------------------------------------------------


class SimLog:
    LINE = re.compile(r"^(\d+) (RX|TX|EV) ?(.*)$")

    def __init__(self, path):
        self.path = path

    def entries(self):
        try:
            with open(self.path, errors="replace") as f:
                lines = f.read().splitlines()
        except FileNotFoundError:
            return []
        out = []
        for line in lines:
            m = self.LINE.match(line)
            if m:
                out.append((int(m.group(1)), m.group(2), m.group(3).strip()))
        return out

    def received(self, frame=None, prefix=None):
        """(ms, hex) of the frames bms-sim received, optionally filtered."""
        return [(ms, text) for ms, kind, text in self.entries() if kind == "RX"
                and (frame is None or text == frame)
                and (prefix is None or text.startswith(prefix))]


# --- the program behind the virtual adapter ----------------------------------


class Launched:
    """virtual-adapter running bmstool and bms-sim, driven through its stdin."""

    def __init__(self, launcher, bmstool, sim, env, workdir, sim_args=()):
        self.log = SimLog(os.path.join(workdir, "bms-sim.log"))
        if os.path.exists(self.log.path):
            os.unlink(self.log.path)
        self.lines = queue.Queue()
        self.seen = []
        self.process = subprocess.Popen(
            [sys.executable, launcher, "--bmstool", bmstool, "--bms-sim", sim,
             "--log", self.log.path] + list(sim_args),
            stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            stderr=open(os.path.join(workdir, "program.stderr"), "w"),
            env=env, text=True, bufsize=1, preexec_fn=die_with_parent)
        self.started = time.monotonic()
        threading.Thread(target=self._read, daemon=True).start()
        self.pid = int(self.expect(r"BMSTOOL (\d+)", 60).group(1))
        self.pid_seen = time.monotonic()
        self.exit_status = None

    def _read(self):
        for line in self.process.stdout:
            self.lines.put((time.monotonic(), line.rstrip("\n")))
        self.lines.put((time.monotonic(), None))

    def expect(self, pattern, timeout):
        """Wait for a launcher line matching pattern; returns the match."""
        regex = re.compile(pattern)
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise Failed("no %r from the launcher within %.0f s (saw %r)"
                             % (pattern, timeout, self.seen[-5:]))
            try:
                when, line = self.lines.get(timeout=left)
            except queue.Empty:
                continue
            if line is None:
                raise Failed("launcher ended before %r (saw %r)" % (pattern, self.seen[-5:]))
            self.seen.append(line)
            m = regex.fullmatch(line)
            if m:
                if line.startswith("EXIT "):
                    self.exit_status = int(line[5:])
                return m

    def send(self, command):
        self.process.stdin.write(command + "\n")
        self.process.stdin.flush()

    def unplug(self):
        self.send("unplug")
        self.expect("UNPLUGGED", 30)

    def plug(self):
        self.send("plug")
        self.expect(r"PLUGGED .*", 30)

    def alive(self):
        try:
            os.kill(self.pid, 0)
            return True
        except ProcessLookupError:
            return False

    def open_fds(self):
        return len(os.listdir("/proc/%d/fd" % self.pid))

    def fd_targets(self):
        out = []
        for fd in os.listdir("/proc/%d/fd" % self.pid):
            try:
                out.append(os.readlink("/proc/%d/fd/%s" % (self.pid, fd)))
            except OSError:
                pass
        return out

    def rss_kib(self):
        with open("/proc/%d/status" % self.pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        raise Failed("no VmRSS for %d" % self.pid)

    def stop(self):
        if self.process.poll() is None:
            try:
                self.send("quit")
            except (BrokenPipeError, ValueError):
                pass
            end_process(self.process, 15)


# --- the window ---------------------------------------------------------------


class Window:
    def __init__(self, env, timeout=30):
        self.env = env
        ids = poll(lambda: self._search(), timeout, 0.1)
        check(ids, "no window titled %r appeared within %d s" % (WINDOW_TITLE, timeout))
        self.id = ids[0]
        self.found = time.monotonic()
        geometry = self._geometry()
        self.x, self.y = geometry["X"], geometry["Y"]
        self.width, self.height = geometry["WIDTH"], geometry["HEIGHT"]
        self.title_height = None

    def _xdotool(self, *args, check_status=True):
        result = subprocess.run(["xdotool"] + list(args), env=self.env, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True, timeout=30)
        if check_status and result.returncode != 0:
            raise Failed("xdotool %s: %s" % (" ".join(args), result.stderr.strip()))
        return result

    def _search(self, title=WINDOW_TITLE):
        result = self._xdotool("search", "--onlyvisible", "--name", "^%s$" % title,
                               check_status=False)
        return [l for l in result.stdout.split() if l.strip()]

    def _geometry(self, window=None):
        out = self._xdotool("getwindowgeometry", "--shell", window or self.id).stdout
        return {k: int(v) for k, v in re.findall(r"^(\w+)=(-?\d+)$", out, re.M)
                if k in ("X", "Y", "WIDTH", "HEIGHT")}

    def screenshot(self):
        data = subprocess.run(["import", "-silent", "-window", "root", "-depth", "8", "ppm:-"], env=self.env,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              timeout=60).stdout
        check(data, "screenshot failed")
        return Image.from_ppm(data)

    def on_page(self, rect):
        check(self.title_height is not None, "page origin not measured yet")
        x, y, w, h = rect
        return (self.x + MARGIN + x, self.y + MARGIN + self.title_height + y, w, h)

    def click_window(self, x, y):
        # One xdotool run: the server handles the move before the click. (A
        # --sync move to where the pointer already is waits for nothing.)
        self._xdotool("mousemove", str(self.x + x), str(self.y + y), "click", "1")

    def click_close(self):
        """The close button: the last one at the title bar's right end, 30 x 30 at least."""
        self.click_window(self.width - MARGIN - 15, MARGIN + 15)

    def click_page(self, rect):
        x, y = centre(rect)
        self.click_window(MARGIN + x, MARGIN + self.title_height + y)

    def measure(self, timeout=15):
        """Find the title bar's height and the three page buttons.

        At start the first page button is checked, and the theme draws a
        checked page button with a light line along its bottom edge, where
        the title bar ends. The three buttons are side by side and equally
        wide (same icon size, same text length). Retried until the window
        has painted.
        """
        self._xdotool("mousemove", "0", "0")  # no hover highlight
        found = poll(lambda: self._find_underline(self.screenshot()), timeout, 0.2)
        check(found, "could not find the checked page button in the title bar")
        row, left, right = found
        self.title_height = row + 1 - (self.y + MARGIN)
        width = right - left
        self.nav = [(left - self.x + width * i + width // 2, self.title_height // 2)
                    for i in range(3)]

    def _find_underline(self, image):
        def underline(r, g, b):
            return all(abs(c - 0xAA) <= 16 for c in (r, g, b))

        best = None
        for row in range(self.y + MARGIN, self.y + MARGIN + 200):
            run_start = None
            for col in range(self.x, self.x + self.width + 1):
                on = col < self.x + self.width and underline(*image.pixel(col, row))
                if on and run_start is None:
                    run_start = col
                elif not on and run_start is not None:
                    if col - run_start >= 60 and (best is None or row > best[0]
                                                  or col - run_start > best[2] - best[1]):
                        best = (row, run_start, col)
                    run_start = None
        return best

    def show_page(self, index):
        """Click page button 0 (串口信息), 1 (状态信息) or 2 (参数设置)."""
        self.click_window(*self.nav[index])

    def settle(self, timeout=5):
        """Wait until two screenshots in a row show the window alike: what a
        click changed has been painted."""
        area = (self.x, self.y, self.width, self.height)
        shots = [self.screenshot().crop(area)]

        def still():
            shots.append(self.screenshot().crop(area))
            return shots[-1] == shots[-2]

        check(poll(still, timeout, 0.1), "the window kept changing for %.0f s" % timeout)

    def find_box(self, title, timeout):
        ids = poll(lambda: self._search(title), timeout, 0.1)
        return ids[0] if ids else None

    def dismiss(self, title, timeout=10):
        """Press Return on the message box titled title until it is gone.

        A box's first native window can be replaced while it is being shown,
        so the box is looked up afresh on every try.
        """
        def gone():
            ids = self._search(title)
            if not ids:
                return True
            for window in ids:
                # Focus first: without a window manager nothing else gives it.
                if self._xdotool("windowfocus", window, check_status=False).returncode == 0:
                    self._xdotool("key", "Return", check_status=False)
            return False

        return poll(gone, timeout, 0.3)


def check_tools(launcher):
    for tool in ("Xvfb", "xdotool", "import"):
        if shutil.which(tool) is None:
            raise Skipped("%s is not installed (apt-get install xvfb xdotool imagemagick)" % tool)
    result = subprocess.run([sys.executable, launcher, "--check"], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    if result.returncode == SKIP:
        raise Skipped(result.stderr.strip())
    if result.returncode != 0:
        raise Failed("virtual-adapter --check failed: " + result.stderr.strip())
