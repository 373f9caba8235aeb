#!/usr/bin/env bash
# Builds helper.exe and its Windows test programs (scripts/build-windows.sh),
# then runs under Wine, inside a network namespace of its own:
#   1. the cross-built unit tests;
#   2. the end-to-end suite of tests/windows, which installs helper.exe as a
#      real service under Wine's service control manager.
# Each uses a Wine prefix of its own in a temporary directory, ended with
# `wineserver -k` for that prefix alone. Needs root (for the namespace) and
# the packages of `scripts/setup.sh --windows`.
#
#   scripts/test-windows.sh [pytest options...]
# HELPER_SKIP_BUILD=1 uses build-windows/ as it is.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="${HELPER_WINDOWS_BUILD_DIR:-$root/build-windows}"
export HELPER_WINDOWS_BUILD_DIR="$build"

if [ "${HELPER_SKIP_BUILD:-0}" != 1 ]; then
  "$root/scripts/build-windows.sh"
fi

sudo_cmd=()
if [ "$(id -u)" != 0 ]; then sudo_cmd=(sudo); fi

namespace="helperwin$$"
work=$(mktemp -d "${TMPDIR:-/tmp}/helper-windows-test.XXXXXX")
unit_prefix="$work/unit-prefix"

cleanup() {
  if [ -d "$unit_prefix" ]; then WINEPREFIX="$unit_prefix" wineserver -k 2>/dev/null || true; fi
  "${sudo_cmd[@]}" ip netns del "$namespace" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

"${sudo_cmd[@]}" ip netns add "$namespace"
"${sudo_cmd[@]}" ip netns exec "$namespace" ip link set lo up
# Ephemeral ports above 47890: no connection can be given it as its source port.
"${sudo_cmd[@]}" ip netns exec "$namespace" sysctl -qw net.ipv4.ip_local_port_range="49152 60999"
in_namespace() {
  "${sudo_cmd[@]}" ip netns exec "$namespace" env HELPER_WINDOWS_BUILD_DIR="$build" "$@"
}

echo "== unit tests (cross-built) under Wine"
in_namespace env WINEPREFIX="$unit_prefix" WINEARCH=win64 WINEDEBUG=-all \
  WINEDLLOVERRIDES="mscoree,mshtml=" wine "$build/tests/helper_unit_tests.exe"
in_namespace env WINEPREFIX="$unit_prefix" wineserver -k || true

echo "== end-to-end: helper.exe as a service under Wine's service control manager"
in_namespace /usr/bin/python3 -m pytest -p no:cacheprovider -q "$root/tests/windows" "$@"
