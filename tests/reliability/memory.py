#!/usr/bin/python3
"""Memory of the service under clients that hold much and clients that stay
long: measured, and printed as figures.

  tests/reliability/memory.py [--long] [--check] [--build DIR]

Three scenarios, each against a service of its own (a fresh process, so that
its VmHWM is the peak of that scenario alone):

  unfinished bodies   HTTP/2 connections each open POST /start streams and
                      send up to 60,000 bytes of body on each, as far as the
                      windows allow, never ending one; GET /ping is asked
                      meanwhile over HTTP/1.1 and HTTP/2
                      short: 2 connections x 500 streams; long: 10 x 2,000
  sequential requests one HTTP/2 connection making GET /ping requests one
                      after another; VmRSS after the first 10,000 and at the end
                      short: 50,000 requests; long: 1,000,000
  endless line        a child that writes to standard error without a line
                      feed; VmHWM once its reader is done
                      short: 32 MiB; long: 256 MiB

Targets (long form): VmHWM under 160 MiB with every ping answered; VmRSS at
the end within 8 MiB of the figure after 10,000 requests. --check makes the
exit status 1 when a target is missed. Run as root: the service runs in a
network namespace of its own, so the fixed port is free.
"""
import argparse
import contextlib
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

from watch import MiB, e2e, mib, quiet, settled, vitals  # noqa: E402
from rawh2 import (DATA, END_HEADERS, END_STREAM, GOAWAY, HEADERS, MAX_WINDOW, REFUSED_STREAM,  # noqa: E402
                   RST_STREAM, RawH2, frame, request_headers, settings, static_get, window_update)
from wire import H2Client  # noqa: E402

BODY_BYTES = 60000
PEAK_TARGET_KIB = 160 * 1024
FLAT_TARGET_KIB = 8 * 1024
SIZES = {
    False: {"connections": 2, "streams": 500, "requests": 50000, "line": 32 * MiB},
    True: {"connections": 10, "streams": 2000, "requests": 1000000, "line": 256 * MiB},
}


# --- GET /ping while the service is busy ---------------------------------------------

class Pinger:
    """Asks GET /ping every 50 ms, over HTTP/1.1 and HTTP/2 in turn, each on
    a fresh connection: how many were answered right, and the slowest."""

    def __init__(self, service, digest):
        self.service = service
        self.digest = digest
        self.answered = 0
        self.failed = []
        self.slowest = 0.0
        self._halt = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _ping(self, http2):
        if http2:
            with H2Client() as client:
                response = client.request("GET", "/ping")
                return response.status, response.body
        status, _, body = self.service.request("GET", "/ping")
        return status, body

    def _run(self):
        count = 0
        while not self._halt.is_set():
            began = time.monotonic()
            try:
                answer = self._ping(count % 2 == 1)
            except Exception as error:  # counted, not raised: the figure is how many failed
                answer = repr(error)
            self.slowest = max(self.slowest, time.monotonic() - began)
            if answer == (200, self.digest):
                self.answered += 1
            else:
                self.failed.append(answer)
            count += 1
            self._halt.wait(0.05)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._halt.set()
        self._thread.join(60)

    def __str__(self):
        return (f"GET /ping answered {self.answered} of {self.answered + len(self.failed)}, "
                f"slowest {self.slowest * 1000:.0f} ms")


# --- scenario: unfinished bodies -----------------------------------------------

def hold_bodies(streams, stall, figures):
    """One connection: `streams` POST /start streams, then up to BODY_BYTES
    on each as the connection window allows; gives up waiting for the window
    after `stall` seconds without an update. The connection stays open."""
    conn = RawH2(timeout=60)
    headers = request_headers("POST", "/start", [("content-type", "application/json")])
    ids = [2 * n + 1 for n in range(streams)]
    for stream_id in ids:
        conn.send(frame(HEADERS, END_HEADERS, stream_id, conn.encode(headers)))
    refused, other = set(), []

    def take(frames):
        for frame_type, _, stream_id, payload in frames:
            if frame_type == RST_STREAM:
                code = int.from_bytes(payload, "big")
                refused.add(stream_id) if code == REFUSED_STREAM else other.append(("reset", code))
            elif frame_type == GOAWAY:
                other.append(("goaway", int.from_bytes(payload[4:8], "big")))
    take(conn.poll(0.5))
    chunk = b" " * 16384
    sent, held_back = 0, False
    for stream_id in ids:
        left = BODY_BYTES
        while left and stream_id not in refused and not held_back:
            if conn.window <= 0:
                waited = time.monotonic()
                while conn.window <= 0 and time.monotonic() - waited < stall and not conn.closed:
                    take(conn.poll(0.1))
                if conn.window <= 0:
                    held_back = True
                    break
            n = min(left, conn.window, len(chunk))
            conn.send(frame(DATA, 0, stream_id, chunk[:n]))
            conn.window -= n
            left -= n
            sent += n
            take(conn.poll(0))
        if held_back:
            break
    take(conn.poll(0.2))
    figures["sent"].append(sent)
    figures["refused"].append(len(refused))
    figures["other"].extend(other)
    figures["held_back"].append(held_back)
    return conn


