#!/usr/bin/env python3
"""Two builds of the service side by side in one run: memory per idle
connection and the CPU an HTTP/2 GET /ping costs.

    bench/side_by_side.sh NAME=BINARY NAME=BINARY [--connections N] [--repetitions R]

Run through side_by_side.sh, which gives it a network namespace of its own.
Per binary and repetition, alternating between the binaries:
- memory per idle connection: the service freshly started, 8 connections
  opened and closed to warm it, then N connections held open after one
  GET /ping (HTTP/1.1), or after the preface and one GET /ping (HTTP/2,
  python3-h2); VmRSS growth divided by N (the openers of bench/compare.py);
- instructions per HTTP/2 GET /ping: the service under callgrind, h2load
  -t1 -c1 -m10 sending 2,000 and then 12,000 requests to fresh instances;
  (Ir(12,000) - Ir(2,000)) / 10,000, which does not depend on the load of
  the machine.
"""
import argparse
import os
import re
import signal
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from compare import HELPER_PORT, open_h1_idle, open_h2_idle, rss_kib, wait_closed, wait_port  # noqa: E402


def start(argv):
    env = dict(os.environ)
    env.pop("NOTIFY_SOCKET", None)
    proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            env=env)
    wait_port(HELPER_PORT, proc, timeout=60)
    return proc


def stop(proc):
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(timeout=30)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
    wait_closed(HELPER_PORT)


def idle_bytes(binary, protocol, connections):
    proc = start([binary])
    opener = open_h1_idle if protocol == "h1" else open_h2_idle
    try:
        for sock in [opener(HELPER_PORT) for _ in range(8)]:
            sock.close()
        time.sleep(0.5)
        before = rss_kib(proc.pid)
        socks = [opener(HELPER_PORT) for _ in range(connections)]
        time.sleep(1.0)
        after = rss_kib(proc.pid)
        for sock in socks:
            sock.close()
    finally:
        stop(proc)
    return (after - before) * 1024 / connections


def instructions(binary, requests):
    with tempfile.TemporaryDirectory() as work:
        out = Path(work) / "callgrind.out"
        proc = start(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}", binary])
        try:
            subprocess.run(["h2load", "-t1", "-c1", "-m10", "-n", str(requests),
                            f"http://127.0.0.1:{HELPER_PORT}/ping"], check=True, stdout=subprocess.DEVNULL)
        finally:
            stop(proc)
        summary = re.search(r"^summary: (\d+)", out.read_text(), re.MULTILINE)
        return int(summary.group(1))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("builds", nargs="+", help="NAME=BINARY")
    parser.add_argument("--connections", type=int, default=2000)
    parser.add_argument("--repetitions", type=int, default=3)
    args = parser.parse_args()
    builds = [b.split("=", 1) for b in args.builds]
    idle = {(name, p): [] for name, _ in builds for p in ("h1", "h2")}
    cpu = {name: [] for name, _ in builds}
    for repetition in range(args.repetitions):
        for name, binary in builds:
            for protocol in ("h1", "h2"):
                idle[(name, protocol)].append(idle_bytes(binary, protocol, args.connections))
            cpu[name].append((instructions(binary, 12000) - instructions(binary, 2000)) / 10000)
            print(f"repetition {repetition + 1}, {name}: h1 {idle[(name, 'h1')][-1]:.0f} B, "
                  f"h2 {idle[(name, 'h2')][-1]:.0f} B, {cpu[name][-1]:.0f} instructions", file=sys.stderr)
    print(f"| build | HTTP/1.1 idle, bytes per connection | HTTP/2 idle, bytes per connection | "
          f"instructions per HTTP/2 GET /ping |")
    print("|---|---|---|---|")
    for name, _ in builds:
        def cell(values):
            return f"{statistics.median(values):,.0f} [{min(values):,.0f}–{max(values):,.0f}]"
        print(f"| {name} | {cell(idle[(name, 'h1')])} | {cell(idle[(name, 'h2')])} | {cell(cpu[name])} |")


if __name__ == "__main__":
    main()
