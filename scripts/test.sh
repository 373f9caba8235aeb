#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the Linux unit and
# end-to-end suites, the Debian package suite (tests/package), then the
# Windows cross build and its suite under Wine.
# Runs as root (network namespaces keep the fixed port private to each suite).
#   scripts/test.sh            everything
#   scripts/test.sh --linux    the Linux build and suites only
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

linux_only=0
[ "${1:-}" = "--linux" ] && linux_only=1

if [ "$linux_only" = 1 ]; then bash scripts/setup.sh; else bash scripts/setup.sh --windows; fi

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$(nproc)"
(cd build && ctest --output-on-failure -j2)
# The package suite installs into the machine, so it runs alone, after ctest.
HELPER_BUILD_DIR="$root/build" bash tests/package/run.sh

if [ "$linux_only" = 0 ]; then
  bash scripts/test-windows.sh
fi
echo "== all tests passed"
