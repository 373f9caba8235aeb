#!/usr/bin/env bash
# POST /stop and GET /ping while starts are opened and reset
# (bench/stop_first.py), as root, in a network, PID and mount namespace of
# its own: the fixed port is private, and whatever is still running when the
# run ends is killed with the namespace.
#
#   bench/stop_first.sh before=<build dir> after=<build dir> [--seconds S] [--attackers N]
#
# Each build dir needs tests/helper-test-service and tests/helper-test-child.
# Packages: python3, python3-h2, util-linux (setpriv, unshare). The attackers
# run as nobody.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
if [ "$(id -u)" != 0 ]; then
  echo "stop_first.sh: needs root (namespaces, attackers run as nobody)" >&2
  exit 2
fi
exec unshare --net --pid --mount --fork --kill-child --mount-proc -- \
  bash -c 'ip link set lo up && exec /usr/bin/python3 "$0" "$@"' "$root/bench/stop_first.py" "$@"
