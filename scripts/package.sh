#!/usr/bin/env bash
# Builds the distributable packages into dist/:
#   quibrel_<version>_amd64.deb   the Linux build (library, command, headers, CMake and
#                                 pkg-config files, man page, Python binding)
#   Quibrel1-<version>-win32.zip  the 32-bit DLL, its import library, the .def files,
#                                 the headers and the note on the Windows contract
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
out="${1:-dist}"
mkdir -p "$out"
out=$(realpath "$out")

cmake --preset release >/dev/null && cmake --build --preset release >/dev/null
(cd "$out" && cpack -G DEB --config "$OLDPWD/build/release/CPackConfig.cmake" >/dev/null && rm -rf _CPack_Packages)

cmake --preset windows-x86 >/dev/null && cmake --build --preset windows-x86 >/dev/null
version=$(sed -n 's/^project(Quibrel1 VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
dir="$stage/Quibrel1-$version-win32"
mkdir -p "$dir"
cp build/windows-x86/Quibrel1.dll build/windows-x86/libQuibrel1.dll.a src/exports/Quibrel1_x86.def \
   src/exports/Quibrel1_import_x86.def include/Quibrel1.h include/Quibrel1_types.h include/Quibrel1_win32.h "$dir/"
cp docs/windows.md "$dir/README-windows.md"
(cd "$stage" && cmake -E tar cf "$out/Quibrel1-$version-win32.zip" --format=zip "Quibrel1-$version-win32")
ls -1 "$out"
