import ctypes
import os
import pathlib
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "cases"))
import published as published_cases  # noqa: E402  (tests/cases/published.py)


def _path(variable, default):
    path = pathlib.Path(os.environ.get(variable, ROOT / default))
    if not path.exists():
        pytest.fail(f"{path} is missing: build it first ({variable})")
    return path


@pytest.fixture(scope="session")
def dll_path():
    return _path("QUIBREL_DLL_X86", "build/windows-x86/Quibrel1.dll")


@pytest.fixture(scope="module")
def dll(dll_path):
    from x86_host import X86Dll
    return X86Dll(str(dll_path))


@pytest.fixture(scope="session")
def native():
    """The Linux build, as the second opinion for long runs."""
    lib = ctypes.CDLL(str(_path("QUIBREL_LIBRARY", "build/release/src/libQuibrel1.so")))
    lib.Ran3.restype = ctypes.c_float
    lib.Ran3.argtypes = [ctypes.POINTER(ctypes.c_int32)]
    lib.StatistiqueTest.restype = ctypes.c_double
    lib.StatistiqueTest.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int32,
                                    ctypes.c_int32, ctypes.c_int32]
    lib.MoyenneSerie.restype = ctypes.c_double
    lib.MoyenneSerie.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int32, ctypes.c_int32]
    return lib


@pytest.fixture(scope="session")
def reference():
    lib = ctypes.CDLL(str(_path("QUIBREL_REFERENCE_LIB", "build/release/tests/libquibrel_reference_c.so")))
    lib.ref_new.restype = ctypes.c_void_p
    lib.ref_init.argtypes = [ctypes.c_void_p, ctypes.c_int32]
    lib.ref_draw.restype = ctypes.c_float
    lib.ref_draw.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_int32)]
    lib.ref_shuffle.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int32, ctypes.c_int32]
    lib.ref_free.argtypes = [ctypes.c_void_p]
    return lib


@pytest.fixture(scope="session")
def published():
    """The published cases of tests/cases/published.json."""
    return published_cases.load()
