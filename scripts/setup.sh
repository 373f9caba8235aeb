#!/usr/bin/env bash
# Installs, idempotently, every Debian package that building and testing helper needs.
#   scripts/setup.sh           Linux build and tests
#   scripts/setup.sh --windows also the mingw-w64 cross build and Wine
set -euo pipefail

want_windows=0
for arg in "$@"; do
  case "$arg" in
    --windows) want_windows=1 ;;
    *) echo "setup.sh: unknown option $arg" >&2; exit 2 ;;
  esac
done

packages=(
  build-essential cmake ninja-build pkg-config
  libboost1.81-dev libnghttp2-dev libssl-dev libsystemd-dev
  googletest libgtest-dev
  curl nghttp2-client wrk python3 python3-h2 python3-pytest iproute2 procps
)
if [ "$want_windows" = 1 ]; then
  packages+=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix mingw-w64-tools
             wine wine64 dpkg-dev)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

sudo_cmd=()
if [ "$(id -u)" != 0 ]; then sudo_cmd=(sudo); fi

if [ "$want_windows" = 1 ]; then
  # The cross build compiles nghttp2 from Debian's own source package.
  if ! grep -rqs '^Types:.*deb-src' /etc/apt/sources.list.d/ && ! grep -qs '^deb-src' /etc/apt/sources.list; then
    if [ -f /etc/apt/sources.list.d/debian.sources ]; then
      "${sudo_cmd[@]}" sed -i 's/^Types: deb$/Types: deb deb-src/' /etc/apt/sources.list.d/debian.sources
    else
      echo "deb-src http://deb.debian.org/debian bookworm main" | "${sudo_cmd[@]}" tee /etc/apt/sources.list.d/helper-deb-src.list >/dev/null
    fi
    missing+=("--refresh-index")
  fi
fi

if [ "${#missing[@]}" -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -q
  real=()
  for p in "${missing[@]}"; do [ "$p" = --refresh-index ] || real+=("$p"); done
  if [ "${#real[@]}" -gt 0 ]; then
    "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${real[@]}" </dev/null
  fi
fi
