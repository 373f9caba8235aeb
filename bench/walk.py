#!/usr/bin/env python3
"""Start latency of the pinned program, run in place and from a copy, against
sha256sum of the same file. Run it through bench/walk.sh, which gives it
network and mount namespaces of its own (as root).

  walk.py --service <build>/tests/helper-test-service --child <build>/tests/helper-test-child [--samples 20]

In place: the child on a tmpfs mounted mode=0700 on a directory of /run, under
directories root alone can change. From a copy: the same bytes in a file of
nobody's, in a directory of /tmp. Each sample is one POST /start on an open
connection, timed from sending the request to the end of the answer (the
answer comes once the launch has returned), after a POST /stop."""
import argparse
import http.client
import json
import os
import shutil
import statistics
import subprocess
import tempfile
import time
from pathlib import Path

HOST, PORT = "127.0.0.1", 47890


def timed_start(conn, path):
    body = json.dumps({"path": str(path), "arg": "x"})
    began = time.perf_counter()
    conn.request("POST", "/start", body, {"Content-Type": "application/json"})
    answer = conn.getresponse().read()
    elapsed = time.perf_counter() - began
    if answer:
        raise RuntimeError(f"start of {path}: {answer[:200]!r}")
    return elapsed


def stop(conn):
    conn.request("POST", "/stop")
    conn.getresponse().read()


def timed_sha256sum(path):
    began = time.perf_counter()
    subprocess.run(["sha256sum", str(path)], check=True, stdout=subprocess.DEVNULL)
    return time.perf_counter() - began


def place(child, directory, owner):
    program = Path(directory) / "program"
    shutil.copyfile(child, program)
    os.chown(program, owner, owner)
    program.chmod(0o755)
    return program


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--service", required=True, type=Path)
    parser.add_argument("--child", required=True, type=Path)
    parser.add_argument("--samples", type=int, default=20)
    args = parser.parse_args()

    in_place_dir = Path(tempfile.mkdtemp(prefix="helper-bench-", dir="/run"))
    subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=0700", "tmpfs", str(in_place_dir)], check=True)
    copy_dir = Path(tempfile.mkdtemp(prefix="helper-bench-"))
    records = Path(tempfile.mkdtemp(prefix="helper-bench-records-"))
    # A file of nobody's runs from a copy with or without the walk.
    programs = {"in place": place(args.child, in_place_dir, 0), "from a copy": place(args.child, copy_dir, 65534)}
    service = subprocess.Popen([str(args.service)], env=dict(os.environ, HELPER_TEST_RECORD_DIR=str(records)))
    try:
        for _ in range(200):
            try:
                conn = http.client.HTTPConnection(HOST, PORT, timeout=60)
                conn.connect()
                break
            except OSError:
                time.sleep(0.05)
        results = {}
        for name, program in programs.items():
            starts, sums = [], []
            for _ in range(args.samples):
                stop(conn)
                starts.append(timed_start(conn, program))
                sums.append(timed_sha256sum(program))
            stop(conn)
            results[name] = (statistics.median(starts), statistics.median(sums))
        for name, (start, digest) in results.items():
            print(f"{name}: start median {start * 1e3:.2f} ms, sha256sum median {digest * 1e3:.2f} ms, "
                  f"ratio {start / digest:.2f}")
    finally:
        service.terminate()
        service.wait()
        subprocess.run(["umount", str(in_place_dir)])
        in_place_dir.rmdir()
        shutil.rmtree(copy_dir)
        shutil.rmtree(records)


if __name__ == "__main__":
    main()
