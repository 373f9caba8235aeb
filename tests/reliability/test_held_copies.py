"""What a client can make the service hold with little of its own: header
lists that repeat one long value from the HTTP/2 header table, and /logs
answers that clients never read, over HTTP/2 (windows shut, or opened wide
on a socket never read) and over HTTP/1. The attacks run as nobody
(attacker.py); the service's peak resident size while they hold must stay
within a bound, and a client that reads its answers is served meanwhile.
Without a bound on header lists and with a copy of the log for each answer,
each of these reached hundreds of MB."""
import json
import os
import subprocess
import time
from pathlib import Path

import pytest

import memory
from watch import check_bound, e2e, mib, quiet, vitals
from wire import H2Client

HERE = Path(__file__).resolve().parent
AS_NOBODY = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"]

# Peak resident size (VmHWM) over the resident size before the attack. The
# log alone is 2.5 MB; what each attack holds for itself is far less.
GROWTH_BOUND_KIB = 16 * 1024

LOG_LINES = 100          # what the log keeps
LOG_LINE_BYTES = 25000   # so the log is 2.5 MB
LOG_TEXT = b"\n".join(b"l" * LOG_LINE_BYTES + b"%d\n" % i for i in range(LOG_LINES))


class Attack:
    """attacker.py run as nobody: made on entry, held until exit."""

    def __init__(self, *args):
        self.args = [str(a) for a in args]
        self.seen = None

    def __enter__(self):
        self.proc = subprocess.Popen(AS_NOBODY + ["/usr/bin/python3", "-B", str(HERE / "attacker.py"), *self.args],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        if not line:
            self.proc.wait(30)
            pytest.fail(f"attacker {self.args} ended with {self.proc.returncode}")
        self.seen = json.loads(line)
        return self

    def __exit__(self, *exc):
        self.proc.stdin.close()
        try:
            self.proc.wait(60)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


@pytest.fixture
def full_log(service, test_child):
    """The log filled with 100 lines of 25,000 bytes by one child."""
    actions = e2e.child_actions(("lines", LOG_LINES, b"l" * LOG_LINE_BYTES))
    assert service.start(test_child, actions)[::2] == (200, b"")
    assert e2e.wait_until(lambda: service.logs() == LOG_TEXT, 60, 0.2), "the log was not filled"
    return service


def held_under(service, attack, report, settle=1.0):
    """Runs `attack` while a client asks GET /ping throughout; the figures
    while it holds, checked against the bound."""
    pid = service.proc.pid
    digest = service.request("GET", "/ping")[2]
    before = quiet(pid)
    with memory.Pinger(service, digest) as pinger, attack:
        time.sleep(settle)  # the service has taken in all it was sent
        holding = vitals(pid)
        served_logs = service.logs()
        with H2Client() as client:
            served_logs_h2 = client.request("GET", "/logs").body
    growth = holding.hwm_kib - before.rss_kib
    report(f"attacker {' '.join(attack.args)}: saw {attack.seen}; VmRSS {mib(before.rss_kib)} before, "
           f"{mib(holding.rss_kib)} while held, peak (VmHWM) {mib(holding.hwm_kib)}, {mib(growth)} over the "
           f"start; {pinger}")
    assert pinger.answered > 0 and not pinger.failed, pinger.failed[:3]
    check_bound(growth < GROWTH_BOUND_KIB, f"VmHWM grew {mib(growth)} under {attack.args}, not under "
                                           f"{mib(GROWTH_BOUND_KIB)}")
    return served_logs, served_logs_h2


@pytest.mark.parametrize("connections,streams", [(1, 1), (2, 3)])
def test_a_header_list_repeating_a_table_entry_is_refused_with_431(service, report, connections, streams):
    attack = Attack("header-table", connections, streams)
    held_under(service, attack, report)
    # Each stream gets its 431 and the connection goes on to answer a plain request.
    assert attack.seen["statuses"] == ([431] * streams + [200]) * connections


@pytest.mark.parametrize("connections", [1, 2])
def test_logs_readers_with_shut_windows_share_one_copy_of_the_log(full_log, report, connections):
    attack = Attack("stalled-logs", connections, 256)
    served = held_under(full_log, attack, report)
    assert attack.seen["heads"] == 256 * connections
    assert served == (LOG_TEXT, LOG_TEXT)


def test_logs_readers_that_open_their_windows_and_never_read_hold_no_copy(full_log, report):
    attack = Attack("stalled-logs", 1, 256, "open")
    served = held_under(full_log, attack, report, settle=2.0)
    assert served == (LOG_TEXT, LOG_TEXT)


def test_http1_connections_that_never_read_the_logs_share_one_copy(full_log, report):
    attack = Attack("unread-logs", 200)
    served = held_under(full_log, attack, report, settle=2.0)
    assert served == (LOG_TEXT, LOG_TEXT)
