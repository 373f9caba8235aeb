"""Load: GET /ping and GET /logs from many HTTP/1.1 connections (wrk) and
HTTP/2 streams (h2load and python3-h2), while other clients start and stop
the child in a loop over both protocols.

Every response is checked; never more than one direct child of the service
is alive; after each round the service's descriptors and threads come back
to the baseline, and its VmRSS to within 16 MiB of it. The baseline is taken
after a warm-up round of the same load.
"""
import json
import os
import re
import subprocess
from pathlib import Path

from watch import (ChildWatch, Loops, check_bound, e2e, live_children, mib, quiet, scaled, settled,
                   siblings_seen_at_launch)
from wire import HOST, PORT, H2Client

URL = f"http://{HOST}:{PORT}"
LUA = Path(__file__).with_name("load.lua")
PREFIX = b"load-"
CHILD_LINES = 20
WARM_UP_SECONDS = scaled(4, 20)
ROUND_SECONDS = scaled(6, 30)
ROUNDS = scaled(1, 3)
RSS_ALLOWANCE_KIB = 16 * 1024
LOGS = re.compile(rb"(%s\d+\n)(\n%s\d+\n){0,99}" % (PREFIX, PREFIX))


def check_logs(status, content_type, body):
    assert (status, content_type) == (200, "text/plain")
    assert body == b"" or LOGS.fullmatch(body), body[:300]


def check_ping(status, content_type, body, digest):
    assert (status, content_type, body) == (200, "text/plain; charset=utf-8", digest)


def run_wrk(seconds, digest):
    env = dict(os.environ, HELPER_LOAD_DIGEST=digest.decode(), HELPER_LOAD_PREFIX=PREFIX.decode())
    return subprocess.Popen(["wrk", "-t2", "-c32", f"-d{seconds}s", "--timeout", "30s", "-s", str(LUA), URL],
                            env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)


def wrk_figures(proc):
    out, _ = proc.communicate(timeout=300)
    assert proc.returncode == 0, out
    done = int(re.search(r"(\d+) requests in", out).group(1))
    checked = re.search(r"checked (\d+) (\d+) (\d+)", out)
    pings, logs, wrong = (int(n) for n in checked.groups())
    assert "Socket errors" not in out and "Non-2xx" not in out, out
    assert wrong == 0, out
    assert pings + logs == done and pings > 0 and logs > 0, out
    return pings, logs


def run_h2load(seconds):
    return subprocess.Popen(["h2load", "-c8", "-m10", "-D", str(seconds), f"{URL}/ping"],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)


def h2load_figures(proc):
    out, _ = proc.communicate(timeout=300)
    assert proc.returncode == 0, out
    done, succeeded, failed, errored, timeout = (int(n) for n in re.search(
        r"requests: \d+ total, \d+ started, (\d+) done, (\d+) succeeded, (\d+) failed, (\d+) errored, "
        r"(\d+) timeout", out).groups())
    assert (failed, errored, timeout) == (0, 0, 0) and succeeded == done > 0, out
    assert re.search(r"status codes: %d 2xx, 0 3xx, 0 4xx, 0 5xx" % done, out), out
    data = int(re.search(r"\((\d+)\) data", out).group(1))
    assert data == 64 * done, out  # every body the 64 characters of the digest
    return done


class Http2Checker:
    """Pings and logs over HTTP/2, ten streams at a time, every body checked;
    a new connection every twenty rounds."""

    def __init__(self, digest):
        self.digest = digest
        self.client = None
        self.rounds = 0

    def step(self):
        if self.client is None or self.rounds % 20 == 0:
            if self.client:
                self.client.close()
            self.client = H2Client()
        self.rounds += 1
        streams = [(path, self.client.send_headers("GET", path)) for path in ("/ping", "/logs") * 5]
        for path, stream_id in streams:
            response = self.client.wait(stream_id)
            assert response.reset is None
            if path == "/ping":
                check_ping(response.status, response.header("content-type"), response.body, self.digest)
            else:
                check_logs(response.status, response.header("content-type"), response.body)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.client:
            self.client.close()


def child_loop_over_http1(service, test_child):
    arg = e2e.child_actions(("lines", CHILD_LINES, PREFIX), "sleep")

    def step():
        status, headers, body = service.start(test_child, arg)
        assert (status, body) == (200, b"")
        status, headers, body = service.request("GET", "/logs")
        check_logs(status, headers["content-type"], body)
        assert service.request("POST", "/stop")[::2] == (200, b"")
    return step


def child_loop_over_http2(test_child):
    body = json.dumps({"path": str(test_child), "arg": e2e.child_actions(("lines", CHILD_LINES, PREFIX), "sleep")})

    def step():
        with H2Client() as client:
            for _ in range(10):
                response = client.request("POST", "/start", [("content-type", "application/json")], body)
                assert (response.status, response.body) == (200, b"")
                response = client.request("POST", "/stop")
                assert (response.status, response.body) == (200, b"")
    return step


def load_round(service, test_child, seconds, digest):
    """One round of the whole load; returns its figures. The child slot is
    empty at the end."""
    checker = Http2Checker(digest)
    with checker, ChildWatch(service.proc.pid) as watch, \
            Loops(h1_children=child_loop_over_http1(service, test_child),
                  h2_children=child_loop_over_http2(test_child),
                  h2_checks=checker.step) as loops:
        wrk, h2load = run_wrk(seconds, digest), run_h2load(seconds)
        pings, logs = wrk_figures(wrk)
        h2_pings = h2load_figures(h2load)
        counts = loops.counts()
    assert service.request("POST", "/stop")[::2] == (200, b"")
    assert watch.max_alive <= 1, f"{watch.max_alive} direct children alive at once"
    assert siblings_seen_at_launch(service) == {}, "a child found another child of the service alive"
    assert live_children(service.proc.pid) == []
    return (f"HTTP/1.1 (wrk, 32 connections) {pings} pings + {logs} logs; HTTP/2 (h2load, 8 connections x 10 "
            f"streams) {h2_pings} pings; python3-h2 {counts['h2_checks'] * 10} checked streams; child started and "
            f"stopped {counts['h1_children']} times over HTTP/1.1 and {counts['h2_children'] * 10} over HTTP/2; "
            f"at most {watch.max_alive} child alive in {watch.samples} samples")


def test_load_leaves_descriptors_threads_and_memory_as_they_were(service, test_child, report):
    pid = service.proc.pid
    digest = service.request("GET", "/ping")[2]
    report(f"warm-up round ({WARM_UP_SECONDS} s): " + load_round(service, test_child, WARM_UP_SECONDS, digest))
    baseline = quiet(pid)
    report(f"baseline after warm-up: {baseline}")
    for number in range(1, ROUNDS + 1):
        figures = load_round(service, test_child, ROUND_SECONDS, digest)
        after = settled(pid, baseline)
        report(f"round {number} ({ROUND_SECONDS} s): {figures}; afterwards {after}, "
               f"VmRSS {after.rss_kib - baseline.rss_kib:+d} KiB, peak {mib(after.hwm_kib)}")
        assert (after.fds, after.threads) == (baseline.fds, baseline.threads), f"baseline {baseline}, now {after}"
        check_bound(after.rss_kib <= baseline.rss_kib + RSS_ALLOWANCE_KIB,
                    f"VmRSS {mib(after.rss_kib)}, more than 16 MiB over the baseline {mib(baseline.rss_kib)}")
