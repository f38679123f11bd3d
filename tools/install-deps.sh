#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, and only those
# that are missing. Quiet when nothing is missing. Adds the i386 architecture
# for the 32-bit build. Runs through sudo when not run as root.
set -euo pipefail

# Packages for the host architecture.
native=(
  cmake make g++ pkg-config g++-multilib googletest
  ffmpeg libavcodec-dev libavformat-dev libavutil-dev libswresample-dev libsndfile1-dev
  go-md2man dpkg-dev file lintian
  libbenchmark-dev valgrind time nlohmann-json3-dev
  python3-matplotlib
  clang libclang-rt-14-dev
  libpulse-dev pulseaudio pulseaudio-utils
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev gstreamer1.0-tools
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-ugly
  gstreamer1.0-plugins-base-apps gstreamer1.0-libav
  gstreamer1.0-pulseaudio
  nginx-light vlc-bin vlc-plugin-base python3 curl
)
# Packages for the 32-bit build, from the i386 architecture.
i386=(
  libavcodec-dev libavformat-dev libavutil-dev libswresample-dev libsndfile1-dev
  libpulse-dev
)

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

missing=()
for p in "${native[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
done
need_arch=0
if [ "${#i386[@]}" -gt 0 ] && ! dpkg --print-foreign-architectures | grep -qx i386; then
  need_arch=1
fi
for p in "${i386[@]}"; do
  dpkg-query -W -f='${Status}' "$p:i386" 2>/dev/null | grep -q "ok installed" || missing+=("$p:i386")
done

if [ "${#missing[@]}" -eq 0 ] && [ "$need_arch" -eq 0 ]; then
  exit 0
fi

echo "install-deps: installing ${missing[*]}" >&2
if [ "$need_arch" -eq 1 ]; then
  "${sudo_cmd[@]}" dpkg --add-architecture i386
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -q >/dev/null
"${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}" >/dev/null
