#!/usr/bin/env bash
# Blocking work against the rest of the machine (as root): a start under
# outside load, and GET /ping while starts hash (bench/priority.py).
#
#   bench/priority.sh [options of bench/priority.py...]
#
# Builds the benchmark child, makes a 1 GiB allowed program of it (the child
# followed by a hole: a runnable ELF file, root-owned, on the local disk) and
# a helper that allows that program (in build-bench-priority/, or
# $HELPER_PRIORITY_BUILD), then runs in a network, PID and mount namespace
# of its own, so nothing is left running however the run ends.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${HELPER_PRIORITY_BUILD:-$root/build-bench-priority}
work=$build/priority-work
if [ "$(id -u)" != 0 ]; then
  echo "priority.sh: needs root (namespaces)" >&2
  exit 2
fi

mkdir -p "$work"
child=$work/bench-child
if [ ! -x "$child" ] || [ "$root/bench/child.cpp" -nt "$child" ]; then
  c++ -std=c++20 -O2 -static -o "$child.new" "$root/bench/child.cpp"
  mv "$child.new" "$child"
fi
program=$work/allowed-1g
if [ ! -f "$program" ] || [ "$child" -nt "$program" ]; then
  cp "$child" "$program.new"
  truncate -s 1G "$program.new"
  chown root:root "$program.new"
  chmod 755 "$program.new"
  mv "$program.new" "$program"
fi
# A build tree configured with figures before the program was named by its
# file: -U clears them.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF \
      -UHELPER_ALLOWED_PROGRAM_DIGEST -UHELPER_ALLOWED_PROGRAM_SIZE -DHELPER_ALLOWED_PROGRAM="$program" >/dev/null
cmake --build "$build" -j2 --target helper >/dev/null

unshare --net --pid --mount --fork --kill-child --mount-proc -- \
  bash -c '
    ip link set lo up || exit 1
    sysctl -qw net.ipv4.ip_local_port_range="49152 60999" || exit 1
    "$0" "$@"
    exit $?
  ' /usr/bin/python3 "$root/bench/priority.py" \
    --helper "$build/helper" --program "$program" --child "$child" --work "$work" "$@"
