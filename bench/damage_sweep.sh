#!/usr/bin/env bash
# bench/damage_sweep.sh: how much audio survives damage, the element against
# the stock libav decoder. Damaged copies of the generated fixtures
# (bench/damage.py: truncations, changed codec bytes, changed header bytes,
# damaged packet headers) are decoded by
#   stock    filesrc ! asfdemux ! avdec_wmav2
#   element  filesrc ! asfdemux ! kvxwmadec
# each followed by audioconvert (no dither) and audiorate, which lays the
# samples out as a sink would play them (silence where a time has none), and
# by kvx-play's offline render (player), which is what its device played.
# Each decoder's output is held against its own decode of the clean file in
# 20 ms windows (kvx-recovered-windows: the same audio at the same place
# within a millisecond, 20 dB down to the difference).
#
#   damage_sweep.sh [--check] BUILD_DIR [COUNT [FIXTURE...]]
#
# COUNT copies of each kind per fixture (default 12; six fixtures give 288
# files). Prints a table: per kind the files, the clean windows, the windows
# each recovered, and the files where the element recovered more than the
# stock decoder and where it recovered less; then the files of the latter.
# With --check (the small sweep among the tests) the status is 1 when the
# element recovered fewer windows in all than the stock decoder.
# Deterministic: the same tree gives the same table. Build first:
#   cmake --build BUILD_DIR --target kvx_damage_sweep
# GStreamer's registry and HOME live in a temporary directory of the build
# tree, removed at the end; every decode runs under a time limit
# (KVX_SWEEP_LIMIT seconds, default 15; these small files decode in well
# under a second). gst-launch-1.0 itself sometimes never ends when the
# demuxer refuses a file before the pipeline has prerolled, whatever the
# decoder: it quits its main loop from the demuxer's thread when the error
# is posted, and a quit that comes before its main thread has entered the
# loop is lost. The demuxer refuses such a file before any audio goes out,
# so the time limit ends the decode with the output it would have left (an
# empty one), at the cost of the limit's seconds.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
usage="usage: damage_sweep.sh [--check] BUILD_DIR [COUNT [FIXTURE...]]"
check=0
if [ "${1:-}" = --check ]; then check=1; shift; fi
build=$(cd "${1:?$usage}" && pwd)
count=${2:-12}
shift $(($# < 2 ? $# : 2))
fixtures=("$@")
[ ${#fixtures[@]} -gt 0 ] ||
  fixtures=(tone_8000_m tone_16000_s tone_22050_s tone_32000_s tone_44100_s tone_48000_m)
case $count in '' | *[!0-9]*) echo "damage_sweep.sh: COUNT must be a number" >&2; exit 2 ;; esac

# shellcheck source=bench/fixtures.sh
. "$here/fixtures.sh"
hint="cmake --build $build --target kvx_damage_sweep"
bench_require_built damage_sweep.sh "$hint" "$build/bin/kvx-play" \
  "$build/bin/kvx-recovered-windows" "$build/lib/gstreamer-1.0/libgstkvx.so" \
  "$build/lib/codecs/wma9.so"
bench_require_tools damage_sweep.sh gst-launch-1.0 ffprobe python3 timeout

work=$(mktemp -d "$build/damage-sweep.XXXXXX")
trap 'rm -rf "$work"' EXIT
export GST_REGISTRY=$work/registry.bin GST_REGISTRY_1_0=$work/registry.bin
export GST_PLUGIN_PATH=$build/lib/gstreamer-1.0 GST_PLUGIN_PATH_1_0=$build/lib/gstreamer-1.0
export HOME=$work XDG_CACHE_HOME=$work/cache KVX_SWEEP_BUILD=$build
limit=${KVX_SWEEP_LIMIT:-15}
case $limit in '' | *[!0-9]* | 0) echo "damage_sweep.sh: KVX_SWEEP_LIMIT must be a number of seconds" >&2; exit 2 ;; esac
export KVX_SWEEP_LIMIT=$limit
unset GST_PLUGIN_FEATURE_RANK GST_DEBUG

# decode WHO FILE OUT: WHO's decode of FILE as a sink plays it, into OUT
# (empty when nothing could be decoded).
decode() {
  local who=$1 file=$2 out=$3 decoder
  case $who in
    stock) decoder=avdec_wmav2 ;;
    element) decoder=kvxwmadec ;;
    player)
      timeout --kill-after=5 "$KVX_SWEEP_LIMIT" "$KVX_SWEEP_BUILD/bin/kvx-play" -q -o "$out" "$file" \
        >/dev/null 2>&1 || true
      [ -e "$out" ] || : >"$out"
      return 0 ;;
  esac
  timeout --kill-after=5 "$KVX_SWEEP_LIMIT" gst-launch-1.0 -q filesrc location="$file" ! asfdemux \
    ! "$decoder" ! audioconvert dithering=none noise-shaping=none \
    ! audio/x-raw,format=S16LE ! audiorate tolerance=1000000 \
    ! filesink location="$out" >/dev/null 2>&1 || true
  [ -e "$out" ] || : >"$out"
}

