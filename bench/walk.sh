#!/bin/sh
# Start latency in place and from a copy, against sha256sum (bench/walk.py),
# in network and mount namespaces of its own, as root:
#   bench/walk.sh [build dir] [samples]
set -e
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
exec unshare --net --mount -- sh -c 'ip link set lo up && exec python3 "$0" --service "$1/tests/helper-test-service" --child "$1/tests/helper-test-child" --samples "$2"' \
  "$root/bench/walk.py" "$build" "${2:-20}"
