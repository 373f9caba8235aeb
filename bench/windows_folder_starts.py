"""What judging the files beside the program costs a start, under Wine: the
time of POST /start for the pinned child probe in a folder of its own, and
in a folder that also holds 2,000 other files (and 20 subfolders of 100
files each, as a vendor's language and assembly folders would).

    sudo HELPER_SKIP_BUILD=1 HELPER_WINDOWS_TESTS=bench/windows_folder_starts.py \
        scripts/test-windows.sh -s

Prints the median and the 10th and 90th percentiles of 30 starts each. The
starts alternate between the two folders, so a slow moment of the machine
weighs on both alike."""
import shutil
import statistics
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "windows"))
from conftest import Service, program, wine  # noqa: E402,F401  (wine: the fixture)

SERVICE = "helper-windows-test-service.exe"
CHILD = "helper-child-probe.exe"
SAMPLES = 30


def folder_with(root, files, subfolders):
    root.mkdir(mode=0o755)
    shutil.copy(program(CHILD), root / "prog.exe")
    for i in range(files):
        (root / f"data{i:04}.bin").write_bytes(b"x")
    for j in range(subfolders):
        sub = root / f"sub{j:02}"
        sub.mkdir(mode=0o755)
        for i in range(100):
            (sub / f"res{i:03}.bin").write_bytes(b"x")
    return root / "prog.exe"


def timed_start(service, prog):
    began = time.monotonic()
    assert service.start(prog, "x") == ""
    return time.monotonic() - began


def summary(seconds):
    ms = sorted(s * 1000 for s in seconds)
    tenth, ninetieth = ms[len(ms) // 10], ms[len(ms) * 9 // 10]
    return f"median {statistics.median(ms):.1f} ms [{tenth:.1f}-{ninetieth:.1f}]"


def test_start_cost_of_a_folder_of_2000_files(wine, tmp_path):
    alone = folder_with(tmp_path / "alone", 0, 0)
    crowded = folder_with(tmp_path / "crowded", 2000, 0)
    nested = folder_with(tmp_path / "nested", 0, 20)
    service = Service(wine, program(SERVICE))
    service.install_and_start()
    times = {"alone": [], "2,000 files": [], "20 subfolders of 100 files": []}
    try:
        for _ in range(SAMPLES):
            times["alone"].append(timed_start(service, alone))
            times["2,000 files"].append(timed_start(service, crowded))
            times["20 subfolders of 100 files"].append(timed_start(service, nested))
        service.stop()
    finally:
        service.stop_and_remove()
    for name, seconds in times.items():
        print(f"start, program folder {name}: {summary(seconds)}")
