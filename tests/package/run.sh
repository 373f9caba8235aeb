#!/bin/sh
# Runs the package suite (as root) in a network namespace of its own:
#   tests/package/run.sh [pytest arguments, test files relative to tests/package...]
# test_deb.py installs the Debian package into this machine and purges it
# again. HELPER_BUILD_DIR (default ./build) is the build it packages.
set -e
here=$(cd "$(dirname "$0")" && pwd)
export HELPER_SOURCE_DIR="${HELPER_SOURCE_DIR:-$(cd "$here/../.." && pwd)}"
export HELPER_BUILD_DIR="${HELPER_BUILD_DIR:-$HELPER_SOURCE_DIR/build}"
cd "$here"  # with no test named, pytest collects this directory
# Ephemeral ports start above 47890, so no connection is given it as its source port.
exec unshare --net -- sh -c 'ip link set lo up && sysctl -qw net.ipv4.ip_local_port_range="49152 60999" && exec /usr/bin/python3 -m pytest -q -p no:cacheprovider "$@"' sh "$@"
