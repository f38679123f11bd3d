#!/usr/bin/env bash
# Renders a table of kvx-play scenarios with two builds and compares what
# they wrote: every WAV byte for byte, the summary (without its "took"
# line), the messages and the exit status. Then, where both trees hold the
# GStreamer element, what it decodes of each file through gst-launch-1.0
# (filesrc ! asfdemux ! kvxwmadec ! filesink), byte for byte. GStreamer's
# registry and cache live in OUT_DIR.
#
#   render_compare.sh REF_TREE NEW_TREE [OUT_DIR]
#
# REF_TREE and NEW_TREE are build trees (build/native of two worktrees);
# the fixtures come from NEW_TREE/fixtures. Prints one line per scenario
# and exits non-zero when any differs.
set -uo pipefail

ref=${1:?usage: render_compare.sh REF_TREE NEW_TREE [OUT_DIR]}
new=${2:?usage: render_compare.sh REF_TREE NEW_TREE [OUT_DIR]}
ref=$(realpath "$ref") new=$(realpath "$new")
out=$(realpath -m "${3:-$new/tmp/render_compare}")
fx=$new/fixtures
rm -rf "$out" && mkdir -p "$out"

# name | file | options
scenarios=(
  "plain|tone_44100_s.wma|"
  "mono8k|tone_8000_m.wma|"
  "sample|@/share/kvx/sample.wma|"
  "stats|tone_44100_s.wma|--stats"
  "json|tone_22050_s.wma|--json --stats"
  "seek-fwd|tone_44100_s.wma|--seek 1:3"
  "seek-back|tone_48000_s.wma|--seek 3:0.5"
  "seeks|long_44100_s.wma|--seek 5:100 --seek 102:20 --seek 25:140"
  "pause|tone_44100_s.wma|--pause 1:2"
  "pauses|long_44100_s.wma|--pause 3:1 --pause 40:5.5"
  "stall|long_44100_s.wma|--stall 10:6"
  "stall-short|tone_44100_s.wma|--stall 1:0.5"
  "loss|long_44100_s.wma|--loss 5:42"
  "loss-heavy|tone_32000_s.wma|--loss 30:7"
  "two|two_streams.wma|"
  "two-s1|two_streams.wma|--stream 1"
  "switch|two_streams.wma|--switch 1:0 --switch 2.5:1"
  "switch-seek|two_streams.wma|--switch 1:1 --seek 2:0.2"
  "mixed|long_44100_s.wma|--seek 4:30 --pause 31:1 --stall 35:2 --loss 2:3"
  "limit|long_44100_s.wma|--stall 10:8 --rebuffer-limit 3"
  "truncated|truncated.wma|"
  "garbage|garbage.wma|"
  "wmav1|wmav1_44100_s.wma|"
  "noaudio|no_audio.asf|"
)

status=0
for row in "${scenarios[@]}"; do
  IFS='|' read -r name file opts <<<"$row"
  case $file in @*) file=$new${file#@} ;; *) file=$fx/$file ;; esac
  for side in ref new; do
    tree=$ref; [ $side = new ] && tree=$new
    dir=$out/$name/$side
    mkdir -p "$dir"
    # shellcheck disable=SC2086
    # Run inside its own folder: both name the same input and "out.wav".
    (cd "$dir" && exec "$tree/bin/kvx-play" "$file" -o out.wav $opts >stdout 2>stderr)
    echo $? >"$dir/status"
    sed -i -e '/^took /d' -E -e 's/"secondsTaken":[0-9.]+,"speed":[0-9.]+/TOOK/' "$dir/stdout"
  done
  same=yes
  for f in $(cd "$out/$name/ref" && ls); do
    cmp -s "$out/$name/ref/$f" "$out/$name/new/$f" || { same="no ($f)"; }
  done
  [ "$(ls "$out/$name/ref")" = "$(ls "$out/$name/new")" ] || same="no (files)"
  printf '%-12s exit %s  %s\n' "$name" "$(cat "$out/$name/ref/status")" "$same"
  [ "$same" = yes ] || status=1
done

# The element, file by file.
files=(tone_8000_m tone_11025_s tone_22050_s tone_32000_m tone_44100_m tone_44100_s tone_48000_s
       truncated two_streams long_44100_s garbage)
if [ -d "$ref/lib/gstreamer-1.0" ] && [ -d "$new/lib/gstreamer-1.0" ]; then
  for name in "${files[@]}"; do
    for side in ref new; do
      tree=$ref; [ $side = new ] && tree=$new
      dir=$out/gst-$name/$side
      mkdir -p "$dir"
      GST_REGISTRY=$out/$side-registry.bin GST_REGISTRY_1_0=$out/$side-registry.bin \
      GST_PLUGIN_PATH=$tree/lib/gstreamer-1.0 GST_PLUGIN_PATH_1_0=$tree/lib/gstreamer-1.0 \
      HOME=$out XDG_CACHE_HOME=$out/cache \
        timeout --kill-after=5 120 gst-launch-1.0 -q filesrc location="$fx/$name.wma" ! asfdemux \
          ! kvxwmadec ! audio/x-raw,format=S16LE ! filesink location="$dir/out.raw" \
          >/dev/null 2>"$dir/stderr"
      echo $? >"$dir/status"
    done
    same=yes
    for f in out.raw status; do
      cmp -s "$out/gst-$name/ref/$f" "$out/gst-$name/new/$f" || same="no ($f)"
    done
    printf 'gst %-12s exit %s  %s bytes  %s\n' "$name" "$(cat "$out/gst-$name/ref/status")" \
      "$(stat -c %s "$out/gst-$name/ref/out.raw" 2>/dev/null || echo 0)" "$same"
    [ "$same" = yes ] || status=1
  done
fi
exit $status
