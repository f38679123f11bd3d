#!/usr/bin/env bash
# What playing in real time costs: kvx-play beside ffplay and gst-play-1.0,
# each playing the same minute of audio into the same sound server.
#
#   bench/realtime.sh [BUILD_DIR] [ROUNDS] [OTHER_KVX_PLAY]
#                                   (default build/native, 3 rounds)
#
# OTHER_KVX_PLAY, an earlier build of kvx-play placed in BUILD_DIR/bin (so
# that it finds the tree's plug-in and decoder library), is measured beside
# in the same rounds, as "kvx-other": through the server when it has that
# option, else with --realtime. Before and after a change, side by side.
#
# A private sound server (a PulseAudio daemon with HOME and XDG_RUNTIME_DIR
# in a temporary directory of the build tree, one null sink "out" of 44100
# Hz stereo 16-bit, as the tests start it) is started first and stopped by
# its process id at the end, also when the script is interrupted. Then, in
# ROUNDS interleaved rounds (the order rotating from round to round), the
# one-minute file of compare.sh (44100 Hz stereo, 128 kbit/s) is played by:
#   ffplay -nodisp -autoexit      SDL_AUDIODRIVER=pulseaudio: SDL to the server
#   gst-play-1.0                  --audiosink=pulsesink (decoded by avdec_wmav2)
#   kvx-play                      through the sound server (--device pulse:out),
#                                 when this kvx-play has that option
#   kvx-play --device null        ("kvx-null") the host's threads on the wall
#                                 clock with the simulated device (no sound
#                                 reaches the server; --realtime before the
#                                 sound-server device)
# For each run, from the child's resource usage (/usr/bin/time): CPU seconds
# (user + system) per minute of audio and voluntary context switches (the
# times a thread of the program went to sleep and was woken again) per second
# of the run; and the time from the start of the program to its first sample
# the server played (the sink's monitor, recorded with parec: its first byte
# that is not zero, against how much of it had been recorded when the
# program was started).
#
# Then, for each kvx-play mode, once per round:
#   - a 30 s pause (--pause 2:30): CPU and context switches of all the
#     program's threads (/proc/PID/task/*) over 25 s inside the pause, per
#     30 s and per second; the program is then ended by its pid;
#   - through the sound server only: the time from a seek to the first sample
#     after it: seek_60s.wma sounds only in its first second and from 30 s
#     on; --seek 2:40 seeks out of the silence, and the first sound after it
#     on the monitor, less the moment the server had played 2 s of the
#     stream, is the figure.
# Where kvx-play opens URLs, "kvx-net" is kvx-play through the sound server
# on the same file served by a private nginx on a free loopback port (its
# configuration, logs and pid in the temporary directory, ended by its
# process id at the end), and its CPU and wake-ups are printed as ratios to
# kvx-play's on the file (target: within 1.2). REALTIME_ONLY="kvx-play
# kvx-net" (names of the programs above) runs only those whole runs.
# The medians over the rounds are printed, and kvx-play's ratios to the
# better (lower) of the two peers. Last, where kvx-play's wake-ups are
# through the server: each of its threads (named by the host) over 10 s of
# steady playback of the ten-minute file. Not part of make test.
set -euo pipefail

build=${1:-build/native}
rounds=${2:-3}
other=${3:-}
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$build" && pwd)
kvx=$build/bin/kvx-play
. "$here/fixtures.sh"
. "$here/sound_server.sh"
bench_require_built realtime.sh "make bench builds it" "$kvx"
bench_require_tools realtime.sh ffmpeg ffplay gst-play-1.0 gst-inspect-1.0 pulseaudio pactl parec \
  cmp /usr/bin/time

dir=$build/bench
mkdir -p "$dir" "$build/tmp"
bench_tone_fixtures "$dir"
bench_seek_fixture "$dir"
file=$dir/long_60s.wma
seek_file=$dir/seek_60s.wma
audio_seconds=60
bytes_per_second=$((44100 * 2 * 2))

