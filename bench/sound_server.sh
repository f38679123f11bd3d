# sound_server.sh: the benchmarks' private sound server, sourced by the
# scripts that play through one:
#
#   bench_server_start DIR SINK...  starts a PulseAudio daemon with HOME,
#                                   XDG_RUNTIME_DIR and its socket in DIR (as
#                                   the tests start theirs), one null sink per
#                                   SINK (module-null-sink arguments, rewinds
#                                   off), exports PULSE_SERVER, sets
#                                   bench_server_pid and waits until it
#                                   answers; exits the script when it does not
#   bench_server_stop               ends it by its process id and waits
bench_server_pid=

bench_server_start() {
  local dir=$1 sink i
  shift
  mkdir -p "$dir/home" "$dir/rt"
  chmod 700 "$dir/rt"
  export HOME=$dir/home XDG_RUNTIME_DIR=$dir/rt PULSE_SERVER=unix:$dir/native
  local modules=()
  for sink in "$@"; do modules+=(-L "module-null-sink $sink norewinds=1"); done
  pulseaudio -n --daemonize=no --exit-idle-time=-1 --use-pid-file=no \
    --log-target=file:"$dir/pa.log" "${modules[@]}" \
    -L "module-native-protocol-unix auth-anonymous=1 socket=$dir/native" &
  bench_server_pid=$!
  for ((i = 0; i < 500; ++i)); do
    [ -S "$dir/native" ] && pactl info >/dev/null 2>&1 && break
    kill -0 "$bench_server_pid" 2>/dev/null ||
      { echo "$(basename "$0"): the sound server exited:" >&2; cat "$dir/pa.log" >&2; exit 1; }
    sleep 0.02
  done
  pactl info >/dev/null 2>&1 || { echo "$(basename "$0"): the sound server does not answer" >&2; exit 1; }
}

bench_server_stop() {
  if [ -n "$bench_server_pid" ]; then
    kill "$bench_server_pid" 2>/dev/null || true
    wait "$bench_server_pid" 2>/dev/null || true
    bench_server_pid=
  fi
}
