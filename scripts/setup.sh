#!/usr/bin/env bash
# Installs, idempotently, every Debian package that building and testing helper needs.
#   scripts/setup.sh           Linux build and tests
#   scripts/setup.sh --windows also the mingw-w64 cross build, Wine, the MSI tools (wixl) and
#                              the Authenticode signer (osslsigncode)
#   scripts/setup.sh --bench   also the peers, load generators and tools of bench/compare.sh
#   scripts/setup.sh --fuzz    also clang and libFuzzer for the fuzz targets
set -euo pipefail

want_windows=0
want_bench=0
want_fuzz=0
for arg in "$@"; do
  case "$arg" in
    --windows) want_windows=1 ;;
    --bench) want_bench=1 ;;
    --fuzz) want_fuzz=1 ;;
    *) echo "setup.sh: unknown option $arg" >&2; exit 2 ;;
  esac
done

packages=(
  build-essential cmake ninja-build pkg-config
  libboost1.81-dev libnghttp2-dev libssl-dev libsystemd-dev
  googletest libgtest-dev
  curl nghttp2-client wrk python3 python3-h2 python3-pytest python3-yaml python3-jsonschema iproute2 procps
  dpkg-dev file lintian debsigs debsig-verify gnupg
  systemd-container
  fuse3 libfuse3-dev
  util-linux mount e2fsprogs xfsprogs btrfs-progs
)
if [ "$want_windows" = 1 ]; then
  packages+=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix mingw-w64-tools
             wine wine64 zip wixl msitools osslsigncode openssl)
fi
if [ "$want_bench" = 1 ]; then
  # Debian's nginx and h2o packages also enable services of their own; the
  # benchmark runs private instances and never touches those. valgrind counts
  # instructions per request (bench/request_cost.sh).
  packages+=(nginx-light nghttp2-server h2o wrk gnuplot-nox linux-perf valgrind openssl util-linux)
fi
if [ "$want_fuzz" = 1 ]; then
  packages+=(clang-14 libclang-rt-14-dev libfuzzer-14-dev dpkg-dev)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

sudo_cmd=()
if [ "$(id -u)" != 0 ]; then sudo_cmd=(sudo); fi

if [ "$want_windows" = 1 ] || [ "$want_fuzz" = 1 ]; then
  # The cross build and the fuzz build compile nghttp2 from Debian's own source package; the
  # deb-src entries are derived from the machine's own package sources.
  deb_src=$("${sudo_cmd[@]}" bash "$(dirname "${BASH_SOURCE[0]}")/enable-deb-src.sh")
  if [ "$deb_src" = added ]; then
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
