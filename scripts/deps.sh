#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need. Idempotent: a
# machine that already has them pays only for one dpkg query.
#   scripts/deps.sh            build + test packages
#   scripts/deps.sh bench      also what the comparison benchmarks need
set -euo pipefail

packages=(
  cmake ninja-build g++ clang libclang-rt-14-dev pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  libcli11-dev libfmt-dev nlohmann-json3-dev libboost-math-dev libfast-float-dev libcsv-dev librandom123-dev
  mingw-w64 wine64 python3-unicorn python3-pefile dpkg-dev file
  python3-numpy python3-pytest python3-setuptools python3-wheel python3-venv valgrind
  r-base-dev r-cran-tinytest r-cran-coin
)
if [[ "${1:-}" == bench ]]; then
  packages+=(python3-scipy hyperfine)
fi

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
