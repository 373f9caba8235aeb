#!/usr/bin/env bash
# Cross-builds helper.exe for 64-bit Windows, with its unit tests and the
# Windows test programs, into build-windows/.
#
#   scripts/build-windows.sh [extra cmake -D options...]
#
# Needs the packages of `scripts/setup.sh --windows`. nghttp2 comes from
# Debian's own source package and is built once as a static mingw library in
# build-windows/nghttp2 (delete that folder to build it again).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=scripts/nghttp2-source.sh
source "$root/scripts/nghttp2-source.sh"
build="${HELPER_WINDOWS_BUILD_DIR:-$root/build-windows}"
toolchain="$root/cmake/mingw-w64-x86_64.cmake"
jobs=$(nproc 2>/dev/null || echo 2)
generator=()
if command -v ninja >/dev/null 2>&1; then generator=(-G Ninja); fi

mkdir -p "$build"
nghttp2_prefix="$build/nghttp2/install"
nghttp2_lib="$nghttp2_prefix/lib/libnghttp2.a"

if [ ! -f "$nghttp2_lib" ]; then
  echo "== nghttp2: building a static mingw library from Debian's source package"
  work="$build/nghttp2"
  rm -rf "$work"
  unpack_nghttp2_source "$work"
  # The configure check finds clock_gettime in mingw's winpthreads, but a
  # static nghttp2 built on it does not link into helper.exe; without it
  # nghttp2 takes its clock from GetTickCount64.
  cmake -S "$work/source" -B "$work/build" "${generator[@]}" \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$nghttp2_prefix" \
    -DENABLE_LIB_ONLY=ON -DENABLE_STATIC_LIB=ON -DENABLE_SHARED_LIB=OFF \
    -DENABLE_DOC=OFF -DWITH_LIBXML2=OFF -DWITH_JEMALLOC=OFF \
    -DHAVE_CLOCK_GETTIME=0 >"$work/configure.log"
  cmake --build "$work/build" --parallel "$jobs" >"$work/build.log"
  cmake --install "$work/build" >"$work/install.log"
  rm -rf "$work/source" "$work/build"
fi

echo "== helper: configuring and building in $build"
cmake -S "$root" -B "$build" "${generator[@]}" \
  -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
  -DHELPER_NGHTTP2_PREFIX="$nghttp2_prefix" \
  "$@"
cmake --build "$build" --parallel "$jobs"
