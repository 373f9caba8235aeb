"""The Debian package, end to end: made by scripts/package.sh, installed into
this machine with dpkg, its service run as its unit runs it, then purged.

It changes the machine itself, so it runs as root, one run at a time (the
lock of conftest.py), outside ctest: scripts/test.sh runs it through
tests/package/run.sh, which gives it a network namespace of its own. Under
systemd the service is started with systemctl, inside that namespace;
elsewhere the test starts the unit's ExecStart itself. test_systemd.py runs
the unit under a real systemd, in a container.
"""
import http.client
import os
import shlex
import signal
import subprocess
import time
from pathlib import Path

import pytest

from conftest import BUILD_DIR, PACKAGE, SOURCE_DIR, package_state

UNIT = "quorvantix-helper.service"
EXECUTABLE = Path("/usr/libexec/quorvantix-helper/helper")
UNIT_FILE = Path("/usr/lib/systemd/system") / UNIT
MAN_PAGE = Path("/usr/share/man/man8/helper.8.gz")
README = Path("/usr/share/doc/quorvantix-helper/README.md")
COPYRIGHT = README.parent / "copyright"
CHANGELOG = README.parent / "changelog.gz"
DOC_PAGES_DIR = README.parent / "docs"
SYSTEMD_RUNNING = Path("/run/systemd/system").is_dir()
PORT = 47890


def run(*args, check=True, **kwargs):
    return subprocess.run(args, check=check, capture_output=True, text=True, **kwargs)


def wait_until(predicate, timeout=20.0, interval=0.05):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(interval)
    return predicate()


def port_open():
    """Whether something listens on 127.0.0.1:47890, from the kernel's table (a
    probing connect could be given the port itself as its source port)."""
    with open("/proc/net/tcp") as table:
        rows = table.read().splitlines()[1:]
    return any(r.split()[1] == f"0100007F:{PORT:04X}" and r.split()[3] == "0A" for r in rows)


def get(path):
    conn = http.client.HTTPConnection("127.0.0.1", PORT, timeout=30)
    try:
        conn.request("GET", path)
        response = conn.getresponse()
        return response.status, response.getheader("content-type"), response.read()
    finally:
        conn.close()


def build_digest():
    """The digest the build allows, as the build wrote it beside the service,
    whichever way it was given (a file, figures, or the demo program)."""
    return (BUILD_DIR / "helper_allowed_digest.txt").read_text().strip()


def unit_setting(text, name):
    """The last value of `name=` in the [Service] section of a unit file."""
    value, section = None, None
    for line in text.splitlines():
        line = line.strip()
        if line.startswith("["):
            section = line
        elif section == "[Service]" and line.startswith(name + "="):
            value = line[len(name) + 1:]
    return value


def exec_start_argv(unit_text):
    """ExecStart as argv, without the prefixes systemd allows before the path."""
    command = unit_setting(unit_text, "ExecStart")
    return shlex.split(command.lstrip("-@:+!"))


def enabling_links():
    """The links `systemctl enable` makes for the unit (dangling ones included)."""
    found = []
    for directory in Path("/etc/systemd/system").iterdir():
        link = directory / UNIT
        if directory.name.endswith((".wants", ".requires")) and os.path.lexists(link):
            found.append(link)
    return found


def processes_running(executable):
    found = []
    for entry in Path("/proc").iterdir():
        if entry.name.isdigit():
            try:
                if os.readlink(entry / "exe") == str(executable):
                    found.append(int(entry.name))
            except OSError:
                pass
    return found


def test_package_names_its_digest_and_takes_depends_from_the_libraries(deb):
    digest = build_digest()
    fields = dict(line.split(": ", 1) for line in run("dpkg-deb", "--field", str(deb), "Package", "Version",
                                                      "Depends").stdout.splitlines())
    assert fields["Package"] == PACKAGE
    assert fields["Version"] == f"1.0+sha256.{digest[:12]}"
    assert digest in run("dpkg-deb", "--field", str(deb), "Description").stdout
    # From dpkg-shlibdeps: the libraries the service links, each with its version.
    linked = {dep.split()[0] for dep in fields["Depends"].split(", ")}
    assert {"libc6", "libnghttp2-14", "libssl3", "libsystemd0", "libstdc++6"} <= linked


def test_lintian_finds_no_error_and_no_warning(deb):
    # Debian's own check of a package, at its default profile. Tags judged
    # wrong for this package are overridden in the package, with the reason.
    checked = run("lintian", "--fail-on", "error,warning", str(deb), check=False)
    assert checked.returncode == 0, checked.stdout + checked.stderr


