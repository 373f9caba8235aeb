"""Frames that move no request on are a budget per connection: a flooder
that spends it gets a GOAWAY (ENHANCE_YOUR_CALM) and its connection closes,
while the clients beside it are served; heavy clients that mean well (many
requests at once, large answers read through window updates) never reach it."""
import json
import re
import shutil
import subprocess
from pathlib import Path

import h2.settings
import pytest

from conftest import child_actions, wait_until
from floods import FRAME_KINDS
from pressure import PYTHON, Pinger
from wire import H2Client

FLOODS = Path(__file__).resolve().parent / "floods.py"
ENHANCE_YOUR_CALM = 0xB
# A generous bound: the service cuts a flooder within milliseconds of its
# budget, which it spends in a fraction of a second.
FLOOD_SECONDS = 5


def flood(kind, connections, seconds=FLOOD_SECONDS):
    """floods.py run as nobody: one result per connection."""
    proc = subprocess.Popen(
        ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
         PYTHON, str(FLOODS), kind, str(connections), str(seconds)],
        stdout=subprocess.PIPE, text=True)
    try:
        out, _ = proc.communicate(timeout=seconds + 30)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    lines = out.splitlines()
    assert lines and lines[0] == "ready", out
    return [json.loads(line) for line in lines[1:]]


@pytest.mark.parametrize("kind", FRAME_KINDS)
def test_a_flooder_is_told_to_calm_down_and_closed_while_its_neighbours_are_served(service, kind):
    with Pinger(interval=0.05, timeout=10) as pinger, H2Client() as neighbour:
        results = flood(kind, 2)
        # An HTTP/2 client beside the flood is served, its connection open.
        assert neighbour.request("GET", "/ping").status == 200
        assert neighbour.terminated is None
    assert [(r["goaway"], r["closed"]) for r in results] == [(ENHANCE_YOUR_CALM, True)] * 2, results
    assert pinger.missed == 0 and pinger.answered > 0


def test_many_requests_at_once_from_h2load_stay_within_the_budget(service):
    h2load = shutil.which("h2load")
    assert h2load, "h2load (nghttp2-client) is missing"
    out = subprocess.run([h2load, "-n", "20000", "-c", "64", "-m", "10", "http://127.0.0.1:47890/ping"],
                         capture_output=True, text=True, timeout=120).stdout
    assert re.search(r"requests: 20000 total, 20000 started, 20000 done, 20000 succeeded, 0 failed", out), out


def test_repeated_requests_from_nghttp_stay_within_the_budget(service):
    nghttp = shutil.which("nghttp")
    assert nghttp, "nghttp (nghttp2-client) is missing"
    # The URI asked 200 times at once on one connection (below the 256 open
    # streams), with nghttp's PRIORITY frames and its window updates.
    run = subprocess.run([nghttp, "-n", "-s", "-m", "200", "http://127.0.0.1:47890/ping"],
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    assert len(re.findall(r"^\s*\d+\s.*\s200\s.*/ping$", run.stdout, re.M)) == 200, run.stdout[-2000:]


def test_large_answers_read_through_window_updates_stay_within_the_budget(service, test_child):
    # 6.5 MiB of log: each read of it comes back in some 400 DATA frames, and
    # the client gives back a small window after each, several times over
    # the budget in all.
    size = 101 * 65536 + 10
    assert service.start(test_child, child_actions(("fill", size, b"0123456789abcdef"), ("write", b"\n")))[2] == b""
    # The last 100 entries: 99 of 65,536 octets and one of 10, each with its
    # line feed, joined by line feeds.
    expected = 99 * 65537 + 11 + 99
    assert wait_until(lambda: len(service.logs()) == expected, 20)
    with H2Client() as client:
        client.conn.update_settings({h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: 16384})
        client._flush()
        for _ in range(6):
            response = client.request("GET", "/logs")
            assert (response.status, len(response.body)) == (200, expected)
        assert client.terminated is None
