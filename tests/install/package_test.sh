#!/usr/bin/env bash
# package_test.sh: builds this tree's Debian packages with cpack, checks
# them, installs them with dpkg, runs the installed kvx-play and removes them.
#
#   package_test.sh BUILD_DIR TARGETS CONFIG ARCH VERSION
#
# TARGETS: the installed targets the tree defines, comma-separated.
# Exit status 77 (skipped) for trees that are not packaged (the sanitized
# one) and where packages cannot be installed: not root, or no dpkg. The i386
# and amd64 packages have the same names and file paths, so two trees must never
# have theirs installed at once: everything from dpkg -i to dpkg -r runs
# under an exclusive lock on /tmp/kvx-dpkg.lock. A marker file under that
# lock records what this test installed, so that a run killed half-way is
# cleaned up by the next one, while packages that someone installed by hand
# are never touched.
set -euo pipefail

usage="usage: package_test.sh BUILD_DIR TARGETS CONFIG ARCH VERSION"
build=${1:?$usage}
targets=${2:?$usage}
config=${3:?$usage}
arch=${4:?$usage}
version=${5:?$usage}
source "$(dirname "$0")/layout.sh"
packages=(kvx-wmarender kvx-play)
lock=/tmp/kvx-dpkg.lock
marker=/var/tmp/kvx-package-test.installed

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
[ "$(id -u)" -eq 0 ] || skip "installing packages with dpkg needs root"
for tool in dpkg dpkg-deb dpkg-query cpack flock; do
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
# The decoder library's libavcodec and the player's plug-in package.
if [[ ",$targets," == *,wma9,* ]]; then
  [[ "$(field "${debs[0]}" Depends)" == *libavcodec* ]] ||
    fail "kvx-wmarender does not depend on libavcodec: \"$(field "${debs[0]}" Depends)\""
fi
[[ "$(field "${debs[1]}" Depends)" == *"kvx-wmarender (= $version)"* ]] ||
  fail "kvx-play does not depend on kvx-wmarender (= $version): \"$(field "${debs[1]}" Depends)\""

# Install, use and remove, one tree at a time.
exec 9>"$lock"
flock -w 900 9 || fail "waited 15 minutes for $lock"

installed() { dpkg-query -W -f='${db:Status-Status}\n' "$1" 2>/dev/null | grep -qvx 'not-installed'; }
# dpkg refuses to run while apt or another dpkg holds its own lock (a
# developer's install-deps.sh, say): wait for it rather than fail.
dpkg_retry() {
  local try
  for try in $(seq 60); do
    if dpkg "$@" >"$work/dpkg.log" 2>&1; then return 0; fi
    grep -q 'lock' "$work/dpkg.log" || break
    sleep 5
  done
  cat "$work/dpkg.log" >&2
  return 1
}

if [ -e "$marker" ]; then
  echo "package test: removing what an interrupted run left installed: $(tr "\n" " " <"$marker")"
  # shellcheck disable=SC2046
  dpkg_retry --purge $(cat "$marker") || fail "cannot remove the packages of an interrupted run"
  rm -f "$marker"
fi
for p in "${packages[@]}"; do
  ! installed "$p" || skip "$p is already installed on this machine; not replacing it"
done
# Where the packages' files go must be free too: removing the packages
# would take an install made by hand (make install PREFIX=/usr) with them.
owned_paths=(/usr/bin/kvx-play /usr/lib/kvx /usr/share/kvx /usr/share/man/man1/kvx-play.1.gz
             /usr/share/doc/kvx-wmarender /usr/share/doc/kvx-play)
for path in "${owned_paths[@]}"; do
  [ ! -e "$path" ] || skip "$path already exists on this machine; not replacing it"
done

printf '%s\n' "${packages[@]}" >"$marker"
remove() { dpkg_retry -r "${packages[@]}" && rm -f "$marker"; }
trap 'remove || true; rm -rf "$work"' EXIT

dpkg_retry -i "${debs[@]}" || fail "dpkg -i failed"
for p in "${packages[@]}"; do
  [ "$(dpkg-query -W -f='${db:Status-Status}' "$p:$arch")" = installed ] || fail "$p:$arch is not installed"
done
if ! /usr/bin/kvx-play --plugin-info >"$work/info" 2>"$work/info.err"; then
  cat "$work/info.err" >&2
  fail "the packaged kvx-play --plugin-info failed"
fi
[ "$(head -n1 "$work/info")" = "plug-in /usr/bin/../lib/kvx/plugins/wmarender.so" ] ||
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
  render_sample /usr/bin/kvx-play "$work/packaged.wav"
  render_sample "$build/bin/kvx-play" "$work/build.wav"
  cmp "$work/build.wav" "$work/packaged.wav" ||
    fail "the packaged kvx-play renders the built-in sample differently from the build tree's"
fi

remove || fail "dpkg -r failed"
trap 'rm -rf "$work"' EXIT
for p in "${packages[@]}"; do
  ! installed "$p" || fail "$p is still installed after dpkg -r"
done
for path in "${owned_paths[@]}"; do
  [ ! -e "$path" ] || fail "$path is left after dpkg -r"
done
echo "package test: ${debs[*]##*/} built, checked, installed, used and removed"
