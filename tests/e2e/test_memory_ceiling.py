"""One memory ceiling: whatever mix of connections clients open and leave
unfinished or unread, the service holds no more than its ceiling (plus a
fixed margin for what is not counted: the process itself, the allocator, one
response over), and a client that sends one small request and reads its
answer is served throughout.

The attacks run as `nobody` against a service built with a ceiling of 32 MiB,
so that they reach it quickly and with little memory."""
import time

import pytest

from conftest import child_actions, port_open, wait_until
from pressure import SANITIZED, Attack, Pinger, limit_descriptors, ping_once, status_kib

CEILING_MIB = 32  # helper-small-ceiling-test-service
MARGIN_MIB = 32   # stated in RELIABILITY.md
# The service's own size before any client, which the margin assumes; a
# service that holds more before the attack (a full log of the child's,
# which no client made it hold) has the difference added to its bound.
OWN_MIB = 6
SERVICE = "helper-small-ceiling-test-service"
LOG_LINE = b"x" * 60000 + b"\n"  # 100 of them fill the log with 6 MB

# Each attack: the attacker processes (kind, connections, argument). Alone,
# each holds several times the ceiling in the service as it was.
ATTACKS = {
    "unfinished heads": [("heads", 300, 397000)],
    "idle HTTP/2 connections": [("idle-h2", 5000, None)],
    "stalled logs readers": [("stalled-logs", 4, 4)],
    "all together": [("heads", 150, 397000), ("idle-h2", 1500, None), ("idle", 1500, None),
                     ("stalled-logs", 4, 4)],
}


def fill_the_log(service, test_child):
    status, _, _ = service.start(test_child, child_actions(("repeat", 100, LOG_LINE), "sleep"))
    assert status == 200
    assert wait_until(lambda: len(service.logs()) >= 100 * len(LOG_LINE), 30), "the log did not fill"


@pytest.mark.parametrize("name", list(ATTACKS))
def test_memory_stays_under_the_ceiling_while_clients_hold_what_they_can(start_service, test_child, name):
    service = start_service(SERVICE, preexec_fn=limit_descriptors(16384, 16384))
    pid = service.proc.pid
    if any(kind == "stalled-logs" for kind, _, _ in ATTACKS[name]):
        fill_the_log(service, test_child)
    before_kib = status_kib(pid, "VmRSS")

    attacks = []
    with Pinger() as pinger:
        try:
            for kind, count, arg in ATTACKS[name]:
                attacks.append(Attack(kind, count, arg))
            time.sleep(3)  # long enough for every attacker to count as not reading
            peak_kib = status_kib(pid, "VmHWM")
            held_kib = status_kib(pid, "VmRSS")
        finally:
            for attack in attacks:
                attack.stop()
    closed = sum(attack.closed or 0 for attack in attacks)
    print(f"{name}: VmRSS {before_kib // 1024} MiB before, {held_kib // 1024} MiB held, "
          f"VmHWM {peak_kib // 1024} MiB; {closed} of {sum(a.ready for a in attacks)} connections shed; "
          f"pings {pinger.answered} answered, {pinger.missed} missed, slowest {pinger.slowest * 1000:.0f} ms")

    assert pinger.missed == 0 and pinger.answered > 0, "a well-behaved client went unanswered"
    if not SANITIZED:  # the sanitizers' own memory is not the service's
        bound_kib = (CEILING_MIB + MARGIN_MIB) * 1024 + max(0, before_kib - OWN_MIB * 1024)
        assert peak_kib < bound_kib, f"VmHWM {peak_kib // 1024} MiB, bound {bound_kib // 1024} MiB"
    assert ping_once(5.0) is not None
    assert service.proc.poll() is None


# The same head of a start waiting for its body, its long value in the
# Content-Type field or in another one: the service keeps copies of the
# first, and counts them, so both cost about the same at the ceiling.
HEAD_COPY_MARGIN_MIB = 8


def peak_under_heads(start_service, kind):
    service = start_service(SERVICE)
    pid = service.proc.pid
    with Pinger() as pinger:
        with Attack(kind, 100, 405000) as attack:
            time.sleep(2)
            peak_kib = status_kib(pid, "VmHWM")
            held_kib = status_kib(pid, "VmRSS")
    print(f"{kind}: VmHWM {peak_kib // 1024} MiB, VmRSS {held_kib // 1024} MiB; {attack.closed} of {attack.ready} connections shed; "
          f"pings {pinger.answered} answered, {pinger.missed} missed")
    assert pinger.missed == 0 and pinger.answered > 0, "a well-behaved client went unanswered"
    assert ping_once(5.0) is not None
    service.stop_service()
    assert wait_until(lambda: not port_open(), 10)
    return peak_kib, held_kib


def test_a_long_content_type_costs_what_a_long_field_costs(start_service):
    peak, in_type = peak_under_heads(start_service, "long-type-heads")
    _, in_field = peak_under_heads(start_service, "long-field-heads")
    if not SANITIZED:
        assert peak < (CEILING_MIB + MARGIN_MIB) * 1024, f"VmHWM {peak // 1024} MiB"
        # What the heads still hold once the service has shed to its ceiling.
        assert abs(in_type - in_field) < HEAD_COPY_MARGIN_MIB * 1024, \
            f"VmRSS {in_type // 1024} MiB with the value in Content-Type, {in_field // 1024} MiB in another field"
