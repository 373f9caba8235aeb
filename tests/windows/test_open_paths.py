"""The paths the service opens, under Wine: only drive, long (\\\\?\\X:\\) and
volume paths are opened at all. A pipe, a UNC path or a device name is
refused with the empty digest before any open, so a pipe server sees no
connection from the service; and a file that Win32 would read under another
name is never started by that name."""
import shutil
import subprocess

import pytest

from conftest import Service, program, wait_until, windows_path
from test_program_pin import image_of, probe_records
from test_service import CHILD, SERVICE, refusal, sha256_file


@pytest.fixture(scope="module")
def service(wine):
    running = Service(wine, program(SERVICE))
    running.install_and_start()
    yield running
    running.stop_and_remove()


class PipeServer:
    """helper-pipe-server on \\\\.\\pipe\\<name>, counting its clients."""

    def __init__(self, wine, name, go):
        self.name = name
        self.go = go
        self.proc = wine.popen(program("helper-pipe-server.exe"), name, windows_path(go),
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        first = self.proc.stdout.readline().decode().strip()
        if first != "listening":
            self.kill()
            raise AssertionError(f"pipe server did not start: {first}")

    def connections(self):
        self.go.touch()
        out, _ = self.proc.communicate(timeout=120)
        words = out.decode().split()
        return int(words[words.index("connections") + 1])

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


def allowed():
    return sha256_file(program(CHILD))


# Every way of naming the test's own pipe: none may reach it.
PIPE_PATHS = [
    r"\\.\pipe\{}",
    "//./pipe/{}",
    r"\\.\PIPE\{}",
    r"\\?\pipe\{}",
    r"\??\pipe\{}",
    r"\\.\GLOBALROOT\Device\NamedPipe\{}",
    r"\\?\GLOBALROOT\Device\NamedPipe\{}",
    r"\\127.0.0.1\pipe\{}",
    r"\\localhost\pipe\{}",
    r"\\?\UNC\localhost\pipe\{}",
]


def test_pipe_paths_are_refused_without_connecting(wine, service, workdir):
    name = "helper-test-pipe"
    server = PipeServer(wine, name, workdir / "go-pipe")
    try:
        for form in PIPE_PATHS:
            assert service.start(form.format(name), "x") == refusal("", allowed()), form
        assert server.connections() == 0
    finally:
        server.kill()


# Names that Win32 maps to devices, alone and in a directory, with the
# extensions, trailing dots and spaces and colons that Windows looks past.
DEVICE_NAMES = ["NUL", "nul", "CON", "CONIN$", "CONOUT$", "AUX", "PRN", "COM1", "com9", "LPT1",
                "COM1:", "nul.txt", "NUL.exe", "nul .txt", "con..", "aux  ", "CLOCK$"]


@pytest.mark.parametrize("name", DEVICE_NAMES)
def test_device_names_are_refused_with_the_empty_digest(service, workdir, name):
    assert service.start(name, "x") == refusal("", allowed())
    assert service.start(windows_path(workdir) + "\\" + name, "x") == refusal("", allowed())


def test_other_hosts_and_device_paths_are_refused(service):
    for path in (r"\\server\share\prog.exe", r"\\?\UNC\server\share\prog.exe",
                 r"\\.\C:\prog.exe", r"\\.\PhysicalDrive0", r"\\?\Z:", r"\\.\Z:"):
        assert service.start(path, "x") == refusal("", allowed()), path


def test_long_paths_and_device_like_names_under_them_are_files(service, workdir):
    probe = workdir / "probe.exe"
    shutil.copy(program(CHILD), probe)
    long_path = "\\\\?\\" + windows_path(probe)
    assert service.start(long_path, "long") == ""
    assert wait_until(lambda: probe_records(service), timeout=60), service.logs()
    record, _ = probe_records(service)[-1]
    assert record.argv == [long_path, "long"]
    service.stop()

    # Under \\?\ "nul.txt" names a file: it is opened and hashed.
    other = workdir / "nul.txt"
    shutil.copy(program("helper-sleeper.exe"), other)
    assert (service.start("\\\\?\\" + windows_path(other), "x") ==
            refusal(sha256_file(other), allowed()))


# Names a file can have under \\?\ that Win32 reads as another file or a
# device: ("prog.exe." would start prog.exe).
UNLAUNCHABLE = ["prog.exe.", "prog.exe ", "prog.exe. .", "nul.txt"]


@pytest.mark.parametrize("name", UNLAUNCHABLE)
def test_a_file_named_what_win32_reads_otherwise_never_starts_another(service, workdir, name):
    directory = workdir / "names"
    directory.mkdir()
    shutil.copy(program(CHILD), directory / name)  # the allowed program
    # What Win32 would take the name for: the probe with bytes after it, so
    # another digest and a size that tells it apart.
    other = directory / "prog.exe"
    if not other.exists():
        shutil.copy(program(CHILD), other)
        with open(other, "ab") as f:
            f.write(b"\0" * 512)
    seen = {record.pid for record, _ in probe_records(service)}

    def new_records():
        return [(record, lines) for record, lines in probe_records(service) if record.pid not in seen]

    text = service.start("\\\\?\\" + windows_path(directory / name), "x")
    if text == "":
        # Started after all: then it must be the bytes that were hashed.
        assert wait_until(new_records, timeout=60), service.logs()
        (_, lines), = new_records()
        assert image_of(lines)[1] == program(CHILD).stat().st_size, "another file ran"
        service.stop()
        return
    # Windows keeps such a name under \\?\ and the launch refuses to start
    # it by a path that reads otherwise; Wine already drops the dots and
    # spaces when the path is made full, so the other file is what it hashes.
    if text.startswith("The SHA256 hash"):
        assert name != "nul.txt"
        assert text == refusal(sha256_file(other), allowed())
    else:
        assert text.startswith("Windows reads the program's path as another file or a device"), text
        assert service.log_lines()[-1] == text
    assert new_records() == []
    # The same file under a name that reads as itself starts.
    renamed = directory / "renamed.exe"
    (directory / name).rename(renamed)
    assert service.start("\\\\?\\" + windows_path(renamed), "x") == ""
    assert wait_until(new_records, timeout=60), service.logs()
    (_, lines), = new_records()
    assert image_of(lines)[1] == renamed.stat().st_size
    service.stop()
