#!/usr/bin/env bash
# package_test.sh: builds this tree's Debian packages with cpack, checks
# them (fields, Multi-Arch, files, lintian where it is installed), unpacks
# them into a throwaway root with dpkg-deb and runs the unpacked kvx-play
# from there; in the amd64 tree, where the i386 tree is built too, installs
# both architectures' plug-in packages with dpkg into one throwaway root of
# its own and checks that neither overwrote the other. Nothing is installed
# into the machine's own package database, so a test run leaves the machine
# as it found it.
#
#   package_test.sh BUILD_DIR TARGETS CONFIG ARCH VERSION LIBRARY_ARCH
#
# TARGETS: the installed targets the tree defines, comma-separated.
# LIBRARY_ARCH: the tree's library architecture (x86_64-linux-gnu).
# Exit status 77 (skipped) for trees that are not packaged (the sanitized
# ones) and where dpkg-deb or cpack is missing.
set -euo pipefail

usage="usage: package_test.sh BUILD_DIR TARGETS CONFIG ARCH VERSION LIBRARY_ARCH"
build=${1:?$usage}
targets=${2:?$usage}
config=${3:?$usage}
arch=${4:?$usage}
version=${5:?$usage}
KVX_LIBRARY_ARCH=${6:?$usage}
source "$(dirname "$0")/layout.sh"
packages=(kvx-wmarender kvx-play)
# The GStreamer element's package, where the tree builds the element.
has_gst=0
if [[ ",$targets," == *,gstkvx,* ]]; then
  has_gst=1
  packages+=(gstreamer1.0-kvx)
fi

skip() {
  echo "package test: skipped: $*"
  exit 77
}
fail() {
  echo "package test: $*" >&2
  exit 1
}

case "$config" in
  i386 | native) ;;
  *) skip "only the i386 and native trees are packaged, not $config" ;;
esac
for tool in dpkg-deb cpack file; do
  command -v "$tool" >/dev/null || skip "$tool is not available"
done

work=$(mktemp -d "${TMPDIR:-/tmp}/kvx-package.XXXXXX")
trap 'rm -rf "$work"' EXIT

# Build.
if ! (cd "$build" && cpack -G DEB -B "$work/out") >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log" >&2
  fail "cpack failed"
fi
debs=()
for p in "${packages[@]}"; do debs+=("$work/out/${p}_${version}_${arch}.deb"); done
(cd "$work/out" && ls -1 ./*.deb | sed 's|^\./||' | sort) >"$work/built"
printf '%s\n' "${debs[@]##*/}" | sort >"$work/wanted"
diff -u "$work/wanted" "$work/built" >&2 || fail "cpack made other .deb files than these (- wanted, + made)"

# Check each package: control fields, file list, binaries of the right
# architecture.
case "$arch" in
  i386) elf_class="ELF 32-bit LSB" ;;
  amd64) elf_class="ELF 64-bit LSB" ;;
  *) fail "no ELF class known for architecture $arch" ;;
