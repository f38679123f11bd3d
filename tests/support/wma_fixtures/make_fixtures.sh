#!/usr/bin/env bash
# Generates the WMA test fixtures with the ffmpeg command line into OUT_DIR
# (a build tree's fixtures/ folder; media files are never committed).
#
#   make_fixtures.sh OUT_DIR
#
# Files (every rate 8000 to 48000 Hz in mono and stereo):
#   tone_RATE_m.wma, tone_RATE_s.wma   a music-like tonal signal, 2 to 5 s
#   noise_44100_s.wma                  noise mixed with tones, 4 s (the
#                                      encoder's noise substitution is
#                                      random, so every other file is tonal)
#   long_44100_s.wma                   the tonal signal, 150 s
#   two_streams.wma                    two audio streams: 22050 Hz mono and
#                                      44100 Hz stereo
#   wmav1_44100_s.wma                  the older codec (format tag 0x0160)
#   truncated.wma                      tone_44100_s.wma cut at 60 % of its bytes
#   garbage.wma                        tone_32000_s.wma with damaged payloads
#   no_audio.asf                       a video stream only
#   not_asf.wma                        a text file
# tone_22050_s.wma carries dynamic-range values in its metadata.
set -euo pipefail

out=${1:?usage: make_fixtures.sh OUT_DIR}
mkdir -p "$out"
tmp=$(mktemp -d "$out/.tmp.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

ff() { ffmpeg -nostdin -hide_banner -loglevel error -y "$@"; }

# Chords whose notes rise and fall under envelopes, a different voicing on
# each channel, so that every block of the file carries changing tones.
tone_left="0.22*sin(2*PI*220*t)*(0.55+0.45*sin(2*PI*0.7*t))+0.16*sin(2*PI*(330+30*sin(2*PI*0.2*t))*t)*exp(-4*mod(t,0.5))+0.1*sin(2*PI*1245*t)*exp(-6*mod(t+0.25,0.75))"
tone_right="0.2*sin(2*PI*277*t)*(0.5+0.5*sin(2*PI*0.45*t))+0.15*sin(2*PI*415*t)*exp(-3*mod(t+0.1,0.6))+0.08*sin(2*PI*1760*t)*exp(-5*mod(t,0.4))"

# tone RATE CHANNELS SECONDS BITRATE OUTPUT [ffmpeg options...]
tone() {
  local rate=$1 channels=$2 seconds=$3 bitrate=$4 output=$5
  shift 5
  ff -f lavfi -i "aevalsrc='${tone_left}|${tone_right}':s=${rate}:d=${seconds}" \
     -ac "$channels" -c:a wmav2 -b:a "$bitrate" "$@" "$tmp/$output"
}

tone 8000 1 3 32k tone_8000_m.wma
tone 8000 2 2 32k tone_8000_s.wma
tone 11025 1 4 32k tone_11025_m.wma
tone 11025 2 3 32k tone_11025_s.wma
tone 16000 1 2 32k tone_16000_m.wma
tone 16000 2 5 32k tone_16000_s.wma
tone 22050 1 3 32k tone_22050_m.wma
tone 22050 2 4 48k tone_22050_s.wma \
  -metadata "WM/WMADRCPeakReference=32767" -metadata "WM/WMADRCPeakTarget=24000" \
  -metadata "WM/WMADRCAverageReference=9000" -metadata "WM/WMADRCAverageTarget=6000"
tone 32000 1 5 48k tone_32000_m.wma
tone 32000 2 3 64k tone_32000_s.wma
tone 44100 1 2 64k tone_44100_m.wma
tone 44100 2 4 128k tone_44100_s.wma
tone 48000 1 3 64k tone_48000_m.wma
tone 48000 2 5 128k tone_48000_s.wma
tone 44100 2 150 128k long_44100_s.wma

ff -f lavfi -i "anoisesrc=color=pink:seed=7:amplitude=0.25:r=44100:d=4" \
   -f lavfi -i "aevalsrc='${tone_left}|${tone_right}':s=44100:d=4" \
   -filter_complex "[0:a]aformat=channel_layouts=stereo[n];[n][1:a]amix=inputs=2:normalize=0" \
   -c:a wmav2 -b:a 128k "$tmp/noise_44100_s.wma"

ff -f lavfi -i "aevalsrc='${tone_left}':s=22050:d=4" \
   -f lavfi -i "aevalsrc='${tone_left}|${tone_right}':s=44100:d=4" \
   -map 0:a -map 1:a -c:a wmav2 -b:a:0 32k -b:a:1 128k "$tmp/two_streams.wma"

ff -f lavfi -i "aevalsrc='${tone_left}|${tone_right}':s=44100:d=2" \
   -c:a wmav1 -b:a 128k "$tmp/wmav1_44100_s.wma"

size=$(stat -c %s "$tmp/tone_44100_s.wma")
head -c $((size * 6 / 10)) "$tmp/tone_44100_s.wma" > "$tmp/truncated.wma"

# The noise filter damages the codec blocks and leaves the container intact;
# it is deterministic, so the file is the same on every run.
ff -i "$tmp/tone_32000_s.wma" -c copy -bsf:a noise=amount=40 "$tmp/garbage.wma"

ff -f lavfi -i "testsrc=size=64x48:rate=10:duration=1" -c:v wmv2 "$tmp/no_audio.asf"

echo "this is not an ASF file" > "$tmp/not_asf.wma"

mv "$tmp"/* "$out"/
