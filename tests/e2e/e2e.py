#!/usr/bin/python3
"""End-to-end tests of the real bmstool, run under Xvfb behind the virtual adapter.

    e2e.py CASE --launcher PATH --bmstool PATH --bms-sim PATH --work DIR

Exit status 0 passed, 1 failed, 77 skipped (no namespace, no Xvfb/xdotool/ImageMagick;
with BMSTOOL_E2E_REQUIRED set, those fail instead).
"""

import argparse
import os
import signal
import sys
import time
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from harness import (  # noqa: E402
    CELL_ROWS, INFO_REQUEST, PARAM_REQUEST, PARAM_WRITE_PREFIX, READ_PARAM_BUTTON,
    SET_PARAM_BUTTON, SKIP, STATUS_READ_BUTTON, STATUS_VALUES, Failed, Launched, Skipped,
    Window, Xvfb, check, check_tools, greenish, light, poll, reddish)

# The default configuration of bms-sim, read and written back unchanged.
UNCHANGED_CONFIG_WRITE = ("FE EF 17 44 05 06 01 04 03 E8 02 58 FF 38 27 10 13 88 27 10 "
                          "00 FA 0A F0 10 68 DA 07")

# Qt's coarse timers may fire up to 5 % early; the machines are noisy, so late
# is allowed generously. A wrong period (1 s, 3 s) still falls outside.
PERIOD_MIN_MS, PERIOD_MAX_MS = 1700, 2800


