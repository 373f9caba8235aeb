#!/usr/bin/env bash
# helper side by side with nginx, nghttpd and h2o, in one run (as root).
#
#   bench/compare.sh [--quick] [other options of bench/compare.py]
#
# Builds the benchmark child (bench/child.cpp) and a helper whose allowed
# program is that child (in build-bench/, or $HELPER_BENCH_BUILD), then runs
# bench/compare.py in a network, PID and mount namespace of its own: every
# server listens on a private loopback, and whatever is still running when the
# run ends, however it ends, is killed with the namespace.
# Results: a markdown table on standard output (also saved under
# <build>/bench-work/results.md) and, in a full run, bench/throughput.png.
# Packages: scripts/setup.sh --bench.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${HELPER_BENCH_BUILD:-$root/build-bench}
work=$build/bench-work
python=/usr/bin/python3

for tool in nginx nghttpd h2o wrk h2load gnuplot openssl taskset unshare cmake ninja c++; do
  if ! command -v "$tool" >/dev/null 2>&1 && [ ! -x "/usr/sbin/$tool" ]; then
    echo "compare.sh: $tool is missing; run scripts/setup.sh --bench" >&2
    exit 2
  fi
done
if [ "$(id -u)" != 0 ]; then
  echo "compare.sh: needs root (namespaces, raised descriptor limit)" >&2
  exit 2
fi

mkdir -p "$work"
# The child is linked statically, so what runs from exec to main is the
# kernel's work and little else; the same binary is started under helper and
# by the bare fork-and-exec baseline.
child=$work/bench-child
if [ ! -x "$child" ] || [ "$root/bench/child.cpp" -nt "$child" ]; then
  c++ -std=c++20 -O2 -static -o "$child.new" "$root/bench/child.cpp"
  mv "$child.new" "$child"
fi
# A build tree configured with figures before the program was named by its
# file: -U clears them.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF \
      -UHELPER_ALLOWED_PROGRAM_DIGEST -UHELPER_ALLOWED_PROGRAM_SIZE -DHELPER_ALLOWED_PROGRAM="$child" >/dev/null
cmake --build "$build" -j2 --target helper >/dev/null
# The digest and blocking figures hash a 1 GiB file to its end: only a file
# of the pinned size is read, so a second helper is pinned to that size and
# to a digest that no file has.
hash_build=$build/hash-1g
cmake -S "$root" -B "$hash_build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF \
      -DHELPER_ALLOWED_PROGRAM_DIGEST="$(printf '0%.0s' $(seq 64))" -DHELPER_ALLOWED_PROGRAM_SIZE=1073741824 >/dev/null
cmake --build "$hash_build" -j2 --target helper >/dev/null

# Room for the idle connections of the memory figures.
ulimit -n "$(ulimit -Hn)"
# unshare ignores SIGINT and SIGTERM while it waits, so this shell stays in
# front: on Ctrl-C, SIGTERM or SIGHUP it kills unshare, --kill-child then
# kills the namespace's init, and the kernel every process left in it.
unshare --net --pid --mount --fork --kill-child --mount-proc -- \
  bash -c '
    ip link set lo up || exit 1
    # Ephemeral ports above the service port, so no client gets 47890 as its own.
    sysctl -qw net.ipv4.ip_local_port_range="49152 60999" || exit 1
    # bash stays the namespace init: it reaps orphans, and the command after
    # the benchmark keeps it from replacing itself with it.
    "$0" "$@"
    exit $?
  ' "$python" "$root/bench/compare.py" \
    --helper "$build/helper" --hash-helper "$hash_build/helper" --child "$child" --work "$work" --plot-dir "$root/bench" \
    --revision "$(git -C "$root" describe --always --dirty 2>/dev/null || echo unknown)" "$@" &
namespace=$!
trap 'kill -KILL "$namespace" 2>/dev/null' INT TERM HUP
status=0
while kill -0 "$namespace" 2>/dev/null; do
  wait "$namespace" || status=$?
done
exit "$status"
