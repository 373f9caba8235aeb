#!/usr/bin/env bash
# Makes the Debian package quorvantix-helper: installs what is missing,
# builds the service, and has CPack package it.
#   scripts/package.sh [extra cmake -D options, e.g. -DHELPER_ALLOWED_PROGRAM=<program file>]
# Prints the path of the .deb (in build/packages/). HELPER_BUILD_DIR chooses
# another build directory.
#
# The package is reproducible: two builds of one commit, in any directories,
# at any times, give the same bytes. The times it holds (its files', its
# changelog's) are SOURCE_DATE_EPOCH, by default the last commit's.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git -C "$root" log -1 --format=%ct 2>/dev/null || date +%s)
fi
export SOURCE_DATE_EPOCH
build="${HELPER_BUILD_DIR:-$root/build}"
out="$build/packages"

bash scripts/setup.sh >&2
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >&2
cmake --build "$build" -j"$(nproc)" --target helper helper-man-page >&2
rm -rf "$out"
cpack --config "$build/CPackConfig.cmake" -B "$out" >&2
deb=$(ls "$out"/*.deb)
dpkg-deb --field "$deb" Package Version >&2
echo "$deb"
