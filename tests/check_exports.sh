#!/usr/bin/env bash
# The shared library exports exactly the ten routines, with C names, and
# carries a versioned SONAME.
set -euo pipefail
lib="$1"
expected="CopieDonnees DisposePtr InitRan3 Melange MemError MoyenneSerie MyNewHandle NewPtrClear Ran3 StatistiqueTest"
actual=$(nm -D --defined-only "$lib" | awk '$2 ~ /^[TDBRVW]$/ {print $3}' | sort | tr '\n' ' ' | sed 's/ $//')
if [[ "$actual" != "$expected" ]]; then
  echo "exported symbols differ"; echo " expected: $expected"; echo " actual:   $actual"; exit 1
fi
soname=$(objdump -p "$lib" | awk '/SONAME/ {print $2}')
[[ "$soname" == libQuibrel1.so.1 ]] || { echo "SONAME is '$soname', expected libQuibrel1.so.1"; exit 1; }
echo "exports ok: $actual; SONAME $soname"
