#!/usr/bin/env python3
"""Legitimate requests beside floods of frames that move no request on.

    bench/flood.sh NAME=BINARY [NAME=BINARY ...] [--seconds S] [--connections N ...] [--kinds K ...]

Run through flood.sh, which gives it a network namespace of its own. For
each kind of flood (tests/e2e/floods.py: PING, SETTINGS, empty DATA,
WINDOW_UPDATE, rapid reset, CONTINUATION of one-octet references, Huffman
values repeated by reference, an HTTP/1 pipeline), each number of flooding
connections and each binary in turn, a fresh service is started and
flooded for S seconds by floods.py run as `nobody`; a connection the
service closes is opened again at once, so that N connections flood all
the time. Meanwhile two legitimate clients ask: GET /ping every 10 ms and
POST /stop every 50 ms, each on an HTTP/1.1 connection of its own, opened
again if the service closes it; a request not answered in 5 s counts as
lost. Reported: p50/p99/max of each, the connections the service cut, how
long each lasted after its frames passed the budget (as the flooder
counts: BUDGET_BURST frames plus BUDGET_RATE a second), the service's CPU
during the flood and in the 3 s after it.
"""
import argparse
import json
import os
import signal
import socket
import statistics
import subprocess
import sys
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
FLOODS = ROOT / "tests" / "e2e" / "floods.py"
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
sys.path.insert(0, str(ROOT / "bench"))
from compare import HELPER_PORT, wait_closed, wait_port  # noqa: E402
from floods import KINDS  # noqa: E402

TIMEOUT = 5.0
TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


class Asker:
    """One request again and again on a keep-alive HTTP/1.1 connection."""

    def __init__(self, request, interval):
        self.request, self.interval = request, interval
        self.times, self.lost = [], 0
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)

    def run(self):
        sock = None
        while not self.stop.is_set():
            began = time.monotonic()
            try:
                if sock is None:
                    sock = socket.create_connection(("127.0.0.1", HELPER_PORT), timeout=TIMEOUT)
                sock.sendall(self.request)
                self.read_response(sock)
                self.times.append(time.monotonic() - began)
            except OSError:
                self.lost += 1
                if sock is not None:
                    sock.close()
                sock = None
            self.stop.wait(max(0.0, self.interval - (time.monotonic() - began)))
        if sock is not None:
            sock.close()

    @staticmethod
    def read_response(sock):
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = sock.recv(4096)
            if not chunk:
                raise OSError("closed")
            data += chunk
        head, body = data.split(b"\r\n\r\n", 1)
        length = int([line.split(b":")[1] for line in head.split(b"\r\n") if line.lower().startswith(b"content-length")][0])
        while len(body) < length:
            chunk = sock.recv(4096)
            if not chunk:
                raise OSError("closed")
            body += chunk

    def percentiles(self):
        if not self.times:
            return None
        ordered = sorted(self.times)
        pick = lambda q: ordered[min(len(ordered) - 1, int(q * len(ordered)))] * 1000  # noqa: E731
        return {"p50": pick(0.5), "p99": pick(0.99), "max": ordered[-1] * 1000, "n": len(ordered), "lost": self.lost}


PING = b"GET /ping HTTP/1.1\r\nHost: 127.0.0.1:47890\r\n\r\n"
STOP = b"POST /stop HTTP/1.1\r\nHost: 127.0.0.1:47890\r\nContent-Length: 0\r\n\r\n"


def one_run(binary, kind, connections, seconds):
    env = dict(os.environ)
    env.pop("NOTIFY_SOCKET", None)
    service = subprocess.Popen([binary], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, env=env)
    try:
        wait_port(HELPER_PORT, service, timeout=30)
        askers = [Asker(PING, 0.01), Asker(STOP, 0.05)]
        flood = subprocess.Popen(
            ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", sys.executable, str(FLOODS),
             kind, str(connections), str(seconds), "reconnect"],
            stdout=subprocess.PIPE, text=True)
        assert flood.stdout.readline().strip() == "ready"
        cpu_before = cpu_seconds(service.pid)
        for asker in askers:
            asker.thread.start()
        out, _ = flood.communicate(timeout=seconds + 120)
        cpu_flood = cpu_seconds(service.pid) - cpu_before
        for asker in askers:
            asker.stop.set()
        for asker in askers:
            asker.thread.join()
        after = cpu_seconds(service.pid)
        time.sleep(3)
        cpu_after = cpu_seconds(service.pid) - after
        results = [json.loads(line) for line in out.splitlines() if line.startswith("{")]
    finally:
        service.send_signal(signal.SIGKILL)
        service.wait()
        wait_closed(HELPER_PORT)
    lasted = sorted(r["lasted_after_budget"] for r in results if r["lasted_after_budget"] is not None)
    return {
        "binary": binary, "kind": kind, "connections": connections,
        "ping": askers[0].percentiles(), "stop": askers[1].percentiles(),
        "opened": len(results), "cut": sum(1 for r in results if r["goaway"] == 11 and r["closed"]),
        "closed": sum(1 for r in results if r["closed"]),
        "lasted_p50": statistics.median(lasted) if lasted else None, "lasted_max": lasted[-1] if lasted else None,
        "cpu_flood": cpu_flood, "cpu_after": cpu_after,
    }


def cell(p):
    if p is None:
        return "none answered"
    lost = f", {p['lost']} lost" if p["lost"] else ""
    return f"{p['p50']:.1f} / {p['p99']:.1f} / {p['max']:.0f}{lost}"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binaries", nargs="+")
    parser.add_argument("--seconds", type=float, default=10)
    parser.add_argument("--connections", type=int, nargs="+", default=[4, 50])
    parser.add_argument("--kinds", nargs="+", default=list(KINDS))
    args = parser.parse_args()
    builds = [b.split("=", 1) for b in args.binaries]
    print("| flood | conns | build | GET /ping ms p50 / p99 / max | POST /stop ms p50 / p99 / max "
          "| connections opened / cut (GOAWAY 11) | lasted past budget s, median / max "
          "| service CPU s during / 3 s after |")
    print("|---|---|---|---|---|---|---|---|")
    for kind in args.kinds:
        for connections in args.connections:
            for name, binary in builds:
                r = one_run(binary, kind, connections, args.seconds)
                lasted = "-" if r["lasted_max"] is None else f"{r['lasted_p50']:.3f} / {r['lasted_max']:.3f}"
                print(f"| {kind} | {connections} | {name} | {cell(r['ping'])} | {cell(r['stop'])} "
                      f"| {r['opened']} / {r['cut']} | {lasted} | {r['cpu_flood']:.1f} / {r['cpu_after']:.1f} |",
                      flush=True)


if __name__ == "__main__":
    main()
