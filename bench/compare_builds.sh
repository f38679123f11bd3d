#!/usr/bin/env bash
# Two builds' kvx-play side by side, against one plain decode loop:
#
#   bench/compare_builds.sh REF_BUILD NEW_BUILD [RUNS]   (default 21 runs)
#
# In RUNS rounds on the ten-minute file of compare.sh, on one CPU, in an
# order that rotates from round to round: REF_BUILD's kvx-play, NEW_BUILD's
# kvx-play (each F -o /dev/null -q) and NEW_BUILD's kvx-direct-decode. Each
# round gives the ratios of its own CPU times (user + system): each kvx-play
# to the loop, and the new one to the reference; the medians of the rounds
# and the middle half of the new-to-reference ratios are printed.
# REF_ARGS and NEW_ARGS add options to either kvx-play, for instance
# REF_ARGS="--codecs OTHER/lib/codecs" to run one kvx-play with another
# build's decoder library.
set -euo pipefail

ref=${1:?usage: compare_builds.sh REF_BUILD NEW_BUILD [RUNS]}
new=${2:?usage: compare_builds.sh REF_BUILD NEW_BUILD [RUNS]}
runs=${3:-21}
read -r -a ref_args <<<"${REF_ARGS:-}"
read -r -a new_args <<<"${NEW_ARGS:-}"
. "$(dirname "$0")/fixtures.sh"
bench_require_built compare_builds.sh "cmake --build BUILD --target kvx_bench" \
  "$ref/bin/kvx-play" "$new/bin/kvx-play" "$new/bin/kvx-direct-decode"
bench_require_tools compare_builds.sh ffmpeg

dir=$new/bench
mkdir -p "$dir"
bench_tone_fixtures "$dir"
file=$dir/long_600s.wma

run_ref() { times_of "$ref/bin/kvx-play" "$file" -o /dev/null -q "${ref_args[@]}"; }
run_new() { times_of "$new/bin/kvx-play" "$file" -o /dev/null -q "${new_args[@]}"; }
run_loop() { times_of "$new/bin/kvx-direct-decode" "$file"; }

echo "== $runs interleaved rounds on $(basename "$file"): reference $ref, new $new"
ref_loop=()
new_loop=()
new_ref=()
for ((round = 1; round <= runs; ++round)); do
  case $((round % 3)) in
    0) r=$(run_ref); n=$(run_new); d=$(run_loop) ;;
    1) n=$(run_new); d=$(run_loop); r=$(run_ref) ;;
    2) d=$(run_loop); r=$(run_ref); n=$(run_new) ;;
  esac
  read -r _ rc <<<"$r"
  read -r _ nc <<<"$n"
  read -r _ dc <<<"$d"
  ref_loop+=("$(ratio "$rc" "$dc")")
  new_loop+=("$(ratio "$nc" "$dc")")
  new_ref+=("$(ratio "$nc" "$rc")")
  echo "round $round: reference / loop ${ref_loop[-1]}, new / loop ${new_loop[-1]}," \
    "new / reference ${new_ref[-1]}"
done
quartiles() {
  sort -g | awk '{ v[NR] = $1 } END { printf "%.3f to %.3f", v[int((NR + 3) / 4)], v[int((3 * NR + 3) / 4)] }'
}
printf 'median reference kvx-play / direct-decode  %.3f\n' "$(printf '%s\n' "${ref_loop[@]}" | median)"
printf 'median new kvx-play / direct-decode        %.3f   (target <= 1.10)\n' \
  "$(printf '%s\n' "${new_loop[@]}" | median)"
printf 'median new / reference                     %.3f   (middle half of the rounds %s)\n' \
  "$(printf '%s\n' "${new_ref[@]}" | median)" "$(printf '%s\n' "${new_ref[@]}" | quartiles)"
