#!/usr/bin/env bash
# install_test.sh: installs a build tree into a temporary DESTDIR and runs
# the installed kvx-play from there.
#
#   install_test.sh BUILD_DIR TARGETS FIXTURE_DIR VERSION CONFIG ARCH
#
# ARCH: the tree's library architecture (x86_64-linux-gnu), under whose
# library directory the plug-in is installed.
#
# TARGETS: the installed targets the tree defines, comma-separated.
#
# Checks, in order:
#   1. the installed files are exactly those of layout.txt, with no run path
#      into the build tree, and kvx-play executable;
#   2. the man page carries the project's version and documents every option
#      that kvx-play --help lists;
#   3. the installed kvx-play --plugin-info loads the installed plug-in (its
#      path is printed) and describes it exactly as the build tree's does;
#   4. the installed player renders a fixture, and the built-in sample, to
#      the very bytes the build tree's player writes;
#   5. where the tree builds the GStreamer element: gst-inspect-1.0 finds
#      the installed element, whose default directories are the installed
#      ones, and a pipeline through it decodes a fixture to the very bytes
#      the build tree's element gives;
#   6. the installed tree still works once moved elsewhere, and a missing
#      installed decoder library or plug-in is reported with its installed
#      path, exit status 1 (an element error for the element), not silently
#      replaced by another copy.
set -euo pipefail

usage="usage: install_test.sh BUILD_DIR TARGETS FIXTURE_DIR VERSION CONFIG ARCH"
build=${1:?$usage}
targets=${2:?$usage}
fixtures=${3:?$usage}
version=${4:?$usage}
config=${5:?$usage}
KVX_LIBRARY_ARCH=${6:?$usage}
lib=lib/$KVX_LIBRARY_ARCH/kvx
build=$(cd "$build" && pwd)
source "$(dirname "$0")/layout.sh"

work=$(mktemp -d "${TMPDIR:-/tmp}/kvx-install.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() {
  echo "install test: $*" >&2
  exit 1
}

# 1. Layout. A prefix other than the default proves --prefix is honoured, the
# DESTDIR that the tree lands inside it.
prefix=/opt/kvx-test
if ! DESTDIR="$work/dest" cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1; then
  cat "$work/install.log" >&2
  fail "cmake --install failed"
fi
tree=$work/dest$prefix
[ -d "$tree" ] || fail "nothing was installed under DESTDIR$prefix"
# Everything under DESTDIR counts: a rule with an absolute destination would
# land beside the prefix.
layout_rows "$targets" | awk -v prefix="${prefix#/}" '{ print prefix "/" $3 }' | sort >"$work/expected"
(cd "$work/dest" && find . -type f -o -type l | sed 's|^\./||' | sort) >"$work/installed"
if ! diff -u "$work/expected" "$work/installed" >"$work/layout.diff"; then
  cat "$work/layout.diff" >&2
  fail "installed files differ from layout.txt (- expected, + installed)"
fi
[ -x "$tree/bin/kvx-play" ] || fail "bin/kvx-play is not executable"
for elf in $(layout_binaries "$targets" | awk '{ print $2 }'); do
  if readelf -d "$tree/$elf" | grep -E 'R(UN)?PATH' | grep -qF "$build"; then
    fail "$elf keeps a run path into the build tree: $(readelf -d "$tree/$elf" | grep -E 'R(UN)?PATH')"
  fi
done

# 2. The man page.
zcat "$tree/share/man/man1/kvx-play.1.gz" >"$work/kvx-play.1" || fail "the man page is not gzip data"
head_line=$(grep -m1 '^\.TH' "$work/kvx-play.1" || true)
case "$head_line" in
  ".TH KVX-PLAY 1 "*"\"kvx $version\""*) ;;
  *) fail "the man page's .TH line should name section 1 and \"kvx $version\": \"$head_line\"" ;;
esac
"$tree/bin/kvx-play" --help >"$work/help.txt" || fail "kvx-play --help failed"
options=$(grep -oE '^  -[-a-z]+' "$work/help.txt" | tr -d ' ' || true)
[ -n "$options" ] || fail "kvx-play --help lists no options"
for option in $options; do
  grep -qF -- "\\fB$option\\fP" "$work/kvx-play.1" || fail "the man page does not document $option"
done

