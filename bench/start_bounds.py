#!/usr/bin/env python3
"""Start latency of the pinned program, run in place, for several builds in
one run: quiet, under mount churn, and during a flood of deep paths. Run it
through bench/start_bounds.sh, which gives it network and mount namespaces
of its own (as root).

  start_bounds.py --build NAME=<build dir> [--build NAME=<build dir>...] [--samples 30] [--rounds 3]

In place: the child on a tmpfs mounted mode=0700 on a directory of /run.
Mount churn: 300 tmpfs mounts on directories with long names (a mount table
of several hundred kilobytes), and one more mounted and unmounted in a loop.
Deep flood: four clients that keep starting a path of about 2,000
directories (a 4 KiB path). Each sample is one POST /start on an open
connection after a POST /stop, timed to the end of the answer."""
import argparse
import http.client
import json
import os
import shutil
import statistics
import subprocess
import tempfile
import threading
import time
from pathlib import Path

HOST, PORT = "127.0.0.1", 47890


def post(conn, path, body=""):
    conn.request("POST", path, body, {"Content-Type": "application/json"})
    return conn.getresponse().read()


def connect():
    for _ in range(400):
        try:
            conn = http.client.HTTPConnection(HOST, PORT, timeout=60)
            conn.connect()
            return conn
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("the service did not listen")


def median_start(conn, program, samples):
    times = []
    body = json.dumps({"path": str(program), "arg": "x"})
    for _ in range(samples):
        post(conn, "/stop")
        began = time.perf_counter()
        answer = post(conn, "/start", body)
        times.append(time.perf_counter() - began)
        if answer:
            raise RuntimeError(f"start of {program}: {answer[:200]!r}")
    post(conn, "/stop")
    return statistics.median(times) * 1e3


class Churn:
    """300 mounts with long paths, and one mounted and unmounted in a loop."""

    def __init__(self, base):
        self.base = base
        self.points = []
        for n in range(300):
            point = base / (f"{n:03d}-" + "m" * 200)
            point.mkdir()
            subprocess.run(["mount", "-t", "tmpfs", "tmpfs", str(point)], check=True)
            self.points.append(point)
        self.loop_point = base / "loop"
        self.loop_point.mkdir()
        self.stop = threading.Event()
        self.thread = None

    def run(self):
        while not self.stop.is_set():
            subprocess.run(["mount", "-t", "tmpfs", "tmpfs", str(self.loop_point)])
            subprocess.run(["umount", str(self.loop_point)])

    def __enter__(self):
        self.stop.clear()
        self.thread = threading.Thread(target=self.run)
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join()

    def remove(self):
        for point in self.points:
            subprocess.run(["umount", str(point)])


class DeepFlood:
    """Four clients that keep starting one path of about 2,000 directories."""

    def __init__(self, base):
        depth = (4000 - len(str(base))) // 2
        fd = os.open(base, os.O_DIRECTORY)
        for _ in range(depth):
            os.mkdir("a", dir_fd=fd)
            below = os.open("a", os.O_DIRECTORY, dir_fd=fd)
            os.close(fd)
            fd = below
        os.close(fd)
        self.path = str(base) + "/a" * depth + "/program"
        self.stop = threading.Event()
        self.threads = []

    def run(self):
        conn = connect()
        body = json.dumps({"path": self.path, "arg": "x"})
        while not self.stop.is_set():
            post(conn, "/start", body)

    def __enter__(self):
        self.stop.clear()
        self.threads = [threading.Thread(target=self.run) for _ in range(4)]
        for thread in self.threads:
            thread.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        for thread in self.threads:
            thread.join()


def measure(build, program, records, samples, churn, deep):
    service = subprocess.Popen([str(build / "tests" / "helper-test-service")],
                               env=dict(os.environ, HELPER_TEST_RECORD_DIR=str(records)))
    try:
        conn = connect()
        figures = {"quiet": median_start(conn, program, samples)}
        with churn:
            figures["mount churn"] = median_start(conn, program, samples)
        with deep:
            figures["deep flood"] = median_start(conn, program, samples)
        return figures
    finally:
        service.terminate()
        service.wait()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", action="append", required=True, help="NAME=<build dir>")
    parser.add_argument("--samples", type=int, default=30)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    builds = dict(item.split("=", 1) for item in args.build)

    in_place_dir = Path(tempfile.mkdtemp(prefix="helper-bench-", dir="/run"))
    subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=0700", "tmpfs", str(in_place_dir)], check=True)
    scratch = Path(tempfile.mkdtemp(prefix="helper-bench-scratch-"))
    records = scratch / "records"
    records.mkdir()
    churn_base = scratch / "churn"
    churn_base.mkdir()
    deep_base = scratch / "deep"
    deep_base.mkdir()
    churn = Churn(churn_base)
    try:
        deep = DeepFlood(deep_base)
        results = {name: [] for name in builds}
        for _ in range(args.rounds):
            for name, build in builds.items():
                # Each build's own test child: the one its service pins.
                program = in_place_dir / f"program-{name}"
                shutil.copyfile(Path(build) / "tests" / "helper-test-child", program)
                program.chmod(0o755)
                results[name].append(measure(Path(build), program, records, args.samples, churn, deep))
        for name, rounds in results.items():
            for condition in ("quiet", "mount churn", "deep flood"):
                values = [r[condition] for r in rounds]
                print(f"{name:8} {condition:12} median of medians {statistics.median(values):7.2f} ms  "
                      f"rounds: {', '.join(f'{v:.2f}' for v in values)}")
    finally:
        churn.remove()
        subprocess.run(["umount", str(in_place_dir)])
        in_place_dir.rmdir()
        subprocess.run(["rm", "-rf", str(scratch)])


if __name__ == "__main__":
    main()
