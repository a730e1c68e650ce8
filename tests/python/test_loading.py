"""How the package finds its libraries, and what it refuses to load."""
import ctypes
import os
import pathlib
import shutil
import subprocess
import sys
import types

import pytest

from quibrel import _native
from conftest import ROOT

CORE = pathlib.Path(_native.core._name).absolute()


def run_python(code, tmp_path, **env):
    """A fresh interpreter in another directory, with nothing in its
    environment but what is given (and PATH)."""
    clean = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "PYTHONPATH": str(ROOT / "bindings" / "python"), **env}
    for passed in ("LD_PRELOAD", "ASAN_OPTIONS"):  # the sanitizer runtime, when the suite runs under it
        if passed in os.environ:
            clean[passed] = os.environ[passed]
    return subprocess.run([sys.executable, "-c", code], cwd=tmp_path, env=clean, capture_output=True, text=True)


def test_quibrel_library_alone_finds_both_libraries(tmp_path):
    p = run_python("import quibrel, quibrel._native as n; print(n.core._name); print(n.engine._name); "
                   "print(quibrel.permutation_test([1, 2, 3, 4], [2, 4, 6], exact=True).pvalue)",
                   tmp_path, QUIBREL_LIBRARY=str(CORE))
    assert p.returncode == 0, p.stderr
    core, engine, pvalue = p.stdout.split()
    assert pathlib.Path(core) == CORE and pathlib.Path(engine) == CORE.parent / _native.ENGINE_FILE
    assert 0 < float(pvalue) <= 1


def test_an_explicit_core_library_without_its_engine_is_refused(tmp_path):
    lonely = tmp_path / "lib"
    lonely.mkdir()
    shutil.copyfile(CORE, lonely / CORE.name)
    p = run_python("import quibrel", tmp_path, QUIBREL_LIBRARY=str(lonely / CORE.name))
    assert p.returncode != 0
    assert "ImportError" in p.stderr and _native.ENGINE_FILE in p.stderr and "QUIBREL_LIBRARY" in p.stderr


def test_struct_layouts_are_checked_against_the_library():
    assert _native.engine.quibrel_options_size() == ctypes.sizeof(_native.Options)
    assert _native.engine.quibrel_result_size() == ctypes.sizeof(_native.Result)
    sizes = {"quibrel_options_size": ctypes.sizeof(_native.Options), "quibrel_result_size": ctypes.sizeof(_native.Result)}
    for grown in sizes:
        other = types.SimpleNamespace(**{name: (lambda s=size + 8 * (name == grown): s) for name, size in sizes.items()})
        with pytest.raises(ImportError, match="different versions"):
            _native.check_layout(other)
