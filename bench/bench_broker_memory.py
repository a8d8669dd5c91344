#!/usr/bin/env python3
"""Memory of lumbusd under connections that send most of a large frame and then stop.

    bench/bench_broker_memory.py [--lumbusd build/bin/lumbusd] [--conns 40] [--mib 15] [-- BROKER OPTIONS]

Each connection sends the length prefix of a 16 MiB frame, then MIB MiB of it, and goes quiet.
Prints the broker's resident memory (VmRSS) before, its peak (VmHWM) and its RSS once every
connection has sent what it could, how many connections the broker refused, and the RSS once
the stalled ones were dropped (after --stall-timeout, shortened here to 3 s unless given).
"""
import argparse
import os
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

TOP = Path(__file__).resolve().parents[1]


def status(pid, key):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith(key + ":"):
            return int(line.split()[1]) * 1024
    return 0


def mb(n):
    return f"{n / 1e6:.1f} MB"


def sender(path, mib, refused):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(path)
    frame_len = 16 << 20  # the largest frame the protocol allows
    head = struct.pack("<IBBHI", frame_len, 1, 5, 0, 1)
    chunk = b"x" * (1 << 20)
    try:
        s.sendall(head)
        for _ in range(mib):
            s.sendall(chunk)
    except OSError:
        refused.append(1)
    return s


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--lumbusd", default=str(TOP / "build" / "bin" / "lumbusd"))
    ap.add_argument("--conns", type=int, default=40)
    ap.add_argument("--mib", type=int, default=15)
    ap.add_argument("broker_args", nargs="*")
    a = ap.parse_args()

    tmp = tempfile.mkdtemp(prefix="bench-broker-")
    path = os.path.join(tmp, "bus.sock")
    extra = a.broker_args
    help_text = subprocess.run([a.lumbusd, "--help"], capture_output=True, text=True)
    knows_stall = "--stall-timeout" in help_text.stdout + help_text.stderr
    if knows_stall and not any(x.startswith("--stall-timeout") for x in extra):
        extra = extra + ["--stall-timeout", "3000"]
    broker = subprocess.Popen([a.lumbusd, "--socket", path, "--rdb", os.path.join(tmp, "rdb"), "--log-dir",
                               os.path.join(tmp, "log"), *extra], stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    try:
        for _ in range(200):
            if os.path.exists(path):
                break
            time.sleep(0.02)
        time.sleep(0.2)
        before = status(broker.pid, "VmRSS")
        refused, socks, threads = [], [], []
        t0 = time.time()
        for _ in range(a.conns):
            t = threading.Thread(target=lambda: socks.append(sender(path, a.mib, refused)))
            t.start()
            threads.append(t)
        for t in threads:
            t.join(120)
        took = time.time() - t0
        time.sleep(0.5)
        peak = status(broker.pid, "VmHWM")
        held = status(broker.pid, "VmRSS")
        print(f"broker: {a.lumbusd} {' '.join(extra)}")
        print(f"{a.conns} connections x {a.mib} MiB of a 16 MiB frame, sent in {took:.1f} s")
        print(f"  RSS before      {mb(before)}")
        print(f"  RSS while held  {mb(held)}   peak {mb(peak)}")
        print(f"  refused         {len(refused)} of {a.conns}")
        if knows_stall:
            time.sleep(4)
            print(f"  RSS after the stall timeout  {mb(status(broker.pid, 'VmRSS'))}")
        for s in socks:
            s.close()
    finally:
        broker.terminate()
        broker.wait(10)
        subprocess.run(["rm", "-rf", tmp])


if __name__ == "__main__":
    sys.exit(main())
