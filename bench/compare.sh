#!/usr/bin/env bash
# Whole-process comparisons on long generated WMA files:
#
#   bench/compare.sh [BUILD_DIR] [RUNS]      (default build/native, 21 runs)
#
# BUILD_DIR may be the 32-bit tree, the shipping build (build/i386, after
# cmake --build build/i386 --target kvx_bench): its kvx-play against its own
# 32-bit kvx-direct-decode; ffmpeg is the machine's either way.
#
# 1. Time: kvx-play F -o /dev/null -q, kvx-direct-decode F (a plain
#    libavformat + libavcodec loop with the same conversion to 16 bits) and
#    ffmpeg -i F -f null - run one after the other, RUNS rounds on the same
#    ten-minute file, all on one CPU. Each round gives the ratios
#    kvx-play / direct-decode and kvx-play / ffmpeg of its own CPU times
#    (user + system), and of its wall-clock times beside them; the medians
#    of the rounds are printed. Only ratios are printed: a single absolute
#    time on a shared machine says little.
# 2. Instructions (valgrind's callgrind, repeatable on a noisy machine), on
#    the one-minute file: the ratios of the three programs' instruction
#    counts, the share of all instructions of a kvx-play run
#    spent in the plug-in's own code (wmarender.so), and the plug-in's
#    instructions per packet beside the decoded PCM bytes per packet.
# 3. Peak memory (maximum resident set) of kvx-play for one minute and for
#    sixty minutes of audio, and their ratio.
#
# The fixtures are made with ffmpeg into BUILD_DIR/bench/ once (never
# committed): one minute of the tonal test signal, encoded as is and looped
# to ten and sixty minutes.
set -euo pipefail

build=${1:-build/native}
runs=${2:-21}
bin=$build/bin
. "$(dirname "$0")/fixtures.sh"
bench_require_built compare.sh "make bench builds it, or cmake --build $build --target kvx_bench" \
  "$bin/kvx-play" "$bin/kvx-direct-decode"
bench_require_tools compare.sh ffmpeg valgrind callgrind_annotate /usr/bin/time

dir=$build/bench
mkdir -p "$dir"
bench_tone_fixtures "$dir"

file=$dir/long_600s.wma
echo "== time: $runs interleaved rounds on $(basename "$file") (10 minutes)"
# The ratios of CPU time (user + system) are the figures: on a shared
# machine a process waits for a CPU now and then, which adds to its wall
# time but not to its CPU time. The wall-clock ratios are printed beside.
cpu_direct=()
cpu_ffmpeg=()
wall_direct=()
wall_ffmpeg=()
for ((round = 1; round <= runs; ++round)); do
  # The order rotates, so that no program always runs first (or after the
  # same one) with a warm or a cold cache.
  case $((round % 3)) in
    0) k=$(times_of "$bin/kvx-play" "$file" -o /dev/null -q)
       d=$(times_of "$bin/kvx-direct-decode" "$file")
       f=$(times_of ffmpeg -nostdin -v error -i "$file" -f null -) ;;
    1) d=$(times_of "$bin/kvx-direct-decode" "$file")
       f=$(times_of ffmpeg -nostdin -v error -i "$file" -f null -)
       k=$(times_of "$bin/kvx-play" "$file" -o /dev/null -q) ;;
    2) f=$(times_of ffmpeg -nostdin -v error -i "$file" -f null -)
       k=$(times_of "$bin/kvx-play" "$file" -o /dev/null -q)
       d=$(times_of "$bin/kvx-direct-decode" "$file") ;;
  esac
  read -r kw kc <<<"$k"
  read -r dw dc <<<"$d"
  read -r fw fc <<<"$f"
  cpu_direct+=("$(ratio "$kc" "$dc")")
  cpu_ffmpeg+=("$(ratio "$kc" "$fc")")
  wall_direct+=("$(ratio "$kw" "$dw")")
  wall_ffmpeg+=("$(ratio "$kw" "$fw")")
  echo "round $round: kvx-play / direct-decode ${cpu_direct[-1]} (wall ${wall_direct[-1]})," \
    "kvx-play / ffmpeg ${cpu_ffmpeg[-1]} (wall ${wall_ffmpeg[-1]})"
done
printf 'median kvx-play / direct-decode  %.3f   (target <= 1.10; wall clock %.3f)\n' \
  "$(printf '%s\n' "${cpu_direct[@]}" | median)" "$(printf '%s\n' "${wall_direct[@]}" | median)"
printf 'median kvx-play / ffmpeg         %.3f   (target <= 1.00; wall clock %.3f)\n' \
  "$(printf '%s\n' "${cpu_ffmpeg[@]}" | median)" "$(printf '%s\n' "${wall_ffmpeg[@]}" | median)"

