#!/usr/bin/env python3
"""POST /stop and GET /ping while starts of the allowed program are opened
and reset at once (run it through bench/stop_first.sh):

    stop_first.py [--seconds S] [--attackers N] label=<build dir>...

For each build tree, its test service (helper-test-service, whose allowed
program is helper-test-child) runs in this namespace. N connections, as
nobody, send POST /start of the allowed program over HTTP/2 and reset each
stream (CANCEL) as soon as its body is sent, for S seconds; beside them, as
root, one keep-alive HTTP/1.1 connection asks GET /ping every 10 ms and
another POST /stop every 100 ms. Printed as a markdown table: ping and stop
latency (p50 / p99 / max), the launches the attackers caused (children that
recorded themselves) and the service's CPU time.

Launches are counted by the process ids taken in the benchmark's own PID
namespace (/proc/sys/kernel/ns_last_pid): each launch takes two, the child
and its standard-error reader thread, and nothing else here starts a
process or a thread during the run. "launches during a stop" is that count
from right before a stop is sent to its answer.
"""
import argparse
import json
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

PORT = 47890
TICKS = os.sysconf("SC_CLK_TCK")


def last_pid():
    with open("/proc/sys/kernel/ns_last_pid") as f:
        return int(f.read())


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def attack(child, seconds):
    """One connection of starts opened and reset; reconnects when cut."""
    import h2.config
    import h2.connection
    import h2.errors
    body = json.dumps({"path": child, "arg": "attack"}).encode()
    headers = [(":method", "POST"), (":path", "/start"), (":scheme", "http"),
               (":authority", f"127.0.0.1:{PORT}"), ("content-type", "application/json")]
    deadline = time.monotonic() + seconds
    print("ready", flush=True)
    while time.monotonic() < deadline:
        try:
            sock = socket.create_connection(("127.0.0.1", PORT), timeout=5)
            conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
            conn.initiate_connection()
            sock.sendall(conn.data_to_send())
            sock.setblocking(False)
            while time.monotonic() < deadline:
                stream_id = conn.get_next_available_stream_id()
                conn.send_headers(stream_id, headers)
                conn.send_data(stream_id, body, end_stream=True)
                conn.reset_stream(stream_id, h2.errors.ErrorCodes.CANCEL)
                sock.setblocking(True)
                sock.sendall(conn.data_to_send())
                sock.setblocking(False)
                try:
                    data = sock.recv(65536)
                    if not data:
                        break
                    conn.receive_data(data)
                except BlockingIOError:
                    pass
                time.sleep(0.001)
        except Exception:  # cut by the service: connect again
            time.sleep(0.01)
        finally:
            try:
                sock.close()
            except Exception:
                pass


class Asker(threading.Thread):
    """One request again and again on a keep-alive HTTP/1.1 connection."""

    def __init__(self, request, interval, stop):
        super().__init__(daemon=True)
        self.request, self.interval, self.stop = request, interval, stop
        self.latencies, self.failures, self.launches = [], 0, []

    def run(self):
        sock, buffer = None, b""
        while not self.stop.is_set():
            try:
                if sock is None:
                    sock, buffer = socket.create_connection(("127.0.0.1", PORT), timeout=30), b""
                pids_before = last_pid()
                began = time.monotonic()
                sock.sendall(self.request)
                while b"\r\n\r\n" not in buffer:
                    chunk = sock.recv(65536)
                    if not chunk:
                        raise EOFError
                    buffer += chunk
                head, buffer = buffer.split(b"\r\n\r\n", 1)
                length = next(int(line.split(b":")[1]) for line in head.split(b"\r\n")
                              if line.lower().startswith(b"content-length:"))
                while len(buffer) < length:
                    buffer += sock.recv(65536)
                buffer = buffer[length:]
                self.latencies.append((time.monotonic() - began) * 1000)
                self.launches.append((last_pid() - pids_before) // 2)
            except (OSError, EOFError):
                self.failures += 1
                sock = None
            time.sleep(self.interval)


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(len(ordered) * fraction))] if ordered else float("nan")


def figures(values):
    return f"{percentile(values, 0.5):.1f} / {percentile(values, 0.99):.1f} / {max(values or [0]):.1f}"


def run(label, build, seconds, attackers):
    tests = Path(build) / "tests"
    child = str((tests / "helper-test-child").resolve())
    records = tempfile.mkdtemp(prefix="helper-stop-first-")
    os.chmod(records, 0o777)
    env = dict(os.environ, HELPER_TEST_RECORD_DIR=records)
    service = subprocess.Popen([str(tests / "helper-test-service")], env=env, stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            try:
                socket.create_connection(("127.0.0.1", PORT), timeout=1).close()
                break
            except OSError:
                time.sleep(0.05)
        flooders = [subprocess.Popen(["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                                      sys.executable, __file__, "attack", child, str(seconds)],
                                     stdout=subprocess.PIPE, text=True) for _ in range(attackers)]
        for flooder in flooders:
            assert flooder.stdout.readline().strip() == "ready"
        cpu_before = cpu_seconds(service.pid)
        pids_at_start = last_pid()
        stop = threading.Event()
        host = f"Host: 127.0.0.1:{PORT}\r\n".encode()
        ping = Asker(b"GET /ping HTTP/1.1\r\n" + host + b"\r\n", 0.01, stop)
        stopper = Asker(b"POST /stop HTTP/1.1\r\n" + host + b"Content-Length: 0\r\n\r\n", 0.1, stop)
        ping.start()
        stopper.start()
        time.sleep(seconds)
        stop.set()
        ping.join(30)
        stopper.join(30)
        cpu = cpu_seconds(service.pid) - cpu_before
        for flooder in flooders:
            flooder.wait(30)
        launches = (last_pid() - pids_at_start) // 2
        recorded = len(list(Path(records).glob("*.json")))
        rss = 0
        with open(f"/proc/{service.pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    rss = int(line.split()[1]) // 1024
        during = stopper.launches
        print(f"| {label} | {figures(ping.latencies)} | {figures(stopper.latencies)} | {len(stopper.latencies)} "
              f"| {percentile(during, 0.5)} / {percentile(during, 0.99)} / {max(during or [0])} "
              f"| {launches} ({recorded} recorded) | {cpu:.1f} | {rss} |", flush=True)
    finally:
        service.terminate()
        service.wait(30)


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "attack":
        attack(sys.argv[2], float(sys.argv[3]))
        return
    parser = argparse.ArgumentParser()
    parser.add_argument("builds", nargs="+", help="label=<build dir>")
    parser.add_argument("--seconds", type=float, default=10)
    parser.add_argument("--attackers", type=int, default=4)
    args = parser.parse_args()
    print("| build | GET /ping ms p50 / p99 / max | POST /stop ms p50 / p99 / max | stops answered "
          "| launches during a stop p50 / p99 / max | launches | service CPU s | VmHWM MiB |")
    print("|---|---|---|---|---|---|---|---|")
    for labelled in args.builds:
        label, build = labelled.split("=", 1)
        run(label, build, args.seconds, args.attackers)


if __name__ == "__main__":
    main()
