#!/usr/bin/env bash
# make fuzz: runs every target of the fuzz build for FUZZ_SECONDS seconds each (FUZZ_JOBS at a
# time) and prints, per target, the inputs executed, the coverage reached (libFuzzer's cov: edges
# and ft: features) and whether it found a crash (the input is kept under WORK/NAME/artifacts).
#
#   fuzz/run-all.sh BUILD-FOLDER
set -euo pipefail
build=$1
seconds=${FUZZ_SECONDS:-180}
jobs=${FUZZ_JOBS:-1}
here=$(cd "$(dirname "$0")" && pwd)
work=$build/fuzz/work
logs=$build/fuzz/logs
mkdir -p "$logs"

run_one() {
  local target=$1 name
  name=$(basename "$target")
  if "$here/run-target.sh" "$target" "$here/corpus/${name#fuzz_}" "$work" "$seconds" >"$logs/$name.log" 2>&1; then
    echo ok >"$logs/$name.result"
  else
    echo CRASH >"$logs/$name.result"
  fi
}
export -f run_one
export here work seconds logs

targets=$(ls "$build"/fuzz/bin/fuzz_* | sort)
# shellcheck disable=SC2086
printf '%s\n' $targets | xargs -P "$jobs" -I{} bash -c 'run_one "$@"' _ {}

failed=0
printf '%-24s %12s %8s %8s %8s  %s\n' target executions cov ft corpus result
for target in $targets; do
  name=$(basename "$target")
  line=$(grep -E '^#[0-9]+ +DONE' "$logs/$name.log" | tail -1 || true)
  [ -n "$line" ] || line=$(grep -E '^#[0-9]+' "$logs/$name.log" | tail -1 || true)
  execs=$(grep -oE 'stat::number_of_executed_units: *[0-9]+' "$logs/$name.log" | grep -oE '[0-9]+$' || echo "?")
  cov=$(echo "$line" | grep -oE 'cov: [0-9]+' | grep -oE '[0-9]+' || echo "?")
  ft=$(echo "$line" | grep -oE 'ft: [0-9]+' | grep -oE '[0-9]+' || echo "?")
  corp=$(echo "$line" | grep -oE 'corp: [0-9]+' | grep -oE '[0-9]+' || echo "?")
  result=$(cat "$logs/$name.result")
  [ "$result" = ok ] || failed=1
  printf '%-24s %12s %8s %8s %8s  %s\n' "${name#fuzz_}" "$execs" "$cov" "$ft" "$corp" "$result"
done
echo "logs: $logs; new inputs and crashes: $work"
exit $failed