short=$dir/long_60s.wma
echo "== instructions: callgrind on $(basename "$short") (1 minute)"
out=$dir/callgrind.out
summary=$("$bin/kvx-play" "$short" -o /dev/null)
packets=$(echo "$summary" | awk '$1 == "packets" { print $2 }')
frames=$(echo "$summary" | awk '$1 == "rendered" { print $4 }')
channels=$(echo "$summary" | awk '$1 == "output" { print $2 }')
valgrind --tool=callgrind --callgrind-out-file="$out" "$bin/kvx-play" "$short" -o /dev/null -q \
  >/dev/null 2>&1
# Total instructions of a run under callgrind.
instructions() {
  valgrind --tool=callgrind --callgrind-out-file=/dev/null "$@" 2>&1 >/dev/null |
    awk '/ refs:/ { gsub(",", "", $NF); print $NF }'
}
# The instructions the plug-in's object (wmarender.so) executed itself, its
# self cost of the first event (Ir), summed straight from a callgrind output
# file: every cost line under an "ob=" naming the plug-in, whichever "fn="
# it falls under, so the figure does not move with how the code is split
# into functions. The line after a "calls=" line is the inclusive cost of
# that call (the callee's, wherever it runs) and is not counted. Names may
# be compressed: "ob=(N) name" (or "cob=(N) name") defines N, a later
# "ob=(N)" refers to it. The self costs of all objects must add up to the
# file's "totals:" line; if they do not, the file was not read as written
# and the script stops instead of printing a wrong figure.
plugin_self_instructions() {
  awk -v file="$1" '
    function object_name(field,   id, name) {
      if (!match(field, /^\([0-9]+\)/)) return field
      id = substr(field, 2, RLENGTH - 2)
      name = substr(field, RLENGTH + 1)
      sub(/^[ \t]+/, "", name)
      if (name != "") names[id] = name
      return names[id]
    }
    BEGIN { positions = 1 }
    /^positions:/ { positions = NF - 1; next }
    /^totals:/ { totals += $2; next }
    /^cob=/ { object_name(substr($0, 5)); next }
    /^ob=/ { plugin = object_name(substr($0, 4)) ~ /(^|\/)wmarender\.so$/; next }
    /^calls=/ { inclusive = 1; next }
    /^[0-9+*-]/ {
      if (inclusive) { inclusive = 0; next }
      if (NF <= positions) next
      all += $(positions + 1)
      if (plugin) self += $(positions + 1)
    }
    END {
      if (all != totals) {
        printf "compare.sh: %s: self costs add up to %.0f, totals: says %.0f\n", \
          file, all, totals > "/dev/stderr"
        exit 1
      }
      printf "%.0f\n", self
    }' "$1"
}
direct_ir=$(instructions "$bin/kvx-direct-decode" "$short")
ffmpeg_ir=$(instructions ffmpeg -nostdin -v error -i "$short" -f null -)
plugin_ir=$(plugin_self_instructions "$out")
callgrind_annotate --threshold=100 "$out" 2>/dev/null | awk -v packets="$packets" \
  -v direct="$direct_ir" -v ffmpeg="$ffmpeg_ir" -v plugin="$plugin_ir" \
  -v pcm="$((frames * channels * 2))" '
  /PROGRAM TOTALS/ { gsub(",", "", $1); total = $1 }
  END {
    printf "all instructions                 %d\n", total
    printf "instructions kvx-play / direct-decode  %.3f\n", total / direct
    printf "instructions kvx-play / ffmpeg         %.3f\n", total / ffmpeg
    printf "in wmarender.so                  %d (%.2f %%, target <= 5 %%)\n", plugin, 100 * plugin / total
    printf "packets                          %d\n", packets
    printf "plug-in instructions per packet  %.0f\n", plugin / packets
    printf "decoded PCM bytes per packet     %.0f (%.3f plug-in instructions per byte)\n", pcm / packets, plugin / pcm
  }'

echo "== peak memory: kvx-play -o /dev/null, maximum resident set"
rss() { /usr/bin/time -f %M "$bin/kvx-play" "$1" -o /dev/null -q 2>&1 >/dev/null | tail -n 1; }
m1=$(rss "$short")
m60=$(rss "$dir/long_3600s.wma")
echo "1 minute                         $m1 KiB"
echo "60 minutes                       $m60 KiB"
awk -v a="$m60" -v b="$m1" 'BEGIN { printf "60 minutes / 1 minute            %.3f   (target <= 1.05)\n", a / b }'
