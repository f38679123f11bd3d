#!/usr/bin/env bash
# gst_tools_test.sh: the built element kvxwmadec through GStreamer's own
# command-line tools, as a user runs them.
#
#   gst_tools_test.sh BUILD_DIR CONFIG
#
#   1. gst-inspect-1.0 kvxwmadec describes it: its caps, rank and
#      properties;
#   2. gst-launch-1.0 filesrc ! asfdemux ! kvxwmadec ! filesink gives, for
#      several generated files (rates, mono and stereo, one cut short, a
#      5.1 WMA 9 Lossless and a 5.1 Professional one), the very samples of
#      kvx-play's offline render, from the start to where the demuxer's
#      segment ends (the file's duration), and the 5.1 ones their channel
#      mask in the output caps;
#   3. the rank decides what gst-play-1.0 plays a file through: with the
#      element's rank raised, kvxwmadec; with it set to none, the libav
#      decoder; the element's debug category shows which.
# GStreamer's registry, HOME and cache live in a temporary directory, which
# is removed at the end; every tool runs in the foreground under a time
# limit, so nothing is left running. In the asan tree the tools, which are
# not instrumented, get the sanitizers' run-time libraries preloaded.
set -euo pipefail

usage="usage: gst_tools_test.sh BUILD_DIR CONFIG"
build=${1:?$usage}
config=${2:?$usage}
build=$(cd "$build" && pwd)
fixtures=$build/fixtures

work=$(mktemp -d "${TMPDIR:-/tmp}/kvx-gst-tools.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() {
  echo "gst tools test: $*" >&2
  exit 1
}

export GST_REGISTRY=$work/registry.bin GST_REGISTRY_1_0=$work/registry.bin
export GST_PLUGIN_PATH=$build/lib/gstreamer-1.0 GST_PLUGIN_PATH_1_0=$build/lib/gstreamer-1.0
export HOME=$work XDG_CACHE_HOME=$work/cache
unset GST_PLUGIN_FEATURE_RANK GST_DEBUG
preload=()
if [ "$config" = asan ]; then
  # GLib keeps its type system until exit: no leak report on the tools.
  preload=(env "LD_PRELOAD=$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libubsan.so)"
           ASAN_OPTIONS=detect_leaks=0)
fi
run() {  # run SECONDS COMMAND...: the command under a time limit
  local seconds=$1
  shift
  timeout --kill-after=5 "$seconds" "${preload[@]}" "$@"
}

# 1. gst-inspect-1.0.
run 60 gst-inspect-1.0 kvxwmadec >"$work/inspect.txt" 2>&1 ||
  { cat "$work/inspect.txt" >&2; fail "gst-inspect-1.0 kvxwmadec failed"; }
for text in "Rank                     secondary" "audio/x-wma" "wmaversion: 2" \
            "wmaversion: { (int)3, (int)4 }" "audio/x-raw" \
            "format: S16LE" "plugin-dir" "codec-dir" "codec-name" "Codec/Decoder/Audio"; do
  grep -qF -- "$text" "$work/inspect.txt" || fail "gst-inspect-1.0 kvxwmadec does not say \"$text\""
done

