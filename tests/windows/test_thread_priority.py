"""No thread of the service runs below the service's own priority: under
Wine, which keeps thread priorities without scheduling by them, every thread
of the service process answers THREAD_PRIORITY_NORMAL."""
from conftest import program

THREAD_PRIORITY_NORMAL = 0


def thread_priorities(wine, pid):
    out = wine.run(program("helper-thread-priorities.exe"), pid, check=True).stdout.split("\n")
    return [int(line.split()[3]) for line in out if line.startswith("thread ")]


def test_every_thread_of_the_service_runs_at_normal_priority(wine, service_factory):
    service = service_factory(program("helper-windows-test-service.exe"))
    # A stop has run on its lane's thread and every thread has started.
    service.stop()
    priorities = thread_priorities(wine, service.pid)
    # The I/O workers and the threads for starts and stops, at the least.
    assert len(priorities) >= 3
    assert set(priorities) == {THREAD_PRIORITY_NORMAL}, priorities
