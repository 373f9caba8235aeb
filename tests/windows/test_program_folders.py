"""The pinned program runs only from folders that no other account can
change, under Wine. Wine 8 keeps no security descriptors: it makes one from
the Unix owner and mode on every open (another uid owns as ANONYMOUS LOGON;
o+w lets Everyone write, delete and delete children), so the tests vary the
owner and o+w. The program imports a DLL of the suite's own that leaves a
mark beside itself when it loads; a copy of the program in a folder others
can change has a DLL of the same name planted beside it, leaving another
mark: the loader would take it first."""
import os
import shutil

import pytest

from conftest import PROGRAMS_DIR, ProcessWatch, Service, program, wait_until
from test_service import refusal, sha256_file

MARKED_SERVICE = "helper-windows-marked-service.exe"
MARKED = "helper-marked-probe.exe"
LIBRARY = "helper-mark.dll"
NOBODY = 65534


@pytest.fixture(scope="module")
def service(wine):
    running = Service(wine, program(MARKED_SERVICE))
    running.install_and_start()
    yield running
    running.stop_and_remove()


def install(folder, library):
    """The marked program as folder/prog.exe, with `library` beside it."""
    folder.mkdir(mode=0o755, parents=True)
    shutil.copy(program(MARKED), folder / "prog.exe")
    shutil.copy(library, folder / LIBRARY)
    return folder / "prog.exe"


def marked(service):
    """(Windows process id, kind of the DLL it loaded) of every marked program that ran."""
    return [(int(line.split()[1]), line.split()[2]) for line in service.log_lines()
            if line.startswith("marked ")]


def refused():
    return refusal("", sha256_file(program(MARKED)))


def test_files_and_subfolders_beside_the_program_only_root_can_change_do_not_refuse(service, workdir):
    before = len(marked(service))
    prog = install(workdir / "tidy" / "bin", program(LIBRARY))
    for path in ("prog.exe.manifest", "prog.exe.local/x.dll", "en-US/vendor.lib/lib.dll", "logs/today.log"):
        make(prog.parent / path)
    assert service.start(prog, "x") == ""
    assert wait_until(lambda: marked(service)[before:], timeout=60), service.logs()
    service.stop()


def test_program_in_a_tree_only_its_owner_can_change_runs_with_its_library(service, workdir):
    before = len(marked(service))
    prog = install(workdir / "vendor" / "bin", program(LIBRARY))
    assert service.start(prog, "x") == ""
    assert wait_until(lambda: marked(service)[before:], timeout=60), service.logs()
    ((pid, kind),) = marked(service)[before:]
    assert kind == "trusted"
    assert (prog.parent / "helper-mark.trusted").read_text() == str(pid)
    service.stop()


# What another account could do to the copy, as Wine reads it: each lets
# Everyone (o+w) or ANONYMOUS LOGON (another uid) change what the loader finds.
ATTACKS = {
    "own folder o+w": lambda above, folder, prog: os.chmod(folder, 0o757),
    "own folder of another uid": lambda above, folder, prog: os.chown(folder, NOBODY, NOBODY),
    "file o+w": lambda above, folder, prog: os.chmod(prog, 0o646),
    "folder above o+w": lambda above, folder, prog: os.chmod(above, 0o757),
    "folder above of another uid": lambda above, folder, prog: os.chown(above, NOBODY, NOBODY),
    # In a folder that passes, what the loader takes from beside the program.
    "library o+w": lambda above, folder, prog: os.chmod(folder / LIBRARY, 0o646),
    "library of another uid": lambda above, folder, prog: os.chown(folder / LIBRARY, NOBODY, NOBODY),
    "manifest o+w": lambda above, folder, prog: make(folder / "prog.exe.manifest", 0o646),
    "file in .local o+w": lambda above, folder, prog: make(folder / "prog.exe.local" / "x.dll", 0o646),
    "language folder o+w": lambda above, folder, prog: make(folder / "en-US" / "prog.exe.mui", 0o644, 0o757),
    "unrelated subfolder o+w": lambda above, folder, prog: make(folder / "logs" / "today.log", 0o644, 0o757),
    "file in an assembly folder of another uid":
        lambda above, folder, prog: make(folder / "en-US" / "vendor.lib" / "lib.dll", owner=NOBODY),
}


def make(path, mode=0o644, folder_mode=0o755, owner=0):
    """A file beside the program, in folders made for it."""
    path.parent.mkdir(mode=folder_mode, parents=True, exist_ok=True)
    path.parent.chmod(folder_mode)
    path.write_bytes(b"MZ")
    path.chmod(mode)
    os.chown(path, owner, owner)


@pytest.mark.parametrize("attack", ATTACKS)
def test_copy_others_can_change_is_refused_unloaded_and_the_child_runs_on(wine, service, workdir, attack):
    before = len(marked(service))
    trusted = install(workdir / "vendor", program(LIBRARY))
    assert service.start(trusted, "running") == ""
    assert wait_until(lambda: marked(service)[before:], timeout=60), service.logs()
    ((pid, _),) = marked(service)[before:]
    watch = ProcessWatch(wine, pid)
    try:
        above = workdir / "copy"
        prog = install(above / "bin", PROGRAMS_DIR / "planted" / LIBRARY)
        ATTACKS[attack](above, prog.parent, prog)
        assert sha256_file(prog) == sha256_file(program(MARKED))  # a digest that would match

        assert service.start(prog, "x") == refused()
        assert not (prog.parent / "helper-mark.planted").exists()
        assert marked(service)[before:] == [(pid, "trusted")]
        assert watch.running()
        service.stop()
        exit_code, _ = watch.results()[pid]
        assert exit_code == 1
    finally:
        watch.kill()
    assert not (prog.parent / "helper-mark.planted").exists()
