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
#
# Reproducible: two builds of one commit give the same helper.exe and zip,
# and MSIs with the same tables and cabinet (wixl gives every MSI a fresh
# package code and time in its summary information). The times the packages
# hold are SOURCE_DATE_EPOCH, by default the last commit's, in UTC.
#
# Signed when a certificate is named (Authenticode, with osslsigncode):
#   HELPER_SIGN_PKCS12         a PKCS#12 file with the code-signing certificate,
#                              its key and the chain to include
#   HELPER_SIGN_PASSWORD_FILE  a file whose first line is the PKCS#12 password
#                              (or HELPER_SIGN_PASSWORD, from the environment;
#                              the password never reaches a command line)
#   HELPER_SIGN_TIMESTAMP_URL  an RFC 3161 time-stamp server (none by default)
# helper.exe is signed before it goes into the zip and the MSI, then the MSI.
# Without HELPER_SIGN_PKCS12 nothing is signed.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="${HELPER_WINDOWS_BUILD_DIR:-$root/build-windows}"
export HELPER_WINDOWS_BUILD_DIR="$build"
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git -C "$root" log -1 --format=%ct 2>/dev/null || date +%s)
fi
export SOURCE_DATE_EPOCH
if [ -n "${HELPER_SIGN_PKCS12:-}" ]; then
  if [ ! -r "$HELPER_SIGN_PKCS12" ]; then
    echo "package-windows.sh: cannot read HELPER_SIGN_PKCS12 ($HELPER_SIGN_PKCS12)" >&2
    exit 1
  fi
  if [ -z "${HELPER_SIGN_PASSWORD_FILE:-}" ] && [ -z "${HELPER_SIGN_PASSWORD+set}" ]; then
    echo "package-windows.sh: HELPER_SIGN_PKCS12 needs HELPER_SIGN_PASSWORD_FILE or HELPER_SIGN_PASSWORD" >&2
    exit 1
  fi
fi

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

# sign_file IN OUT: an Authenticode signature with the named certificate.
# The password goes to osslsigncode through a descriptor of its own (printf
# is a builtin: no command line holds it).
sign_file() {
  local timestamp=()
  if [ -n "${HELPER_SIGN_TIMESTAMP_URL:-}" ]; then timestamp=(-ts "$HELPER_SIGN_TIMESTAMP_URL"); fi
  local password
  if [ -n "${HELPER_SIGN_PASSWORD_FILE:-}" ]; then
    IFS= read -r password <"$HELPER_SIGN_PASSWORD_FILE" || true
  else
    password=$HELPER_SIGN_PASSWORD
  fi
  osslsigncode sign -pkcs12 "$HELPER_SIGN_PKCS12" -readpass /dev/fd/3 -h sha256 \
    -n "Quorvantix Helper" "${timestamp[@]}" -in "$1" -out "$2" >&2 3< <(printf '%s' "$password")
}

# Without its debugging sections (the build keeps them for the tests).
x86_64-w64-mingw32-strip -o "$stage/helper.exe" "$build/helper.exe"
if [ -n "${HELPER_SIGN_PKCS12:-}" ]; then
  sign_file "$stage/helper.exe" "$stage/helper-signed.exe"
  mv "$stage/helper-signed.exe" "$stage/helper.exe"
fi
crlf() { sed -e 's/\r$//' -e 's/$/\r/' "$1"; }
crlf "$root/packaging/windows/install.ps1" >"$stage/install.ps1"
crlf "$root/packaging/windows/uninstall.ps1" >"$stage/uninstall.ps1"
sed -e "s/@VERSION@/$version/g" -e "s/@DIGEST@/$digest/g" "$root/packaging/windows/README.txt" >"$stage/README.txt.lf"
crlf "$stage/README.txt.lf" >"$stage/README.txt"
rm "$stage/README.txt.lf"
# The same modes and times whatever the umask and the clock: the zip's
# entries and the MSI's cabinet record them (in local time: UTC here).
chmod 0644 "$stage"/*
touch -d "@$SOURCE_DATE_EPOCH" "$stage"/*

mkdir -p "$out"
zip_file="$out/quorvantix-helper-$version-windows-x64.zip"
rm -f "$zip_file"
(cd "$stage" && TZ=UTC zip -q -X "$zip_file" helper.exe install.ps1 uninstall.ps1 README.txt)

# The product code is a name-based UUID of the package's version and digest:
# every build of another version or program has one of its own, and a
# rebuild of the same one has the same.
product_code=$(python3 -c 'import sys, uuid; print(str(uuid.uuid5(uuid.UUID(sys.argv[1]), sys.argv[2])).upper())' \
  94E62FAC-A1AF-4CA8-895C-9771AA60BAA4 "$msi_version+sha256.$digest")

# wixl finds helper.exe in the directory it runs in.
msi_file="$out/helper-$msi_version+sha256.${digest:0:12}-x64.msi"
rm -f "$msi_file"
(cd "$stage" && TZ=UTC wixl --arch x64 \
  -D Version="$msi_version" -D PackageVersion="$msi_version+sha256.${digest:0:12}" -D Digest="$digest" \
  -D ProductCode="$product_code" -o "$msi_file" "$root/packaging/windows/helper.wxs")
if [ -n "${HELPER_SIGN_PKCS12:-}" ]; then
  sign_file "$msi_file" "$stage/signed.msi"
  mv "$stage/signed.msi" "$msi_file"
fi

echo "$zip_file"
echo "$msi_file"
