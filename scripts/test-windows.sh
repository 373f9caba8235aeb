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
# HELPER_SKIP_BUILD=1 uses build-windows/ as it is. HELPER_WINDOWS_TESTS
# names other test files to run in place of tests/windows (a benchmark of
# bench/, say).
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
# The service runs a program only from folders no other account can change:
# under Wine, folders owned by root without o+w from / down, which /tmp and
# a build tree of another user are not. The programs the suite starts, and
# its tests' files (pytest's temporary folders), live in such a tree.
trusted=$("${sudo_cmd[@]}" mktemp -d /run/helper-windows-test.XXXXXX)

cleanup() {
  if [ -d "$unit_prefix" ]; then WINEPREFIX="$unit_prefix" wineserver -k 2>/dev/null || true; fi
  "${sudo_cmd[@]}" ip netns del "$namespace" 2>/dev/null || true
  rm -rf "$work"
  "${sudo_cmd[@]}" rm -rf "$trusted"
}
trap cleanup EXIT

"${sudo_cmd[@]}" mkdir -m 755 "$trusted/programs" "$trusted/programs/planted"
# The files of the suite's build folder (programs, DLLs, digest sources), not its subfolders.
find "$build/tests/windows" -maxdepth 1 -type f -print0 |
  "${sudo_cmd[@]}" xargs -0 cp --sparse=always -t "$trusted/programs/"
"${sudo_cmd[@]}" cp "$build/tests/windows/planted/helper-mark.dll" "$trusted/programs/planted/"
"${sudo_cmd[@]}" chmod -R go-w "$trusted/programs"

"${sudo_cmd[@]}" ip netns add "$namespace"
"${sudo_cmd[@]}" ip netns exec "$namespace" ip link set lo up
# Ephemeral ports above 47890: no connection can be given it as its source port.
"${sudo_cmd[@]}" ip netns exec "$namespace" sysctl -qw net.ipv4.ip_local_port_range="49152 60999"
in_namespace() {
  "${sudo_cmd[@]}" ip netns exec "$namespace" env HELPER_WINDOWS_BUILD_DIR="$build" \
    HELPER_WINDOWS_PROGRAMS_DIR="$trusted/programs" "$@"
}

echo "== unit tests (cross-built) under Wine"
in_namespace env WINEPREFIX="$unit_prefix" WINEARCH=win64 WINEDEBUG=-all \
  WINEDLLOVERRIDES="mscoree,mshtml=" wine "$build/tests/helper_unit_tests.exe"
in_namespace env WINEPREFIX="$unit_prefix" wineserver -k || true

echo "== end-to-end: helper.exe as a service under Wine's service control manager"
in_namespace /usr/bin/python3 -m pytest -p no:cacheprovider -q --basetemp="$trusted/pytest" \
  "${HELPER_WINDOWS_TESTS:-$root/tests/windows}" "$@"
