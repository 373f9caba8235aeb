#!/usr/bin/env bash
# Legitimate requests beside floods (bench/flood.py), as root, in a network,
# PID and mount namespace of its own: the fixed port is private, and
# whatever is still running when the run ends is killed with the namespace.
#
#   bench/flood.sh before=path/to/helper after=path/to/helper [--seconds S] [--connections N ...] [--kinds K ...]
#
# Packages: python3, util-linux (setpriv, unshare). The flooders run as nobody.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
if [ "$(id -u)" != 0 ]; then
  echo "flood.sh: needs root (namespaces, flooders run as nobody)" >&2
  exit 2
fi
ulimit -n "$(ulimit -Hn)"
exec unshare --net --pid --mount --fork --kill-child --mount-proc -- \
  bash -c 'ip link set lo up && exec /usr/bin/python3 "$0" "$@"' "$root/bench/flood.py" "$@"