# --- The private sound server. ---
tmp=$(mktemp -d "$build/tmp/rt.XXXXXX")
child_pids=()
# Ends the children this script started, by their process ids (and the one
# program each /usr/bin/time runs, which would outlive it), and waits.
stop_children() {
  local p c
  for p in "${child_pids[@]}"; do
    for c in $(ps -o pid= --ppid "$p" 2>/dev/null); do kill "$c" 2>/dev/null || true; done
    kill "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
  child_pids=()
}
cleanup() {
  stop_children
  if [ -n "${nginx_pid:-}" ]; then
    kill "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
  fi
  bench_server_stop
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
# gst-play's plug-in registry, made once before the runs, not by the first.
export GST_REGISTRY=$tmp/gst-registry.bin GST_REGISTRY_1_0=$tmp/gst-registry.bin
bench_server_start "$tmp" "sink_name=out format=s16le rate=44100 channels=2"
gst-inspect-1.0 pulsesink >/dev/null
gst-inspect-1.0 avdec_wmav2 >/dev/null ||
  { echo "realtime.sh: gst-play has no WMA decoder (gstreamer1.0-libav)" >&2; exit 2; }

# --- The programs. ---
names=(ffplay gst-play)
declare -A commands
commands[ffplay]="env SDL_AUDIODRIVER=pulseaudio ffplay -nodisp -autoexit -nostats -loglevel error"
commands[gst-play]="gst-play-1.0 -q --no-interactive --audiosink=pulsesink"
kvx_modes=()
if "$kvx" --help 2>&1 | grep -q -- '--device'; then
  commands[kvx-play]="$kvx -q --device pulse:out"
  names+=(kvx-play)
  kvx_modes+=(kvx-play)
fi
# The simulated device in real time: --device null, or --realtime in a
# kvx-play from before the sound server.
if [ -n "${commands[kvx-play]:-}" ]; then
  commands[kvx-null]="$kvx -q --device null"
else
  commands[kvx-null]="$kvx -q --realtime"
fi
names+=(kvx-null)
kvx_modes+=(kvx-null)
if [ -n "$other" ]; then
  [ -x "$other" ] || { echo "realtime.sh: $other is not a program" >&2; exit 2; }
  if "$other" --help 2>&1 | grep -q -- '--device'; then
    commands[kvx-other]="$other -q --device pulse:out"
  else
    commands[kvx-other]="$other -q --realtime"
  fi
  names+=(kvx-other)
  kvx_modes+=(kvx-other)
fi
# The same file from a private nginx, where kvx-play opens URLs.
nginx_pid=
declare -A inputs
if [ -n "${commands[kvx-play]:-}" ] && "$kvx" --help 2>&1 | grep -q 'http://'; then
  bench_require_tools realtime.sh nginx
  port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  mkdir -p "$tmp/nginx"
  cat >"$tmp/nginx/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/error.log;
events { worker_connections 16; }
http {
  access_log off;
  client_body_temp_path $tmp/nginx; proxy_temp_path $tmp/nginx; fastcgi_temp_path $tmp/nginx;
  uwsgi_temp_path $tmp/nginx; scgi_temp_path $tmp/nginx;
  types { video/x-ms-asf wma; }
  server { listen 127.0.0.1:$port; root $dir; }
}
CONF
  nginx -c "$tmp/nginx/nginx.conf" -p "$tmp/nginx" -e "$tmp/nginx/error.log" &
  nginx_pid=$!
  for ((i = 0; i < 500; ++i)); do
    curl -sf -o /dev/null -r 0-0 "http://127.0.0.1:$port/$(basename "$file")" && break
    sleep 0.01
  done
  commands[kvx-net]=${commands[kvx-play]}
  inputs[kvx-net]=http://127.0.0.1:$port/$(basename "$file")
  names+=(kvx-net)
fi
if [ -n "${REALTIME_ONLY:-}" ]; then
  kept=()
  for name in "${names[@]}"; do
    [[ " $REALTIME_ONLY " == *" $name "* ]] && kept+=("$name")
  done
  names=("${kept[@]}")
  kvx_modes=()
fi

# Records the sink's monitor into $tmp/monitor.raw from now on; sets
# monitor_pid and, once some of it is there, launch_bytes (how much had been
# recorded when the caller starts its program).
start_monitor() {
  parec --raw --format=s16le --rate=44100 --channels=2 -d out.monitor --latency-msec=10 \
    >"$tmp/monitor.raw" &
  monitor_pid=$!
  child_pids+=("$monitor_pid")
  local size=0
  for ((i = 0; i < 500 && size < bytes_per_second / 10; ++i)); do
    sleep 0.01
    size=$(stat -c %s "$tmp/monitor.raw")
  done
  launch_bytes=$(stat -c %s "$tmp/monitor.raw")
}
stop_monitor() { stop_children; }
# Runs a command in the background, its output thrown away and its errors in
# $tmp/stderr.txt, and waits for it there (a wait the traps can interrupt);
# false when it failed.
run_child() {
  "$@" </dev/null >/dev/null 2>"$tmp/stderr.txt" &
  local pid=$! status=0
  child_pids+=("$pid")
  wait "$pid" || status=$?
  # Ended and waited for: not a pid to end any more.
  local p kept=()
  for p in "${child_pids[@]}"; do [ "$p" = "$pid" ] || kept+=("$p"); done
  child_pids=("${kept[@]}")
  return "$status"
}
# The offset in bytes of the monitor's first byte that is not zero from
# byte offset $1 on, or "none".
first_sound() {
  { cmp -i "$1:0" "$tmp/monitor.raw" /dev/zero 2>/dev/null || true; } |
    awk -v skip="$1" '/differ/ { sub(",", "", $5); print skip + $5 - 1; found = 1 }
                      END { if (!found) print "none" }'
}
seconds_between() {  # bytes from $1 to $2 of the monitor, in seconds
  if [ "$2" = none ]; then echo none; return; fi
  awk -v a="$1" -v b="$2" -v r="$bytes_per_second" 'BEGIN { printf "%.3f", (b - a) / r }'
}

# One whole run of program $1 on $2; sets run_cpu (CPU seconds per minute
# of audio), run_wake (voluntary context switches per second of the run),
# run_length (the run's wall time over the audio's length: a little over 1
# for a program that plays in real time) and run_start (seconds from the
# start to the first sample played, or none).
run_whole() {
  local name=$1 input=$2 wall user sys voluntary
  start_monitor
  # shellcheck disable=SC2086 # the command is words on purpose
  if ! run_child /usr/bin/time -f '%e %U %S %w' -o "$tmp/time.txt" ${commands[$name]} "$input"; then
    stop_monitor
    echo "realtime.sh: $name failed:" >&2
    cat "$tmp/stderr.txt" "$tmp/time.txt" >&2
    exit 1
  fi
  stop_monitor
  read -r wall user sys voluntary < <(tail -n 1 "$tmp/time.txt")
  run_cpu=$(awk -v u="$user" -v s="$sys" -v a="$audio_seconds" 'BEGIN { printf "%.3f", (u + s) * 60 / a }')
  run_wake=$(awk -v w="$wall" -v v="$voluntary" 'BEGIN { printf "%.1f", v / w }')
  run_length=$(awk -v w="$wall" -v a="$audio_seconds" 'BEGIN { printf "%.4f", w / a }')
  run_start=$(seconds_between "$launch_bytes" "$(first_sound "$launch_bytes")")
}

# CPU ticks (user + system) and voluntary context switches of every thread
# of process $1 so far: "ticks switches".
usage_of() {
  local ticks=0 switches=0 t
  for t in /proc/"$1"/task/*; do
    read -r u s < <(sed 's/.*) //' "$t/stat" 2>/dev/null | awk '{ print $12, $13 }') || continue
    ticks=$((ticks + u + s))
    switches=$((switches + $(awk '/^voluntary_ctxt_switches/ { print $2 }' "$t/status" 2>/dev/null || echo 0)))
  done
  echo "$ticks $switches"
}

# kvx-play mode $1 paused for 30 s from 2 s on; 25 s inside the pause are
# measured: sets run_cpu (CPU seconds per 30 s) and run_wake (voluntary
# context switches per second).
run_pause() {
  local name=$1 pid a_ticks a_switches b_ticks b_switches
  # shellcheck disable=SC2086
  ${commands[$name]} --pause 2:30 "$file" </dev/null >/dev/null 2>"$tmp/stderr.txt" &
  pid=$!
  child_pids+=("$pid")
  sleep 5
  read -r a_ticks a_switches < <(usage_of "$pid")
  sleep 25
  read -r b_ticks b_switches < <(usage_of "$pid")
  stop_children
  run_cpu=$(awk -v t="$((b_ticks - a_ticks))" -v hz="$(getconf CLK_TCK)" \
    'BEGIN { printf "%.3f", t / hz * 30 / 25 }')
  run_wake=$(awk -v s="$((b_switches - a_switches))" 'BEGIN { printf "%.1f", s / 25 }')
}

# kvx-play through the server, seeking at 2 s out of the silence to 40 s:
# sets run_seek, the seconds from the seek to the first sample after it.
run_seek() {
  local name=$1 start later
  start_monitor
  # shellcheck disable=SC2086
  if ! run_child ${commands[$name]} --seek 2:40 "$seek_file"; then
    stop_monitor
    echo "realtime.sh: $name --seek failed:" >&2
    cat "$tmp/stderr.txt" >&2
    exit 1
  fi
  stop_monitor
  run_seek=none
  start=$(first_sound "$launch_bytes")
  [ "$start" = none ] && return
  # The seek is due once the server has played 2 s of the stream; the
  # first sound after the first second's is the new stream's.
  later=$(first_sound "$((start + bytes_per_second * 3 / 2))")
  run_seek=$(seconds_between "$((start + bytes_per_second * 2))" "$later")
}

# Where kvx-play's wake-ups are: each thread's voluntary context switches
# per second (its name from /proc/PID/task/*/comm, set by the host) over
# 10 s of steady playback of the ten-minute file, from 5 s on; printed as
# "name rate" lines, the sum last.
run_threads() {
  local name=$1 pid t
  # shellcheck disable=SC2086
  ${commands[$name]} "$dir/long_600s.wma" </dev/null >/dev/null 2>"$tmp/stderr.txt" &
  pid=$!
  child_pids+=("$pid")
  sleep 5
  thread_switches "$pid" >"$tmp/threads.a"
  sleep 10
  thread_switches "$pid" >"$tmp/threads.b"
  stop_children
  join "$tmp/threads.a" "$tmp/threads.b" |
    awk '{ d = $3 - $2; sum += d; sub(/@.*/, "", $1); rate[$1] += d / 10 }
         END { for (t in rate) printf "  %-14s %6.1f\n", t, rate[t]; printf "  %-14s %6.1f\n", "all", sum / 10 }'
}
# "name@tid switches" for every thread of process $1, sorted for join.
thread_switches() {
  local t
  for t in /proc/"$1"/task/*; do
    printf '%s@%s %s\n' "$(cat "$t/comm" 2>/dev/null | tr ' ' _)" "${t##*/}" \
      "$(awk '/^voluntary_ctxt_switches/ { print $2 }' "$t/status" 2>/dev/null || echo 0)"
  done | sort
}

median() { sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print "none"; else if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
declare -A cpu wake start length pause_cpu pause_wake seek
for ((round = 1; round <= rounds; ++round)); do
  count=${#names[@]}
  for ((k = 0; k < count; ++k)); do
    name=${names[$(((k + round) % count))]}
    run_whole "$name" "${inputs[$name]:-$file}"
    cpu[$name]+="$run_cpu "
    wake[$name]+="$run_wake "
    start[$name]+="$run_start "
    length[$name]+="$run_length "
    printf 'round %d: %-13s %6s s CPU per minute of audio, %6s wake-ups/s, %s of the audio'"'"'s length, first sample after %s s\n' \
      "$round" "$name" "$run_cpu" "$run_wake" "$run_length" "$run_start"
  done
  for name in "${kvx_modes[@]}"; do
    run_pause "$name"
    pause_cpu[$name]+="$run_cpu "
    pause_wake[$name]+="$run_wake "
    printf 'round %d: %-13s paused: %s s CPU per 30 s, %s wake-ups/s\n' "$round" "$name" \
      "$run_cpu" "$run_wake"
    if [ "$name" = kvx-play ]; then
      run_seek "$name"
      seek[$name]+="$run_seek "
      printf 'round %d: %-13s first sample %s s after a seek\n' "$round" "$name" "$run_seek"
    fi
  done
done

med() { tr ' ' '\n' <<<"$1" | grep -v '^$' | grep -v none | median; }
echo "== medians of $rounds rounds ($(basename "$file"), $audio_seconds s of audio)"
printf '%-13s %10s %11s %15s %13s\n' program "CPU s/min" "wake-ups/s" "wall / length" "first sample"
for name in "${names[@]}"; do
  printf '%-13s %10s %11s %15s %13s\n' "$name" "$(med "${cpu[$name]}")" "$(med "${wake[$name]}")" \
    "$(med "${length[$name]}")" "$(med "${start[$name]}")"
done
if [ -n "${cpu[kvx-net]:-}" ] && [ -n "${cpu[kvx-play]:-}" ]; then
  awk -v c="$(med "${cpu[kvx-net]}")" -v w="$(med "${wake[kvx-net]}")" \
    -v fc="$(med "${cpu[kvx-play]}")" -v fw="$(med "${wake[kvx-play]}")" 'BEGIN {
      printf "kvx-net / kvx-play (the URL against the file): CPU %.3f, wake-ups %.3f (target <= 1.2)\n", \
        c / fc, w / fw }'
fi
[ -n "${cpu[ffplay]:-}" ] && [ -n "${cpu[gst-play]:-}" ] || exit 0
best_cpu=$(printf '%s\n' "$(med "${cpu[ffplay]}")" "$(med "${cpu[gst-play]}")" | sort -g | head -n 1)
best_wake=$(printf '%s\n' "$(med "${wake[ffplay]}")" "$(med "${wake[gst-play]}")" | sort -g | head -n 1)
for name in "${kvx_modes[@]}"; do
  awk -v n="$name" -v c="$(med "${cpu[$name]}")" -v w="$(med "${wake[$name]}")" \
    -v bc="$best_cpu" -v bw="$best_wake" 'BEGIN {
      printf "%s / better peer: CPU %.3f (target <= 0.5), wake-ups %.3f; %s wake-ups/s (target <= 50)\n", \
        n, c / bc, w / bw, w }'
  printf '%s paused: %s s CPU per 30 s, %s wake-ups/s (target: next to none)\n' "$name" \
    "$(med "${pause_cpu[$name]}")" "$(med "${pause_wake[$name]}")"
  if [ -n "${seek[$name]:-}" ]; then
    printf '%s seek to first sample: %s s\n' "$name" "$(med "${seek[$name]}")"
  fi
done
if [ -n "${commands[kvx-play]:-}" ]; then
  echo "kvx-play through the server, wake-ups per second of each thread (10 s of steady playback):"
  run_threads kvx-play
fi
