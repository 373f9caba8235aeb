"""What the reliability suite watches while the service works, and the
loops that drive it.

The service fixtures and the wire clients are the end-to-end suite's own
(tests/e2e/conftest.py, loaded here as `e2e`, and tests/e2e/wire.py). Added
here: the short and long forms, the service's descriptors, threads and memory
as /proc shows them, its direct children, and client loops run in threads.

Short form by default; HELPER_RELIABILITY_LONG=1 selects the long form.
"""
import importlib.util
import os
import sys
import threading
import time
from dataclasses import dataclass
from pathlib import Path

E2E_DIR = Path(__file__).resolve().parents[1] / "e2e"
if str(E2E_DIR) not in sys.path:
    sys.path.insert(0, str(E2E_DIR))  # wire.py


def _load_e2e_fixtures():
    name = "e2e_fixtures"
    if name not in sys.modules:
        found = importlib.util.spec_from_file_location(name, E2E_DIR / "conftest.py")
        module = importlib.util.module_from_spec(found)
        sys.modules[name] = module
        found.loader.exec_module(module)
    return sys.modules[name]


e2e = _load_e2e_fixtures()
LONG = os.environ.get("HELPER_RELIABILITY_LONG") == "1"
MiB = 1024 * 1024


def scaled(short, long):
    """The size of a scenario in the form that runs."""
    return long if LONG else short


class BoundExceeded(AssertionError):
    """A memory or resource bound was missed (as opposed to a wrong answer)."""


# Under a sanitizer the allocator keeps freed memory in quarantine and adds
# shadow memory, so VmRSS no longer says what the service holds: memory
# bounds are checked only in plain builds (answers, descriptors and threads
# are checked everywhere).
SANITIZED = bool(os.environ.get("ASAN_OPTIONS") or os.environ.get("TSAN_OPTIONS"))


def check_bound(condition, message):
    if not condition and not SANITIZED:
        raise BoundExceeded(message)


# --- the service process, seen through /proc -----------------------------------

@dataclass(frozen=True)
class Vitals:
    fds: int
    threads: int
    rss_kib: int
    hwm_kib: int  # peak resident size since the process started

    def __str__(self):
        return f"{self.fds} fds, {self.threads} threads, VmRSS {mib(self.rss_kib)}"


def mib(kib):
    return f"{kib / 1024:.1f} MiB"


def vitals(pid):
    fields = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            name, _, value = line.partition(":")
            fields[name] = value.split()
    return Vitals(fds=len(os.listdir(f"/proc/{pid}/fd")),
                  threads=len(os.listdir(f"/proc/{pid}/task")),
                  rss_kib=int(fields["VmRSS"][0]), hwm_kib=int(fields["VmHWM"][0]))


def settled(pid, baseline, timeout=30.0):
    """The vitals once descriptors and threads are back at `baseline` (or
    whatever they are when `timeout` runs out): closed connections and ended
    readers are let go of shortly after the fact, not at once."""
    e2e.wait_until(lambda: (lambda v: (v.fds, v.threads) == (baseline.fds, baseline.threads))(vitals(pid)),
                   timeout, 0.05)
    return vitals(pid)


def quiet(pid, timeout=30.0):
    """The vitals once descriptors and threads have stopped changing."""
    last = [None]

    def steady():
        now = vitals(pid)
        same = last[0] is not None and (now.fds, now.threads) == (last[0].fds, last[0].threads)
        last[0] = now
        return same
    assert e2e.wait_until(steady, timeout, 0.5)
    return last[0]


def live_children(pid):
    """The direct children of `pid` that are alive (zombies left out)."""
    return [p for p, state in e2e.processes_with_parent(pid).items() if state != "Z"]


class ChildWatch:
    """Samples the direct children of the service until stopped: the most that
    were alive at once, the most that existed at once (zombies included), and
    every pid seen."""

    def __init__(self, pid):
        self.pid = pid
        self.seen = set()
        self.max_alive = 0
        self.max_present = 0
        self.samples = 0
        self._halt = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        while not self._halt.is_set():
            found = e2e.processes_with_parent(self.pid)
            self.seen |= set(found)
            self.max_alive = max(self.max_alive, sum(state != "Z" for state in found.values()))
            self.max_present = max(self.max_present, len(found))
            self.samples += 1
            time.sleep(0.001)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._halt.set()
        self._thread.join()


def siblings_seen_at_launch(service):
    """For every test child that recorded itself as a direct child of the
    service: the other live direct children it found when it started."""
    found = {}
    for pid, record in service.records().items():
        if record["ppid"] == service.proc.pid:
            alive = {p: s for p, s in record["siblings"].items() if s != "Z"}
            if alive:
                found[pid] = alive
    return found


class Loop(threading.Thread):
    """Runs `step` over and over until stopped; the first failure ends the
    loop and is raised again by result()."""

    def __init__(self, step, name):
        super().__init__(name=name, daemon=True)
        self.step = step
        self.count = 0
        self.error = None
        self._halt = threading.Event()

    def run(self):
        try:
            while not self._halt.is_set():
                self.step()
                self.count += 1
        except BaseException as error:  # handed to the test thread
            self.error = error

    def stop(self):
        self._halt.set()

    def result(self, timeout=120):
        self.join(timeout)
        assert not self.is_alive(), f"{self.name} did not end"
        if self.error:
            raise self.error
        return self.count


class Loops:
    """Several Loops started together and stopped together."""

    def __init__(self, **steps):
        self.loops = {name: Loop(step, name) for name, step in steps.items()}

    def __enter__(self):
        for loop in self.loops.values():
            loop.start()
        return self

    def __exit__(self, *exc):
        for loop in self.loops.values():
            loop.stop()
        for loop in self.loops.values():
            loop.join(120)

    def counts(self):
        """Stops every loop and returns {name: rounds done}; raises the first failure."""
        for loop in self.loops.values():
            loop.stop()
        return {name: loop.result() for name, loop in self.loops.items()}
