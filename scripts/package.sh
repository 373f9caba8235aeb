#!/usr/bin/env bash
# Makes the Debian package quorvantix-helper: installs what is missing,
# builds the service, and has CPack package it.
#   scripts/package.sh [extra cmake -D options, e.g. -DHELPER_ALLOWED_PROGRAM=<program file>]
# Prints the path of the .deb (in build/packages/). HELPER_BUILD_DIR chooses
# another build directory.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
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
