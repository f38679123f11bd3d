# bench/fixtures.sh: the benchmarks' generated WMA files and the timing of
# whole processes, sourced by the scripts here.
# The files are made with ffmpeg into a directory of the build tree once
# (never committed).
#
#   bench_tone_fixtures DIR   DIR/long_60s.wma, long_600s.wma, long_3600s.wma:
#                             one minute of the tonal test signal of the
#                             end-to-end fixtures (44100 Hz stereo, 128
#                             kbit/s), encoded as is and looped to ten and
#                             sixty minutes
#   bench_seek_fixture DIR    DIR/seek_60s.wma: the same minute with only its
#                             first second and its second half left sounding,
#                             digital silence between (for the time from a
#                             seek out of the silence to the first sample
#                             after it)

# What a benchmark needs before it starts, each missing one said in a line
# and exit status 2: bench_require_built SCRIPT HINT PROGRAM... (programs of
# the build tree; HINT says how to build them), bench_require_tools SCRIPT
# TOOL... (commands on the PATH).
bench_require_built() {
  local script=$1 hint=$2 program; shift 2
  for program; do
    [ -x "$program" ] || { echo "$script: $program is missing ($hint)" >&2; exit 2; }
  done
}
bench_require_tools() {
  local script=$1 tool; shift
  for tool; do
    command -v "$tool" >/dev/null || { echo "$script: $tool is missing (tools/install-deps.sh)" >&2; exit 2; }
  done
}

# One command's times, its output thrown away: "wall cpu" in seconds, cpu
# being user + system time. Every command runs on the same CPU (the last
# one) when taskset is there, so that no program gains from running on a
# quieter or faster core than the others.
pin=()
if command -v taskset >/dev/null; then pin=(taskset -c "$(($(nproc) - 1))"); fi
times_of() {
  local TIMEFORMAT='%3R %3U %3S' report
  report=$( { time "${pin[@]}" "$@" >/dev/null 2>&1 || echo failed; } 2>&1 )
  case $report in *failed*) echo "$(basename "$0"): failed: $*" >&2; exit 1 ;; esac
  echo "$report" | awk '{ printf "%.3f %.3f\n", $1, $2 + $3 }'
}
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }

bench_ff() { ffmpeg -nostdin -hide_banner -loglevel error -y "$@"; }

bench_tone_left="0.22*sin(2*PI*220*t)*(0.55+0.45*sin(2*PI*0.7*t))+0.16*sin(2*PI*(330+30*sin(2*PI*0.2*t))*t)*exp(-4*mod(t,0.5))+0.1*sin(2*PI*1245*t)*exp(-6*mod(t+0.25,0.75))"
bench_tone_right="0.2*sin(2*PI*277*t)*(0.5+0.5*sin(2*PI*0.45*t))+0.15*sin(2*PI*415*t)*exp(-3*mod(t+0.1,0.6))+0.08*sin(2*PI*1760*t)*exp(-5*mod(t,0.4))"

bench_tone_fixtures() {
  local dir=$1
  [ -s "$dir/long_3600s.wma" ] && return 0
  echo "making the fixtures in $dir ..." >&2
  bench_ff -f lavfi -i "aevalsrc='${bench_tone_left}|${bench_tone_right}':s=44100:d=60" \
    -c:a pcm_s16le "$dir/one.wav"
  bench_ff -i "$dir/one.wav" -c:a wmav2 -b:a 128k "$dir/long_60s.wma"
  bench_ff -stream_loop 9 -i "$dir/one.wav" -c:a wmav2 -b:a 128k "$dir/long_600s.wma"
  bench_ff -stream_loop 59 -i "$dir/one.wav" -c:a wmav2 -b:a 128k -f asf "$dir/long_3600s.wma.tmp"
  mv "$dir/long_3600s.wma.tmp" "$dir/long_3600s.wma"
  rm -f "$dir/one.wav"
}

bench_seek_fixture() {
  local dir=$1 sounding="lt(t,1)+gte(t,30)"
  [ -s "$dir/seek_60s.wma" ] && return 0
  bench_ff -f lavfi \
    -i "aevalsrc='(${bench_tone_left})*(${sounding})|(${bench_tone_right})*(${sounding})':s=44100:d=60" \
    -c:a wmav2 -b:a 128k "$dir/seek_60s.wma.tmp.asf"
  mv "$dir/seek_60s.wma.tmp.asf" "$dir/seek_60s.wma"
}
