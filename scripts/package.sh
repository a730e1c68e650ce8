#!/usr/bin/env bash
# Builds the distributable packages into dist/:
#   quibrel_<version>_amd64.deb   the Linux build (library, command, headers, CMake and
#                                 pkg-config files, man page, Python binding)
#   Quibrel1-<version>-win32.zip  the 32-bit DLL, its import library, the .def files,
#                                 the headers and the note on the Windows contract
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh test
out="${1:-dist}"
mkdir -p "$out"
out=$(realpath "$out")

cmake --preset release >/dev/null && cmake --build --preset release >/dev/null
(cd "$out" && cpack -G DEB --config "$OLDPWD/build/release/CPackConfig.cmake" >/dev/null && rm -rf _CPack_Packages)

cmake --preset windows-x86 >/dev/null && cmake --build --preset windows-x86 >/dev/null
scripts/windows-zip.sh build/windows-x86 "$out" >/dev/null
ls -1 "$out"
