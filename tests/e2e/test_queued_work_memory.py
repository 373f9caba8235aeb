"""Starts that wait for a start thread are charged to their clients: the
decoded body a queued start keeps counts against the memory ceiling for its
connection until it is freed, and a start whose client is gone (its stream
reset, its connection reset or ended by the service) is freed at once, not
when a thread takes it.

The service here has a ceiling of 32 MiB and a pinned size no test file has
but the sparse ones, so the starts that fill its threads hash for hours. The
attacks run as `nobody`; a client sending one small request at a time on
fresh connections, and two that stay connected, run beside each."""
import time

import pytest

from pressure import SANITIZED, Attack, Pinger, SteadyClients, ping_once, status_kib
from test_blocking_work import ENDLESS_SIZE, FILL_STARTS, StartsInFlight, sparse_dir, sparse_file  # noqa: F401
from test_program_pin import root_only_dir  # noqa: F401  (a fixture)

CEILING_MIB = 32  # helper-small-ceiling-endless-hash-test-service
MARGIN_MIB = 32   # stated in RELIABILITY.md
SERVICE = "helper-small-ceiling-endless-hash-test-service"

# Each: the attacker kind and how many starts of about 1 MB it sends; in the
# service as it was, each held about that many megabytes.
ATTACKS = {
    "HTTP/1 starts that wait": ("queued-starts", 120),
    "HTTP/2 starts reset after their bodies": ("reset-starts", 150),
}


@pytest.mark.parametrize("name", list(ATTACKS))
def test_queued_starts_stay_under_the_ceiling_and_spare_legitimate_clients(start_service, sparse_dir, name):
    service = start_service(SERVICE)
    pid = service.proc.pid
    files = [sparse_file(sparse_dir / f"endless{i}", ENDLESS_SIZE) for i in range(FILL_STARTS)]
    StartsInFlight(files).all_sent(pid, files)
    before_kib = status_kib(pid, "VmRSS")

    kind, count = ATTACKS[name]
    with Pinger() as pinger, SteadyClients() as steady:
        began = time.monotonic()
        with Attack(kind, count) as attack:
            took = time.monotonic() - began
            time.sleep(2)  # the service takes in what is still on its way
            peak_kib = status_kib(pid, "VmHWM")
            held_kib = status_kib(pid, "VmRSS")
        new_client = ping_once(30.0)
    print(f"{name}: VmRSS {before_kib // 1024} MiB before, {held_kib // 1024} MiB held, "
          f"VmHWM {peak_kib // 1024} MiB; {count} starts sent in {took:.1f} s, {attack.closed} of {attack.ready} "
          f"connections closed; pings {pinger.answered} answered, {pinger.missed} missed; "
          f"steady clients {steady.answered} answered, {steady.refused} streams refused, lost {steady.lost}; a new client in {new_client} s")

    assert steady.lost == [], "a legitimate client was closed or left unanswered"
    assert steady.answered > 0
    assert pinger.missed == 0 and pinger.answered > 0, "a well-behaved client went unanswered"
    if not SANITIZED:  # the sanitizers' own memory is not the service's
        assert peak_kib < (CEILING_MIB + MARGIN_MIB) * 1024, f"VmHWM {peak_kib // 1024} MiB"
    assert new_client is not None, "a new connection went unanswered"
    assert service.proc.poll() is None
