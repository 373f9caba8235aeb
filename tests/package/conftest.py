"""What the suites that install the package share: one run at a time on this
machine, and the package made from the run's build.

test_deb.py installs into the machine itself; test_systemd.py into a
container whose root is an overlay on the machine's own, so a package on the
machine shows in the container too. Both take the same lock, so the two
never run at once, even from two checkouts.
"""
import fcntl
import os
import subprocess
from pathlib import Path

import pytest

SOURCE_DIR = Path(os.environ.get("HELPER_SOURCE_DIR", Path(__file__).resolve().parents[2]))
BUILD_DIR = Path(os.environ.get("HELPER_BUILD_DIR", SOURCE_DIR / "build"))
PACKAGE = "quorvantix-helper"
LOCK_FILE = Path("/run/lock/quorvantix-helper-package-test.lock")
PACKAGING_TIMEOUT = 900


def package_state():
    """dpkg's status of the package on this machine ("" when dpkg has never heard of it)."""
    result = subprocess.run(["dpkg-query", "-W", "-f=${db:Status-Abbrev}", PACKAGE],
                            capture_output=True, text=True)
    return result.stdout.strip() if result.returncode == 0 else ""


@pytest.fixture(scope="session")
def machine_lock():
    """One run at a time on this machine, with the package not installed on it."""
    if os.geteuid() != 0:
        pytest.fail("the package suites install packages: run them as root")
    LOCK_FILE.parent.mkdir(parents=True, exist_ok=True)
    with open(LOCK_FILE, "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        state = package_state()
        if state not in ("", "un", "pn"):
            pytest.fail(f"{PACKAGE} is installed on this machine already ({state}); "
                        f"the suites would replace and purge it: dpkg --purge {PACKAGE} first")
        yield


@pytest.fixture(scope="session")
def deb(machine_lock):
    """The package, made by the documented command from the run's build."""
    made = subprocess.run(["bash", str(SOURCE_DIR / "scripts" / "package.sh")],
                          env=dict(os.environ, HELPER_BUILD_DIR=str(BUILD_DIR)),
                          check=True, capture_output=True, text=True, timeout=PACKAGING_TIMEOUT)
    return Path(made.stdout.strip().splitlines()[-1])
