#!/bin/sh
# Start latency quiet, under mount churn and during a flood of deep paths,
# for several builds in one run (bench/start_bounds.py), in network and
# mount namespaces of its own, as root:
#   bench/start_bounds.sh NAME=<build dir> [NAME=<build dir>...]
set -e
root=$(cd "$(dirname "$0")/.." && pwd)
args=""
for build in "$@"; do args="$args --build $build"; done
exec unshare --net --mount --propagation private -- sh -c 'ip link set lo up && exec python3 "$@"' \
  sh "$root/bench/start_bounds.py" $args ${HELPER_BENCH_SAMPLES:+--samples $HELPER_BENCH_SAMPLES}
