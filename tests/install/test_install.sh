#!/usr/bin/env bash
# Installs the build into a temporary prefix, then builds a consumer program
# against it through find_package and through pkg-config, runs both, and
# checks the Debian package's file list.
#   test_install.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$(realpath "$1")
source=$(realpath "$2")
work="$build/install-test"  # under the build directory, emptied first
rm -rf "$work"
mkdir -p "$work"
trap 'rm -rf "$work"' EXIT
prefix="$work/prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null

expected="t=-1.217996914411725 diff=-1.5"
check() {  # name, program
  local out
  out=$("$2")
  echo "$1: $out"
  [[ "$out" == "$expected "* ]] || { echo "$1: unexpected output"; exit 1; }
}

libdir=$(dirname "$(find "$prefix" -name 'libQuibrel1.so.1' | head -1)")
cmake -S "$source/tests/install/consumer" -B "$work/cmake" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/cmake" >/dev/null
LD_LIBRARY_PATH="$libdir" check "find_package, shared" "$work/cmake/consumer"
check "find_package, static" "$work/cmake/consumer_static"
# The engine alone, through its exported target: the version project() gives.
version=$(sed -n 's/^project(Quibrel1 VERSION \([0-9.]*\).*/\1/p' "$source/CMakeLists.txt")
for program in engine_consumer engine_static_consumer; do
  engine_out=$(LD_LIBRARY_PATH="$libdir" "$work/cmake/$program")
  echo "find_package, $program: $engine_out"
  [[ "$engine_out" == "$version" ]] || { echo "$program: expected $version"; exit 1; }
done

export PKG_CONFIG_PATH="$libdir/pkgconfig"
# shellcheck disable=SC2046
cc -o "$work/pc_consumer" "$source/tests/install/consumer/main.c" $(pkg-config --cflags --libs quibrel1)
LD_LIBRARY_PATH="$libdir" check "pkg-config" "$work/pc_consumer"

# The "use from C" example of docs/install.md compiles and runs as shown.
awk '/^```c$/ {keep=1; next} /^```$/ {keep=0} keep' "$source/docs/install.md" >"$work/use.c"
# shellcheck disable=SC2046
cc "$work/use.c" $(pkg-config --cflags --libs quibrel1) -o "$work/use"
readme_out=$(LD_LIBRARY_PATH="$libdir" "$work/use")
echo "docs/install.md example: $readme_out"
[[ "$readme_out" == "t = -1.8608, p = "* ]] || { echo "docs/install.md example: unexpected output"; exit 1; }

for f in include/Quibrel1.h include/quibrel_engine.h bin/quibrel share/man/man1/quibrel.1 lib/python3/dist-packages/quibrel/__init__.py; do
  [[ -e "$prefix/$f" ]] || { echo "missing from the install: $f"; exit 1; }
done
[[ -L "$libdir/libQuibrel1.so" && -e "$libdir/libQuibrel1.a" && -e "$libdir/cmake/Quibrel1/Quibrel1ConfigVersion.cmake" ]] ||
  { echo "missing library links, static library or version file"; exit 1; }
"$prefix/bin/quibrel" --version
# The installed Python binding finds the installed libraries by itself.
(cd "$work" && PYTHONPATH="$prefix/lib/python3/dist-packages" /usr/bin/python3 -c \
  "import quibrel; r = quibrel.permutation_test([1, 2, 3, 4], [2, 4, 6], exact=True); print('python exact p', r.pvalue)")

# The Debian package.
(cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" >/dev/null)
deb=$(ls "$work"/quibrel_*.deb)
contents=$(dpkg-deb -c "$deb")
for f in ./usr/bin/quibrel ./usr/include/Quibrel1.h ./usr/share/man/man1/quibrel.1 /libQuibrel1.so.1.0.0 \
         /cmake/Quibrel1/Quibrel1Config.cmake /pkgconfig/quibrel1.pc /dist-packages/quibrel/__init__.py; do
  grep -q -- "$f" <<<"$contents" || { echo "the .deb lacks $f"; exit 1; }
done
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
grep -q libfmt <<<"$depends" && grep -q libc6 <<<"$depends" || { echo "dependencies not detected"; exit 1; }
echo "install test passed"