# sweep_one KIND FIXTURE FILE RATE CHANNELS: one line "KIND FILE" and, for
# the stock decoder, the element and the player in turn, the windows of its
# clean decode and those of them it recovered.
sweep_one() {
  local kind=$1 fixture=$2 file=$3 rate=$4 channels=$5 who windows got line
  line="$kind $(basename "$file")"
  for who in stock element player; do
    decode "$who" "$file" "$file.$who"
    read -r windows got < <("$KVX_SWEEP_BUILD/bin/kvx-recovered-windows" "$rate" "$channels" \
                              "$SWEEP_WORK/$fixture.clean.$who" "$file.$who")
    line="$line $windows $got"
    rm -f "$file.$who"
  done
  echo "$line"
}
export -f decode sweep_one
export SWEEP_WORK=$work

jobs=${JOBS:-4}
: >"$work/list"
for fixture in "${fixtures[@]}"; do
  file=$build/fixtures/$fixture.wma
  [ -s "$file" ] || { echo "damage_sweep.sh: fixture $file is missing (build the tree)" >&2; exit 2; }
  read -r rate channels < <(ffprobe -v error -select_streams a:0 \
    -show_entries stream=sample_rate,channels -of csv=p=0 "$file" | tr ',' ' ')
  for who in stock element player; do
    decode "$who" "$file" "$work/$fixture.clean.$who"
    [ -s "$work/$fixture.clean.$who" ] ||
      { echo "damage_sweep.sh: $who decoded nothing of the clean $fixture" >&2; exit 1; }
  done
  mkdir -p "$work/$fixture"
  python3 "$here/damage.py" "$file" "$work/$fixture" "$fixture" "$count" |
    while read -r kind path; do echo "$kind $fixture $path $rate $channels"; done >>"$work/list"
done

echo "damage sweep: $(wc -l <"$work/list") damaged files of ${fixtures[*]}, $jobs at a time" >&2
xargs -P "$jobs" -L 1 bash -c 'sweep_one "$@"' _ <"$work/list" | sort >"$work/results"

# Each decoder against its own clean decode: the clean windows differ by a
# frame or two between them (the end of the stream), so each column shows
# recovered / clean.
awk '
  { k = $1; files[k]++
    for (d = 0; d < 3; d++) { clean[k, d] += $(3 + 2 * d); got[k, d] += $(4 + 2 * d) }
    if ($6 > $4) better[k]++
    if ($6 < $4) { worse[k]++; lost = lost "  " $2 ": element " $6 ", stock " $4 " of " $3 "\n" } }
  function cell(g, c) { return sprintf("%6d/%-6d", g, c) }
  END {
    printf "%-10s %6s %13s %13s %13s %8s %8s\n", "damage", "files", "stock", "element", "player", "better", "worse"
    n = split("truncated payload header packet", order, " ")
    for (i = 1; i <= n; i++) { k = order[i]; if (!(k in files)) continue
      printf "%-10s %6d %13s %13s %13s %8d %8d\n", k, files[k], cell(got[k, 0], clean[k, 0]),
             cell(got[k, 1], clean[k, 1]), cell(got[k, 2], clean[k, 2]), better[k], worse[k]
      tf += files[k]; tb += better[k]; tw += worse[k]
      for (d = 0; d < 3; d++) { tg[d] += got[k, d]; tc[d] += clean[k, d] } }
    printf "%-10s %6d %13s %13s %13s %8d %8d\n", "all", tf, cell(tg[0], tc[0]), cell(tg[1], tc[1]),
           cell(tg[2], tc[2]), tb, tw
    print "(recovered/clean 20 ms windows; better, worse: files where the element recovered more, less than the stock decoder)"
    if (lost != "") printf "files where the stock decoder recovered more:\n%s", lost
    if (check && tg[1] < tg[0]) { print "damage sweep: the element recovered less than the stock decoder"; exit 1 }
  }' check=$check "$work/results"
