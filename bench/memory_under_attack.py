#!/usr/bin/python3
"""Memory under attack: the service's VmRSS while each attack runs and after
it ends, its VmHWM, and how a well-behaved client fared meanwhile.

    bench/memory_under_attack.py [--service PATH] [--seconds S] [--scale F]

As root. Runs in a network namespace of its own (it re-executes itself
under `unshare --net`), starts the service (default
build/tests/helper-test-service, ceiling 256 MiB) once per attack with
RLIMIT_NOFILE 16,384, and runs the attackers of tests/e2e/attackers.py as
`nobody`. --scale multiplies the connection counts (1 by default: every
attack holds well over the default ceiling in a service without one).
Prints a markdown table.
"""
import argparse
import os
import subprocess
import sys
import time
from pathlib import Path

SOURCE = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(SOURCE / "tests" / "e2e"))

from conftest import child_actions, port_open, wait_until  # noqa: E402
from pressure import Attack, Pinger, limit_descriptors, status_kib  # noqa: E402

LOG_LINE = b"x" * 60000 + b"\n"

# name: [(kind, connections, argument)], at scale 1
ATTACKS = {
    "unfinished HTTP/1 heads (1,000 x 397 KB)": [("heads", 1000, 397000)],
    "idle HTTP/2 connections (10,000)": [("idle-h2", 10000, None)],
    "idle HTTP/1 connections (10,000)": [("idle", 10000, None)],
    "stalled /logs readers (8 connections x 16 streams, 6 MB log)": [("stalled-logs", 8, 16)],
    "all together": [("heads", 500, 397000), ("idle-h2", 4000, None), ("idle", 4000, None),
                     ("stalled-logs", 8, 16)],
}


def mib(kib):
    return f"{kib / 1024:.1f}"


def fill_the_log(service_path, test_child):
    import http.client
    import json
    conn = http.client.HTTPConnection("127.0.0.1", 47890, timeout=30)
    body = json.dumps({"path": str(test_child), "arg": child_actions(("repeat", 100, LOG_LINE), "sleep")})
    conn.request("POST", "/start", body, {"Content-Type": "application/json"})
    assert conn.getresponse().read() == b""

    def full():
        c = http.client.HTTPConnection("127.0.0.1", 47890, timeout=30)
        c.request("GET", "/logs")
        return len(c.getresponse().read()) >= 100 * len(LOG_LINE)
    assert wait_until(full, 30), "the log did not fill"


def run_one(service_path, name, attacks, seconds, scale):
    proc = subprocess.Popen([service_path], stderr=subprocess.DEVNULL, preexec_fn=limit_descriptors(16384, 16384))
    try:
        assert wait_until(port_open), "the service did not listen"
        pid = proc.pid
        if any(kind == "stalled-logs" for kind, _, _ in attacks):
            fill_the_log(service_path, Path(service_path).parent / "helper-test-child")
        before = status_kib(pid, "VmRSS")
        running = []
        with Pinger(interval=0.1, timeout=5.0) as pinger:
            for kind, count, arg in attacks:
                running.append(Attack(kind, max(1, int(count * scale)) if kind != "stalled-logs" else count, arg))
            samples = []
            deadline = time.monotonic() + seconds
            while time.monotonic() < deadline:
                samples.append(status_kib(pid, "VmRSS"))
                time.sleep(0.2)
            for attack in running:
                attack.stop()
        time.sleep(1)
        after = status_kib(pid, "VmRSS")
        peak = status_kib(pid, "VmHWM")
        opened = sum(a.ready for a in running)
        shed = sum(a.closed or 0 for a in running)
        return (f"| {name} | {mib(before)} | {mib(max(samples))} | {mib(peak)} | {mib(after)} | "
                f"{shed:,} of {opened:,} | {pinger.answered} of {pinger.answered + pinger.missed}, "
                f"slowest {pinger.slowest * 1000:.0f} ms |")
    finally:
        proc.terminate()
        proc.wait()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--service", default=str(SOURCE / "build" / "tests" / "helper-test-service"))
    parser.add_argument("--seconds", type=float, default=8.0)
    parser.add_argument("--scale", type=float, default=1.0)
    args = parser.parse_args()
    if os.environ.get("HELPER_BENCH_NETNS") != "1":
        os.execvp("unshare", ["unshare", "--net", "--", "sh", "-c",
                              "ip link set lo up && sysctl -qw net.ipv4.ip_local_port_range='49152 60999' && "
                              "HELPER_BENCH_NETNS=1 exec /usr/bin/python3 \"$0\" \"$@\"", __file__] + sys.argv[1:])
    print("| attack | VmRSS before (MiB) | VmRSS while held, most (MiB) | VmHWM (MiB) | VmRSS 1 s after (MiB) "
          "| connections the service closed | GET /ping answered |")
    print("|---|---|---|---|---|---|---|")
    for name, attacks in ATTACKS.items():
        print(run_one(args.service, name, attacks, args.seconds, args.scale), flush=True)


if __name__ == "__main__":
    main()
