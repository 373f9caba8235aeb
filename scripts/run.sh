#!/usr/bin/env bash
# Installs what is missing, builds, and runs the service in the foreground.
#   scripts/run.sh [extra cmake -D options, e.g. -DHELPER_ALLOWED_PROGRAM=<program file>]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
cmake --build build -j"$(nproc)" --target helper helper-demo-program
echo "helper: serving on http://127.0.0.1:47890 (allowed program digest: $(cat build/helper_allowed_digest.txt))" >&2
echo "helper: the demo program is $root/build/helper-demo-program; Ctrl-C stops the service" >&2
exec ./build/helper
