"""The Debian package is reproducible: scripts/package.sh run again in a clean
build directory elsewhere, later, with another umask, time zone and locale,
gives the same bytes as the package of the run's build.

The second build makes only what the package holds (the service, the demo
program its digest may come from, the manual page): about as long as one
build of the service, the cost of this suite's one comparison.
"""
import hashlib
import os
import re
import subprocess
import tarfile
import time
from pathlib import Path

from conftest import BUILD_DIR, SOURCE_DIR

# Against a hang only: on a loaded machine this build alone has taken 15 minutes.
REBUILD_TIMEOUT = 3600


def cached(name):
    """A setting of the run's build tree ("" when it has none)."""
    found = re.search(rf"^{name}:\w+=(.*)$", (BUILD_DIR / "CMakeCache.txt").read_text(), re.M)
    return found.group(1) if found else ""


def same_configuration():
    """The options that make a build allow what the run's build allows, with
    the run's compiler launcher (a cache) if it has one."""
    options = ["-DBUILD_TESTING=OFF"]
    for name in ("HELPER_ALLOWED_PROGRAM", "HELPER_ALLOWED_PROGRAM_DIGEST", "HELPER_ALLOWED_PROGRAM_SIZE",
                 "HELPER_PACKAGE_MAINTAINER", "CMAKE_CXX_COMPILER_LAUNCHER", "CMAKE_C_COMPILER_LAUNCHER"):
        value = cached(name)
        if value:
            options.append(f"-D{name}={value}")
    return options


def members(deb, into):
    """The files of a .deb's data and control archives: name -> SHA-256 of the
    contents, mode, owner and time, for telling where two packages differ."""
    into.mkdir()
    subprocess.run(["ar", "x", str(deb)], cwd=into, check=True)
    found = {}
    for archive in sorted(into.glob("*.tar*")):
        with tarfile.open(archive) as tar:
            for member in tar:
                data = tar.extractfile(member).read() if member.isfile() else b""
                found[f"{archive.name}:{member.name}"] = (hashlib.sha256(data).hexdigest(), oct(member.mode),
                                                          member.uname, member.gname, member.mtime)
    return found


def test_a_second_build_elsewhere_and_later_gives_the_same_package(deb, tmp_path):
    # A directory whose path has another length than the run's build, so a
    # path that reached the binaries would move what follows it too.
    second_build = tmp_path / "another-build-directory"
    time.sleep(1.1)  # at least one second later than the first, whatever the clock's resolution
    env = dict(os.environ, HELPER_BUILD_DIR=str(second_build), TZ="Pacific/Kiritimati", LC_ALL="C.UTF-8")
    made = subprocess.run(["bash", "-c", 'umask 0002 && exec bash "$0" "$@"',
                           str(SOURCE_DIR / "scripts" / "package.sh"), *same_configuration()],
                          env=env, capture_output=True, text=True, timeout=REBUILD_TIMEOUT)
    assert made.returncode == 0, made.stderr[-4000:]
    second = Path(made.stdout.strip().splitlines()[-1])

    assert second.name == deb.name
    if second.read_bytes() != deb.read_bytes():
        first_members = members(deb, tmp_path / "first")
        second_members = members(second, tmp_path / "second")
        differing = {name: (first_members.get(name), second_members.get(name))
                     for name in first_members.keys() | second_members.keys()
                     if first_members.get(name) != second_members.get(name)}
        assert differing == {}, "the packages differ in these members (sha256, mode, owner, group, time)"
        assert False, "the packages hold the same members but differ in their framing (ar or tar headers)"
