#!/usr/bin/env bash
# What one GET /ping costs a server: its CPU time from /proc, or its
# instructions under callgrind, for `h2load -t1 -c64 -m10` (HTTP/2, prior
# knowledge) or `h2load --h1 -t1 -c64`, in a network namespace of its own
# (as root). The server runs on CPU 0, h2load on CPU 1; the first 2,000
# requests warm up and are not counted.
#
#   bench/request_cost.sh cpu|callgrind <server> [requests] [h2|h1]
#
# <server> is helper's binary (answering /ping), or `h2o` (Debian's h2o, one
# thread, serving a static file of 64 bytes as /ping). callgrind writes its
# profile under $HELPER_COST_OUT (default /tmp) and counts user-space
# instructions only; the CPU figure includes the kernel's share.
set -euo pipefail
mode=$1 server=$2 requests=${3:-400000} protocol=${4:-h2}
[ "$server" = h2o ] || server=$(realpath "$server")
out=${HELPER_COST_OUT:-/tmp}
mkdir -p "$out"
exec unshare --net -- bash -s "$mode" "$server" "$requests" "$protocol" "$out" <<'INNER'
set -euo pipefail
mode=$1 server=$2 requests=$3 protocol=$4 out=$5
ip link set lo up
sysctl -qw net.ipv4.ip_local_port_range="49152 60999"
if [ "$server" = h2o ]; then
  port=8083
  work=$(mktemp -d)
  chmod 755 "$work"
  mkdir "$work/docroot"
  head -c 64 /dev/zero | tr '\0' 'a' >"$work/docroot/ping"
  chmod -R a+rX "$work/docroot"
  cat >"$work/h2o.conf" <<CONF
num-threads: 1
user: root
listen:
  host: 127.0.0.1
  port: $port
hosts:
  default:
    paths:
      /:
        file.dir: $work/docroot
CONF
  argv=(h2o -c "$work/h2o.conf")
else
  port=47890
  argv=("$server")
fi
url=http://127.0.0.1:$port/ping
load() { taskset -c 1 h2load -t1 -c64 $([ "$protocol" = h1 ] && echo "--h1 -m1" || echo "-m10") -n "$1" "$url" \
           | grep -E "^requests:|^status codes:" ; }
wait_port() { for _ in $(seq 300); do (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && return; sleep 0.1; done; exit 1; }
ticks() { awk '{print $14, $15}' "/proc/$1/stat"; }
case $mode in
  cpu)
    taskset -c 0 "${argv[@]}" >/dev/null 2>&1 &
    pid=$!
    wait_port
    load 2000 >/dev/null
    before=$(ticks "$pid")
    load "$requests"
    after=$(ticks "$pid")
    kill "$pid"; wait "$pid" || true
    read -r user0 sys0 <<<"$before"
    read -r user1 sys1 <<<"$after"
    awk -v u=$((user1 - user0)) -v s=$((sys1 - sys0)) -v hz="$(getconf CLK_TCK)" -v n="$requests" \
      'BEGIN { k = 1e6 / hz / n; printf "cpu: %.3f µs per request (user %.3f, kernel %.3f; %d ticks over %d requests)\n",
               (u + s) * k, u * k, s * k, u + s, n }'
    ;;
  callgrind)
    valgrind --tool=callgrind --trace-children=no --callgrind-out-file="$out/callgrind.%p" "${argv[@]}" \
      >/dev/null 2>"$out/callgrind.log" &
    pid=$!
    wait_port
    load 2000 >/dev/null
    callgrind_control -z "$pid" >/dev/null 2>&1
    load "$requests"
    callgrind_control -d "$pid" >/dev/null 2>&1
    file=$(ls -t "$out"/callgrind."$pid".* | head -1)
    kill "$pid"; wait "$pid" || true
    total=$(awk '/^summary:/ { print $2 }' "$file")
    awk -v t="$total" -v n="$requests" 'BEGIN { printf "callgrind: %.0f instructions per request (%s over %d)\n", t / n, t, n }'
    echo "profile: $file"
    ;;
esac
INNER
