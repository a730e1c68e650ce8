#!/usr/bin/env bash
# The package as pip makes it: a wheel built from the source files (CMake
# builds the two libraries into it), installed into a fresh virtual
# environment, imported and run from another directory with no QUIBREL_*
# variable, then uninstalled without a trace.
#   pip_install.sh SOURCE_DIR [CORE_LIBRARY]
# With CORE_LIBRARY (libQuibrel1.so.1, libquibrel_engine.so.1 beside it) the
# wheel bundles those instead of running CMake: the same package, a minute
# sooner.
set -euo pipefail
source=$(realpath "$1")
prebuilt=${2:+$(realpath "$2")}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
unset QUIBREL_LIBRARY QUIBREL_EXE PYTHONPATH

# The files a clone would have (working-tree versions, nothing ignored).
mkdir "$work/src"
if git -C "$source" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  git -C "$source" ls-files -z --cached --others --exclude-standard | tar -C "$source" --null --ignore-failed-read -T - -cf - | tar -C "$work/src" -xf -
else
  cp -a "$source/." "$work/src"
fi

/usr/bin/python3 -m venv --system-site-packages "$work/venv"
py="$work/venv/bin/python"
start=$SECONDS
if "$py" -c "import build" 2>/dev/null; then
  # By way of a source distribution: it must carry all that the build needs.
  QUIBREL_LIBRARY=$prebuilt "$py" -m build --no-isolation --outdir "$work/dist" "$work/src" >"$work/build.log" 2>&1 ||
    { cat "$work/build.log"; exit 1; }
else
  QUIBREL_LIBRARY=$prebuilt "$py" -m pip wheel --quiet --no-build-isolation --no-index --no-deps -w "$work/dist" "$work/src"
fi
wheel=$(ls "$work"/dist/quibrel-*.whl)
echo "built $(basename "$wheel") in $((SECONDS - start)) s"
[[ "$wheel" == *-linux_* ]] || { echo "the wheel is not tagged for this platform"; exit 1; }
listing=$("$py" -m zipfile -l "$wheel")
for lib in libQuibrel1.so.1 libquibrel_engine.so.1; do
  grep -q "quibrel/$lib " <<<"$listing" || { echo "the wheel lacks $lib"; exit 1; }
done

"$py" -m pip install --quiet --no-index "$wheel"
mkdir "$work/elsewhere"
(cd "$work/elsewhere" && "$py" - "$work/venv" <<'PY'
import pathlib, sys
import quibrel
from quibrel import _native
venv = pathlib.Path(sys.argv[1]).resolve()
package = pathlib.Path(quibrel.__file__).resolve().parent
assert venv in package.parents, package
for lib in (_native.core, _native.engine):
    assert pathlib.Path(lib._name).resolve().parent == package, lib._name
r = quibrel.permutation_test([1, 2, 3, 4], [2, 4, 6], exact=True)
assert r.evaluated == 35 and 0 < r.pvalue <= 1, r
print("installed package: exact p", r.pvalue, "from", package)
PY
)

"$py" -m pip uninstall --quiet --yes quibrel
left=$(find "$work/venv" -iname '*quibrel*')
[[ -z "$left" ]] || { echo "left after uninstall:"; echo "$left"; exit 1; }
if (cd "$work/elsewhere" && "$py" -c "import quibrel" 2>/dev/null); then
  echo "still importable after uninstall"; exit 1
fi
echo "pip install test passed"
