#!/usr/bin/env bash
# Builds and installs the engine alone (no command, no tests) with every
# dependency of the command unavailable, then builds the consumer against
# that install through find_package and runs its engine programs: the engine
# and its CMake package need nothing of the command's.
#   test_engine_alone.sh SOURCE_DIR WORK_DIR [CMAKE [GENERATOR]]
set -euo pipefail
source=$(realpath "$1")
cmake=${3:-cmake} generator=${4:-Ninja}
rm -rf "$2"
mkdir -p "$2"
work=$(realpath "$2")
trap 'rm -rf "$work"' EXIT
prefix="$work/prefix"

# CLI11, nlohmann_json and fast_float are CMake packages, disabled here (so
# are the tests' and benchmarks'); libcsv is a library, named here by a path
# that does not exist, so that anything that links it fails to build.
unavailable=(-DCMAKE_DISABLE_FIND_PACKAGE_CLI11=ON -DCMAKE_DISABLE_FIND_PACKAGE_nlohmann_json=ON
  -DCMAKE_DISABLE_FIND_PACKAGE_FastFloat=ON -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON
  -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON -DCSV_LIBRARY="$work/absent/libcsv.so")
run() {  # log name, command...
  local log="$work/$1.log"
  shift
  "$@" >"$log" 2>&1 || { cat "$log"; echo "failed: $*"; exit 1; }
}
# Unoptimised: this checks what is installed and how it is found, and the
# optimised build of the same sources takes minutes of the suite.
run configure "$cmake" -S "$source" -B "$work/build" -G "$generator" -DCMAKE_BUILD_TYPE=Debug \
  -DQUIBREL_BUILD_TOOLS=OFF -DQUIBREL_BUILD_TESTS=OFF -DQUIBREL_BUILD_BENCH=OFF "${unavailable[@]}" \
  -DCMAKE_INSTALL_PREFIX="$prefix"
run build "$cmake" --build "$work/build" --parallel 2
run install "$cmake" --install "$work/build"

for f in include/quibrel_engine.h include/Quibrel1.h; do
  [[ -e "$prefix/$f" ]] || { echo "missing from the install: $f"; exit 1; }
done
[[ -n "$(find "$prefix" -name 'Quibrel1EngineTargets.cmake')" ]] || { echo "the engine's CMake targets are not installed"; exit 1; }
[[ ! -e "$prefix/bin/quibrel" && -z "$(find "$prefix" -name '__init__.py')" ]] ||
  { echo "the command or its Python binding was installed without the tools"; exit 1; }
libdir=$(dirname "$(find "$prefix" -name 'libquibrel_engine.so.1' | head -1)")

# The consumer finds the package with the command's dependencies still unavailable.
run consumer-configure "$cmake" -S "$source/tests/install/consumer" -B "$work/consumer" -G "$generator" \
  -DCMAKE_PREFIX_PATH="$prefix" "${unavailable[@]}"
run consumer-build "$cmake" --build "$work/consumer"
version=$(sed -n 's/^project(Quibrel1 VERSION \([0-9.]*\).*/\1/p' "$source/CMakeLists.txt")
for program in engine_consumer engine_static_consumer; do
  out=$(LD_LIBRARY_PATH="$libdir" "$work/consumer/$program")
  echo "$program: $out"
  [[ "$out" == "$version" ]] || { echo "$program: expected $version"; exit 1; }
done
# The shared one is the installed library, not a copy of the engine linked in.
# (ldd's output read whole first: grep -q stops at its match, and under
# pipefail the writer it leaves behind fails the pipeline now and then.)
loads=$(ldd "$work/consumer/engine_consumer")
grep -q "$libdir/libquibrel_engine.so.1" <<<"$loads" ||
  { echo "engine_consumer does not load the installed libquibrel_engine.so.1"; exit 1; }
echo "engine alone: installed and consumed"