# 2. gst-launch-1.0 against kvx-play.
pcm_of_wav() {  # pcm_of_wav WAV OUT: the WAV's samples as raw s16le
  ffmpeg -nostdin -v error -y -i "$1" -f s16le "$2"
}
checked=()
# The variants' files (WMA 9 Lossless and Professional, 5.1) also carry their
# channel mask into the output caps.
for fixture in tone_8000_m tone_11025_s tone_22050_s tone_32000_m tone_44100_m tone_44100_s tone_48000_s truncated \
               variants/lossless_48000_6_24 variants/pro_48000_6_16; do
  file=$fixtures/$fixture.wma
  name=${fixture//\//_}
  [ -s "$file" ] || fail "fixture $file is missing"
  raw=$work/$name.gst.raw
  if ! run 120 gst-launch-1.0 -v filesrc location="$file" ! asfdemux ! kvxwmadec \
      ! audio/x-raw,format=S16LE ! filesink location="$raw" >"$work/$name.launch.log" 2>&1; then
    cat "$work/$name.launch.log" >&2
    fail "gst-launch-1.0 could not decode $name"
  fi
  case $fixture in
    variants/*)
      grep -q "kvxwmadec0.GstPad:src: caps = audio/x-raw.*channels=(int)6.*channel-mask=(bitmask)0x000000000000003f" \
        "$work/$name.launch.log" || { cat "$work/$name.launch.log" >&2; fail "$name: no 5.1 channel mask in the output caps"; } ;;
  esac
  # kvx-play says 1 for a file whose last packet is cut, and renders it
  # all the same.
  status=0
  "$build/bin/kvx-play" -q -o "$work/$name.wav" "$file" 2>"$work/$name.kvx.err" || status=$?
  [ "$status" -le 1 ] && [ -s "$work/$name.wav" ] ||
    fail "kvx-play could not render $name: $(cat "$work/$name.kvx.err")"
  pcm_of_wav "$work/$name.wav" "$work/$name.kvx.raw"
  got=$(stat -c %s "$raw")
  all=$(stat -c %s "$work/$name.kvx.raw")
  [ "$got" -gt 0 ] || fail "$name: the pipeline gave no audio"
  cmp -n "$got" "$raw" "$work/$name.kvx.raw" >/dev/null ||
    fail "$name: the pipeline's samples differ from kvx-play's ($(cmp -n "$got" "$raw" "$work/$name.kvx.raw" || true))"
  # The demuxer's segment ends at the file's duration: the pipeline gives
  # the samples up to there, kvx-play all of them. The two ends lie within
  # one frame of the duration.
  read -r rate channels < <(ffprobe -v error -select_streams a:0 -show_entries stream=sample_rate,channels \
                                    -of csv=p=0 "$file" | tr ',' ' ')
  duration_ms=$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$file" |
                awk '{ printf "%d", $1 * 1000 + 0.5 }')
  frame_bytes=$((channels * 2))
  expected=$((duration_ms * rate / 1000 * frame_bytes))
  if [ "$all" -lt "$expected" ]; then expected=$all; fi
  diff=$((got - expected))
  [ "${diff#-}" -le "$frame_bytes" ] ||
    fail "$name: the pipeline gave $got bytes, the file's $duration_ms ms make $expected"
  checked+=("$name")
done

# 3. gst-play-1.0 and the rank. The libav decoder's rank is marginal in the
# GStreamer of this system, below the element's secondary, so the element
# is chosen at its default rank already; rank none hands the stream back.
file=$fixtures/tone_22050_s.wma
play() {  # play LOG [RANKS]: gst-play-1.0 on $file with those feature ranks
  local log=$1 ranks=${2:-}
  if ! GST_PLUGIN_FEATURE_RANK=$ranks GST_DEBUG=kvxwmadec:4 \
      run 120 gst-play-1.0 --no-interactive --audiosink=fakesink "$file" </dev/null >"$log" 2>&1; then
    cat "$log" >&2
    fail "gst-play-1.0 could not play $file"
  fi
  grep -q "Reached end of play list" "$log" || { cat "$log" >&2; fail "gst-play-1.0 did not play to the end"; }
}
play "$work/play-none.log" kvxwmadec:NONE
if grep -q "kvxwmadec" "$work/play-none.log"; then
  cat "$work/play-none.log" >&2
  fail "gst-play-1.0 chose kvxwmadec at rank none"
fi
play "$work/play.log" kvxwmadec:PRIMARY+1
grep -q "kvxwmadec.*renderer loaded from" "$work/play.log" ||
  { cat "$work/play.log" >&2; fail "gst-play-1.0 did not play $file through kvxwmadec"; }
grep -q "kvxwmadec.*packets [1-9][0-9]* " "$work/play.log" ||
  { cat "$work/play.log" >&2; fail "kvxwmadec in gst-play-1.0 received no packets"; }

echo "gst tools test: gst-inspect-1.0, gst-launch-1.0 bit-exact against kvx-play for ${checked[*]}, gst-play-1.0 through kvxwmadec with its rank raised and through the libav decoder with it at none"