# 3. The installed player describes the installed plug-in.
plugin_info() {  # plugin_info KVX_PLAY OUT: runs --plugin-info, fails the test on an error
  if ! "$1" --plugin-info >"$2" 2>"$2.err"; then
    cat "$2.err" >&2
    fail "$1 --plugin-info failed"
  fi
}
plugin_info "$tree/bin/kvx-play" "$work/installed.info"
expected_first="plug-in $tree/bin/../$lib/plugins/wmarender.so"
[ "$(head -n1 "$work/installed.info")" = "$expected_first" ] ||
  fail "the installed kvx-play loaded \"$(head -n1 "$work/installed.info")\", not \"$expected_first\""
plugin_info "$build/bin/kvx-play" "$work/build.info"
if ! diff -u <(tail -n +2 "$work/build.info") <(tail -n +2 "$work/installed.info") >"$work/info.diff"; then
  cat "$work/info.diff" >&2
  fail "the installed plug-in describes itself differently from the build tree's (- build, + installed)"
fi

# 4. Rendering: the installed player writes the very bytes the build tree's
# writes, for a fixture and for the built-in sample (no input).
render() {  # render KVX_PLAY OUT.wav [INPUT]: fails the test when the player fails
  local player=$1 out=$2 rc=0
  shift 2
  "$player" -q -o "$out" "$@" 2>"$out.err" || rc=$?
  if [ "$rc" -ne 0 ]; then
    cat "$out.err" >&2
    fail "$player could not render ${1:-the built-in sample} (exit status $rc)"
  fi
  [ -s "$out" ] || fail "$player wrote nothing for ${1:-the built-in sample}"
}
fixture=$fixtures/tone_44100_s.wma
[ -s "$fixture" ] || fail "fixture $fixture is missing"
render "$build/bin/kvx-play" "$work/build.wav" "$fixture"
render "$tree/bin/kvx-play" "$work/installed.wav" "$fixture"
cmp "$work/build.wav" "$work/installed.wav" ||
  fail "the installed kvx-play renders $fixture differently from the build tree's"
rendered="$fixture"
if [[ ",$targets," == *,kvx_sample,* ]]; then
  render "$build/bin/kvx-play" "$work/build-sample.wav"
  render "$tree/bin/kvx-play" "$work/installed-sample.wav"
  cmp "$work/build-sample.wav" "$work/installed-sample.wav" ||
    fail "the installed kvx-play renders the built-in sample differently from the build tree's"
  rendered="$rendered and the built-in sample"
fi

