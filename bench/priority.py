#!/usr/bin/env python3
"""Blocking work against the rest of the machine: how long a start takes on
a busy machine, and how fast GET /ping answers while starts hash.

Run it through bench/priority.sh, which builds a helper whose allowed
program is a 1 GiB file (the benchmark child followed by a hole) and runs
this in namespaces of its own. Two figures, printed as markdown:

- start under outside load: 2 x nproc busy loops at nice 0; POST /start of
  the allowed program, against `sha256sum` of the same file under the same
  load plus a bare fork and exec (target: start <= 1.5 x that);
- GET /ping while 4 starts hash the allowed program, back to back on one
  keep-alive connection (target: p99 < 5 ms, p99.9 < 20 ms).
"""
import argparse
import json
import os
import socket
import statistics
import subprocess
import sys
import threading
import time

PORT = 47890


class H1:
    """One keep-alive HTTP/1.1 connection."""

    def __init__(self, timeout=600):
        self.sock = socket.create_connection(("127.0.0.1", PORT), timeout=timeout)
        self.buffer = b""

    def exchange(self, data):
        self.sock.sendall(data)
        while b"\r\n\r\n" not in self.buffer:
            self._fill()
        head, self.buffer = self.buffer.split(b"\r\n\r\n", 1)
        status = int(head.split()[1])
        length = next(int(line.split(b":")[1]) for line in head.split(b"\r\n")
                      if line.lower().startswith(b"content-length:"))
        while len(self.buffer) < length:
            self._fill()
        body, self.buffer = self.buffer[:length], self.buffer[length:]
        return status, body

    def _fill(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise EOFError("closed by the server")
        self.buffer += chunk

    def close(self):
        self.sock.close()


PING = b"GET /ping HTTP/1.1\r\nHost: 127.0.0.1:47890\r\n\r\n"


def start_request(path, arg):
    body = json.dumps({"path": str(path), "arg": arg}).encode()
    return (b"POST /start HTTP/1.1\r\nHost: 127.0.0.1:47890\r\nContent-Type: application/json\r\n"
            b"Content-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body)


def quantile(ordered, q):
    return ordered[min(len(ordered) - 1, int(q * len(ordered)))]


def run_helper(helper):
    proc = subprocess.Popen([helper], stderr=subprocess.DEVNULL)
    for _ in range(300):
        try:
            socket.create_connection(("127.0.0.1", PORT), timeout=1).close()
            return proc
        except OSError:
            time.sleep(0.05)
    proc.kill()
    raise RuntimeError("helper did not listen")


def thread_nice(pid):
    values = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{tid}/comm") as f:
            name = f.read().strip()
        with open(f"/proc/{pid}/task/{tid}/stat") as f:
            nice = int(f.read().rsplit(")", 1)[1].split()[16])
        values.setdefault(name, set()).add(nice)
    return ", ".join(f"{name} {sorted(v)}" for name, v in sorted(values.items()))


def ping_while_hashing(args, helper_pid):
    stop = threading.Event()
    starts, errors = [], []

    def starter():
        try:
            conn = H1()
            while not stop.is_set():
                began = time.perf_counter()
                status, body = conn.exchange(start_request(args.program, f"stamp:{args.work}/stamp"))
                if status != 200 or body != b"":
                    raise RuntimeError(f"start: {status} {body[:200]!r}")
                starts.append(time.perf_counter() - began)
            conn.close()
        except Exception as error:  # reported below
            errors.append(error)

    threads = [threading.Thread(target=starter) for _ in range(4)]
    for thread in threads:
        thread.start()
    time.sleep(0.2)  # the four starts reach the hashing
    nice = thread_nice(helper_pid)
    pinger = H1()
    samples = []
    began = time.monotonic()
    while time.monotonic() - began < args.ping_seconds:
        t0 = time.perf_counter_ns()
        status, _ = pinger.exchange(PING)
        samples.append(time.perf_counter_ns() - t0)
        assert status == 200
    stop.set()
    pinger.close()
    for thread in threads:
        thread.join()
    if errors:
        raise errors[0]
    ordered = sorted(samples)
    ms = [quantile(ordered, q) / 1e6 for q in (0.5, 0.99, 0.999)] + [ordered[-1] / 1e6]
    print("### GET /ping while 4 starts hash the 1 GiB allowed program (milliseconds)\n")
    print("| samples | p50 | p99 | p99.9 | max | target | starts answered (median) |")
    print("|---|---|---|---|---|---|---|")
    print(f"| {len(samples):,} in {args.ping_seconds:.0f} s | {ms[0]:.2f} | {ms[1]:.2f} | {ms[2]:.2f} | {ms[3]:.1f} "
          f"| p99 < 5, p99.9 < 20 | {len(starts)} ({statistics.median(starts) if starts else float('nan'):.2f} s) |")
    print(f"\nThread nice values while the starts hash: {nice}\n")


def timed(argv):
    began = time.perf_counter()
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL)
    return time.perf_counter() - began


def start_under_load(args):
    loops = [subprocess.Popen(["sh", "-c", "while :; do :; done"]) for _ in range(2 * os.cpu_count())]
    try:
        time.sleep(1)
        sha, start, spawn = [], [], []
        for _ in range(args.reps):
            sha.append(timed(["sha256sum", str(args.program)]))
            spawn.append(timed([str(args.child), "time", "/bin/true"]))
            conn = H1()
            began = time.perf_counter()
            status, body = conn.exchange(start_request(args.program, f"stamp:{args.work}/stamp"))
            start.append(time.perf_counter() - began)
            conn.close()
            if status != 200 or body != b"":
                raise RuntimeError(f"start: {status} {body[:200]!r}")
    finally:
        for loop in loops:
            loop.kill()
            loop.wait()
    ratios = [s / (h + f) for s, h, f in zip(start, sha, spawn)]
    print(f"### Start under outside load ({2 * os.cpu_count()} busy loops at nice 0; seconds, "
          f"median [min-max] of {args.reps})\n")
    print("| POST /start (1 GiB allowed program) | sha256sum of the same file | fork and exec | ratio | target |")
    print("|---|---|---|---|---|")

    def fmt(values):
        return f"{statistics.median(values):.2f} [{min(values):.2f}-{max(values):.2f}]"

    print(f"| {fmt(start)} | {fmt(sha)} | {fmt(spawn)} | {statistics.median(ratios):.2f} | <= 1.5 |\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--helper", required=True)
    parser.add_argument("--program", required=True, help="the 1 GiB allowed program")
    parser.add_argument("--child", required=True, help="the benchmark child (for the fork-and-exec baseline)")
    parser.add_argument("--work", required=True)
    parser.add_argument("--reps", type=int, default=3)
    parser.add_argument("--ping-seconds", type=float, default=30)
    parser.add_argument("--figures", default="ping,load", help="which figures: ping, load, or both")
    args = parser.parse_args()

    with open("/proc/loadavg") as f:
        print(f"Machine: {os.cpu_count()} logical processors; load average before: {f.read().split()[0]}\n")
    proc = run_helper(args.helper)
    try:
        figures = args.figures.split(",")
        if "ping" in figures:
            ping_while_hashing(args, proc.pid)
        if "load" in figures:
            start_under_load(args)
    finally:
        proc.terminate()
        proc.wait()
    return 0


if __name__ == "__main__":
    sys.exit(main())
