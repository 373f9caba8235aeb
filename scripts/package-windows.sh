#!/usr/bin/env bash
# Makes the Windows package: a zip of helper.exe, install.ps1, uninstall.ps1
# and README.txt (the scripts and the README with Windows line ends).
#
#   scripts/package-windows.sh [extra cmake -D options, e.g. -DHELPER_ALLOWED_PROGRAM=<program file>]
#
# Builds with scripts/build-windows.sh first (HELPER_SKIP_BUILD=1 packages
# build-windows/ as it is) and prints the path of the zip, which is
#   build-windows/packages/quorvantix-helper-<version>+sha256.<12 hex>-windows-x64.zip
# The version and the README name the digest of the program helper.exe allows.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="${HELPER_WINDOWS_BUILD_DIR:-$root/build-windows}"
export HELPER_WINDOWS_BUILD_DIR="$build"

if [ "${HELPER_SKIP_BUILD:-0}" != 1 ]; then
  bash "$root/scripts/setup.sh" --windows >&2
  "$root/scripts/build-windows.sh" "$@" >&2
fi

# The digest the build fixed: the first 64 lowercase hexadecimal characters
# of the first of these files that exists.
digest=""
for file in "$build/allowed_digest.txt" "$build/helper_allowed_digest.cpp"; do
  if [ -f "$file" ]; then
    digest=$(grep -o -m 1 '[0-9a-f]\{64\}' "$file" | head -n 1 || true)
    break
  fi
done
if [ "${#digest}" != 64 ]; then
  echo "package-windows.sh: no allowed program digest in $build; build it first" >&2
  exit 1
fi
project_version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
version="$project_version+sha256.${digest:0:12}"

out="$build/packages"
stage=$(mktemp -d "${TMPDIR:-/tmp}/helper-windows-package.XXXXXX")
trap 'rm -rf "$stage"' EXIT

# Without its debugging sections (the build keeps them for the tests).
x86_64-w64-mingw32-strip -o "$stage/helper.exe" "$build/helper.exe"
crlf() { sed -e 's/\r$//' -e 's/$/\r/' "$1"; }
crlf "$root/packaging/windows/install.ps1" >"$stage/install.ps1"
crlf "$root/packaging/windows/uninstall.ps1" >"$stage/uninstall.ps1"
sed -e "s/@VERSION@/$version/g" -e "s/@DIGEST@/$digest/g" "$root/packaging/windows/README.txt" >"$stage/README.txt.lf"
crlf "$stage/README.txt.lf" >"$stage/README.txt"
rm "$stage/README.txt.lf"

mkdir -p "$out"
zip_file="$out/quorvantix-helper-$version-windows-x64.zip"
rm -f "$zip_file"
(cd "$stage" && zip -q -X "$zip_file" helper.exe install.ps1 uninstall.ps1 README.txt)
echo "$zip_file"
