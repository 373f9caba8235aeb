#!/usr/bin/env bash
# Two builds of the service side by side (bench/side_by_side.py), as root,
# in a network, PID and mount namespace of its own: the fixed port is private, and
# whatever is still running when the run ends is killed with the namespace.
#
#   bench/side_by_side.sh before=path/to/helper after=path/to/helper [--connections N] [--repetitions R]
#
# Packages: valgrind, h2load (nghttp2-client), python3-h2.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
if [ "$(id -u)" != 0 ]; then
  echo "side_by_side.sh: needs root (namespaces, raised descriptor limit)" >&2
  exit 2
fi
ulimit -n "$(ulimit -Hn)"
exec unshare --net --pid --mount --fork --kill-child --mount-proc -- \
  bash -c 'ip link set lo up && exec /usr/bin/python3 "$0" "$@"' "$root/bench/side_by_side.py" "$@"
