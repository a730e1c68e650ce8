#!/usr/bin/env bash
# Installs the Debian packages a task needs. Idempotent: a machine that
# already has them pays only for one dpkg query.
#   scripts/deps.sh demo    what scripts/run-example.sh builds: compiler, CMake,
#                           Ninja and the driver's -dev libraries
#   scripts/deps.sh [test]  everything scripts/test.sh builds and runs (the default)
#   scripts/deps.sh bench   the test set and the comparison benchmarks' tools
set -euo pipefail

demo=(
  cmake ninja-build g++
  libcli11-dev libfmt-dev nlohmann-json3-dev libboost-math-dev libfast-float-dev libcsv-dev librandom123-dev
  libopenblas-serial-dev                        # the engine's matrix products (screens of many variables)
)
test=(
  "${demo[@]}" pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev                      # the fuzz targets
  mingw-w64 wine64                              # the Windows DLLs and their test under wine
  python3-pytest python3-numpy python3-pandas   # the Python-side tests (Series in, as users pass them)
  python3-scipy                                 # the Python association tests compare with scipy.stats
  python3-unicorn python3-pefile python3-distutils  # the emulated DLL (unicorn imports distutils undeclared)
  python3-setuptools python3-wheel python3-build python3-venv  # the pip-built package
  dpkg-dev file                                 # the Debian package (dpkg-shlibdeps)
  valgrind
  libopenmpi-dev openmpi-bin                    # quibrel-mpi and its test under mpirun
  r-base-dev r-cran-tinytest r-cran-coin r-bioc-multtest  # the R package and its tests; multtest the screens' peer
)

case "${1:-test}" in
  demo) packages=("${demo[@]}") ;;
  test) packages=("${test[@]}") ;;
  bench) packages=("${test[@]}" hyperfine r-cran-exactranktests r-cran-vegan) ;;  # bench/compare_exact.py, compare_vegan.py
  *) echo "usage: scripts/deps.sh [demo|test|bench]" >&2; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "deps: installing ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  if [[ $(id -u) -ne 0 ]]; then sudo=sudo; else sudo=; fi
  $sudo apt-get update -qq || true
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
