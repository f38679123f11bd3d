#!/usr/bin/env bash
# Checks what the built plug-in shows a host: exactly three defined dynamic
# functions, the three entry points, each at version G2, and no needed
# library beyond the C library, the dynamic loader and the parts of the C
# library that older systems split out (libdl, libpthread).
set -euo pipefail
lib="$1"
kind="${2:-plain}"  # "sanitized": the sanitizers' run-time libraries are needed too
fail=0

defined=$(readelf --dyn-syms -W "$lib" | awk '$7 != "UND" && $4 == "FUNC" {print $8}' | sort)
expected=$(printf '%s\n' CanUnload2@@G2 KVXCreateInstance@@G2 SetDLLAccessPath@@G2)
if [ "$defined" != "$expected" ]; then
  echo "exports: defined functions are:"; echo "$defined"; fail=1
fi
others=$(readelf --dyn-syms -W "$lib" | awk 'NR > 3 && $7 != "UND" && $4 != "FUNC" && $8 != "G2" {print $4, $8}')
if [ -n "$others" ]; then
  echo "exports: other defined symbols: $others"; fail=1
fi
needed=$(readelf -d -W "$lib" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
for n in $needed; do
  case "$n" in
    libc.so.*|ld-linux*.so.*|libdl.so.*|libpthread.so.*) ;;
    libasan.so.*|libubsan.so.*|libm.so.*|libstdc++.so.*|libgcc_s.so.*)
      [ "$kind" = sanitized ] || { echo "exports: unexpected NEEDED $n"; fail=1; } ;;
    *) echo "exports: unexpected NEEDED $n"; fail=1 ;;
  esac
done
if [ "$fail" -eq 0 ]; then
  echo "exports: 1 passed, 0 failed"
else
  echo "exports: 0 passed, 1 failed"
fi
exit "$fail"
