#!/usr/bin/env bash
# Runs one fuzz target for a bounded time and prints one line of figures.
#
#   run_fuzzer.sh MODE SECONDS TARGET SEED_DIR WORK_DIR [WORKERS]
#
# MODE smoke starts from the seeds alone, in a fresh WORK_DIR (the CTest
# smoke runs); MODE long keeps WORK_DIR/corpus from earlier runs and adds to
# it (make fuzz). The target runs on WORK_DIR/corpus and SEED_DIR; inputs
# that crash, hang or leak land in WORK_DIR/findings/, the whole output in
# WORK_DIR/fuzz.log, the line of figures also in WORK_DIR/summary.txt.
# WORKERS (default 1) above 1 runs that many fuzzing processes side by side
# (libFuzzer's -fork) on the one corpus; they go on past a finding, so that a
# long run collects every finding in WORK_DIR/findings/ rather than stop at
# the first. Exits 0 only when this run ended without a finding.
set -euo pipefail

mode=${1:?usage: run_fuzzer.sh smoke|long SECONDS TARGET SEED_DIR WORK_DIR}
seconds=${2:?}
target=${3:?}
seeds=${4:?}
work=${5:?}
workers=${6:-1}
name=$(basename "$target")

case "$mode" in
  smoke) rm -rf "$work" ;;
  long) ;;
  *) echo "run_fuzzer.sh: unknown mode $mode" >&2; exit 2 ;;
esac
mkdir -p "$work/corpus" "$work/findings"
[ -d "$seeds" ] || { echo "$name: no seed corpus in $seeds" >&2; exit 1; }

# A sanitizer report names the calls that led to it.
export UBSAN_OPTIONS="print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"

log="$work/fuzz.log"
status=0
started=$SECONDS
touch "$work/.started"
parallel=()
if [ "$workers" -gt 1 ]; then
  parallel=(-fork="$workers" -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1)
fi
"$target" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 -use_value_profile=1 \
  -print_final_stats=1 -artifact_prefix="$work/findings/" "${parallel[@]}" "$work/corpus" \
  "$seeds" >"$log" 2>&1 || status=$?
elapsed=$((SECONDS - started))

# The figures; a run that failed early has not printed all of them.
stat() { sed -n "s/^stat::$1: *//p" "$log" | tail -1; }
last() { { grep -o "$1 [0-9]*" "$log" || true; } | tail -1 | cut -d' ' -f2; }
executions=$(stat number_of_executed_units)
# With -fork the parent prints no final figures, only its progress lines
# ("#EXECUTIONS: cov: ..."), the last of which holds the total.
[ -n "$executions" ] || executions=$({ grep -o '^#[0-9]*:' "$log" || true; } | tail -1 | tr -d '#:')
coverage=$(last 'cov:')
features=$(last 'ft:')
corpus=$(find "$work/corpus" -type f | wc -l)
seed=$(sed -n 's/.*Seed: \([0-9]*\).*/\1/p' "$log" | head -1)
echo "$name: ${executions:-?} executions in ${elapsed} s, coverage ${coverage:-?}," \
     "features ${features:-?}, corpus of $corpus inputs beside the seeds, seed ${seed:-?}" |
  tee "$work/summary.txt"

if [ "$status" -ne 0 ]; then
  echo "$name: FAILED (exit $status); the report (all of it in $log):" >&2
  # From the first line of the report on, without the fuzzer's progress.
  sed -n '/ERROR:\|runtime error:\|fuzz check failed\|^==[0-9]*==/,$p' "$log" |
    grep -v '^#[0-9]\|NEW_FUNC' | head -80 >&2
  echo "$name: the input: $(find "$work/findings" -type f -newer "$work/.started" | tr '\n' ' ')" >&2
  exit 1
fi
# Findings of this run only: a long run's folder keeps those of earlier ones.
# An input libFuzzer saw take more than 10 s (slow-unit-...) is kept there
# too but is no failure: on a loaded machine a stall of the whole machine
# makes them; a hang is a timeout-... after 25 s.
slow=$(find "$work/findings" -type f -name 'slow-unit-*' -newer "$work/.started" | wc -l)
[ "$slow" -eq 0 ] || echo "$name: $slow slow inputs kept in $work/findings (no failure)"
findings=$(find "$work/findings" -type f ! -name 'slow-unit-*' -newer "$work/.started" | wc -l)
if [ "$findings" -ne 0 ]; then
  echo "$name: FAILED: $findings inputs in $work/findings" >&2
  exit 1
fi
