#!/usr/bin/env bash
# bench/realtime.sh BUILD_DIR [SECONDS]: how long kvx-play takes to play a
# file of SECONDS (default 60) through a sound server, beside paplay playing
# the same audio (the file's offline render) through the same server: both
# should take the file's length. A private server in a temporary directory
# of the build tree, with a null sink, stopped by its process id at the end.
# Not part of make test.
set -euo pipefail

build=${1:?usage: realtime.sh BUILD_DIR [SECONDS]}
seconds=${2:-60}
build=$(cd "$build" && pwd)
tmp=$(mktemp -d "$build/tmp/realtime.XXXXXX" 2>/dev/null || { mkdir -p "$build/tmp"; mktemp -d "$build/tmp/realtime.XXXXXX"; })
pid=
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT

mkdir -p "$tmp/home" "$tmp/rt" && chmod 700 "$tmp/rt"
export HOME=$tmp/home XDG_RUNTIME_DIR=$tmp/rt PULSE_SERVER=unix:$tmp/native
pulseaudio -n --daemonize=no --exit-idle-time=-1 --use-pid-file=no --log-target=file:"$tmp/pa.log" \
  -L "module-null-sink sink_name=out format=s16le rate=44100 channels=2 norewinds=1" \
  -L "module-native-protocol-unix auth-anonymous=1 socket=$tmp/native" &
pid=$!
for _ in $(seq 200); do [ -S "$tmp/native" ] && pactl info >/dev/null 2>&1 && break; sleep 0.02; done

ffmpeg -nostdin -v error -y -f lavfi -i "sine=frequency=440:sample_rate=44100:duration=$seconds" \
  -ac 2 -c:a wmav2 -b:a 128k "$tmp/in.wma"
"$build/bin/kvx-play" -q "$tmp/in.wma" -o "$tmp/ref.wav"

now() { date +%s.%N; }
t0=$(now); paplay -d out "$tmp/ref.wav"; t1=$(now)
"$build/bin/kvx-play" -q --device pulse:out "$tmp/in.wma"; t2=$(now)
awk -v s="$seconds" -v t0="$t0" -v t1="$t1" -v t2="$t2" 'BEGIN {
  p = t1 - t0; k = t2 - t1
  printf "file          %.3f s\n", s
  printf "paplay        %.3f s (%.4f of the file)\n", p, p / s
  printf "kvx-play      %.3f s (%.4f of the file, %.4f of paplay)\n", k, k / s, k / p
}'
