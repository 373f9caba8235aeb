#!/usr/bin/env python3
"""helper beside nginx, nghttpd and h2o, in one run.

Run it through bench/compare.sh, which builds helper (its allowed program being
bench/child.cpp) and puts this script in network, PID and mount namespaces of
its own. Every comparison runs the servers one after another, in an order that
rotates from one repetition to the next, with the servers pinned to the same
cores and the load generator pinned to the others. Every figure is quoted as a
ratio to its peer, the ratio taken within each repetition; the tables give the
median and, in brackets, the spread (lowest to highest) over the repetitions.

At the end it prints a markdown table ready to paste into bench/BENCHMARKS.md
and draws throughput against connections into bench/throughput.png.
"""
import argparse
import json
import os
import re
import resource
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import threading
import time
from pathlib import Path

import h2.config
import h2.connection
import h2.events

HOST = "127.0.0.1"
HELPER_PORT = 47890
NGINX_H1_PORT = 8080
NGINX_H2_PORT = 8081
NGHTTPD_PORT = 8082
H2O_PORT = 8083
LOG_LINES = 100
LOG_LINE_BYTES = 80  # each line's text; the log entry adds a line feed
CAPTURE_LINE_BYTES = 20
GIB = 1 << 30
SECTIONS = ["memory", "throughput", "cost", "curve", "digest", "start", "capture", "blocking"]


def log(*parts):
    print(*parts, file=sys.stderr, flush=True)


# ---------------------------------------------------------------- processes

class Processes:
    """Every process this script starts; all are ended on the way out."""

    def __init__(self):
        self.running = []

    def start(self, argv, log_path, env=None):
        with open(log_path, "ab") as out:
            proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT, env=env)
        self.running.append(proc)
        return proc

    def stop(self, proc, sig=signal.SIGTERM):
        if proc.poll() is None:
            proc.send_signal(sig)
            try:
                proc.wait(15)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        if proc in self.running:
            self.running.remove(proc)

    def stop_all(self):
        for proc in reversed(list(self.running)):
            self.stop(proc)


PROCESSES = Processes()


def pinned(cpus, argv):
    return (["taskset", "-c", cpus] if cpus else []) + list(argv)


