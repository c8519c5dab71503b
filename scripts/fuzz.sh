#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ (clang, AddressSanitizer, UBSan) in
# build-fuzz and runs each for a while, two at a time, on a copy of its seed
# corpus (the committed corpus is left as it is). Prints per target the
# executions, executions per second, coverage (cov: edges, ft: features)
# and whether it crashed, with the path of the crashing input. Exits 1 when
# a target crashed or could not run.
#
#   scripts/fuzz.sh [--seconds N] [target ...]
#
# N defaults to 300; the targets default to all of them. A run leaves its
# corpus, log and any crash under build-fuzz/fuzz-runs/<target>/; replay a
# crash with build-fuzz/fuzz/fuzz_<target> <crash file>.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
cd "$here"

usage() { echo "usage: $0 [--seconds N] [target ...]" >&2; exit 2; }

seconds=300
targets=()
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) [ $# -ge 2 ] || usage; seconds="$2"; shift 2 ;;
    --seconds=*) seconds="${1#--seconds=}"; shift ;;
    -h|--help) usage ;;
    -*) usage ;;
    *) targets+=("$1"); shift ;;
  esac
done
[[ "$seconds" =~ ^[1-9][0-9]*$ ]] || { echo "fuzz: --seconds wants a whole number of seconds" >&2; exit 2; }

bash scripts/bootstrap.sh

build=build-fuzz
start=$(date +%s)
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKILN_FUZZ=ON \
  -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 >/dev/null
mapfile -t known < "$build/fuzz-targets.txt"
if [ ${#targets[@]} -eq 0 ]; then
  targets=("${known[@]}")
fi
for t in "${targets[@]}"; do
  if ! printf '%s\n' "${known[@]}" | grep -qx -- "$t"; then
    echo "fuzz: no target $t (known: ${known[*]})" >&2
    exit 2
  fi
done
cmake --build "$build" --target "${targets[@]/#/fuzz_}"
echo "fuzz build took $(( $(date +%s) - start ))s"

runs="$build/fuzz-runs"
mkdir -p "$runs"

# Runs one target in its own directory: a fresh copy of the seed corpus,
# the log, and any crashing input under artifacts/.
run_target() {
  local t="$1" dir="$runs/$1"
  rm -rf "$dir"
  mkdir -p "$dir/corpus" "$dir/artifacts"
  cp -R "fuzz/corpus/$t/." "$dir/corpus/"
  local rc=0
  "$build/fuzz/fuzz_$t" "$dir/corpus" \
    -max_total_time="$seconds" -print_final_stats=1 -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$dir/artifacts/" >"$dir/log" 2>&1 || rc=$?
  echo "$rc" >"$dir/rc"
}

# Two at a time: the machines have two cores.
for t in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge 2 ]; do wait -n || true; done
  echo "fuzz: running $t for ${seconds}s"
  run_target "$t" &
done
wait

status=0
failed=()
printf '%-20s %12s %9s %7s %8s  %s\n' target executions exec/s cov ft result
for t in "${targets[@]}"; do
  dir="$runs/$t"
  log="$dir/log"
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
  ft=$(grep -o 'ft: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
  crash=$(find "$dir/artifacts" -type f | head -1)
  rc=$(cat "$dir/rc")
  if [ -n "$crash" ]; then
    result="CRASH $crash (log: $log)"
    status=1
    failed+=("$t")
  elif [ "$rc" != 0 ]; then
    result="FAILED with status $rc (log: $log)"
    status=1
    failed+=("$t")
  else
    result=ok
  fi
  printf '%-20s %12s %9s %7s %8s  %s\n' "$t" "${execs:--}" "${speed:--}" "${cov:--}" "${ft:--}" "$result"
done

# A CI run keeps only what is printed: show each failure's report (from the
# sanitizer's or libFuzzer's first line on) and the crashing input itself.
for t in "${failed[@]}"; do
  dir="$runs/$t"
  echo
  echo "---- $t: report ----"
  awk '/^==[0-9]+==|runtime error:|^SUMMARY:|deadly signal|^INFO: libFuzzer: timeout/ {on=1} on' "$dir/log" | head -60
  crash=$(find "$dir/artifacts" -type f | head -1)
  if [ -n "$crash" ]; then
    echo "---- $t: input ($(wc -c <"$crash") bytes, base64) ----"
    head -c 4096 "$crash" | base64
  fi
done
exit $status