esac
field() { dpkg-deb -f "$1" "$2"; }
for i in "${!packages[@]}"; do
  p=${packages[$i]} deb=${debs[$i]}
  [ "$(field "$deb" Package)" = "$p" ] || fail "$deb is package \"$(field "$deb" Package)\""
  [ "$(field "$deb" Version)" = "$version" ] || fail "$p has version \"$(field "$deb" Version)\""
  [ "$(field "$deb" Architecture)" = "$arch" ] || fail "$p is for \"$(field "$deb" Architecture)\""
  case "$p" in
    kvx-play) multiarch=foreign ;;  # one player, whichever plug-in it finds
    *) multiarch=same ;;            # the libraries of each architecture side by side
  esac
  [ "$(field "$deb" Multi-Arch)" = "$multiarch" ] ||
    fail "$p is Multi-Arch \"$(field "$deb" Multi-Arch)\", not $multiarch"
  depends=$(field "$deb" Depends)
  # dpkg-shlibdeps ran when the C library is among the dependencies with a
  # minimum version, which only it computes.
  [[ "$depends" == *"libc6 (>= "* ]] || fail "$p has no computed dependency on libc6: \"$depends\""

  layout_rows "$targets" | awk -v p="$p" '$1 == p { print "usr/" $3 }' | sort >"$work/$p.expected"
  dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { sub(/^\.\//, "", $6); print $6 }' | sort >"$work/$p.files"
  if ! diff -u "$work/$p.expected" "$work/$p.files" >"$work/$p.diff"; then
    cat "$work/$p.diff" >&2
    fail "$p's files differ from layout.txt (- expected, + packed)"
  fi
  dpkg-deb -x "$deb" "$work/x-$p"
done
while read -r p path; do
  file -b "$work/x-$p/usr/$path" | grep -q "^$elf_class" ||
    fail "$path is not $elf_class: $(file -b "$work/x-$p/usr/$path")"
done < <(layout_binaries "$targets")
# The decoder library's libavcodec, the player's plug-in package and libpulse.
if [[ ",$targets," == *,wma9,* ]]; then
  [[ "$(field "${debs[0]}" Depends)" == *libavcodec* ]] ||
    fail "kvx-wmarender does not depend on libavcodec: \"$(field "${debs[0]}" Depends)\""
fi
[[ "$(field "${debs[1]}" Depends)" == *"kvx-wmarender (= $version)"* ]] ||
  fail "kvx-play does not depend on kvx-wmarender (= $version): \"$(field "${debs[1]}" Depends)\""
# libpulse comes in only with the sound-server module, which kvx-play loads
# when it plays: the package must still depend on it.
if [[ ",$targets," == *,kvx_play_sound_server,* ]]; then
  [[ "$(field "${debs[1]}" Depends)" == *libpulse0* ]] ||
    fail "kvx-play does not depend on libpulse0: \"$(field "${debs[1]}" Depends)\""
fi
if [ "$has_gst" -eq 1 ]; then
  gst_depends=$(field "${debs[2]}" Depends)
  [[ "$gst_depends" == *"kvx-wmarender (= $version)"* && "$gst_depends" == *libgstreamer* ]] ||
    fail "gstreamer1.0-kvx should depend on kvx-wmarender (= $version) and GStreamer: \"$gst_depends\""
fi

# Both packages unpacked into one throwaway root, as dpkg would lay them
# out under /: the unpacked player finds the unpacked plug-in beside it.
root=$work/root
for deb in "${debs[@]}"; do dpkg-deb -x "$deb" "$root"; done
player=$root/usr/bin/kvx-play
if ! "$player" --plugin-info >"$work/info" 2>"$work/info.err"; then
  cat "$work/info.err" >&2
  fail "the packaged kvx-play --plugin-info failed"
fi
[ "$(head -n1 "$work/info")" = "plug-in $root/usr/bin/../lib/$KVX_LIBRARY_ARCH/kvx/plugins/wmarender.so" ] ||
  fail "the packaged kvx-play loaded \"$(head -n1 "$work/info")\""

# The built-in sample, rendered with the packaged player, its decoder library
# and its sample, gives the very bytes the build tree's player writes.
render_sample() {  # render_sample KVX_PLAY OUT.wav
  if ! "$1" -q -o "$2" 2>"$2.err"; then
    cat "$2.err" >&2
    fail "$1 could not render the built-in sample"
  fi
}
if [[ ",$targets," == *,kvx_sample,* ]]; then
  render_sample "$player" "$work/packaged.wav"
  render_sample "$build/bin/kvx-play" "$work/build.wav"
  cmp "$work/build.wav" "$work/packaged.wav" ||
    fail "the packaged kvx-play renders the built-in sample differently from the build tree's"
fi

# The unpacked element: GStreamer finds it in the unpacked plugin directory,
# and its default directories are the unpacked plug-in's.
if [ "$has_gst" -eq 1 ]; then
  gst_dir=$(layout_rows "$targets" | awk '$2 == "gstkvx" && $3 ~ /\.so$/ { print $3 }')
  gst_dir=$root/usr/${gst_dir%/*}
  if ! GST_REGISTRY="$work/registry.bin" GST_REGISTRY_1_0="$work/registry.bin" \
      GST_PLUGIN_PATH="$gst_dir" GST_PLUGIN_PATH_1_0="$gst_dir" HOME="$work" \
      XDG_CACHE_HOME="$work/cache" timeout 120 gst-inspect-1.0 kvxwmadec >"$work/gst.txt" 2>&1; then
    cat "$work/gst.txt" >&2
    fail "gst-inspect-1.0 does not find the packaged kvxwmadec"
  fi
  grep -qF "Default: \"${gst_dir%/*}/kvx/plugins\"" "$work/gst.txt" ||
    fail "the packaged element's plugin-dir is not the packaged lib/$KVX_LIBRARY_ARCH/kvx/plugins"
fi

# Lintian, where it is installed: no errors; its warnings are listed.
checked="built, checked, unpacked and used"
if command -v lintian >/dev/null; then
  lintian --allow-root --tag-display-limit 0 "${debs[@]}" >"$work/lintian.txt" 2>&1 || true
  if grep -q '^E: ' "$work/lintian.txt"; then
    cat "$work/lintian.txt" >&2
    fail "lintian finds errors in the packages"
  fi
  grep '^W: ' "$work/lintian.txt" | sed 's/^/package test: lintian: /' || true
  checked="$checked, lintian-clean of errors"
fi

# The i386 and amd64 plug-in packages installed side by side, as a 64-bit
# machine holds the 32-bit shipping plug-in beside its own: dpkg itself, on
# a package database of its own, refuses a package whose files would
# replace the other's. From the amd64 tree, with the i386 tree's package.
other=$build/../i386
if [ "$arch" = amd64 ] && [ -f "$other/CPackConfig.cmake" ] && [ -f "$other/lib/plugins/wmarender.so" ]; then
  if ! (cd "$other" && cpack -G DEB -B "$work/i386" -D CPACK_COMPONENTS_ALL=plugin) \
      >"$work/cpack-i386.log" 2>&1; then
    cat "$work/cpack-i386.log" >&2
    fail "cpack failed in the i386 tree"
  fi
  pair=("${debs[0]}" "$work/i386/kvx-wmarender_${version}_i386.deb")
  [ -f "${pair[1]}" ] || fail "the i386 tree made no ${pair[1]##*/}"
  both=$work/both
  mkdir -p "$both/var/lib/dpkg/info" "$both/var/lib/dpkg/updates"
  touch "$both/var/lib/dpkg/status"
  dpkg --root="$both" --add-architecture i386
  # Their dependencies (the C library, libavcodec) are not in this root.
  if ! dpkg --root="$both" --force-depends -i "${pair[@]}" >"$work/dpkg.log" 2>&1; then
    cat "$work/dpkg.log" >&2
    fail "dpkg does not install the i386 and amd64 plug-in packages side by side"
  fi
  for deb in "${pair[@]}"; do
    a=$(field "$deb" Architecture)
    dpkg-query --root="$both" -W -f='${Status}' "kvx-wmarender:$a" | grep -q "ok installed" ||
      fail "kvx-wmarender:$a is not installed in the shared root"
    # Every file of each package is there, with the package's own bytes.
    dpkg-deb -x "$deb" "$work/own-$a"
    while read -r path; do
      cmp -s "$work/own-$a/$path" "$both/$path" ||
        fail "$path of kvx-wmarender:$a was overwritten (or is missing) in the shared root"
    done < <(cd "$work/own-$a" && find . -type f | sed 's|^\./||')
  done
  file -b "$both/usr/lib/i386-linux-gnu/kvx/plugins/wmarender.so" | grep -q "^ELF 32-bit" &&
    file -b "$both/usr/lib/$KVX_LIBRARY_ARCH/kvx/plugins/wmarender.so" | grep -q "^ELF 64-bit" ||
    fail "the shared root does not hold the 32-bit and the 64-bit plug-in"
  checked="$checked; the i386 and amd64 plug-in packages installed side by side"
elif [ "$arch" = amd64 ]; then
  echo "package test: no built i386 tree beside this one: the two plug-in packages were not installed side by side"
fi

echo "package test: ${debs[*]##*/} $checked"
