"""Fixtures of the reliability suite: the end-to-end suite's service
fixtures (see watch.py), and the figures each scenario reports, printed at the
end of the run."""
import os

import pytest

from watch import LONG, e2e

# The end-to-end fixtures themselves, so that pytest finds them here too.
start_service = e2e.start_service
service = e2e.service
test_child = e2e.test_child

FIGURES = []


@pytest.fixture
def report(request):
    """report("text") adds a line to the figures printed at the end of the run
    (and appended to $HELPER_RELIABILITY_FIGURES when that is set)."""
    def add(text):
        line = f"{request.node.name}: {text}"
        FIGURES.append(line)
        path = os.environ.get("HELPER_RELIABILITY_FIGURES")
        if path:
            with open(path, "a") as f:
                f.write(line + "\n")
    return add


def pytest_terminal_summary(terminalreporter):
    if FIGURES:
        terminalreporter.section(f"reliability figures ({'long' if LONG else 'short'} form)")
        for line in FIGURES:
            terminalreporter.write_line(line)
