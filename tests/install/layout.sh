# layout.sh: reads layout.txt for the install and package tests (sourced).
#
#   layout_rows TARGETS   prints "package target path" for each row whose
#                         target is "-" or in TARGETS (comma-separated: the
#                         targets the tree defines), with @ARCH@ replaced by
#                         $KVX_LIBRARY_ARCH (which the sourcing script sets)
layout_rows() {
  grep -v '^#' "$(dirname "${BASH_SOURCE[0]}")/layout.txt" |
    awk -v targets=",$1," -v arch="${KVX_LIBRARY_ARCH:?the library architecture is not set}" \
      'NF == 3 && ($2 == "-" || index(targets, "," $2 ",")) { gsub(/@ARCH@/, arch, $3); print $1, $2, $3 }'
}
#   layout_binaries TARGETS   prints "package path" for the programs and
#                             libraries among those rows
layout_binaries() {
  layout_rows "$1" | awk '$3 ~ /^bin\// || $3 ~ /\.so$/ { print $1, $3 }'
}
