#!/usr/bin/env bash
# Makes the Windows packages: a Windows Installer package (packaging/windows/
# helper.wxs, built with wixl) and a zip of helper.exe, install.ps1,
# uninstall.ps1 and README.txt (the scripts and the README with Windows line
# ends).
#
#   scripts/package-windows.sh [extra cmake -D options, e.g. -DHELPER_ALLOWED_PROGRAM=<program file>]
#
# Builds with scripts/build-windows.sh first (HELPER_SKIP_BUILD=1 packages
# build-windows/ as it is) and prints the paths of the zip and of the MSI:
#   build-windows/packages/quorvantix-helper-<version>+sha256.<12 hex>-windows-x64.zip
#   build-windows/packages/helper-<msi version>+sha256.<12 hex>-x64.msi
# The versions and the README name the digest of the program helper.exe allows.
#
# The MSI's product version is the project's, in three fields (1.0 -> 1.0.0),
# or HELPER_MSI_VERSION. An installed package is replaced only by one with a
# higher version, so a rebuild that allows another program needs a higher
# HELPER_MSI_VERSION (1.0.1, ...) to be installed over the first.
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

# Windows Installer compares the first three fields: at most 255.255.65535.
if [ -n "${HELPER_MSI_VERSION:-}" ]; then
  msi_version=$HELPER_MSI_VERSION
else
  msi_version=$(echo "$project_version.0.0" | cut -d . -f 1-3)
fi
if ! [[ "$msi_version" =~ ^([0-9]{1,3})\.([0-9]{1,3})\.([0-9]{1,5})$ ]] ||
   [ "${BASH_REMATCH[1]}" -gt 255 ] || [ "${BASH_REMATCH[2]}" -gt 255 ] || [ "${BASH_REMATCH[3]}" -gt 65535 ]; then
  echo "package-windows.sh: the MSI version must be major.minor.build, at most 255.255.65535, not '$msi_version'" >&2
  exit 1
fi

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

# wixl finds helper.exe in the directory it runs in.
msi_file="$out/helper-$msi_version+sha256.${digest:0:12}-x64.msi"
rm -f "$msi_file"
(cd "$stage" && wixl --arch x64 \
  -D Version="$msi_version" -D PackageVersion="$msi_version+sha256.${digest:0:12}" -D Digest="$digest" \
  -o "$msi_file" "$root/packaging/windows/helper.wxs")

echo "$zip_file"
echo "$msi_file"
