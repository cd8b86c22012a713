#!/usr/bin/python3
"""Soak: many unplug/replug cycles of the virtual adapter with periodic reading on.

    soak.py --launcher PATH --bmstool PATH --bms-sim PATH --work DIR [--cycles 200] [--every 50]

Every cycle pulls the adapter, waits for the disconnected picture, plugs it
back, waits for the connected picture, and proves the new link carries an
info request. The program's open file descriptors and resident memory are
sampled at the start, every --every cycles and at the end; the table goes to
standard output and to DIR/soak/soak.txt.

Exit status 0 passed, 1 failed, 77 skipped.
"""

import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from e2e import argument_parser, run  # noqa: E402
from harness import INFO_REQUEST, STATUS_READ_BUTTON, Failed, check  # noqa: E402

# A few descriptors come and go with the X connection and the scan; a leak of
# one per cycle would show as +200.
FD_SLACK = 4
# The heap settles after the first cycles; what is left must not grow with them.
RSS_GROWTH_LIMIT_KIB = 4 * 1024


def sample(s, label, rows):
    row = (label, s.program.open_fds(), s.program.rss_kib())
    rows.append(row)
    print("%-10s fds %4d   VmRSS %7d kB" % row, flush=True)


def reconnect_cycle(s):
    s.program.unplug()
    s.wait_look("disconnected", 10)
    s.program.plug()
    s.wait_look("connected", 10)
    w = s.window
    w.show_page(1)
    # Reading stayed on across the loss; stop and start it again for an
    # immediate request on the new link instead of waiting for the period.
    count = len(s.program.log.received(frame=INFO_REQUEST))
    w.click_page(STATUS_READ_BUTTON)
    w.click_page(STATUS_READ_BUTTON)
    s.wait_frames(count + 1, 5, frame=INFO_REQUEST)


def soak(s, cycles, every):
    s.start()
    w = s.window
    w.show_page(1)
    w.click_page(STATUS_READ_BUTTON)
    s.wait_frames(1, 2, frame=INFO_REQUEST)
    rows = []
    sample(s, "start", rows)
    started = time.monotonic()
    for cycle in range(1, cycles + 1):
        try:
            reconnect_cycle(s)
        except Failed as e:
            raise Failed("cycle %d: %s" % (cycle, e))
        if cycle % every == 0 or cycle == cycles:
            sample(s, "cycle %d" % cycle, rows)
    elapsed = time.monotonic() - started
    time.sleep(3)  # let deferred deletions and the last period run
    sample(s, "end", rows)
    print("%d cycles in %.0f s (%.2f s a cycle)" % (cycles, elapsed, elapsed / cycles))

    with open(os.path.join(s.workdir, "soak.txt"), "w") as f:
        for row in rows:
            f.write("%s\t%d\t%d\n" % row)

    fds = [r[1] for r in rows]
    check(fds[-1] - fds[0] <= FD_SLACK,
          "open file descriptors grew from %d to %d over %d cycles" % (fds[0], fds[-1], cycles))
    settled = rows[1][2] if len(rows) > 2 else rows[0][2]
    check(rows[-1][2] - settled <= RSS_GROWTH_LIMIT_KIB,
          "resident memory grew from %d kB to %d kB after the first %d cycles"
          % (settled, rows[-1][2], every))


def main():
    parser = argument_parser()
    parser.add_argument("--cycles", type=int, default=200)
    parser.add_argument("--every", type=int, default=50)
    args = parser.parse_args()
    return run(args, "soak", ("--live",), lambda s: soak(s, args.cycles, args.every))


if __name__ == "__main__":
    sys.exit(main())
