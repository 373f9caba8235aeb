#!/usr/bin/env bash
# Makes the Debian package quorvantix-helper: installs what is missing,
# builds the service, and has CPack package it.
#   scripts/package.sh [extra cmake -D options, e.g. -DHELPER_ALLOWED_PROGRAM=<program file>]
# Prints the path of the .deb (in build/packages/). HELPER_BUILD_DIR chooses
# another build directory, HELPER_PACKAGE_DIR another directory for the package.
#
# The package is reproducible: two builds of one commit, in any directories,
# at any times, give the same bytes. The times it holds (its files', its
# changelog's) are SOURCE_DATE_EPOCH, by default the last commit's.
#
# Signed when a key is named: HELPER_DEB_SIGN_KEY, an OpenPGP key of the
# vendor's in gpg's keyring (GNUPGHOME), signs the package with debsigs (an
# origin signature, which debsig-verify checks), and debsig-verify's policy
# for that key is written beside it (quorvantix-helper.pol): administrators
# install it with the public key (docs/administration.md).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
# The modes of the directories the package makes follow the umask: fix it,
# as dpkg-buildpackage does.
umask 0022
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git -C "$root" log -1 --format=%ct 2>/dev/null || date +%s)
fi
export SOURCE_DATE_EPOCH
build="${HELPER_BUILD_DIR:-$root/build}"
out="${HELPER_PACKAGE_DIR:-$build/packages}"

bash scripts/setup.sh >&2
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >&2
cmake --build "$build" -j"$(nproc)" --target helper helper-man-page >&2
rm -rf "$out"
cpack --config "$build/CPackConfig.cmake" -B "$out" >&2
deb=$(ls "$out"/*.deb)
if [ -n "${HELPER_DEB_SIGN_KEY:-}" ]; then
  # debsig-verify finds policies and keyrings under the signing key's long ID.
  key_id=$(gpg --batch --with-colons --list-secret-keys "$HELPER_DEB_SIGN_KEY" | awk -F: '$1 == "sec" { print $5; exit }')
  if [ -z "$key_id" ]; then
    echo "package.sh: no secret key $HELPER_DEB_SIGN_KEY in gpg's keyring" >&2
    exit 1
  fi
  debsigs --sign=origin -k "$key_id" "$deb" >&2
  sed "s/@KEY_ID@/$key_id/g" packaging/debian/debsig-policy.pol.in >"$out/quorvantix-helper.pol"
  echo "package.sh: signed with $key_id; debsig-verify's policy: $out/quorvantix-helper.pol" >&2
fi
dpkg-deb --field "$deb" Package Version >&2
echo "$deb"
