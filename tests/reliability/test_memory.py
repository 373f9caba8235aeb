"""The memory figures (memory.py) as part of the suite: in the short form
they are reported and only the answers are checked; in the long form
(HELPER_RELIABILITY_LONG=1) the targets are checked too."""
import memory
from watch import LONG, check_bound, e2e, mib

SIZES = memory.SIZES[LONG]


def test_unfinished_bodies(service, report):
    held = memory.unfinished_bodies(service, SIZES["connections"], SIZES["streams"])
    report(held["text"])
    pinger = held["pinger"]
    assert pinger.answered > 0 and not pinger.failed, pinger.failed[:3]
    assert held["other_errors"] == []
    if LONG:
        check_bound(held["peak_kib"] < memory.PEAK_TARGET_KIB, f"VmHWM {mib(held['peak_kib'])}, not under 160 MiB")


def test_sequential_requests_on_one_connection(service, report):
    figures = memory.sequential_requests(service, SIZES["requests"])
    report(figures["text"])
    assert figures["wrong"] == 0
    if LONG:
        check_bound(figures["growth_kib"] <= memory.FLAT_TARGET_KIB,
                    f"VmRSS grew {figures['growth_kib']} KiB after the first 10000 requests")


def test_endless_line(service, test_child, report):
    figures = memory.endless_line(service, test_child, SIZES["line"])
    report(figures["text"])
    assert service.request("GET", "/ping")[0] == 200
    assert e2e.processes_with_parent(service.proc.pid) == {}
