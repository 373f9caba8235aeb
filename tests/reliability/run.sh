#!/bin/sh
# Runs the reliability suite in a private network namespace (as root), the way
# ctest does: tests/reliability/run.sh [pytest arguments...]
# Without a test path among the arguments, the whole suite runs.
# HELPER_RELIABILITY_LONG=1 selects the long form; HELPER_BUILD_DIR defaults
# to ./build.
set -e
here=$(cd "$(dirname "$0")" && pwd)
export HELPER_SOURCE_DIR="${HELPER_SOURCE_DIR:-$(cd "$here/../.." && pwd)}"
export HELPER_BUILD_DIR="${HELPER_BUILD_DIR:-$HELPER_SOURCE_DIR/build}"
has_path=0
for arg in "$@"; do
  case "$arg" in -*) ;; *) if [ -e "${arg%%::*}" ]; then has_path=1; fi ;; esac
done
[ "$has_path" = 1 ] || set -- "$@" "$here"
# Ephemeral ports start above 47890, so no probe can connect to itself on it.
exec unshare --net -- sh -c 'ip link set lo up && sysctl -qw net.ipv4.ip_local_port_range="49152 60999" && exec /usr/bin/python3 -m pytest -q -p no:cacheprovider "$@"' sh "$@"
