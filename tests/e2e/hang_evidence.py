"""What a process that would not end was doing, kept before a teardown kills
it: without this, a real hang shows only as the next test finding the port
still taken.

Shared by the end-to-end suites (tests/e2e, tests/windows): each thread's
wait channel, system call and kernel stack from /proc, the sockets on the
service's port, and whatever else the caller gathered (winedbg's backtraces
under Wine). The record goes to a file and to standard error."""
import os
import sys
import time
from pathlib import Path

PORT = 47890
TCP_STATES = {"01": "ESTABLISHED", "02": "SYN_SENT", "03": "SYN_RECV", "04": "FIN_WAIT1",
              "05": "FIN_WAIT2", "06": "TIME_WAIT", "07": "CLOSE", "08": "CLOSE_WAIT",
              "09": "LAST_ACK", "0A": "LISTEN", "0B": "CLOSING"}


def read_text(path):
    try:
        return Path(path).read_text(errors="replace").strip()
    except OSError as e:
        return f"({e.strerror})"


def thread_report(pid):
    """Each thread of `pid`: its name, state, wait channel, system call and kernel stack."""
    try:
        tasks = sorted(os.listdir(f"/proc/{pid}/task"), key=int)
    except OSError as e:
        return f"process {pid}: {e.strerror}\n"
    lines = [f"process {pid}: {read_text(f'/proc/{pid}/cmdline').replace(chr(0), ' ')}"]
    for tid in tasks:
        task = f"/proc/{pid}/task/{tid}"
        stat = read_text(f"{task}/stat")
        state = stat.rsplit(")", 1)[1].split()[0] if ")" in stat else "?"
        lines.append(f"  thread {tid} ({read_text(f'{task}/comm')}) state {state}"
                     f" wchan {read_text(f'{task}/wchan')} syscall {read_text(f'{task}/syscall')}")
        lines += ["    " + frame for frame in read_text(f"{task}/stack").splitlines()]
    return "\n".join(lines) + "\n"


def port_sockets(port=PORT):
    """Every TCP socket of this network namespace with `port` at either end, as
    "local remote STATE" lines: a LISTEN is the service, a TIME_WAIT a closed
    connection whose address the kernel still keeps."""
    found = []
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            rows = Path(table).read_text().splitlines()[1:]
        except OSError:
            continue
        for row in rows:
            fields = row.split()
            local, remote, state = fields[1], fields[2], fields[3]
            if local.endswith(f":{port:04X}") or remote.endswith(f":{port:04X}"):
                found.append(f"{local} {remote} {TCP_STATES.get(state, state)}")
    return found


def record(directory, title, pids, extra=None):
    """Writes what `pids` are doing, the sockets on the port and `extra`
    ({heading: text}) to a new file in `directory`; returns its path."""
    directory = Path(directory)
    directory.mkdir(parents=True, exist_ok=True)
    text = [f"{title}\n", *(thread_report(pid) for pid in pids),
            "sockets on the port:\n" + "".join(f"  {s}\n" for s in port_sockets())]
    for heading, body in (extra or {}).items():
        text.append(f"{heading}:\n{body}\n")
    path = directory / f"hang-{time.strftime('%Y%m%dT%H%M%S')}-{os.getpid()}-{time.monotonic_ns()}.txt"
    path.write_text("".join(text))
    print(f"{title}; what it was doing is in {path}:\n{''.join(text)}", file=sys.stderr)
    return path
