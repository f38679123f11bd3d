#!/usr/bin/env bash
# Writes the fuzz targets' seed corpora into OUT_DIR (a build tree's
# fuzz/seeds/), one folder per target: the generator's own seeds, and the
# headers, wave formats and first packets of a few short WMA files made here
# with the ffmpeg command line (media files are never committed).
#
#   seeds.sh GENERATOR OUT_DIR
set -euo pipefail

generator=${1:?usage: seeds.sh GENERATOR OUT_DIR}
out=${2:?usage: seeds.sh GENERATOR OUT_DIR}
rm -rf "$out"
mkdir -p "$out"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

ff() { ffmpeg -nostdin -hide_banner -loglevel error -y "$@"; }
tone="0.3*sin(2*PI*440*t)*(0.6+0.4*sin(2*PI*3*t))+0.1*sin(2*PI*1250*t)"

# name rate channels bitrate: half a second of a changing tone.
make_wma() {
  ff -f lavfi -i "aevalsrc='${tone}':s=$2:d=0.5" -ac "$3" -c:a wmav2 -b:a "$4" "$tmp/$1.wma"
}
make_wma mono_8000 8000 1 32k
make_wma stereo_22050 22050 2 48k
make_wma stereo_44100 44100 2 128k
# Two audio streams: a header with two sub-streams.
ff -f lavfi -i "aevalsrc='${tone}':s=16000:d=0.5" -f lavfi -i "aevalsrc='${tone}':s=32000:d=0.5" \
   -map 0:a -map 1:a -ac 1 -c:a wmav2 -b:a 32k "$tmp/two_streams.wma"

"$generator" "$out" "$tmp"/*.wma
# The whole-file target starts from the files themselves.
mkdir -p "$out/asf_file"
cp "$tmp"/*.wma "$out/asf_file/"
