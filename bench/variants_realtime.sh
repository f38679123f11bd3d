#!/usr/bin/env bash
# What playing the WMA 9 variants in real time costs: kvx-play through the
# sound server on a minute of 6-channel 96 kHz WMA 9 Lossless (24-bit
# source) beside a minute of stereo 44.1 kHz, WMA 9 Lossless and WMA 9.
#
#   bench/variants_realtime.sh [BUILD_DIR] [ROUNDS]   (default build/native, 3 rounds)
#
# A private sound server (a PulseAudio daemon with HOME and XDG_RUNTIME_DIR
# in a temporary directory of the build tree, as the tests start it) with
# two null sinks: "out44" (44100 Hz stereo) and "out6" (96000 Hz, six
# channels in the WAVE order), stopped by its process id at the end, also
# when the script is interrupted. The Lossless files come from the tests'
# fixture writer (bin/kvx-wmavariants), the WMA 9 one is compare.sh's minute
# (bench/fixtures.sh). In ROUNDS interleaved rounds each file is played
# through its sink; for each run, from the child's resource usage
# (/usr/bin/time): CPU seconds (user + system) per minute of audio, and the
# underruns kvx-play counted. The medians over the rounds are printed, with
# each file's ratio to the stereo WMA 9 figure. Not part of make test.
set -euo pipefail

build=${1:-build/native}
rounds=${2:-3}
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$build" && pwd)
kvx=$build/bin/kvx-play
writer=$build/bin/kvx-wmavariants
. "$here/fixtures.sh"
. "$here/sound_server.sh"
bench_require_built variants_realtime.sh "build the tree first" "$kvx" "$writer"
bench_require_tools variants_realtime.sh ffmpeg pulseaudio pactl /usr/bin/time

dir=$build/bench
mkdir -p "$dir" "$build/tmp"
bench_tone_fixtures "$dir"
[ -s "$dir/lossless_96000_6_24_60s.wma" ] || "$writer" lossless 96000 6 24 60 "$dir/lossless_96000_6_24_60s.wma"
[ -s "$dir/lossless_44100_2_16_60s.wma" ] || "$writer" lossless 44100 2 16 60 "$dir/lossless_44100_2_16_60s.wma"
rm -f "$dir"/lossless_*_60s.pcm

tmp=$(mktemp -d "$build/tmp/vrt.XXXXXX")
cleanup() {
  bench_server_stop
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
bench_server_start "$tmp" "sink_name=out44 format=s16le rate=44100 channels=2" \
  "sink_name=out6 format=s16le rate=96000 channels=6 channel_map=front-left,front-right,front-center,lfe,rear-left,rear-right"

names=(wma9-2ch-44k lossless-2ch-44k lossless-6ch-96k)
declare -A files sinks
files[wma9-2ch-44k]=$dir/long_60s.wma;                     sinks[wma9-2ch-44k]=out44
files[lossless-2ch-44k]=$dir/lossless_44100_2_16_60s.wma;  sinks[lossless-2ch-44k]=out44
files[lossless-6ch-96k]=$dir/lossless_96000_6_24_60s.wma;  sinks[lossless-6ch-96k]=out6
declare -A cpu underruns
for ((round = 0; round < rounds; ++round)); do
  for ((k = 0; k < ${#names[@]}; ++k)); do
    name=${names[$(((k + round) % ${#names[@]}))]}
    /usr/bin/time -f "%U %S" -o "$tmp/time.txt" \
      "$kvx" -q --json "${files[$name]}" --device "pulse:${sinks[$name]}" >"$tmp/run.json"
    cpu[$name]="${cpu[$name]:-} $(awk '{ printf "%.3f", $1 + $2 }' "$tmp/time.txt")"
    underruns[$name]="${underruns[$name]:-} $(sed -n 's/.*"underruns":\([0-9]*\),.*/\1/p' "$tmp/run.json")"
  done
done
median() { tr ' ' '\n' | grep . | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
base=$(echo "${cpu[wma9-2ch-44k]}" | median)
printf "%-18s %16s %10s %s\n" "file" "CPU s / audio min" "ratio" "underruns per run"
for name in "${names[@]}"; do
  m=$(echo "${cpu[$name]}" | median)
  printf "%-18s %16s %10s %s\n" "$name" "$m" "$(awk -v a="$m" -v b="$base" 'BEGIN { printf "%.2f", a / b }')" "${underruns[$name]}"
done
