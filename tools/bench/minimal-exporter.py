#!/usr/bin/python3
"""A minimal Prometheus exporter for the BMS, as one would write it with pyserial: the yardstick
serve_bench measures bmsctl serve against. It asks every port for its status once per interval
(the same 8-byte request serve sends), waits up to the same timeout for the replies, checks their
length and check code, keeps the last values and answers GET /metrics on a loopback port.

    minimal-exporter.py --interval 2 --timeout 1.0 [--sqlite FILE] PORT...

With --sqlite it also writes every reading into an SQLite table, one transaction per reading, as
serve's store did before it batched its commits.

Prints "LISTENING <port>" once the HTTP side is up.
"""

import argparse
import http.server
import selectors
import sqlite3
import sys
import threading
import time

import serial

def crc16_modbus(data):
    crc = 0xFFFF
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc


def frame(body):
    crc = crc16_modbus(body)
    return body + bytes([crc & 0xFF, crc >> 8])  # low byte first, as Modbus sends it


# The status request: header, length, read, the status registers, check code.
INFO_REQUEST = frame(bytes([0xFE, 0xEF, 0x03, 0x33, 0x01, 0x02]))


def reply_ok(data):
    if len(data) < 9 or data[0] != 0xFE or data[1] != 0xEF:
        return False
    crc = crc16_modbus(data[:-2])
    return data[-2:] in (bytes([crc >> 8, crc & 0xFF]), bytes([crc & 0xFF, crc >> 8]))


def decode(data):
    cells = data[6]
    at = 7
    volts = []
    for _ in range(min(cells, 4)):
        volts.append(int.from_bytes(data[at:at + 2], "big") / 1000)
        at += 2

    def word():
        nonlocal at
        value = int.from_bytes(data[at:at + 2], "big")
        at += 2
        return value

    total = word() / 1000
    pack = word() / 1000
    current = int.from_bytes(data[at:at + 4], "big", signed=True) / 1000
    at += 4
    actual, remaining, cycles, soc, temp = word(), word(), word(), word(), word()
    return {"cells": volts, "total": total, "pack": pack, "current": current,
            "actual": actual / 1000, "remaining": remaining / 1000, "cycles": cycles,
            "soc": soc, "temperature": (temp - 65536 if temp > 32767 else temp) / 10}


class Port:
    def __init__(self, path):
        self.path = path
        self.serial = serial.Serial(path, 115200, timeout=0)
        self.buffer = b""
        self.waiting = False
        self.last = None
        self.up = 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--interval", type=float, default=2.0)
    parser.add_argument("--timeout", type=float, default=1.0)
    parser.add_argument("--sqlite")
    parser.add_argument("ports", nargs="+")
    args = parser.parse_args()

    ports = [Port(path) for path in args.ports]
    lock = threading.Lock()
    db = None
    if args.sqlite:
        db = sqlite3.connect(args.sqlite)
        db.execute("PRAGMA journal_mode=WAL")
        db.execute("CREATE TABLE IF NOT EXISTS readings (port TEXT, time_ms INTEGER, "
                   "total REAL, current REAL, soc INTEGER, temperature REAL)")

    class Metrics(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            lines = []
            with lock:
                for p in ports:
                    lines.append('bms_up{port="%s"} %d' % (p.path, p.up))
                    if p.last:
                        r = p.last
                        lines.append('bms_voltage_volts{port="%s"} %g' % (p.path, r["total"]))
                        lines.append('bms_current_amperes{port="%s"} %g' % (p.path, r["current"]))
                        lines.append('bms_soc_ratio{port="%s"} %g' % (p.path, r["soc"] / 100))
                        for i, v in enumerate(r["cells"]):
                            lines.append('bms_cell_volts{port="%s",cell="%d"} %g'
                                         % (p.path, i + 1, v))
            body = ("\n".join(lines) + "\n").encode()
            self.send_response(200)
            self.send_header("Content-Type", "text/plain; version=0.0.4")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *unused):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Metrics)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print("LISTENING %d" % server.server_address[1], flush=True)

    selector = selectors.DefaultSelector()
    for p in ports:
        selector.register(p.serial.fileno(), selectors.EVENT_READ, p)
    next_round = time.monotonic()
    while True:
        for p in ports:
            p.serial.reset_input_buffer()
            p.buffer = b""
            p.waiting = True
            p.serial.write(INFO_REQUEST)
        deadline = time.monotonic() + args.timeout
        while any(p.waiting for p in ports):
            left = deadline - time.monotonic()
            if left <= 0:
                break
            for key, _ in selector.select(left):
                p = key.data
                p.buffer += p.serial.read(4096)
                if len(p.buffer) >= 3 and len(p.buffer) >= p.buffer[2] + 5:
                    data = p.buffer[:p.buffer[2] + 5]
                    if p.waiting and reply_ok(data):
                        reading = decode(data)
                        with lock:
                            p.last = reading
                            p.up = 1
                        if db:
                            with db:
                                db.execute("INSERT INTO readings VALUES (?, ?, ?, ?, ?, ?)",
                                           (p.path, int(time.time() * 1000), reading["total"],
                                            reading["current"], reading["soc"],
                                            reading["temperature"]))
                    p.waiting = False
        for p in ports:
            if p.waiting:
                with lock:
                    p.up = 0
        next_round += args.interval
        time.sleep(max(0.0, next_round - time.monotonic()))


if __name__ == "__main__":
    sys.exit(main())
