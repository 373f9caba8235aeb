#!/usr/bin/env bash
# Builds the libFuzzer targets with Debian's clang into build-fuzz/.
#
#   scripts/build-fuzz.sh [extra cmake -D options...]
#
# The layer libraries and nghttp2 are compiled with
# -fsanitize=fuzzer-no-link,address,undefined, so the fuzzer sees their
# branches and the sanitizers check their memory. nghttp2 comes from Debian's
# own source package, as in the Windows build, and is built once into
# build-fuzz/nghttp2 (delete that folder to build it again). The service's
# own code is checked by clang's thread-safety analysis here, an error when
# a field marked GUARDED_BY is touched without its lock (the connection
# registry, which every target that links the HTTP layer compiles).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=scripts/nghttp2-source.sh
source "$root/scripts/nghttp2-source.sh"
build="${HELPER_FUZZ_BUILD_DIR:-$root/build-fuzz}"
jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -gt 2 ] && jobs=2
export CC=clang-14 CXX=clang++-14
sanitize="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"

mkdir -p "$build"
nghttp2_prefix="$build/nghttp2/install"
nghttp2_lib="$nghttp2_prefix/lib/libnghttp2.a"

if [ ! -f "$nghttp2_lib" ]; then
  echo "== nghttp2: building an instrumented static library from Debian's source package"
  work="$build/nghttp2"
  rm -rf "$work"
  unpack_nghttp2_source "$work"
  cmake -S "$work/source" -B "$work/build" -G Ninja \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_FLAGS="$sanitize" \
    -DCMAKE_INSTALL_PREFIX="$nghttp2_prefix" \
    -DENABLE_LIB_ONLY=ON -DENABLE_STATIC_LIB=ON -DENABLE_SHARED_LIB=OFF \
    -DENABLE_DOC=OFF -DWITH_LIBXML2=OFF -DWITH_JEMALLOC=OFF >"$work/configure.log"
  cmake --build "$work/build" --parallel "$jobs" >"$work/build.log"
  cmake --install "$work/build" >"$work/install.log"
  rm -rf "$work/source" "$work/build"
fi

echo "== fuzz targets: configuring and building in $build"
cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DHELPER_FUZZ=ON -DBUILD_TESTING=OFF \
  -DHELPER_NGHTTP2_PREFIX="$nghttp2_prefix" \
  -DCMAKE_CXX_FLAGS="-Wthread-safety -Werror=thread-safety" \
  "$@"
cmake --build "$build" --parallel "$jobs" --target helper_fuzzers
