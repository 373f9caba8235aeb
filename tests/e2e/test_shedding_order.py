"""At the memory ceiling the attacker goes first: the connection shed is
the one holding the most for the least progress, never a client that reads
its answers at a fair pace or waits between requests holding nothing.

Each attack runs as `nobody` against the service built with a ceiling of
32 MiB, beside legitimate clients (pressure.LegitClients): a persistent
HTTP/1.1 client and a persistent HTTP/2 client, each asking once a second,
and a /logs reader at 64 KiB/s. None of them may be closed; the service
stays under its ceiling plus the margin; a new connection is answered.

Each local account has an equal share of the ceiling: the account holding
most gives up its connections first, so a burst of an attacker's new
connections costs the clients of another account nothing, whichever of
the two is root."""
import threading
import time

import pytest

from conftest import child_actions, wait_until
from pressure import (SANITIZED, Attack, ClientsOf, LegitClients, first_answer_times, limit_descriptors,
                      status_kib)

CEILING_MIB = 32  # helper-small-ceiling-test-service
MARGIN_MIB = 32   # stated in RELIABILITY.md
SERVICE = "helper-small-ceiling-test-service"
LINE_OCTETS = 60000  # 100 of them: a 6 MB log


def big_lines(count):
    return [("fill", LINE_OCTETS, b"x"), ("write", b"\n")] * count


def changing_log(service, test_child, steps_dir, steps):
    """A child whose log of 100 lines of 60 KB gains a line each time the
    test makes the next file of `steps_dir` (0, 1, ...)."""
    actions = big_lines(100)
    for i in range(steps):
        actions += [("await", str(steps_dir / str(i)).encode()), ("fill", LINE_OCTETS, b"x"), ("write", b"\n")]
    status, _, _ = service.start(test_child, child_actions(*actions, "sleep"))
    assert status == 200
    assert wait_until(lambda: len(service.logs()) >= 100 * LINE_OCTETS, 30), "the log did not fill"


class Ticker:
    """Makes the next step file every `interval` seconds."""

    def __init__(self, steps_dir, steps, interval):
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, args=(steps_dir, steps, interval), daemon=True)

    def _run(self, steps_dir, steps, interval):
        for i in range(steps):
            if self._stop.wait(interval):
                return
            (steps_dir / str(i)).touch()

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()


def run_attack(service, attack, logs_first=False, hold=5.0, legit_user="root", attacker="nobody"):
    """Runs `attack` (kind, count, arg) as `attacker` beside the legitimate
    clients of `legit_user`: (VmHWM in KiB, the clients, the attack, new
    connections' answer times)."""
    pid = service.proc.pid
    with ClientsOf(legit_user), LegitClients(logs_first=logs_first) as legit:
        time.sleep(2)  # every legitimate client under way
        with Attack(*attack, user=attacker) as running:
            time.sleep(hold)
            answer_times = first_answer_times(3)
            peak_kib = status_kib(pid, "VmHWM")
    print(f"{attack[0]}: VmHWM {peak_kib // 1024} MiB; {running.closed} of {running.ready} attackers shed; "
          f"{legit.summary()}; lost {legit.lost}; new connections answered in "
          f"{[None if t is None else round(t * 1000) for t in answer_times]} ms")
    return peak_kib, legit, running, answer_times


def check(service, peak_kib, legit, answer_times):
    assert legit.lost == [], f"legitimate clients closed: {legit.lost}"
    assert legit.reader.octets > 0 and legit.steady.answered > 0
    assert all(t is not None for t in answer_times), "a new connection went unanswered"
    if not SANITIZED:  # the sanitizers' own memory is not the service's
        assert peak_kib < (CEILING_MIB + MARGIN_MIB) * 1024, f"VmHWM {peak_kib // 1024} MiB"
    assert service.proc.poll() is None


# 45 HTTP/1 connections that never read, each holding a 6 MB snapshot of
# its own (the log changes between their requests): shared bytes that
# count once in the total, and for the connection that has them to send.
def test_connections_holding_snapshots_they_never_read_go_first(start_service, test_child, tmp_path):
    service = start_service(SERVICE, preexec_fn=limit_descriptors(16384, 16384))
    steps = 400
    changing_log(service, test_child, tmp_path, steps)
    with Ticker(tmp_path, steps, 0.05):
        peak_kib, legit, attack, answer_times = run_attack(service, ("unread-logs", 45, 0.1))
    assert attack.closed > 0
    check(service, peak_kib, legit, answer_times)


# (legitimate clients, attackers): root beside nobody, another unprivileged
# account beside nobody, and the roles swapped.
ROLES = [("root", "nobody"), ("daemon", "nobody"), ("nobody", "root")]


# 2,800 HTTP/2 connections whose header block never ends, beside an HTTP/2
# client that has read one large answer (its write buffer given back): a
# burst of new connections, which their account's share bounds.
@pytest.mark.parametrize("legit_user,attacker", ROLES, ids=[f"{a}-beside-{b}" for a, b in ROLES])
def test_unfinished_header_blocks_go_before_a_client_that_read_a_large_answer(start_service, test_child,
                                                                              legit_user, attacker):
    service = start_service(SERVICE, preexec_fn=limit_descriptors(16384, 16384))
    status, _, _ = service.start(test_child, child_actions(("lines", 100, b"y" * 2000), "sleep"))
    assert status == 200
    assert wait_until(lambda: len(service.logs()) >= 200000, 30), "the log did not fill"
    peak_kib, legit, attack, answer_times = run_attack(service, ("header-blocks", 2800, None), logs_first=True,
                                                       legit_user=legit_user, attacker=attacker)
    assert attack.closed > 0
    check(service, peak_kib, legit, answer_times)
