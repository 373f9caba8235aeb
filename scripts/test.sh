#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test, in stages:
#   setup      the Debian packages (scripts/setup.sh)
#   build      the service, its tests and test programs (build/)
#   suites     the unit and end-to-end suites
#   package    the Debian package suite (tests/package): installed into the machine, and
#              under systemd in a container, with a second package built by CMake's
#              default generator (build/package-upgrade/)
#   asan       the same suites built and run under ASan and UBSan (build-asan/)
#   tsan       the unit suites and the threaded end-to-end suites under TSan (build-tsan/)
#   fuzz       the fuzz targets built with clang (build-fuzz/), 30 s each
#   windows    the Windows cross build and its suite under Wine
# Each stage prints its duration, and a table of all of them closes the run.
# Runs as root (network namespaces keep the fixed port private to each suite).
#   scripts/test.sh            everything
#   scripts/test.sh --linux    every stage but windows
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

linux_only=0
[ "${1:-}" = "--linux" ] && linux_only=1
jobs=$(nproc)
[ "$jobs" -gt 2 ] || jobs=2

# Seconds each fuzz target runs in the fuzz stage.
fuzz_seconds="${HELPER_FUZZ_SECONDS:-30}"

# Left out under both sanitizers: the configure checks (nothing runs) and
# the reliability suite's load and memory figures, whose bounds on resident
# memory and whose load make no sense for an instrumented service (ASan's
# shadow memory and quarantine, TSan's shadow and slowness).
sanitizer_skipped='^configure\.|^reliability\.test_(load|memory)$'
# Left out under TSan, which slows the end-to-end suites several times over:
# single requests through the protocol, framing, route, source and body
# paths, which the suites and asan stages run, and which start no thread
# that the suites kept here (children, logs, http2, http2 limits, service
# host, listener, descriptor limit, program pin, faults) do not start too.
tsan_skipped='^e2e\.test_(http1|http1_framing|routes|start_body|digest_check|smoke|openapi|local_only)$'
tsan_skipped+='|^reliability\.test_bad_input$'

stage_names=()
stage_seconds=()

print_durations() {
  [ "${#stage_names[@]}" -gt 0 ] || return 0
  echo "== stage durations"
  local total=0 i
  for i in "${!stage_names[@]}"; do
    printf '   %-9s %5d s  (%d:%02d)\n' "${stage_names[$i]}" "${stage_seconds[$i]}" \
      $((stage_seconds[i] / 60)) $((stage_seconds[i] % 60))
    total=$((total + stage_seconds[i]))
  done
  printf '   %-9s %5d s  (%d:%02d)\n' total "$total" $((total / 60)) $((total % 60))
}
trap print_durations EXIT

# run_stage NAME FUNCTION: runs one stage and records how long it took.
run_stage() {
  local name=$1 start
  shift
  echo "== stage $name"
  start=$(date +%s)
  "$@"
  stage_names+=("$name")
  stage_seconds+=($(( $(date +%s) - start )))
  echo "== stage $name: ${stage_seconds[-1]} s"
}

# Runs ctest in a sanitizer build with every report written to a directory
# of its own; any report fails the stage, even one from a service process
# whose test passed.
sanitized_ctest() {
  local build=$1
  shift
  local reports="$root/$build/sanitizer-reports"
  rm -rf "$reports"
  mkdir -p "$reports"
  local status=0
  ASAN_OPTIONS="log_path=$reports/asan:detect_leaks=1:abort_on_error=1" \
  UBSAN_OPTIONS="log_path=$reports/ubsan:print_stacktrace=1:halt_on_error=1" \
  TSAN_OPTIONS="log_path=$reports/tsan:second_deadlock_stack=1:halt_on_error=0" \
    ctest --test-dir "$build" --output-on-failure -j2 "$@" || status=$?
  # LeakSanitizer's tracer cannot stop a process that is killed while it
  # exits (a test child ended by a stop at that moment); it then writes that
  # it could not read a thread's registers, and checks nothing. A file with
  # nothing else in it is no finding.
  local report
  for report in "$reports"/*; do
    [ -e "$report" ] || continue
    if ! grep -qv 'Unable to get registers from thread' "$report"; then rm -f "$report"; fi
  done
  if [ -n "$(ls -A "$reports")" ]; then
    echo "== sanitizer reports in $reports:" >&2
    head -n 60 "$reports"/* >&2
    return 1
  fi
  return "$status"
}

stage_setup() {
  if [ "$linux_only" = 1 ]; then bash scripts/setup.sh --fuzz; else bash scripts/setup.sh --fuzz --windows; fi
}

stage_build() {
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
  cmake --build build -j"$jobs"
}

stage_suites() {
  ctest --test-dir build --output-on-failure -j2
}

# The package suite installs into the machine, so it runs alone, after ctest.
stage_package() {
  HELPER_BUILD_DIR="$root/build" bash tests/package/run.sh
}

stage_asan() {
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHELPER_SANITIZE=address,undefined
  cmake --build build-asan -j"$jobs"
  sanitized_ctest build-asan -E "$sanitizer_skipped"
}

stage_tsan() {
  cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHELPER_SANITIZE=thread
  cmake --build build-tsan -j"$jobs"
  sanitized_ctest build-tsan -E "$sanitizer_skipped|$tsan_skipped"
}

stage_fuzz() {
  bash scripts/build-fuzz.sh
  bash scripts/fuzz.sh "$fuzz_seconds"
}

stage_windows() {
  bash scripts/test-windows.sh
}

run_stage setup stage_setup
run_stage build stage_build
run_stage suites stage_suites
run_stage package stage_package
run_stage asan stage_asan
run_stage tsan stage_tsan
run_stage fuzz stage_fuzz
if [ "$linux_only" = 0 ]; then
  run_stage windows stage_windows
fi
echo "== all tests passed"
