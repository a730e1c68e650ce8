#!/usr/bin/env bash
# Cross-builds Quibrel1.dll with mingw-w64 as the windows-ARCH preset does,
# but into BINARY_DIR (a test's build directory, not the source tree).
#   build_dll.sh x86|x64 SOURCE_DIR BINARY_DIR [CMAKE [GENERATOR]]
set -euo pipefail
arch="$1" source="$2" binary="$3" cmake="${4:-cmake}" generator="${5:-Ninja}"
case "$arch" in
  x86) toolchain=mingw-i686 ;;
  x64) toolchain=mingw-x86_64 ;;
  *) echo "build_dll.sh: unknown architecture $arch" >&2; exit 2 ;;
esac
"$cmake" -S "$source" -B "$binary" -G "$generator" --toolchain "$source/cmake/toolchains/$toolchain.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DQUIBREL_BUILD_TOOLS=OFF >/dev/null
"$cmake" --build "$binary"
