"""Out of descriptors a new client gets in: the connection evicted is the
one longest without progress, where moving fewer than kMinProgressRate
octets a second counts as none, whatever it is doing. Attackers that read
an answer or send a head an octet at a time hold no descriptor against a
new client, nor against the legitimate clients beside them
(pressure.LegitClients: a persistent HTTP/1.1 client and a persistent
HTTP/2 client each asking once a second, a /logs reader at 64 KiB/s).

Each local account has an equal share of the descriptors: out of them, the
account holding most gives up its connections first, whatever its octets
look like, so an attacker's connections never cost the clients of another
account theirs."""
import time

import pytest

from conftest import child_actions, wait_until
from pressure import (SANITIZED, Attack, ClientsOf, LegitClients, first_answer_times, limit_descriptors,
                      status_kib)

LIMIT = 300  # RLIMIT_NOFILE of the service, soft and hard
CEILING_MIB = 32  # helper-small-ceiling-test-service
MARGIN_MIB = 32
SERVICE = "helper-small-ceiling-test-service"


# HTTP/2 /logs readers opening their window by one octet every 0.7 s, and
# HTTP/1 clients sending a head one octet at a time: each connection moves
# a little, never at kMinProgressRate.
@pytest.mark.parametrize("kind,arg", [("window-trickle", 0.7), ("trickle", 0.2)])
def test_connections_moving_an_octet_now_and_then_make_room(start_service, test_child, kind, arg):
    service = start_service(SERVICE, preexec_fn=limit_descriptors(LIMIT, LIMIT))
    status, _, _ = service.start(test_child, child_actions(("lines", 100, b"z" * 2000), "sleep"))
    assert status == 200
    assert wait_until(lambda: len(service.logs()) >= 200000, 30), "the log did not fill"
    with LegitClients() as legit:
        time.sleep(2)  # every legitimate client under way
        with Attack(kind, LIMIT, arg) as attack:
            time.sleep(3)
            answer_times = first_answer_times(10)
            time.sleep(1)
        peak_kib = status_kib(service.proc.pid, "VmHWM")
    print(f"{kind}: {attack.closed} of {attack.ready} attackers evicted; {legit.summary()}; lost {legit.lost}; "
          f"new connections answered in {[None if t is None else round(t * 1000) for t in answer_times]} ms; "
          f"VmHWM {peak_kib // 1024} MiB")
    assert legit.lost == [], f"legitimate clients closed: {legit.lost}"
    assert legit.reader.octets > 0 and legit.steady.answered > 0
    assert all(t is not None for t in answer_times), "a new connection went unanswered"
    if not SANITIZED:
        assert peak_kib < (CEILING_MIB + MARGIN_MIB) * 1024, f"VmHWM {peak_kib // 1024} MiB"
    assert service.proc.poll() is None


# (legitimate clients, attackers): root beside nobody, another unprivileged
# account beside nobody, and the roles swapped, so that favouring root
# proves nothing.
ROLES = [("root", "nobody"), ("daemon", "nobody"), ("nobody", "root")]


# 330 connections of one account for 300 descriptors, each looking busy:
# HTTP/1 heads trickled at 1,100 octets a second, and HTTP/2 streams
# answered early (405) whose client goes on sending DATA.
@pytest.mark.parametrize("legit_user,attacker", ROLES, ids=[f"{a}-beside-{b}" for a, b in ROLES])
@pytest.mark.parametrize("kind", ["fast-trickle", "early-answer-data"])
def test_an_account_that_takes_every_descriptor_gives_up_its_own(start_service, test_child, kind, legit_user,
                                                                  attacker):
    service = start_service(SERVICE, preexec_fn=limit_descriptors(LIMIT, LIMIT))
    status, _, _ = service.start(test_child, child_actions(("lines", 100, b"z" * 2000), "sleep"))
    assert status == 200
    assert wait_until(lambda: len(service.logs()) >= 200000, 30), "the log did not fill"
    with ClientsOf(legit_user), LegitClients() as legit:
        time.sleep(2)  # every legitimate client under way
        with Attack(kind, LIMIT + 30, 1100, user=attacker) as attack:
            time.sleep(3)
            answer_times = first_answer_times(5)
    print(f"{kind}, {legit_user} beside {attacker}: {attack.closed} of {attack.ready} attackers evicted; "
          f"{legit.summary()}; lost {legit.lost}; new connections answered in "
          f"{[None if t is None else round(t * 1000) for t in answer_times]} ms")
    assert legit.lost == [], f"legitimate clients closed: {legit.lost}"
    assert legit.reader.octets > 0 and legit.steady.answered > 0
    assert all(t is not None for t in answer_times), "a new connection went unanswered"
    assert service.proc.poll() is None