class Session:
    """One run of the program: an X server, the launcher, and the window."""

    def __init__(self, args, name, sim_args=()):
        self.args = args
        self.workdir = os.path.join(args.work, name)
        self.sim_args = sim_args
        self.xvfb = self.program = self.window = None

    def __enter__(self):
        os.makedirs(self.workdir, exist_ok=True)
        check_tools(self.args.launcher)
        try:
            self.xvfb = Xvfb(self.workdir)
            self.program = Launched(self.args.launcher, self.args.bmstool, self.args.bms_sim,
                                    self.xvfb.env(), self.workdir, self.sim_args)
            self.window = Window(self.xvfb.env())
        except BaseException:
            self.__exit__(*sys.exc_info())
            raise
        return self

    def __exit__(self, kind, value, tb):
        if kind is not None and self.window is not None:
            try:
                self.window.screenshot().save(os.path.join(self.workdir, "failure.ppm"))
            except Exception:  # the picture is only a help for reading the failure
                pass
        if self.program is not None:
            self.program.stop()
        if self.xvfb is not None:
            self.xvfb.stop()
        return False

    # What the window shows ---------------------------------------------------

    def picture_area(self):
        """Where the connection page's 256 x 256 picture is: centred at the top."""
        w = self.window
        page_width = w.width - 2
        return w.on_page((page_width // 2 - 160, 0, 320, 400))

    def look(self):
        """"connected" (green picture), "disconnected" (red) or None."""
        image = self.window.screenshot()
        area = self.picture_area()
        green = image.count(area, greenish, 2)
        red = image.count(area, reddish, 2)
        if green > 500 and red < green // 10:
            return "connected"
        if red > 500 and green < red // 10:
            return "disconnected"
        return None

    def wait_look(self, wanted, timeout):
        seen = []

        def matches():
            seen.append(self.look())
            return seen[-1] == wanted

        check(poll(matches, timeout, 0.1),
              "the connection page did not show the %s picture within %.0f s (last: %s)"
              % (wanted, timeout, seen[-1] if seen else None))

    def start(self):
        """Wait until the program is connected and the window is measured."""
        self.window.measure()
        self.wait_look("connected", 10)

    # What went on the wire ------------------------------------------------------

    def wait_frames(self, count, timeout, **match):
        """The frames received so far, once there are at least count of them."""
        def enough():
            frames = self.program.log.received(**match)
            return frames if len(frames) >= count else None

        got = poll(enough, timeout, 0.02)
        check(got, "expected %d frame(s) %r on the wire within %.1f s, saw %d"
              % (count, match, timeout, len(self.program.log.received(**match))))
        return got


# --- the cases ------------------------------------------------------------------


def connects_at_start(s):
    """The program holds the adapter open within 2 s of its window appearing."""
    opened = poll(lambda: "/dev/ttyUSB0" in s.program.fd_targets(), 10, 0.02)
    check(opened, "the program never opened /dev/ttyUSB0")
    after_window = time.monotonic() - s.window.found
    after_start = time.monotonic() - s.program.pid_seen
    print("connected %.2f s after the window appeared, %.2f s after the process started"
          % (after_window, after_start))
    check(after_window <= 2.0, "connected only %.2f s after the window appeared" % after_window)
    s.start()


def status_page_reads_periodically(s):
    s.start()
    w = s.window
    w.show_page(1)
    w.settle()
    before = w.screenshot()
    clicked = time.monotonic()
    w.click_page(STATUS_READ_BUTTON)
    s.wait_frames(1, 1.0, frame=INFO_REQUEST)
    print("first info request seen %.2f s after the click" % (time.monotonic() - clicked))

    # The values came back and are shown: "0" gave way to longer texts.
    def filled():
        image = w.screenshot()
        return image if all(image.count(w.on_page(rect), light)
                            > before.count(w.on_page(rect), light) * 2 + 20
                            for rect in STATUS_VALUES.values()) else None

    first = poll(filled, 3, 0.1)
    check(first, "the status values still show their initial texts after the first reply")

    requests = s.wait_frames(4, 4 * PERIOD_MAX_MS / 1000 + 2, frame=INFO_REQUEST)
    gaps = [b[0] - a[0] for a, b in zip(requests, requests[1:4])]
    print("gaps between info requests (ms):", gaps)
    check(all(PERIOD_MIN_MS <= g <= PERIOD_MAX_MS for g in gaps),
          "info requests not every 2 s: gaps %r ms" % gaps)

    # The pack is live: later replies are shown too, not only the first.
    moving = [STATUS_VALUES["realCur"]] + [row[2] for row in CELL_ROWS.values()]

    def changed():
        image = w.screenshot()
        return any(image.crop(w.on_page(r)) != first.crop(w.on_page(r)) for r in moving)

    check(poll(changed, 3, 0.2), "the shown values did not follow the live pack")

    # On the parameter page the reading pauses.
    w.show_page(2)
    w.settle()  # the switch is painted: no tick of the status page can follow
    paused_count = len(s.program.log.received(frame=INFO_REQUEST))
    time.sleep(5)  # the observation window: two periods and more
    check(len(s.program.log.received(frame=INFO_REQUEST)) == paused_count,
          "info requests went on while the parameter page was shown")

    # Back on the status page: no immediate request, then one per period.
    w.show_page(1)
    back = time.monotonic()
    s.wait_frames(paused_count + 1, PERIOD_MAX_MS / 1000 + 1, frame=INFO_REQUEST)
    resumed = time.monotonic() - back
    print("first request %.2f s after returning to the status page" % resumed)
    check(resumed >= PERIOD_MIN_MS / 1000 - 0.1,
          "a request was sent at once on returning (%.2f s)" % resumed)
    s.wait_frames(paused_count + 2, PERIOD_MAX_MS / 1000 + 1, frame=INFO_REQUEST)


def cell_rows_follow_the_cell_count(s):
    """A two-cell pack hides rows 3 and 4; back at four cells they return."""
    s.start()
    w = s.window
    w.show_page(1)

    def shown(image, row):
        picture, caption, value = [image.stats(w.on_page(rect))[1] for rect in CELL_ROWS[row]]
        if picture > 10 and caption > 5 and value > 5:
            return True
        if max(picture, caption, value) < 2:
            return False
        return None  # partly drawn: neither

    def rows_become(wanted):
        def look():
            image = w.screenshot()
            return [shown(image, row) for row in CELL_ROWS] == wanted
        return poll(look, PERIOD_MAX_MS / 1000 + 3, 0.1)

    w.click_page(STATUS_READ_BUTTON)
    s.wait_frames(1, 1.0, frame=INFO_REQUEST)
    check(rows_become([True, True, True, True]), "a four-cell pack does not show four rows")

    s.program.send("set cells 2")
    check(rows_become([True, True, False, False]),
          "a two-cell pack does not show rows 1 and 2 alone")

    s.program.send("set cells 4")
    check(rows_become([True, True, True, True]), "rows 3 and 4 did not come back for four cells")


def parameters_round_trip(s):
    s.start()
    w = s.window
    w.show_page(2)
    w.settle()

    # Nothing to write before a configuration was read: the button is off.
    w.click_page(SET_PARAM_BUTTON)
    time.sleep(1.5)  # long enough for a frame or a box to show up if one were coming
    check(not s.program.log.received(prefix=PARAM_WRITE_PREFIX),
          "a parameter write went out before any configuration was read")
    check(w.find_box("提示", 0.5) is None, "a message box opened from the disabled button")

    cycles = w.on_page((80, 60, 120, 32))
    blank = w.screenshot().count(cycles, greenish)
    w.click_page(READ_PARAM_BUTTON)
    s.wait_frames(1, 1.0, frame=PARAM_REQUEST)
    check(poll(lambda: w.screenshot().count(cycles, greenish) > blank * 2, 5, 0.1),
          "the parameter reply did not fill the page")

    w.click_page(SET_PARAM_BUTTON)
    writes = s.wait_frames(1, 2.0, prefix=PARAM_WRITE_PREFIX)
    check(writes[0][1] == UNCHANGED_CONFIG_WRITE,
          "parameter write on the wire:\n  %s\nexpected:\n  %s"
          % (writes[0][1], UNCHANGED_CONFIG_WRITE))

    check(w.find_box("提示", 10), "no message box reported the outcome of the write")
    check(w.dismiss("提示"), "the message box did not close on Return")


def unplug_and_replug(s):
    s.start()
    w = s.window
    # Periodic reading on, so that the replug has to bring it back.
    w.show_page(1)
    w.click_page(STATUS_READ_BUTTON)
    s.wait_frames(1, 1.0, frame=INFO_REQUEST)

    s.program.unplug()
    s.wait_look("disconnected", 5)
    time.sleep(1.5)  # more than a scan period: the missing adapter is not found
    check(s.look() == "disconnected", "the disconnected look did not stay")
    check(s.program.alive(), "the program ended on the unplug")

    s.program.plug()
    s.wait_look("connected", 5)
    count = len(s.program.log.received(frame=INFO_REQUEST))
    w.show_page(1)  # periodic reading is still on: it resumes on the status page
    s.wait_frames(count + 1, PERIOD_MAX_MS / 1000 + 1, frame=INFO_REQUEST)
    s.wait_frames(count + 2, PERIOD_MAX_MS / 1000 + 1, frame=INFO_REQUEST)


def close_button_exits_cleanly(s):
    s.start()
    w = s.window
    w.click_close()
    s.program.expect(r"EXIT -?\d+", 15)
    check(s.program.exit_status == 0, "the program exited with status %s"
          % s.program.exit_status)
    s.program.process.wait(15)
    check(s.program.process.returncode == 0, "launcher status %s" % s.program.process.returncode)


def end_signal_closes_cleanly(signum):
    """A logout (SIGTERM) or Ctrl+C (SIGINT) while connected and reading ends the program as
    its close button does: exit status 0, and no lock left that keeps the port from the next
    program."""
    def case(s):
        s.start()
        w = s.window
        w.show_page(1)
        w.click_page(STATUS_READ_BUTTON)
        s.wait_frames(1, 1.0, frame=INFO_REQUEST)
        os.kill(s.program.pid, signum)
        s.program.expect(r"EXIT -?\d+", 15)
        check(s.program.exit_status == 0, "the program exited with status %s after signal %d"
              % (s.program.exit_status, signum))
        left = [line for line in s.program.seen if line.startswith("LOCK ")]
        check(not left, "the program left its port locked: %r" % left)
    return case


CASES = {
    "connect": (connects_at_start, ()),
    "status_read": (status_page_reads_periodically, ("--live",)),
    "cell_rows": (cell_rows_follow_the_cell_count, ()),
    "parameters": (parameters_round_trip, ()),
    "unplug_replug": (unplug_and_replug, ()),
    "close": (close_button_exits_cleanly, ()),
    "sigterm": (end_signal_closes_cleanly(signal.SIGTERM), ()),
    "sigint": (end_signal_closes_cleanly(signal.SIGINT), ()),
}


def argument_parser():
    """The options every run of the harness takes."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--launcher", required=True)
    parser.add_argument("--bmstool", required=True)
    parser.add_argument("--bms-sim", required=True)
    parser.add_argument("--work", required=True)
    return parser


def run(args, name, sim_args, body):
    """Runs body(session) and turns its outcome into the exit status CTest reads."""
    try:
        with Session(args, name, sim_args) as session:
            body(session)
    except Skipped as e:
        # Where the set-up installs everything (CI), a missing piece is a fault.
        if os.environ.get("BMSTOOL_E2E_REQUIRED"):
            print("FAIL: cannot run here: %s" % e)
            return 1
        print("SKIP: %s" % e)
        return SKIP
    except Failed as e:
        print("FAIL: %s" % e)
        return 1
    except Exception:
        traceback.print_exc()
        return 1
    print("PASS: %s" % name)
    return 0


def main():
    parser = argument_parser()
    parser.add_argument("case", choices=sorted(CASES))
    args = parser.parse_args()
    test, sim_args = CASES[args.case]
    return run(args, args.case, sim_args, test)


if __name__ == "__main__":
    sys.exit(main())
