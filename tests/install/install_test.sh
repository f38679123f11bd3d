#!/usr/bin/env bash
# install_test.sh: installs a build tree into a temporary DESTDIR and runs
# the installed kvx-play from there.
#
#   install_test.sh BUILD_DIR TARGETS FIXTURE_DIR VERSION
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
#   4. when kvx-play can render: the installed player renders a fixture to
#      the very bytes the build tree's player writes;
#   5. the installed tree still works once moved elsewhere, and a missing
#      installed plug-in is reported with its installed path, exit status 1,
#      not silently replaced by another copy.
set -euo pipefail

usage="usage: install_test.sh BUILD_DIR TARGETS FIXTURE_DIR VERSION"
build=${1:?$usage}
targets=${2:?$usage}
fixtures=${3:?$usage}
version=${4:?$usage}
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
for elf in $(layout_rows "$targets" | awk '$2 != "-" { print $3 }'); do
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
expected_first="plug-in $tree/bin/../lib/kvx/plugins/wmarender.so"
[ "$(head -n1 "$work/installed.info")" = "$expected_first" ] ||
  fail "the installed kvx-play loaded \"$(head -n1 "$work/installed.info")\", not \"$expected_first\""
plugin_info "$build/bin/kvx-play" "$work/build.info"
if ! diff -u <(tail -n +2 "$work/build.info") <(tail -n +2 "$work/installed.info") >"$work/info.diff"; then
  cat "$work/info.diff" >&2
  fail "the installed plug-in describes itself differently from the build tree's (- build, + installed)"
fi

# 4. Rendering. The player says so when it cannot
# render yet; any other failure fails the test.
fixture=$fixtures/tone_44100_s.wma
render() {  # render KVX_PLAY OUT.wav: 0 rendered, 3 cannot render yet
  local rc=0
  "$1" -q -o "$2" "$fixture" 2>"$2.err" || rc=$?
  if [ "$rc" -ne 0 ] && grep -q 'rendering is not available' "$2.err"; then return 3; fi
  if [ "$rc" -ne 0 ]; then
    cat "$2.err" >&2
    fail "$1 could not render $fixture (exit status $rc)"
  fi
}
rendered=1
render "$tree/bin/kvx-play" "$work/installed.wav" || { [ $? -eq 3 ] && rendered=0; }
if [ "$rendered" -eq 1 ]; then
  render "$build/bin/kvx-play" "$work/build.wav" || fail "the build tree's kvx-play cannot render"
  [ -s "$work/installed.wav" ] || fail "the installed kvx-play wrote an empty WAV"
  cmp "$work/build.wav" "$work/installed.wav" ||
    fail "the installed kvx-play renders $fixture differently from the build tree's"
fi

# 5. Moved as a whole, the tree still finds its own directories; with its
# plug-in gone, the installed path is the one reported.
mv "$tree" "$work/moved"
plugin_info "$work/moved/bin/kvx-play" "$work/moved.info"
[ "$(head -n1 "$work/moved.info")" = "plug-in $work/moved/bin/../lib/kvx/plugins/wmarender.so" ] ||
  fail "the moved tree loaded \"$(head -n1 "$work/moved.info")\""
rm "$work/moved/lib/kvx/plugins/wmarender.so"
rc=0
"$work/moved/bin/kvx-play" --plugin-info >/dev/null 2>"$work/missing.err" || rc=$?
[ "$rc" -eq 1 ] || fail "a missing plug-in should give exit status 1, not $rc"
[ "$(wc -l <"$work/missing.err")" -eq 1 ] &&
  grep -qF "$work/moved/bin/../lib/kvx/plugins/wmarender.so" "$work/missing.err" ||
  fail "a missing plug-in should be one line naming the installed path, not: $(cat "$work/missing.err")"

if [ "$rendered" -eq 1 ]; then
  echo "install test: layout, man page, --plugin-info, relocation and a bit-exact render checked"
else
  echo "install test: layout, man page, --plugin-info and relocation checked;" \
       "render not checked: this kvx-play cannot render yet"
fi
