#!/usr/bin/env bash
# Runs the fuzz targets built by scripts/build-fuzz.sh, one after another.
#
#   scripts/fuzz.sh SECONDS [TARGET...]     (all targets when none is named)
#
# Each target starts from its seed corpus, fuzz/corpus/<target>, and keeps
# the inputs it finds in <build>/corpus/<target>, which later runs start
# from too. Crashes and property failures are written to <build>/crashes/.
# Prints one line per target: executions; coverage as edges reached by the
# seeds, then at the end (with libFuzzer's features and corpus size), out of
# the edges instrumented in the target; exits non-zero if any target failed.
set -uo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="${HELPER_FUZZ_BUILD_DIR:-$root/build-fuzz}"
bin="${HELPER_FUZZ_BIN_DIR:-$build/fuzz}"
seconds="${1:?usage: scripts/fuzz.sh SECONDS [TARGET...]}"
shift
targets=("$@")
if [ "${#targets[@]}" -eq 0 ]; then
  targets=(start_params media_type routes http1 http2 line_splitter command_line)
fi

mkdir -p "$build/crashes" "$build/logs"
failed=0
for target in "${targets[@]}"; do
  work="$build/corpus/$target"
  log="$build/logs/$target.log"
  mkdir -p "$work"
  start=$(date +%s)
  "$bin/fuzz_$target" -max_total_time="$seconds" -max_len=4096 -timeout=20 -rss_limit_mb=2560 \
    -print_final_stats=1 -artifact_prefix="$build/crashes/$target-" \
    "$work" "$root/fuzz/corpus/$target" >"$log" 2>&1
  status=$?
  elapsed=$(( $(date +%s) - start ))
  execs=$(grep -o 'stat::number_of_executed_units: [0-9]*' "$log" | awk '{print $2}')
  edges=$(sed -n 's/.*(\([0-9]*\) inline 8-bit counters).*/\1/p' "$log" | head -n 1)
  seed_cov=$(grep -E '^#[0-9]+.*INITED' "$log" | sed -n 's/.* cov: \([0-9]*\) .*/\1/p')
  last=$(grep -E '^#[0-9]+' "$log" | tail -n 1)
  cov=$(echo "$last" | sed -n 's/.* cov: \([0-9]*\) .*/\1/p')
  features=$(echo "$last" | sed -n 's/.* ft: \([0-9]*\) .*/\1/p')
  corpus=$(echo "$last" | sed -n 's/.* corp: \([0-9]*\/[0-9A-Za-z]*\) .*/\1/p')
  printf '%-14s %4ss  execs %-9s edges %s -> %s of %s  features %s  corpus %s\n' "$target" "$elapsed" \
    "${execs:-?}" "${seed_cov:-?}" "${cov:-?}" "${edges:-?}" "${features:-?}" "${corpus:-?}"
  if [ "$status" -ne 0 ]; then
    failed=1
    echo "== $target failed (status $status); the end of $log:" >&2
    grep -E 'property violated|ERROR:|SUMMARY|^  ' "$log" | head -n 20 >&2
  fi
done
exit "$failed"