# 5. The GStreamer element, installed. Each run of a GStreamer tool gets a
# registry of its own (the element's path changes when the tree moves) and
# HOME in the temporary directory; the asan tree's element needs the
# sanitizers' run-time libraries in the uninstrumented tools.
has_gst=0
if [[ ",$targets," == *,gstkvx,* ]]; then has_gst=1; fi
gst_dir=$(layout_rows "$targets" | awk '$2 == "gstkvx" && $3 ~ /\.so$/ { print $3 }')
gst_dir=${gst_dir%/*}
gst_runs=0
gst_tool() {  # gst_tool ELEMENT_DIR OUTPUT COMMAND...: a GStreamer tool on that element
  local dir=$1 out=$2
  shift 2
  gst_runs=$((gst_runs + 1))
  local preload=()
  if [ "$config" = asan ]; then
    preload=("LD_PRELOAD=$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libubsan.so)"
             ASAN_OPTIONS=detect_leaks=0)
  fi
  env GST_REGISTRY="$work/gst-registry-$gst_runs.bin" GST_REGISTRY_1_0="$work/gst-registry-$gst_runs.bin" \
      GST_PLUGIN_PATH="$dir" GST_PLUGIN_PATH_1_0="$dir" \
      HOME="$work" XDG_CACHE_HOME="$work/cache" "${preload[@]}" \
      timeout --kill-after=5 120 "$@" >"$out" 2>&1
}
gst_decode() {  # gst_decode ELEMENT_DIR OUT.raw INPUT: the input through kvxwmadec
  gst_tool "$1" "$2.log" gst-launch-1.0 -q filesrc location="$3" ! asfdemux ! kvxwmadec \
    ! audio/x-raw,format=S16LE ! filesink location="$2"
}
if [ "$has_gst" -eq 1 ]; then
  gst_tool "$tree/$gst_dir" "$work/gst-inspect.txt" gst-inspect-1.0 kvxwmadec ||
    { cat "$work/gst-inspect.txt" >&2; fail "gst-inspect-1.0 does not find the installed kvxwmadec"; }
  grep -qF "Filename                 $tree/$gst_dir/libgstkvx.so" "$work/gst-inspect.txt" ||
    fail "gst-inspect-1.0 described another kvxwmadec than the installed one"
  grep -qF "Default: \"$tree/${gst_dir%/*}/kvx/plugins\"" "$work/gst-inspect.txt" ||
    fail "the installed element's plugin-dir is not the installed $lib/plugins"
  gst_decode "$build/lib/gstreamer-1.0" "$work/build-gst.raw" "$fixture" ||
    { cat "$work/build-gst.raw.log" >&2; fail "the build tree's element could not decode $fixture"; }
  gst_decode "$tree/$gst_dir" "$work/installed-gst.raw" "$fixture" ||
    { cat "$work/installed-gst.raw.log" >&2; fail "the installed element could not decode $fixture"; }
  [ -s "$work/installed-gst.raw" ] || fail "the installed element gave no audio"
  cmp "$work/build-gst.raw" "$work/installed-gst.raw" ||
    fail "the installed element decodes $fixture differently from the build tree's"
  rendered="$rendered, and $fixture through the installed GStreamer element"
fi

# 6. Moved as a whole, the tree still finds its own directories. With its
# decoder library or its plug-in gone, the installed path is the one
# reported: nothing falls back to the build tree's copies.
moved=$work/moved
mv "$tree" "$moved"
plugin_info "$moved/bin/kvx-play" "$work/moved.info"
[ "$(head -n1 "$work/moved.info")" = "plug-in $moved/bin/../$lib/plugins/wmarender.so" ] ||
  fail "the moved tree loaded \"$(head -n1 "$work/moved.info")\""
render "$moved/bin/kvx-play" "$work/moved.wav" "$fixture"
cmp "$work/build.wav" "$work/moved.wav" || fail "the moved tree renders $fixture differently"
if [ "$has_gst" -eq 1 ]; then
  gst_decode "$moved/$gst_dir" "$work/moved-gst.raw" "$fixture" ||
    { cat "$work/moved-gst.raw.log" >&2; fail "the moved element could not decode $fixture"; }
  cmp "$work/build-gst.raw" "$work/moved-gst.raw" || fail "the moved element decodes $fixture differently"
fi

expect_failure() {  # expect_failure WHAT TEXT ARGS...: exit status 1 and one line containing TEXT
  local what=$1 text=$2 rc=0
  shift 2
  "$moved/bin/kvx-play" "$@" >/dev/null 2>"$work/failure.err" || rc=$?
  [ "$rc" -eq 1 ] || fail "$what should give exit status 1, not $rc"
  [ "$(wc -l <"$work/failure.err")" -eq 1 ] && grep -qF "$text" "$work/failure.err" ||
    fail "$what should be one line naming $text, not: $(cat "$work/failure.err")"
}
# Through a sound server that is not there, kvx-play loads the tree's own
# sound-server module and reports the server; without the module, the
# module's installed path.
PULSE_SERVER="unix:$work/no-server" expect_failure "an absent sound server" \
  "no sound server answers at unix:$work/no-server" "$fixture"
rm "$moved/lib/kvx/kvx-play/sound-server.so"
PULSE_SERVER="unix:$work/no-server" expect_failure "a missing sound-server module" \
  "$moved/bin/../lib/kvx/kvx-play/sound-server.so" "$fixture"
rm "$moved/$lib/codecs/wma9.so"
expect_failure "a missing decoder library" "$moved/bin/../$lib/codecs" -q -o "$work/none.wav" "$fixture"
if [ "$has_gst" -eq 1 ]; then
  ! gst_decode "$moved/$gst_dir" "$work/none-gst.raw" "$fixture" ||
    fail "the moved element decoded $fixture without its decoder library"
  grep -qF "no decoder library wma9.so in $moved/${gst_dir%/*}/kvx/codecs/" "$work/none-gst.raw.log" ||
    fail "the element's error does not name the installed codec directory: $(cat "$work/none-gst.raw.log")"
fi
rm "$moved/$lib/plugins/wmarender.so"
expect_failure "a missing plug-in" "$moved/bin/../$lib/plugins/wmarender.so" --plugin-info

echo "install test: layout, man page, --plugin-info, the sound-server module, relocation and bit-exact renders of $rendered checked"