def unfinished_bodies(service, connections, streams, stall=1.0):
    pid = service.proc.pid
    digest = service.request("GET", "/ping")[2]
    before = quiet(pid)
    figures = {"sent": [], "refused": [], "other": [], "held_back": []}
    held = []
    with Pinger(service, digest) as pinger:
        threads = [threading.Thread(target=lambda: held.append(hold_bodies(streams, stall, figures)))
                   for _ in range(connections)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        time.sleep(1.0)  # held a moment longer, pings still asked
        holding = vitals(pid)
    for conn in held:
        conn.close()
    after = settled(pid, before)
    return {
        "vitals_before": before, "vitals_holding": holding, "vitals_after": after,
        "peak_kib": after.hwm_kib, "pinger": pinger,
        "body_bytes_let_in": sum(figures["sent"]), "streams_refused": sum(figures["refused"]),
        "connections_held_back": sum(figures["held_back"]), "other_errors": figures["other"],
        "text": (f"{connections} connections x {streams} streams x {BODY_BYTES} unfinished body bytes: "
                 f"VmRSS {mib(before.rss_kib)} before, {mib(holding.rss_kib)} while held, peak (VmHWM) "
                 f"{mib(after.hwm_kib)}, {mib(after.rss_kib)} after the close; body bytes let in "
                 f"{sum(figures['sent']) / MiB:.1f} MiB ({sum(figures['held_back'])} of {connections} connections "
                 f"held back by the window), {sum(figures['refused'])} streams refused, other errors "
                 f"{figures['other'] or 'none'}; {pinger}"),
    }


# --- scenario: sequential requests ---------------------------------------------

def sequential_requests(service, total, mark=10000, points=10):
    pid = service.proc.pid
    digest = service.request("GET", "/ping")[2]
    before = quiet(pid)
    conn = RawH2(timeout=60, first=settings(initial_window_size=MAX_WINDOW))
    conn.send(window_update(0, MAX_WINDOW - 65535))
    block = static_get("/ping")
    series, wrong = [], 0
    at_mark = None
    began = time.monotonic()
    for n in range(1, total + 1):
        stream_id = 2 * n - 1
        conn.send(frame(HEADERS, END_HEADERS | END_STREAM, stream_id, block))
        status_ok, body = False, b""
        while True:
            frame_type, flags, got, payload = conn.next_frame()
            if got != stream_id:
                continue
            if frame_type == HEADERS:
                status_ok = payload[:1] == b"\x88"  # :status 200, static table entry 8
            elif frame_type == DATA:
                body += payload
            elif frame_type == RST_STREAM:
                break
            if flags & END_STREAM:
                break
        if not (status_ok and body == digest):
            wrong += 1
        if n == mark:
            at_mark = vitals(pid)
        if n % (total // points) == 0:
            series.append(vitals(pid).rss_kib)
    seconds = time.monotonic() - began
    end = vitals(pid)
    conn.close()
    after = settled(pid, before)
    return {
        "at_mark": at_mark, "end": end, "wrong": wrong, "growth_kib": end.rss_kib - at_mark.rss_kib,
        "text": (f"{total} sequential GET /ping on one HTTP/2 connection in {seconds:.0f} s, {wrong} wrong: VmRSS "
                 f"{mib(before.rss_kib)} before, {mib(at_mark.rss_kib)} after {mark}, {mib(end.rss_kib)} at the end "
                 f"({(end.rss_kib - at_mark.rss_kib) / 1024:+.1f} MiB), {mib(after.rss_kib)} once closed; every "
                 f"{total // points}: {', '.join(f'{kib / 1024:.0f}' for kib in series)} MiB"),
    }


# --- scenario: a line without end ----------------------------------------------

def endless_line(service, test_child, size):
    pid = service.proc.pid
    before = quiet(pid)
    unit = b"x" * 64
    assert service.start(test_child, e2e.child_actions(("repeat", size // len(unit), unit)))[::2] == (200, b"")
    (record,) = service.wait_for_record(timeout=60).values()
    pipe = record["fds"]["2"]
    began = time.monotonic()
    assert e2e.wait_until(lambda: not e2e.holds_descriptor(pid, pipe), 600, 0.1), "reader never finished"
    seconds = time.monotonic() - began
    done = vitals(pid)
    body = service.request("GET", "/logs")[2]
    entries = body[:-1].split(b"\n\n") if body else []
    service.request("POST", "/stop")
    return {
        "peak_kib": done.hwm_kib, "growth_kib": done.hwm_kib - before.rss_kib,
        "text": (f"{size // MiB} MiB without a line feed, read in {seconds:.1f} s: VmRSS {mib(before.rss_kib)} "
                 f"before, peak (VmHWM) {mib(done.hwm_kib)}, {mib(done.rss_kib)} once read; the logs then hold "
                 f"{len(entries)} entries, {len(body)} bytes, the longest {max(map(len, entries), default=0)}"),
    }


# --- as a script ---------------------------------------------------------------

@contextlib.contextmanager
def running_service():
    """The test service, started in the current (private) network namespace,
    and ended with whatever it started."""
    records = tempfile.mkdtemp(prefix="helper-memory-")
    env = dict(os.environ, HELPER_TEST_RECORD_DIR=records)
    env.pop("NOTIFY_SOCKET", None)
    proc = subprocess.Popen([str(e2e.binary("helper-test-service"))], env=env, stderr=subprocess.DEVNULL)
    service = e2e.Service(proc, records)
    try:
        assert e2e.wait_until(lambda: e2e.port_open() or proc.poll() is not None), "service did not listen"
        yield service
    finally:
        service.stop_service()
        e2e.kill_recorded_children(records)
        shutil.rmtree(records, ignore_errors=True)


def in_private_namespace(argv):
    """Runs this script again in a network namespace of its own, unless it already is in one."""
    if os.environ.get("HELPER_MEMORY_NETNS") == "1":
        return None
    inner = ("ip link set lo up && sysctl -qw net.ipv4.ip_local_port_range='49152 60999' && "
             "HELPER_MEMORY_NETNS=1 exec \"$0\" \"$@\"")
    return subprocess.call(["unshare", "--net", "--", "sh", "-c", inner, sys.executable, *argv])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--long", action="store_true", help="the long form (the targets' own sizes)")
    parser.add_argument("--check", action="store_true", help="exit status 1 when a target is missed")
    parser.add_argument("--build", help="build directory (default: ./build of the source tree)")
    args = parser.parse_args()
    if args.build:
        os.environ["HELPER_BUILD_DIR"] = str(Path(args.build).resolve())
        e2e.BUILD_DIR = Path(os.environ["HELPER_BUILD_DIR"])
    status = in_private_namespace([str(Path(__file__).resolve()), *sys.argv[1:]])
    if status is not None:
        return status
    sizes = SIZES[args.long]
    missed = []
    print(f"memory figures, {'long' if args.long else 'short'} form", flush=True)

    with running_service() as service:
        held = unfinished_bodies(service, sizes["connections"], sizes["streams"])
    print("unfinished bodies:", held["text"], flush=True)
    if args.long:
        verdict = held["peak_kib"] < PEAK_TARGET_KIB and not held["pinger"].failed
        print(f"  target: VmHWM under 160 MiB while every ping is answered: {'met' if verdict else 'MISSED'}")
        missed += [] if verdict else ["unfinished bodies"]

    with running_service() as service:
        sequential = sequential_requests(service, sizes["requests"])
    print("sequential requests:", sequential["text"], flush=True)
    if args.long:
        verdict = sequential["growth_kib"] <= FLAT_TARGET_KIB and sequential["wrong"] == 0
        print(f"  target: within 8 MiB after the first 10000: {'met' if verdict else 'MISSED'}")
        missed += [] if verdict else ["sequential requests"]

    with running_service() as service:
        line = endless_line(service, e2e.binary("helper-test-child"), sizes["line"])
    print("endless line:", line["text"], flush=True)

    if args.long:
        print("targets missed:", ", ".join(missed) or "none")
    return 1 if args.check and missed else 0


if __name__ == "__main__":
    sys.exit(main())