def test_changelog_names_the_version_and_dpkg_reads_it(deb, tmp_path):
    run("dpkg-deb", "-x", str(deb), str(tmp_path))
    changelog = tmp_path / CHANGELOG.relative_to("/")
    version = run("dpkg-deb", "--field", str(deb), "Version").stdout.strip()
    parsed = run("dpkg-parsechangelog", "-l", str(changelog), "-S", "Version").stdout.strip()
    assert parsed == version
    assert build_digest() in run("zcat", str(changelog)).stdout


def test_install_run_stop_and_purge(deb):
    digest = build_digest()
    installed = []
    try:
        run("dpkg", "-i", str(deb), env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))
        status = run("dpkg", "-s", PACKAGE).stdout
        assert "Status: install ok installed" in status
        assert f"Version: 1.0+sha256.{digest[:12]}\n" in status
        assert digest in status

        installed = [Path(p) for p in run("dpkg", "-L", PACKAGE).stdout.splitlines()]
        files = {p for p in installed if p.is_file()}
        # The documentation: the README and every page under docs/ it links.
        doc_pages = {DOC_PAGES_DIR / p.name for p in (SOURCE_DIR / "docs").iterdir() if p.is_file()}
        assert doc_pages
        assert files == {EXECUTABLE, UNIT_FILE, MAN_PAGE, README, COPYRIGHT, CHANGELOG} | doc_pages
        for page in doc_pages:
            assert page.read_bytes() == (SOURCE_DIR / "docs" / page.name).read_bytes()
        assert os.access(EXECUTABLE, os.X_OK)
        assert Path(run("man", "-w", "8", "helper").stdout.strip()) == MAN_PAGE

        # The unit runs the installed service, and installing started and
        # enabled nothing.
        unit_text = UNIT_FILE.read_text()
        argv = exec_start_argv(unit_text)
        assert argv == [str(EXECUTABLE)]
        assert run("systemctl", "is-enabled", UNIT, check=False).stdout.strip() == "disabled"
        assert not enabling_links()
        assert processes_running(EXECUTABLE) == []
        assert not port_open()
        if SYSTEMD_RUNNING:
            assert run("systemctl", "is-active", UNIT, check=False).stdout.strip() == "inactive"

        if SYSTEMD_RUNNING:
            run_under_systemd(digest)
        else:
            run_as_the_unit_would(argv, unit_text, digest)

        # An administrator's enabling is undone by the purge below.
        run("systemctl", "enable", UNIT)
        assert enabling_links()
    finally:
        purge = run("dpkg", "--purge", PACKAGE, check=False)
    assert purge.returncode == 0, purge.stderr
    assert package_state() in ("", "un", "pn")
    left = [p for p in installed if p.is_file() or p.is_symlink()]
    left += [p for p in (EXECUTABLE.parent, README.parent) if p.exists()]
    left += enabling_links()
    left += list(Path("/var/lib/dpkg/info").glob(f"{PACKAGE}.*"))
    assert left == []


def run_as_the_unit_would(argv, unit_text, digest):
    """ExecStart in this network namespace, without NOTIFY_SOCKET (sd_notify
    then does nothing); stopped with the unit's KillSignal."""
    assert unit_setting(unit_text, "Type") == "notify"
    kill_signal = getattr(signal, unit_setting(unit_text, "KillSignal") or "SIGTERM")
    environment = {"PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "LANG": "C"}
    service = subprocess.Popen(argv, env=environment, cwd="/", stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        assert wait_until(lambda: port_open() or service.poll() is not None), "the service did not listen"
        assert service.poll() is None, service.stderr.read()
        assert get("/ping") == (200, "text/plain; charset=utf-8", digest.encode())
        service.send_signal(kill_signal)
        assert service.wait(timeout=30) == 0
        assert not port_open()
    finally:
        if service.poll() is None:
            service.kill()
            service.wait()
        service.stderr.close()


def run_under_systemd(digest):
    """systemctl start and stop, with the service put into this test's network
    namespace by a runtime drop-in, so the machine's own port stays free."""
    drop_in = Path("/run/systemd/system") / f"{UNIT}.d" / "test-namespace.conf"
    drop_in.parent.mkdir(parents=True, exist_ok=True)
    drop_in.write_text(f"[Service]\nNetworkNamespacePath=/proc/{os.getpid()}/ns/net\n")
    try:
        run("systemctl", "daemon-reload")
        run("systemctl", "start", UNIT)
        assert wait_until(port_open), "the service did not listen"
        assert get("/ping") == (200, "text/plain; charset=utf-8", digest.encode())
        run("systemctl", "stop", UNIT)
        shown = run("systemctl", "show", UNIT, "-p", "ExecMainStatus", "-p", "Result").stdout.split()
        assert "ExecMainStatus=0" in shown and "Result=success" in shown
        assert not port_open()
    finally:
        run("systemctl", "stop", UNIT, check=False)
        drop_in.unlink(missing_ok=True)
        drop_in.parent.rmdir()
        run("systemctl", "daemon-reload", check=False)
