#!/usr/bin/env bash
# Zips a 32-bit Windows build for hosts: the DLL, its import library, the
# .def files, the headers and the note on the Windows contract.
#   scripts/windows-zip.sh WINDOWS_BUILD_DIR OUT_DIR
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build=$(realpath "$1")
mkdir -p "$2"
out=$(realpath "$2")
version=$(sed -n 's/^project(Quibrel1 VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
dir="$stage/Quibrel1-$version-win32"
mkdir -p "$dir"
cp "$build/Quibrel1.dll" "$build/libQuibrel1.dll.a" "$root/src/exports/Quibrel1_x86.def" \
   "$root/src/exports/Quibrel1_import_x86.def" "$root/include/Quibrel1.h" "$root/include/Quibrel1_types.h" \
   "$root/include/Quibrel1_win32.h" "$dir/"
cp "$root/docs/windows.md" "$dir/README-windows.md"
(cd "$stage" && cmake -E tar cf "$out/Quibrel1-$version-win32.zip" --format=zip "Quibrel1-$version-win32")
echo "$out/Quibrel1-$version-win32.zip"
