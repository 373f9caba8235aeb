#!/bin/sh
# Runs the reliability suite in a private network namespace (as root), the way
# ctest does: tests/reliability/run.sh [pytest arguments...]
# HELPER_RELIABILITY_LONG=1 selects the long form; HELPER_BUILD_DIR defaults
# to ./build.
set -e
here=$(cd "$(dirname "$0")" && pwd)
export HELPER_SOURCE_DIR="${HELPER_SOURCE_DIR:-$(cd "$here/../.." && pwd)}"
export HELPER_BUILD_DIR="${HELPER_BUILD_DIR:-$HELPER_SOURCE_DIR/build}"
exec unshare --net -- sh -c 'ip link set lo up && sysctl -qw net.ipv4.ip_local_port_range="49152 60999" && exec /usr/bin/python3 -m pytest -q -p no:cacheprovider "$@"' sh "${@:-$here}"