def wait_port(port, proc, timeout=15.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError(f"{proc.args} ended with status {proc.returncode}")
        try:
            with socket.create_connection((HOST, port), timeout=0.2):
                return
        except OSError:
            time.sleep(0.02)
    raise RuntimeError(f"nothing listens on port {port}")


def wait_closed(port, timeout=15.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with socket.create_connection((HOST, port), timeout=0.2):
                time.sleep(0.05)
        except OSError:
            return
    raise RuntimeError(f"port {port} still open")


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def children(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return [int(p) for p in f.read().split()]
    except FileNotFoundError:
        return []


# ---------------------------------------------------------------- servers

class Server:
    name = ""
    protocols = ()

    def __init__(self, settings):
        self.settings = settings
        self.proc = None

    def pids(self):
        return [self.proc.pid]

    def rss(self):
        return sum(rss_kib(pid) for pid in self.pids())

    def stop(self):
        if self.proc:
            PROCESSES.stop(self.proc)
            for port in self.ports():
                wait_closed(port)
            self.proc = None


class Helper(Server):
    name = "helper"
    protocols = ("h1", "h2")

    def __init__(self, settings, cpus, binary=None):
        super().__init__(settings)
        self.cpus = cpus
        self.binary = binary or settings.helper

    def ports(self):
        return [HELPER_PORT]

    def port(self, protocol):
        return HELPER_PORT

    def start(self):
        env = dict(os.environ)
        env.pop("NOTIFY_SOCKET", None)
        self.proc = PROCESSES.start(pinned(self.cpus, [self.binary]), self.settings.work / "helper.log", env)
        wait_port(HELPER_PORT, self.proc)
        return self

    def command(self):
        return " ".join(pinned(self.cpus, ["build-bench/helper"]))


class Nginx(Server):
    name = "nginx"
    protocols = ("h1", "h2")

    def ports(self):
        return [NGINX_H1_PORT, NGINX_H2_PORT]

    def port(self, protocol):
        return NGINX_H1_PORT if protocol == "h1" else NGINX_H2_PORT

    def config(self):
        s = self.settings
        prefix = s.work / "nginx"
        for sub in ("tmp",):
            (prefix / sub).mkdir(parents=True, exist_ok=True)
        temp = "".join(f"  {kind}_temp_path {prefix}/tmp/{kind};\n"
                       for kind in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
        return f"""# One worker, like the peers it is compared with; keep-alive without a
# request limit or a short time-out, as helper has none.
user root;
worker_processes 1;
daemon off;
master_process on;
pid {prefix}/nginx.pid;
error_log {prefix}/error.log warn;
worker_rlimit_nofile 16384;
events {{ worker_connections 16384; }}
http {{
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000000;
  keepalive_timeout 3600s;
  default_type "text/plain; charset=utf-8";
{temp}  server {{
    listen {HOST}:{NGINX_H1_PORT};
    listen {HOST}:{NGINX_H2_PORT} http2;
    root {s.docroot};
    location = /ping {{ return 200 "{s.ping_answer}"; }}
    location = /logs {{ default_type text/plain; }}
  }}
}}
"""

    def start(self):
        conf = self.settings.work / "nginx" / "nginx.conf"
        conf.parent.mkdir(parents=True, exist_ok=True)
        conf.write_text(self.config())
        self.proc = PROCESSES.start(pinned(self.settings.server_cpus, ["nginx", "-p", str(conf.parent), "-c", str(conf)]),
                                    self.settings.work / "nginx.log")
        for port in self.ports():
            wait_port(port, self.proc)
        return self

    def pids(self):
        return [self.proc.pid] + children(self.proc.pid)

    def command(self):
        return " ".join(pinned(self.settings.server_cpus, ["nginx", "-c", "nginx.conf"]))


class Nghttpd(Server):
    name = "nghttpd"
    protocols = ("h2",)

    def ports(self):
        return [NGHTTPD_PORT]

    def port(self, protocol):
        return NGHTTPD_PORT

    def argv(self):
        return ["nghttpd", "--no-tls", "-a", HOST, "-d", str(self.settings.docroot), str(NGHTTPD_PORT)]

    def start(self):
        self.proc = PROCESSES.start(pinned(self.settings.server_cpus, self.argv()), self.settings.work / "nghttpd.log")
        wait_port(NGHTTPD_PORT, self.proc)
        return self

    def command(self):
        return " ".join(pinned(self.settings.server_cpus, self.argv())).replace(str(self.settings.docroot), "<docroot>")


class H2o(Server):
    """One thread, the docroot's files (/ping a static file of the same answer); HTTP/2 by prior knowledge."""
    name = "h2o"
    protocols = ("h1", "h2")

    def ports(self):
        return [H2O_PORT]

    def port(self, protocol):
        return H2O_PORT

    def config(self):
        return f"""num-threads: 1
user: root
max-connections: 16384
listen:
  host: {HOST}
  port: {H2O_PORT}
hosts:
  default:
    paths:
      /:
        file.dir: {self.settings.docroot}
"""

    def start(self):
        conf = self.settings.work / "h2o" / "h2o.conf"
        conf.parent.mkdir(parents=True, exist_ok=True)
        conf.write_text(self.config())
        self.proc = PROCESSES.start(pinned(self.settings.server_cpus, ["h2o", "-c", str(conf)]),
                                    self.settings.work / "h2o.log")
        wait_port(H2O_PORT, self.proc)
        return self

    def pids(self):
        return [self.proc.pid] + children(self.proc.pid)

    def command(self):
        return " ".join(pinned(self.settings.server_cpus, ["h2o", "-c", "h2o.conf"]))


# ---------------------------------------------------------------- clients

class H1:
    """One keep-alive HTTP/1.1 connection, read by Content-Length."""

    def __init__(self, port=HELPER_PORT, timeout=600):
        self.sock = socket.create_connection((HOST, port), timeout=timeout)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buffer = b""

    def send(self, data):
        self.sock.sendall(data)

    def response(self):
        while b"\r\n\r\n" not in self.buffer:
            self._fill()
        head, _, self.buffer = self.buffer.partition(b"\r\n\r\n")
        status = int(head.split(b" ", 2)[1])
        length = re.search(rb"(?im)^content-length:\s*(\d+)", head)
        length = int(length.group(1)) if length else 0
        while len(self.buffer) < length:
            self._fill()
        body, self.buffer = self.buffer[:length], self.buffer[length:]
        return status, body

    def exchange(self, data):
        self.send(data)
        return self.response()

    def _fill(self):
        chunk = self.sock.recv(1 << 16)
        if not chunk:
            raise ConnectionError("connection closed")
        self.buffer += chunk

    def close(self):
        self.sock.close()


def get(path):
    return f"GET {path} HTTP/1.1\r\nHost: {HOST}\r\n\r\n".encode()


def post_start(path, arg):
    body = json.dumps({"path": str(path), "arg": arg}).encode()
    return (f"POST /start HTTP/1.1\r\nHost: {HOST}\r\nContent-Type: application/json\r\n"
            f"Content-Length: {len(body)}\r\n\r\n").encode() + body


POST_STOP = f"POST /stop HTTP/1.1\r\nHost: {HOST}\r\nContent-Length: 0\r\n\r\n".encode()


def open_h1_idle(port):
    """A connection that has had one GET /ping answered, left open."""
    conn = H1(port, timeout=30)
    status, _ = conn.exchange(get("/ping"))
    if status != 200:
        raise RuntimeError(f"GET /ping on {port}: {status}")
    return conn.sock


def open_h2_idle(port):
    """A connection that has sent the preface and had one GET /ping answered, left open."""
    sock = socket.create_connection((HOST, port), timeout=30)
    conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
    conn.initiate_connection()
    conn.send_headers(1, [(":method", "GET"), (":scheme", "http"), (":authority", f"{HOST}:{port}"),
                          (":path", "/ping")], end_stream=True)
    sock.sendall(conn.data_to_send())
    done = False
    while not done:
        data = sock.recv(1 << 16)
        if not data:
            raise ConnectionError("connection closed")
        for event in conn.receive_data(data):
            if isinstance(event, h2.events.DataReceived):
                conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
            elif isinstance(event, h2.events.StreamEnded) and event.stream_id == 1:
                done = True
            elif isinstance(event, (h2.events.StreamReset, h2.events.ConnectionTerminated)):
                raise ConnectionError(f"HTTP/2 request refused: {event}")
        out = conn.data_to_send()
        if out:
            sock.sendall(out)
    return sock


def milliseconds(value):
    """A duration as h2load takes it, which refuses fractions of a second."""
    return f"{round(value * 1000)}ms"


def seconds(value, unit):
    return float(value) * {"us": 1e-6, "ms": 1e-3, "s": 1.0, "m": 60.0}[unit]


def wrk(settings, url, connections, duration):
    argv = pinned(settings.client_cpus, ["wrk", "-t1", f"-c{connections}", f"-d{duration}s", "--latency", url])
    out = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                         timeout=duration + 60).stdout
    rate = re.search(r"Requests/sec:\s*([\d.]+)", out)
    if not rate:
        raise RuntimeError(f"wrk said:\n{out}")
    p99 = re.search(r"^\s*99%\s+([\d.]+)(us|ms|s|m)\s*$", out, re.M)
    problems = re.findall(r"(Non-2xx or 3xx responses: \d+|Socket errors: .*)", out)
    if float(rate.group(1)) == 0:
        problems.append("wrk said: " + " / ".join(line.strip() for line in out.splitlines() if line.strip()))
    return {"rate": float(rate.group(1)), "p99": seconds(*p99.groups()) if p99 else None, "problems": problems}


def h2load(settings, url, connections, streams, duration=None, requests=None, h1=False, warm_up=None):
    argv = ["h2load", "-t1", f"-c{connections}", f"-m{streams}"] + (["--h1"] if h1 else [])
    if requests:
        argv += ["-n", str(requests)]
    else:
        argv += ["-D", str(duration), "--warm-up-time", milliseconds(warm_up if warm_up is not None else settings.warm_up)]
    argv.append(url)
    out = subprocess.run(pinned(settings.client_cpus, argv), stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                         text=True, timeout=(duration or 0) + 600).stdout
    rate = re.search(r"finished in [\d.]+m?s, ([\d.]+) req/s", out)
    counts = re.search(r"requests: (\d+) total, (\d+) started, (\d+) done, (\d+) succeeded, (\d+) failed, "
                       r"(\d+) errored, (\d+) timeout", out)
    codes = re.search(r"status codes: (\d+) 2xx, (\d+) 3xx, (\d+) 4xx, (\d+) 5xx", out)
    if not rate or not counts:
        raise RuntimeError(f"h2load said:\n{out}")
    problems = []
    if int(counts.group(5)) or int(counts.group(6)) or int(counts.group(7)):
        problems.append(counts.group(0))
    if codes and (int(codes.group(3)) or int(codes.group(4))):
        problems.append(codes.group(0))
    if int(counts.group(4)) == 0:
        problems.append("no request succeeded")
    return {"rate": float(rate.group(1)), "problems": problems}


# ---------------------------------------------------------------- figures

def median_range(values):
    return statistics.median(values), min(values), max(values)


def quantile(sorted_values, q):
    if not sorted_values:
        return float("nan")
    index = min(len(sorted_values) - 1, max(0, round(q * (len(sorted_values) - 1))))
    return sorted_values[index]


def fmt_rate(value):
    return f"{value:,.0f}"


def fmt_ms(value):
    if value >= 100:
        return f"{value:,.0f}"
    if value >= 10:
        return f"{value:.1f}"
    return f"{value:.2f}"


def fmt_stats(values, fmt, unit=""):
    mid, low, high = median_range(values)
    return f"{fmt(mid)}{unit} [{fmt(low)}–{fmt(high)}]"


def ratio(a, b):
    return a / b if a is not None and b else float("nan")


def fmt_ratio(values):
    mid, low, high = median_range(values)
    if len(values) == 1:
        return f"**{mid:.2f}×**"
    return f"**{mid:.2f}×** [{low:.2f}–{high:.2f}]"


class Report:
    def __init__(self):
        self.goals = []  # the summary: one row per target
        self.sections = []  # (title, header, rows, notes)
        self.commands = []

    def goal(self, figure, versus, ratios, op, bound):
        """A target on a ratio: `op` is "≥" or "≤", tried on the median."""
        mid = statistics.median(ratios)
        met = mid >= bound if op == "≥" else mid <= bound
        self.goal_text(figure, versus, fmt_ratio(ratios), f"{op} {bound:g}×", met)

    def goal_text(self, figure, versus, text, target, met):
        self.goals.append([figure, versus, text, target, "yes" if met else "**no**"])

    def table(self, title, header, rows, notes=()):
        self.sections.append((title, header, rows, list(notes)))

    def command(self, what, text):
        self.commands.append((what, text))

    def markdown(self, settings, started, finished, load_before, load_after):
        out = [f"Run of {time.strftime('%Y-%m-%d %H:%M', time.localtime(started))}, helper {settings.revision}, "
               f"{(finished - started) / 60:.1f} min, mode {'quick' if settings.quick else 'full'}: "
               f"{settings.reps} repetitions, {settings.duration} s per load"
               f" (h2load after {milliseconds(settings.warm_up)} of warm-up), servers on CPU {settings.server_cpus},"
               f" load generator on CPU {settings.client_cpus}.", "",
               f"Machine: {machine()}. Load average (1 min) {load_before} at the start, {load_after} at the end.", "",
               f"Peers and clients: {versions()}.", ""]
        if self.goals:
            self.sections.insert(0, ("Summary: helper against its peers (median [spread])",
                                     ["figure", "against", "helper / peer", "target", "met"], self.goals, []))
        for title, header, rows, notes in self.sections:
            out.append(f"### {title}")
            out.append("")
            out.append("| " + " | ".join(header) + " |")
            out.append("|" + "|".join("---" for _ in header) + "|")
            for row in rows:
                out.append("| " + " | ".join(str(cell).replace("|", "\\|") for cell in row) + " |")
            for note in notes:
                out.append("")
                out.append(note)
            out.append("")
        if self.commands:
            out.append("### Commands")
            out.append("")
            for what, text in self.commands:
                out.append(f"- {what}: `{text}`")
            out.append("")
        return "\n".join(out)


def machine():
    model = "unknown CPU"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    system = "Linux"
    try:
        with open("/etc/os-release") as f:
            found = re.search(r'^PRETTY_NAME="?([^"\n]*)', f.read(), re.M)
            system = found.group(1) if found else system
    except FileNotFoundError:
        pass
    return f"{os.cpu_count()} CPUs ({model}), {system}, kernel {os.uname().release}"


def load_average():
    with open("/proc/loadavg") as f:
        return f.read().split()[0]


def versions():
    def first_line(argv, pattern):
        out = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True).stdout
        found = re.search(pattern, out)
        return found.group(0) if found else "?"
    return ", ".join([first_line(["nginx", "-v"], r"nginx/[\d.]+"),
                      first_line(["nghttpd", "--version"], r"nghttp2/[\d.]+") + " (nghttpd)",
                      first_line(["h2o", "--version"], r"h2o version [\d.]+"),
                      first_line(["wrk", "-v"], r"wrk \S+"),
                      first_line(["h2load", "--version"], r"nghttp2/[\d.]+") + " (h2load)",
                      first_line(["openssl", "version"], r"OpenSSL [\w.]+")])


# ---------------------------------------------------------------- sections

def fill_logs(settings):
    """Starts the child so that helper's logs hold LOG_LINES entries, and gives
    the peers a static file of the very bytes GET /logs answers."""
    conn = H1()
    status, body = conn.exchange(post_start(settings.child, f"lines:{LOG_LINES}:{LOG_LINE_BYTES}:"))
    if status != 200 or body:
        raise RuntimeError(f"starting the child to fill the logs: {status} {body[:200]!r}")
    expected = LOG_LINES * (LOG_LINE_BYTES + 1) + (LOG_LINES - 1)
    deadline = time.monotonic() + 10
    while True:
        status, body = conn.exchange(get("/logs"))
        if len(body) == expected or time.monotonic() > deadline:
            break
        time.sleep(0.05)
    conn.close()
    if len(body) != expected:
        raise RuntimeError(f"GET /logs has {len(body)} bytes, not {expected}")
    (settings.docroot / "logs").write_bytes(body)
    return len(body)


def section_memory(settings, report):
    connections = settings.idle_connections
    requests = settings.memory_requests
    rows_idle = []
    rows_rss = []

    def per_connection(server_class, protocol):
        server = server_class(settings, settings.server_cpus) if server_class is Helper else server_class(settings)
        server.start()
        port = server.port(protocol)
        opener = open_h1_idle if protocol == "h1" else open_h2_idle
        try:
            # Warm up what the first connections set up once, then measure.
            for sock in [opener(port) for _ in range(8)]:
                sock.close()
            time.sleep(0.5)
            before = server.rss()
            socks = [opener(port) for _ in range(connections)]
            time.sleep(1.0)
            after = server.rss()
            for sock in socks:
                sock.close()
        finally:
            server.stop()
        return (after - before) * 1024 / connections

    peers = {"h1": [Nginx, H2o], "h2": [Nghttpd, Nginx, H2o]}
    for protocol in ("h1", "h2"):
        helper_value = per_connection(Helper, protocol)
        for peer in peers[protocol]:
            peer_value = per_connection(peer, protocol)
            value_ratio = ratio(helper_value, peer_value)
            has_target = peer is peers[protocol][0]
            rows_idle.append([
                {"h1": "HTTP/1.1, after one GET /ping", "h2": "HTTP/2, after the preface and one GET /ping"}[protocol],
                f"{helper_value / 1024:.1f} KiB", peer.name, f"{peer_value / 1024:.1f} KiB",
                f"**{value_ratio:.2f}×**", "≤ 1×" if has_target else "(for information)"])
            log(f"memory per idle {protocol} connection: helper {helper_value:.0f} B, {peer.name} {peer_value:.0f} B")
            if has_target:
                report.goal({"h1": "memory per idle HTTP/1.1 connection",
                             "h2": "memory per idle HTTP/2 connection"}[protocol], peer.name, [value_ratio], "≤", 1.0)

    for server_class in (Helper, Nginx, Nghttpd, H2o):
        server = server_class(settings, settings.server_cpus) if server_class is Helper else server_class(settings)
        server.start()
        try:
            time.sleep(0.3)
            idle = server.rss()
            row = [server.name, f"{idle:,} kB"]
            if "h1" in server.protocols:
                url = f"http://{HOST}:{server.port('h1')}/ping"
                result = h2load(settings, url, 64, 1, requests=requests, h1=True)
                row.append(f"{server.rss():,} kB" + (" (errors)" if result["problems"] else ""))
            else:
                row.append("—")
            url = f"http://{HOST}:{server.port('h2')}/ping"
            result = h2load(settings, url, 64, 10, requests=requests)
            row.append(f"{server.rss():,} kB" + (" (errors)" if result["problems"] else ""))
            rows_rss.append(row)
            log(f"rss {server.name}: {row[1:]}")
        finally:
            server.stop()

    report.table(f"Memory per idle connection ({connections:,} connections held open, VmRSS growth / connections)",
                 ["load", "helper", "peer", "peer's", "helper / peer", "target"], rows_idle)
    report.table("VmRSS (nginx: master and worker together)",
                 ["server", "idle, after start", f"after {requests:,} HTTP/1.1 GET /ping",
                  f"then after {requests:,} HTTP/2 GET /ping"], rows_rss,
                 [f"The requests come from `h2load -c64` (`-m1 --h1` for HTTP/1.1, `-m10` for HTTP/2), "
                  f"`-n {requests}` each."])
    report.command("memory per idle connection", "bench/compare.py, section memory (Python sockets; python3-h2 for HTTP/2)")


def throughput_loads(settings):
    d = settings.duration
    wrk_cmd = f"wrk -t1 -c64 -d{d}s --latency"
    h1_cmd = f"h2load --h1 -t1 -c64 -m1 -D {d} --warm-up-time {milliseconds(settings.warm_up)}"
    h2_cmd = f"h2load -t1 -c64 -m10 -D {d} --warm-up-time {milliseconds(settings.warm_up)}"
    return [
        # label, path, protocol, client, runner, peers (the first is the one with a target)
        ("GET /ping, HTTP/1.1", "/ping", "h1", wrk_cmd,
         lambda url: wrk(settings, url, 64, d), ["nginx"]),
        ("GET /ping, HTTP/1.1", "/ping", "h1", h1_cmd,
         lambda url: h2load(settings, url, 64, 1, duration=d, h1=True), ["nginx"]),
        ("GET /ping, HTTP/2", "/ping", "h2", h2_cmd,
         lambda url: h2load(settings, url, 64, 10, duration=d), ["nghttpd", "nginx", "h2o"]),
        (f"GET /logs ({LOG_LINES} × {LOG_LINE_BYTES} B), HTTP/1.1", "/logs", "h1", wrk_cmd,
         lambda url: wrk(settings, url, 64, d), ["nginx"]),
        (f"GET /logs ({LOG_LINES} × {LOG_LINE_BYTES} B), HTTP/1.1", "/logs", "h1", h1_cmd,
         lambda url: h2load(settings, url, 64, 1, duration=d, h1=True), ["nginx"]),
        (f"GET /logs ({LOG_LINES} × {LOG_LINE_BYTES} B), HTTP/2", "/logs", "h2", h2_cmd,
         lambda url: h2load(settings, url, 64, 10, duration=d), ["nginx", "nghttpd", "h2o"]),
    ]


def section_throughput(settings, report, servers):
    loads = throughput_loads(settings)
    results = {}  # (load index, server name) -> list of results
    for rep in range(settings.reps):
        for index, (label, path, protocol, client, runner, peers) in enumerate(loads):
            names = ["helper"] + peers
            shift = rep % len(names)
            for name in names[shift:] + names[:shift]:
                server = servers[name]
                url = f"http://{HOST}:{server.port(protocol)}{path}"
                result = runner(url)
                for _ in range(2):
                    if result["rate"] > 0:
                        break
                    # A run in which not one request was answered says nothing
                    # of the server; it happens when the machine is swamped.
                    log(f"{label}, {name}: no request answered ({'; '.join(result['problems'])}), running again")
                    result = runner(url)
                results.setdefault((index, name), []).append(result)
                p99 = f", p99 {result['p99'] * 1e3:.2f} ms" if result.get("p99") is not None else ""
                log(f"[{rep + 1}/{settings.reps}] {label} {client.split()[0]} {name}: "
                    f"{result['rate']:,.0f} req/s{p99}{' ' + '; '.join(result['problems']) if result['problems'] else ''}")

    rows = []
    notes = []
    for index, (label, path, protocol, client, runner, peers) in enumerate(loads):
        mine = results[(index, "helper")]
        short_client = client.split(" -D")[0].split(" -d")[0]
        for peer in peers:
            theirs = results[(index, peer)]
            ratios = [ratio(a["rate"], b["rate"]) for a, b in zip(mine, theirs)]
            has_target = peer == peers[0]
            rows.append([label, f"`{short_client}`",
                         fmt_stats([r["rate"] for r in mine], fmt_rate), peer,
                         fmt_stats([r["rate"] for r in theirs], fmt_rate), fmt_ratio(ratios),
                         "≥ 1×" if has_target else "(for information)"])
            if has_target:
                report.goal(f"{label}, throughput (`{short_client}`)", peer, ratios, "≥", 1.0)
            if mine[0].get("p99") is not None:
                p99_ratios = [ratio(a["p99"], b["p99"]) for a, b in zip(mine, theirs)]
                rows.append([label + ", p99 latency", f"`{short_client}`",
                             fmt_stats([r["p99"] * 1e3 for r in mine], fmt_ms, " ms"), peer,
                             fmt_stats([r["p99"] * 1e3 for r in theirs], fmt_ms, " ms"), fmt_ratio(p99_ratios),
                             "≤ 1×" if has_target and path == "/ping" else "(for information)"])
                if has_target and path == "/ping":
                    report.goal(f"{label}, p99 latency (`{short_client}`)", peer, p99_ratios, "≤", 1.0)
            for name, values in (("helper", mine), (peer, theirs)):
                for r in values:
                    for problem in r["problems"]:
                        notes.append(f"{name}, {label}: {problem}")
        for name in ["helper"] + peers:
            server = servers[name]
            report.command(f"{label}, {name}", " ".join(pinned(settings.client_cpus, [client]))
                           + f" http://{HOST}:{server.port(protocol)}{path}")
    report.table("Throughput (requests/s; latency: lower is better)",
                 ["load", "client", "helper", "peer", "peer's", "helper / peer", "target"], rows,
                 sorted(set(notes)))


def cpu_ticks(pids):
    """User and kernel clock ticks of the processes so far, all their threads together."""
    total = 0
    for pid in pids:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        total += int(fields[11]) + int(fields[12])  # utime, stime
    return total


def section_cost(settings, report, servers):
    """The server's CPU time (user and kernel, from /proc) per request answered, over a fixed number of
    requests, the servers one after another on the same CPU in an order that rotates per repetition."""
    requests = settings.cost_requests
    hz = os.sysconf("SC_CLK_TCK")
    loads = [
        ("GET /ping, HTTP/2", "h2", f"h2load -t1 -c64 -m10 -n {requests}",
         lambda url, n: h2load(settings, url, 64, 10, requests=n), ["h2o", "nghttpd", "nginx"], True),
        # Bound by the client (helper, nginx and h2o alike): for information.
        ("GET /ping, HTTP/1.1", "h1", f"h2load --h1 -t1 -c64 -m1 -n {requests}",
         lambda url, n: h2load(settings, url, 64, 1, requests=n, h1=True), ["nginx", "h2o"], False),
    ]
    rows = []
    for label, protocol, client, runner, peers, targeted in loads:
        names = ["helper"] + peers
        costs = {name: [] for name in names}
        for rep in range(settings.reps):
            shift = rep % len(names)
            for name in names[shift:] + names[:shift]:
                server = servers[name]
                url = f"http://{HOST}:{server.port(protocol)}/ping"
                runner(url, 20_000)  # warms up what the first connections set up
                before = cpu_ticks(server.pids())
                result = runner(url, requests)
                used = cpu_ticks(server.pids()) - before
                costs[name].append(used / hz / requests * 1e6)
                log(f"[{rep + 1}/{settings.reps}] cost {label} {name}: {costs[name][-1]:.2f} µs per request"
                    f"{' ' + '; '.join(result['problems']) if result['problems'] else ''}")
        for peer in peers:
            ratios = [ratio(a, b) for a, b in zip(costs["helper"], costs[peer])]
            has_target = targeted and peer == peers[0]
            rows.append([label, f"`{client}`", fmt_stats(costs["helper"], lambda v: f"{v:.2f}", " µs"), peer,
                         fmt_stats(costs[peer], lambda v: f"{v:.2f}", " µs"), fmt_ratio(ratios),
                         "≤ 1×" if has_target else "(for information)"])
            if has_target:
                report.goal(f"{label}, CPU per request", peer, ratios, "≤", 1.0)
        for name in names:
            report.command(f"cost, {label}, {name}", " ".join(pinned(settings.client_cpus, [client]))
                           + f" http://{HOST}:{servers[name].port(protocol)}/ping")
    report.table("CPU time per request (the server's user and kernel time from /proc over the requests; lower is better)",
                 ["load", "client", "helper", "peer", "peer's", "helper / peer", "target"], rows,
                 ["Each measure follows 20,000 requests of the same load that warm the server up; the servers run one at a "
                  "time on the server CPU. bench/request_cost.sh gives the same figure, and callgrind's instruction "
                  "count, for one server at a time."])


def draw_curve(work, png):
    """Throughput against connections from the curve-*.dat files in `work`."""
    script = f"""
set terminal pngcairo size 1200,480 font ",10"
set output "{png}"
set multiplot layout 1,2
set logscale x 2
set grid
set key outside top center horizontal
set xlabel "connections"
set ylabel "requests/s"
set format y "%.0s%c"
set yrange [0:*]
set title "GET /ping over HTTP/1.1 (wrk -t1)" offset 0,-0.5
plot "{work}/curve-h1.dat" using 1:2 with linespoints lw 2 title "helper", \\
     "" using 1:3 with linespoints lw 2 title "nginx, 1 worker"
set title "GET /ping over HTTP/2, prior knowledge (h2load -t1 -m10)" offset 0,-0.5
plot "{work}/curve-h2.dat" using 1:2 with linespoints lw 2 title "helper", \\
     "" using 1:3 with linespoints lw 2 title "nginx, 1 worker", \\
     "" using 1:4 with linespoints lw 2 title "nghttpd"
unset multiplot
"""
    subprocess.run(["gnuplot"], input=script, text=True, check=True)


def section_curve(settings, report, servers):
    points = settings.curve_points
    d = settings.curve_duration
    data = {"h1": {}, "h2": {}}
    plan = {"h1": ["helper", "nginx"], "h2": ["helper", "nginx", "nghttpd"]}
    runs = {}
    for rep in range(settings.curve_reps):
        for connections in points:
            for protocol in ("h1", "h2"):
                names = plan[protocol]
                shift = rep % len(names)
                for name in names[shift:] + names[:shift]:
                    server = servers[name]
                    url = f"http://{HOST}:{server.port(protocol)}/ping"
                    if protocol == "h1":
                        result = wrk(settings, url, connections, d)
                    else:
                        result = h2load(settings, url, connections, 10, duration=d, warm_up=0.5)
                    runs.setdefault((protocol, name, connections), []).append(result["rate"])
                    log(f"[{rep + 1}/{settings.curve_reps}] curve {protocol} c={connections} {name}: "
                        f"{result['rate']:,.0f} req/s")
    for (protocol, name, connections), rates in runs.items():
        data[protocol].setdefault(name, {})[connections] = statistics.median(rates)
    for protocol in ("h1", "h2"):
        with open(settings.work / f"curve-{protocol}.dat", "w") as f:
            f.write("# connections " + " ".join(plan[protocol]) + "\n")
            for connections in points:
                f.write(f"{connections} " + " ".join(f"{data[protocol][n][connections]:.0f}" for n in plan[protocol]) + "\n")
    # A quick run draws into the work directory, so that it never replaces
    # the plot of a recorded run.
    png = (settings.work if settings.quick else settings.plot_dir) / "throughput.png"
    draw_curve(settings.work, png)
    rows = []
    for protocol in ("h1", "h2"):
        for connections in points:
            values = data[protocol]
            row = [{"h1": "HTTP/1.1", "h2": "HTTP/2"}[protocol], connections, fmt_rate(values["helper"][connections])]
            row.append(fmt_rate(values["nginx"][connections]))
            row.append(fmt_rate(values["nghttpd"][connections]) if "nghttpd" in values else "—")
            peer = "nginx" if protocol == "h1" else "nghttpd"
            row.append(f"{values['helper'][connections] / values[peer][connections]:.2f}× {peer}")
            rows.append(row)
    report.table(f"Throughput against connections (GET /ping, requests/s, median of {settings.curve_reps} "
                 f"run{'s' if settings.curve_reps > 1 else ''} of {d} s per point; {png.name})",
                 ["protocol", "connections", "helper", "nginx", "nghttpd", "helper / peer"], rows)
    client = " ".join(pinned(settings.client_cpus, []))
    report.command("curve, HTTP/1.1", f"{client} wrk -t1 -c<N> -d{d}s --latency http://{HOST}:<port>/ping")
    report.command("curve, HTTP/2", f"{client} h2load -t1 -c<N> -m10 -D {d} --warm-up-time 500ms "
                                    f"http://{HOST}:<port>/ping")


def ensure_big_file(settings):
    path = settings.work / "big-1g.bin"
    if not path.exists() or path.stat().st_size != GIB:
        log("writing a 1 GiB file")
        with open(path, "wb") as f:
            block = os.urandom(1 << 20)
            for _ in range(1024):
                f.write(block)
    # Read it once so that every run hashes from the page cache.
    subprocess.run(["cat", str(path)], stdout=subprocess.DEVNULL, check=True)
    return path


def timed(settings, argv):
    """Wall time of a command, measured by the child's bare fork-exec-wait."""
    out = subprocess.run(pinned(settings.server_cpus, [str(settings.child), "time"] + argv),
                         capture_output=True, text=True, check=True).stdout
    return int(out.split()[0]) / 1e9


def section_digest(settings, report):
    big = ensure_big_file(settings)
    expected = subprocess.run(["openssl", "dgst", "-sha256", "-r", str(big)], capture_output=True, text=True,
                              check=True).stdout.split()[0]
    mine, theirs = [], []
    conn = H1()
    for rep in range(settings.reps):
        order = ["helper", "openssl"] if rep % 2 == 0 else ["openssl", "helper"]
        for name in order:
            if name == "helper":
                request = post_start(big, "x")
                began = time.perf_counter()
                status, body = conn.exchange(request)
                took = time.perf_counter() - began
                found = re.search(rb"is: ([0-9a-f]{64})\.", body)
                if status != 200 or not found or found.group(1).decode() != expected:
                    raise RuntimeError(f"POST /start of the 1 GiB file: {status} {body[:300]!r}")
                mine.append(took)
            else:
                theirs.append(timed(settings, ["openssl", "dgst", "-sha256", str(big)]))
            log(f"[{rep + 1}/{settings.reps}] digest {name}: {(mine if name == 'helper' else theirs)[-1]:.3f} s")
    conn.close()
    speed = [b / a for a, b in zip(mine, theirs)]
    report.goal("digest of a 1 GiB file, speed", "`openssl dgst -sha256`", speed, "≥", 0.95)
    report.table("Digest of a 1 GiB file (seconds; speed ratio: openssl's time / helper's time)",
                 ["load", "helper", "peer", "peer's", "helper speed / peer", "target"],
                 [["POST /start of a 1 GiB file whose digest is not allowed (hash and refuse)",
                   fmt_stats(mine, lambda v: f"{v:.3f}", " s"), "`openssl dgst -sha256`",
                   fmt_stats(theirs, lambda v: f"{v:.3f}", " s"), fmt_ratio(speed), "≥ 0.95×"]],
                 ["From the page cache; helper's time runs from sending the request on an open connection "
                  "to the end of the answer, openssl's from its fork to its exit."])
    report.command("digest, helper", "POST /start {\"path\": \"<1 GiB file>\", \"arg\": \"x\"} on an open connection")
    report.command("digest, openssl", f"{' '.join(pinned(settings.server_cpus, ['openssl', 'dgst', '-sha256', '<1 GiB file>']))}")


def wait_stamp(path, timeout=30.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            return int(path.read_text())
        except (FileNotFoundError, ValueError):
            time.sleep(0.0005)
    raise RuntimeError(f"the child wrote no {path}")


def section_start(settings, report):
    stamps = settings.work / "stamps"
    shutil.rmtree(stamps, ignore_errors=True)
    stamps.mkdir()
    conn = H1()
    kinds = {"fresh": [], "replace": [], "openssl": [], "forkexec": []}

    def start(name):
        path = stamps / name
        request = post_start(settings.child, f"stamp:{path}")
        began = time.monotonic_ns()
        conn.send(request)
        status, body = conn.response()
        if status != 200 or body:
            raise RuntimeError(f"start: {status} {body[:300]!r}")
        return (wait_stamp(path) - began) / 1e9

    for i in range(settings.start_samples):
        status, _ = conn.exchange(POST_STOP)
        time.sleep(0.02)
        kinds["fresh"].append(start(f"{i}-fresh"))
        time.sleep(0.02)
        kinds["replace"].append(start(f"{i}-replace"))
        kinds["openssl"].append(timed(settings, ["openssl", "dgst", "-sha256", str(settings.child)]))
        out = subprocess.run(pinned(settings.server_cpus, [str(settings.child), f"spawn:{stamps}/{i}-spawn"]),
                             capture_output=True, text=True, check=True).stdout
        kinds["forkexec"].append(int(out.split()[0]) / 1e9)
    conn.exchange(POST_STOP)
    conn.close()
    baseline = [a + b for a, b in zip(kinds["openssl"], kinds["forkexec"])]

    def ms(values):
        ordered = sorted(values)
        return (f"{statistics.median(values) * 1e3:.2f} ms [{quantile(ordered, 0.1) * 1e3:.2f}–"
                f"{quantile(ordered, 0.9) * 1e3:.2f}]")

    def ratio_text(values):
        ratios = sorted(a / b for a, b in zip(values, baseline))
        return (f"**{statistics.median(ratios):.2f}×** [{quantile(ratios, 0.1):.2f}–{quantile(ratios, 0.9):.2f}]")

    for name, values in kinds.items():
        log(f"start {name}: median {statistics.median(values) * 1e3:.2f} ms")
    for name, figure in (("fresh", "start latency"), ("replace", "start latency, replacing a running child")):
        mid = statistics.median(a / b for a, b in zip(kinds[name], baseline))
        report.goal_text(figure, "openssl + fork-and-exec", ratio_text(kinds[name]) + " (10th–90th)", "≤ 1.5×", mid <= 1.5)
    report.table(f"Start latency, request to the child's first instruction ({settings.start_samples} samples each, "
                 "median [10th–90th percentile]; lower is better)",
                 ["load", "helper", "peer", "peer's", "helper / peer", "target"],
                 [["POST /start, no child running", ms(kinds["fresh"]),
                   "`openssl dgst -sha256` + bare fork-and-exec", ms(baseline), ratio_text(kinds["fresh"]), "≤ 1.5×"],
                  ["POST /start replacing a running child", ms(kinds["replace"]),
                   "`openssl dgst -sha256` + bare fork-and-exec", ms(baseline), ratio_text(kinds["replace"]), "≤ 1.5×"]],
                 [f"Baseline parts: `openssl dgst -sha256` of the child {ms(kinds['openssl'])}; fork-and-exec to the "
                  f"child's main {ms(kinds['forkexec'])}. The child (bench/child.cpp, linked statically) reads "
                  "CLOCK_MONOTONIC first thing in main; the request's time is read just before it is sent on an "
                  "open connection."])
    report.command("start latency, helper", "POST /start {\"path\": \"<child>\", \"arg\": \"stamp:<file>\"}")
    report.command("start latency, baseline",
                   " ".join(pinned(settings.server_cpus, ["<child>", "time", "openssl", "dgst", "-sha256", "<child>"]))
                   + " and " + " ".join(pinned(settings.server_cpus, ["<child>", "spawn:<file>"])))


def section_capture(settings, report):
    lines = settings.capture_lines
    conn = H1()
    mine, theirs = [], []
    for rep in range(settings.reps):
        order = ["helper", "cat"] if rep % 2 == 0 else ["cat", "helper"]
        for name in order:
            path = settings.work / f"capture-{rep}-{name}"
            path.unlink(missing_ok=True)
            arg = f"lines:{lines}:{CAPTURE_LINE_BYTES}:{path}"
            if name == "helper":
                status, body = conn.exchange(post_start(settings.child, arg))
                if status != 200 or body:
                    raise RuntimeError(f"start: {status} {body[:300]!r}")
                took = wait_stamp(path, 300) / 1e9
                mine.append(lines / took)
            else:
                subprocess.run(pinned(settings.server_cpus, ["sh", "-c", '"$0" "$1" 2>&1 >/dev/null | cat >/dev/null',
                                                              str(settings.child), arg]), check=True)
                took = wait_stamp(path) / 1e9
                theirs.append(lines / took)
            log(f"[{rep + 1}/{settings.reps}] capture {name}: {lines / took:,.0f} lines/s")
    conn.close()
    report.goal("capture of the child's standard error", "`cat > /dev/null`",
                [a / b for a, b in zip(mine, theirs)], "≥", 0.8)
    report.table(f"Capture: a child writing {lines:,} lines of {CAPTURE_LINE_BYTES} bytes to standard error, "
                 "one write each (lines/s)",
                 ["load", "helper", "peer", "peer's", "helper / peer", "target"],
                 [["child's stderr read by helper", fmt_stats(mine, fmt_rate), "`child 2>&1 >/dev/null | cat >/dev/null`",
                   fmt_stats(theirs, fmt_rate), fmt_ratio([a / b for a, b in zip(mine, theirs)]), "≥ 0.8×"]],
                 ["Child, helper's reader and cat all on the server CPU; the child times itself."])
    report.command("capture, helper", f"POST /start {{\"path\": \"<child>\", \"arg\": \"lines:{lines}:{CAPTURE_LINE_BYTES}:<file>\"}}")
    report.command("capture, peer", " ".join(pinned(settings.server_cpus, [
        "sh", "-c", f"'<child> lines:{lines}:{CAPTURE_LINE_BYTES}:<file> 2>&1 >/dev/null | cat >/dev/null'"])))


def section_blocking(settings, report):
    big = ensure_big_file(settings)
    helper = Helper(settings, None, settings.hash_helper).start()
    try:
        stop = threading.Event()
        ready = threading.Barrier(5)
        starts = []
        errors = []

        def starter():
            try:
                conn = H1()
                ready.wait()
                while not stop.is_set():
                    began = time.perf_counter()
                    status, body = conn.exchange(post_start(big, "x"))
                    if status != 200 or b"is: " not in body:
                        raise RuntimeError(f"start: {status} {body[:200]!r}")
                    starts.append(time.perf_counter() - began)
                conn.close()
            except Exception as error:  # reported below
                errors.append(error)
                stop.set()

        threads = [threading.Thread(target=starter) for _ in range(4)]
        for thread in threads:
            thread.start()
        pinger = H1()
        request = get("/ping")
        ready.wait()
        time.sleep(0.1)  # let the four starts reach the hashing
        samples = []
        began = time.monotonic()
        while not stop.is_set():
            t0 = time.perf_counter_ns()
            pinger.send(request)
            status, _ = pinger.response()
            samples.append(time.perf_counter_ns() - t0)
            if status != 200:
                raise RuntimeError(f"GET /ping: {status}")
            elapsed = time.monotonic() - began
            if (len(samples) >= settings.blocking_samples and elapsed >= settings.blocking_min_time) \
                    or elapsed >= settings.blocking_budget:
                break
        sampled_for = time.monotonic() - began
        stop.set()
        pinger.close()
        for thread in threads:
            thread.join()
        if errors:
            raise errors[0]
    finally:
        helper.stop()
    ordered = sorted(samples)
    ms = [quantile(ordered, q) / 1e6 for q in (0.5, 0.99, 0.999)] + [ordered[-1] / 1e6]
    log(f"blocking: {len(samples)} pings in {sampled_for:.1f} s; p50 {ms[0]:.2f} p99 {ms[1]:.2f} "
        f"p99.9 {ms[2]:.2f} max {ms[3]:.2f} ms; {len(starts)} starts, median {statistics.median(starts):.2f} s")
    short = len(samples) < settings.blocking_samples
    report.goal_text("GET /ping while 4 starts hash 1 GiB", "(absolute)",
                     f"p99 {fmt_ms(ms[1])} ms, p99.9 {fmt_ms(ms[2])} ms ({len(samples):,} sample{'s' if len(samples) != 1 else ''})",
                     "p99 < 5 ms, p99.9 < 20 ms", ms[1] < 5 and ms[2] < 20 and not short)
    report.table("GET /ping while 4 starts hash a 1 GiB file at once (helper on all CPUs; milliseconds)",
                 ["samples", "p50", "p99", "p99.9", "max", "target", "starts answered (median time)"],
                 [[f"{len(samples):,} in {sampled_for:.0f} s", *(fmt_ms(v) for v in ms),
                   "p99 < 5 ms, p99.9 < 20 ms", f"{len(starts)} ({statistics.median(starts):.2f} s)"]],
                 [f"Fewer than {settings.blocking_samples:,} samples: the pings waited for the hashing and the "
                  f"sampling stopped after its {settings.blocking_budget:.0f} s budget."] if short else [])
    report.command("blocking", "bench/compare.py, section blocking: 4 keep-alive connections each sending POST /start "
                   "of the 1 GiB file again as soon as answered, a fifth sending GET /ping back to back")


# ---------------------------------------------------------------- main

def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--helper", required=True, type=Path)
    parser.add_argument("--hash-helper", required=True, type=Path,
                        help="a helper pinned to the size of a 1 GiB file and to a digest no file has: "
                             "a start of the 1 GiB file is hashed to its end, then refused")
    parser.add_argument("--child", required=True, type=Path)
    parser.add_argument("--work", required=True, type=Path)
    parser.add_argument("--plot-dir", required=True, type=Path)
    parser.add_argument("--revision", default="(unknown revision)")
    parser.add_argument("--quick", action="store_true", help="fewer repetitions, shorter loads (for iterating)")
    parser.add_argument("--reps", type=int)
    parser.add_argument("--duration", type=float, help="seconds per throughput load")
    parser.add_argument("--server-cpus", default="0")
    parser.add_argument("--client-cpus", default="1")
    parser.add_argument("--sections", default=",".join(SECTIONS),
                        help=f"comma-separated subset of {','.join(SECTIONS)}")
    settings = parser.parse_args()
    quick = settings.quick
    settings.reps = settings.reps or (2 if quick else 5)
    settings.duration = settings.duration or (1 if quick else 4)
    settings.duration = int(settings.duration) if float(settings.duration).is_integer() else settings.duration
    settings.warm_up = 0.5 if quick else 1
    settings.curve_points = [1, 4, 16, 64, 256] if quick else [1, 2, 4, 8, 16, 32, 64, 128, 256]
    settings.curve_duration = 1
    settings.curve_reps = 1 if quick else 3
    settings.idle_connections = 200 if quick else 1000
    settings.memory_requests = 100_000 if quick else 1_000_000
    settings.cost_requests = 200_000 if quick else 1_000_000
    settings.start_samples = 10 if quick else 30
    settings.capture_lines = 200_000 if quick else 1_000_000
    settings.blocking_samples = 10_000
    settings.blocking_min_time = 3.0 if quick else 10.0
    settings.blocking_budget = 15.0 if quick else 60.0
    sections = [s for s in settings.sections.split(",") if s]
    unknown = set(sections) - set(SECTIONS)
    if unknown:
        parser.error(f"unknown sections: {', '.join(sorted(unknown))}")
    settings.helper = settings.helper.resolve()
    settings.hash_helper = settings.hash_helper.resolve()
    settings.child = settings.child.resolve()
    settings.work = settings.work.resolve()
    settings.work.mkdir(parents=True, exist_ok=True)
    settings.docroot = settings.work / "docroot"
    settings.docroot.mkdir(exist_ok=True)
    settings.ping_answer = subprocess.run(["sha256sum", str(settings.child)], capture_output=True, text=True,
                                          check=True).stdout[:64]
    (settings.docroot / "ping").write_text(settings.ping_answer)
    for name in ("helper.log", "nginx.log", "nghttpd.log", "h2o.log"):
        (settings.work / name).unlink(missing_ok=True)
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    def on_signal(number, frame):
        raise SystemExit(128 + number)

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGHUP, on_signal)

    report = Report()
    started = time.time()
    load_before = load_average()
    try:
        if "memory" in sections:
            section_memory(settings, report)
        pinned_sections = [s for s in ("throughput", "cost", "curve", "start", "capture") if s in sections]
        if pinned_sections:
            servers = {"helper": Helper(settings, settings.server_cpus).start(), "nginx": Nginx(settings).start(),
                       "nghttpd": Nghttpd(settings).start(), "h2o": H2o(settings).start()}
            try:
                if "throughput" in sections:
                    size = fill_logs(settings)
                    log(f"GET /logs answers {size} bytes; the peers serve a file of the same bytes")
                    section_throughput(settings, report, servers)
                if "cost" in sections:
                    section_cost(settings, report, servers)
                if "curve" in sections:
                    section_curve(settings, report, servers)
                if "start" in sections:
                    section_start(settings, report)
                if "capture" in sections:
                    section_capture(settings, report)
            finally:
                for server in servers.values():
                    server.stop()
        if "digest" in sections:
            hashing = Helper(settings, settings.server_cpus, settings.hash_helper).start()
            try:
                section_digest(settings, report)
            finally:
                hashing.stop()
        if "blocking" in sections:
            section_blocking(settings, report)
    finally:
        PROCESSES.stop_all()
    text = report.markdown(settings, started, time.time(), load_before, load_average())
    (settings.work / "results.md").write_text(text)
    print(text)


if __name__ == "__main__":
    main()
