#!/usr/bin/env bash
# Throughput and memory of the control API under load from h2load, against
# the real service in a private network namespace (as root).
#   bench/run.sh [build dir]     results go to standard output
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$root/build}
exec unshare --net -- bash -s "$build" <<'INNER'
set -euo pipefail
build=$1
ip link set lo up
"$build/helper" & pid=$!
trap 'kill $pid 2>/dev/null; wait $pid 2>/dev/null || true' EXIT
for _ in $(seq 100); do curl -s -o /dev/null http://127.0.0.1:47890/ping && break; sleep 0.05; done
rss() { awk '/VmRSS/ {print $2 " kB"}' /proc/$pid/status; }
echo "rss at start: $(rss)"
echo "== HTTP/2, GET /ping, 100000 requests, 10 connections x 10 streams"
h2load -n 100000 -c 10 -m 10 http://127.0.0.1:47890/ping | grep -E "finished in|requests:|status codes"
echo "== HTTP/1.1, GET /ping, 100000 requests, 10 connections, no pipelining"
h2load --h1 -n 100000 -c 10 http://127.0.0.1:47890/ping | grep -E "finished in|requests:|status codes"
echo "== HTTP/1.1, GET /logs, 20000 requests, 10 connections"
h2load --h1 -n 20000 -c 10 http://127.0.0.1:47890/logs | grep -E "finished in|requests:|status codes"
echo "rss after load: $(rss)"
INNER
