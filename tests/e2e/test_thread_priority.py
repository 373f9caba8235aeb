"""Every thread of the service, and the child, run at the service's own
priority (nice value), whether or not the service may raise priorities."""
import ctypes
import os

import pytest

from conftest import wait_until

PR_CAPBSET_DROP = 24
CAP_SYS_NICE = 23

# Thread names as /proc shows them: the start and stop lanes, and the reader
# of the child's standard error.
LANE_THREADS = ("helper-start", "helper-stop")
READER_THREAD = "helper-stderr"


def task_field(pid, tid, name):
    """comm or nice of one thread, from /proc."""
    base = f"/proc/{pid}/task/{tid}" if tid else f"/proc/{pid}"
    if name == "comm":
        with open(f"{base}/comm") as f:
            return f.read().strip()
    with open(f"{base}/stat") as f:
        return int(f.read().rsplit(")", 1)[1].split()[16])


def threads(pid):
    """{tid: (name, nice)} of every thread of `pid`."""
    found = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            found[int(tid)] = (task_field(pid, tid, "comm"), task_field(pid, tid, "nice"))
        except (FileNotFoundError, ProcessLookupError):
            pass
    return found


def at_nice(increment, privileged):
    """preexec_fn: the service starts at nice `increment`, without
    CAP_SYS_NICE unless `privileged` (root keeps every other capability)."""
    def prepare():
        os.nice(increment)
        if not privileged:
            assert ctypes.CDLL(None, use_errno=True).prctl(PR_CAPBSET_DROP, CAP_SYS_NICE, 0, 0, 0) == 0
    return prepare


def cap_sys_nice(pid):
    with open(f"/proc/{pid}/status") as f:
        effective = next(line for line in f if line.startswith("CapEff:")).split()[1]
    return bool(int(effective, 16) >> CAP_SYS_NICE & 1)


@pytest.mark.parametrize("increment,privileged", [(0, True), (5, True), (0, False), (5, False)],
                         ids=["nice 0", "nice 5", "nice 0 without CAP_SYS_NICE", "nice 5 without CAP_SYS_NICE"])
def test_threads_and_child_run_at_the_services_nice_value(start_service, test_child, increment, privileged):
    service = start_service(preexec_fn=at_nice(increment, privileged))
    pid = service.proc.pid
    assert cap_sys_nice(pid) == privileged
    base = task_field(pid, None, "nice")
    assert base == increment

    # Two starts, so that the second child is launched by a thread that has
    # already run one launch, and a stop in between.
    for arg in ("first", "second"):
        assert service.start(test_child, arg)[0] == 200
        if arg == "first":
            assert service.request("POST", "/stop", "{}")[0] == 200
    second = lambda: [pid for pid, r in service.records().items() if r["argv"][1] == "second"]  # noqa: E731
    assert wait_until(second, 10), "the second child did not record itself"
    (child,) = second()

    # Each thread names itself once it runs: on a busy machine the reader
    # may not have got that far when the child has recorded itself.
    expected = LANE_THREADS + (READER_THREAD,)
    named = lambda: all(name in [n for n, _ in threads(pid).values()] for name in expected)  # noqa: E731
    named_in_time = wait_until(named, 10)
    found = threads(pid)
    assert {tid: (name, nice) for tid, (name, nice) in found.items() if nice != base} == {}
    assert task_field(child, None, "nice") == base
    names = [name for name, _ in found.values()]
    assert named_in_time, f"not every thread named itself: {sorted(names)}"
