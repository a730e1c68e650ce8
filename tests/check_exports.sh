#!/usr/bin/env bash
# A shared library exports exactly the expected C names and carries a
# versioned SONAME.
#   check_exports.sh LIB [SONAME SYMBOL...]   (default: the core library's ten routines)
set -euo pipefail
lib="$1"
shift
if (($#)); then
  want_soname="$1"
  shift
  expected=$(printf '%s\n' "$@" | sort | tr '\n' ' ' | sed 's/ $//')
else
  want_soname=libQuibrel1.so.1
  expected="CopieDonnees DisposePtr InitRan3 Melange MemError MoyenneSerie MyNewHandle NewPtrClear Ran3 StatistiqueTest"
fi
actual=$(nm -D --defined-only "$lib" | awk '$2 ~ /^[TDBRVW]$/ {print $3}' | sort | tr '\n' ' ' | sed 's/ $//')
if [[ "$actual" != "$expected" ]]; then
  echo "exported symbols differ"; echo " expected: $expected"; echo " actual:   $actual"; exit 1
fi
soname=$(objdump -p "$lib" | awk '/SONAME/ {print $2}')
[[ "$soname" == "$want_soname" ]] || { echo "SONAME is '$soname', expected $want_soname"; exit 1; }
echo "exports ok: $actual; SONAME $soname"
