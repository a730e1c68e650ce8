"""Finding and declaring the native libraries: libQuibrel1 (the ten
routines) and libquibrel_host (the whole test, as the command-line tool runs
it)."""
import ctypes
import ctypes.util
import os
import pathlib

_HERE = pathlib.Path(__file__).resolve().parent
_CHECKOUT_BUILD = _HERE.parents[1] / "build" / "release"


def _candidates(env, filename, build_subdir, link_name, default=None):
    explicit = os.environ.get(env) or default
    if explicit:
        yield pathlib.Path(explicit)
        return
    yield _HERE / filename
    try:  # written by `cmake --install`: where the libraries went
        from ._install_paths import LIBDIR
        yield pathlib.Path(LIBDIR) / filename
    except ImportError:
        pass
    yield _CHECKOUT_BUILD / build_subdir / filename
    found = ctypes.util.find_library(link_name)
    if found:
        yield pathlib.Path(found)


def _load(env, filename, build_subdir, link_name, default=None):
    tried = []
    for path in _candidates(env, filename, build_subdir, link_name, default):
        tried.append(str(path))
        if path.is_absolute() and not path.exists():
            continue
        try:
            return ctypes.CDLL(str(path), use_errno=True)  # MemError reads errno
        except OSError:
            continue
    raise ImportError(f"cannot find {filename} (tried {', '.join(tried)}); build the project or set {env}")


core = _load("QUIBREL_LIBRARY", "libQuibrel1.so.1", "src", "Quibrel1")
# The host library links libQuibrel1 itself; when the core one was named
# explicitly, the host one is looked for beside it.
_beside_core = (pathlib.Path(os.environ["QUIBREL_LIBRARY"]).parent / "libquibrel_host.so.1"
                if os.environ.get("QUIBREL_LIBRARY") else None)
host = _load("QUIBREL_HOST_LIBRARY", "libquibrel_host.so.1", "tools", "quibrel_host", _beside_core)

c_double_p = ctypes.POINTER(ctypes.c_double)
c_int32_p = ctypes.POINTER(ctypes.c_int32)

core.CopieDonnees.argtypes = [c_double_p, c_double_p, ctypes.c_int32, ctypes.c_int32]
core.CopieDonnees.restype = ctypes.c_void_p
core.DisposePtr.argtypes = [ctypes.c_void_p]
core.DisposePtr.restype = None
core.InitRan3.argtypes = [ctypes.c_int32]
core.InitRan3.restype = None
core.Melange.argtypes = [ctypes.POINTER(c_double_p), ctypes.POINTER(c_int32_p), ctypes.c_int32, ctypes.c_int32]
core.Melange.restype = None
core.MemError.argtypes = []
core.MemError.restype = ctypes.c_int16
core.MoyenneSerie.argtypes = [c_double_p, c_int32_p, ctypes.c_int32, ctypes.c_int32]
core.MoyenneSerie.restype = ctypes.c_double
core.MyNewHandle.argtypes = [ctypes.c_int32]
core.MyNewHandle.restype = ctypes.c_void_p
core.NewPtrClear.argtypes = [ctypes.c_int32]
core.NewPtrClear.restype = ctypes.c_void_p
core.Ran3.argtypes = [c_int32_p]
core.Ran3.restype = ctypes.c_float
core.StatistiqueTest.argtypes = [c_double_p, c_double_p, c_int32_p, ctypes.c_int32, ctypes.c_int32, ctypes.c_int32]
core.StatistiqueTest.restype = ctypes.c_double


class TestOptions(ctypes.Structure):
    _fields_ = [("statistic", ctypes.c_int32), ("alternative", ctypes.c_int32), ("resamples", ctypes.c_int64),
                ("stream", ctypes.c_int32), ("exact", ctypes.c_int32)]


class TestResult(ctypes.Structure):
    _fields_ = [("observed", ctypes.c_double), ("mean1", ctypes.c_double), ("mean2", ctypes.c_double),
                ("pvalue", ctypes.c_double), ("ci_low", ctypes.c_double), ("ci_high", ctypes.c_double),
                ("confidence_level", ctypes.c_double), ("extreme", ctypes.c_int64), ("evaluated", ctypes.c_int64),
                ("exact", ctypes.c_int32), ("has_interval", ctypes.c_int32)]


host.quibrel_permutation_test.argtypes = [c_double_p, ctypes.c_int32, c_double_p, ctypes.c_int32,
                                          ctypes.POINTER(TestOptions), c_double_p, ctypes.c_int64,
                                          ctypes.POINTER(TestResult), ctypes.c_char_p, ctypes.c_size_t]
host.quibrel_permutation_test.restype = ctypes.c_int
host.quibrel_count_splits.argtypes = [ctypes.c_int32, ctypes.c_int32, ctypes.c_int64]
host.quibrel_count_splits.restype = ctypes.c_int64
host.quibrel_default_resamples.restype = ctypes.c_int64
host.quibrel_max_exact_splits.restype = ctypes.c_int64
