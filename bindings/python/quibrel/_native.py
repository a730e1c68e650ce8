"""Finding and declaring the native libraries: libQuibrel1 (the ten
routines) and libquibrel_engine (the whole test; the one engine behind the
command, this package and the R package).

The two are always taken from one place, so that they come from one build.
The engine carries its own copy of the core, linked in statically, and
shares no state with the loaded libQuibrel1: its runs own their generators,
and the ten routines keep theirs. Places, in order:

- QUIBREL_LIBRARY, the core library's path; the engine library beside it;
- bundled next to this file (``pip install``);
- the install prefix recorded by ``cmake --install`` in _install_paths.py;
- the system path (the dynamic linker's own search).
"""
import collections.abc
import ctypes
import operator
import os
import pathlib

import numpy as np

_HERE = pathlib.Path(__file__).resolve().parent
CORE_FILE, ENGINE_FILE = "libQuibrel1.so.1", "libquibrel_engine.so.1"


def _places():
    explicit = os.environ.get("QUIBREL_LIBRARY")
    if explicit:
        core = pathlib.Path(explicit)
        yield "QUIBREL_LIBRARY", core, core.parent / ENGINE_FILE
        return  # named explicitly: never fall back to another copy
    yield "the package directory", _HERE / CORE_FILE, _HERE / ENGINE_FILE
    try:
        from ._install_paths import LIBDIR
    except ImportError:
        pass
    else:
        libdir = pathlib.Path(LIBDIR)
        yield "the install prefix", libdir / CORE_FILE, libdir / ENGINE_FILE
    yield "the system path", CORE_FILE, ENGINE_FILE


def _load():
    tried = []
    for where, core, engine in _places():
        if isinstance(core, pathlib.Path) and not (core.exists() and engine.exists()):
            tried.append(f"{where}: {core.parent} has {'no ' + CORE_FILE if not core.exists() else 'no ' + ENGINE_FILE}")
            continue
        try:
            # use_errno: MemError reads the thread's error code.
            loaded = ctypes.CDLL(str(core), use_errno=True), ctypes.CDLL(str(engine))
        except OSError as e:
            tried.append(f"{where}: {e}")
            continue
        return loaded
    raise ImportError("cannot load the Quibrel libraries (" + "; ".join(tried) +
                      "); install the package, or set QUIBREL_LIBRARY to libQuibrel1.so.1 with "
                      f"{ENGINE_FILE} beside it")


core, engine = _load()

c_double_p = ctypes.POINTER(ctypes.c_double)
c_int32_p = ctypes.POINTER(ctypes.c_int32)
c_int64_p = ctypes.POINTER(ctypes.c_int64)


def c_integer(value, name, ctype):
    """value as the C integer type a routine reads: ranges are the callee's
    business, but a value ctypes would wrap around must not reach it."""
    if isinstance(value, (bool, np.bool_)):
        raise TypeError(f"{name} must be an integer, not a bool")
    try:
        value = operator.index(value)
    except TypeError:
        raise TypeError(f"{name} must be an integer, not {type(value).__name__}") from None
    bits = 8 * ctypes.sizeof(ctype)
    if not -(2 ** (bits - 1)) <= value < 2 ** (bits - 1):
        raise ValueError(f"{name} = {value} does not fit in {bits} bits")
    return value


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

# The engine's structs, field for field as quibrel_engine.h lays them out; their
# sizes are checked against the library's below.
QUIBREL_OK, QUIBREL_EINVAL, QUIBREL_ENOMEM, QUIBREL_ECANCELLED = 0, 1, 2, 3


class Options(ctypes.Structure):
    _fields_ = [("design", ctypes.c_char_p), ("statistic", ctypes.c_char_p), ("alternative", ctypes.c_char_p),
                ("engine", ctypes.c_char_p), ("missing", ctypes.c_char_p), ("resamples", ctypes.c_int64),
                ("stream", ctypes.c_int64), ("mu", ctypes.c_double), ("conf_level", ctypes.c_double),
                ("exact", ctypes.c_int32), ("threads", ctypes.c_int32), ("two_sided", ctypes.c_char_p),
                ("zero_method", ctypes.c_char_p), ("asymptotic", ctypes.c_int32), ("scores", c_double_p),
                ("score_count", ctypes.c_int64), ("block_ranks", ctypes.c_char_p)]


class Result(ctypes.Structure):
    _fields_ = [("statistic", ctypes.c_double), ("pvalue", ctypes.c_double), ("pvalue_low", ctypes.c_double),
                ("pvalue_high", ctypes.c_double), ("pvalue_level", ctypes.c_double), ("estimate", ctypes.c_double),
                ("conf_low", ctypes.c_double), ("conf_high", ctypes.c_double), ("conf_level", ctypes.c_double),
                ("effect_size", ctypes.c_double), ("extreme", ctypes.c_int64), ("evaluated", ctypes.c_int64),
                ("exact", ctypes.c_int32), ("has_pvalue_interval", ctypes.c_int32), ("has_estimate", ctypes.c_int32),
                ("has_conf_int", ctypes.c_int32), ("has_effect_size", ctypes.c_int32), ("groups", ctypes.c_int32),
                ("design", ctypes.c_char * 16), ("statistic_name", ctypes.c_char * 16),
                ("statistic_label", ctypes.c_char * 48), ("alternative", ctypes.c_char * 16),
                ("method", ctypes.c_char * 64), ("estimate_name", ctypes.c_char * 48),
                ("effect_size_name", ctypes.c_char * 32), ("engine", ctypes.c_char * 16),
                ("generator", ctypes.c_char * 48), ("null_centre", ctypes.c_double),
                ("upper_tail_only", ctypes.c_int32), ("estimate_note", ctypes.c_char * 160),
                ("conf_level_requested", ctypes.c_double), ("conf_method", ctypes.c_char * 32),
                ("two_sided", ctypes.c_char * 16), ("exact_extreme", ctypes.c_double),
                ("exact_total", ctypes.c_double), ("counted", ctypes.c_int32), ("asymptotic", ctypes.c_int32),
                ("degrees_of_freedom", ctypes.c_int32), ("approximate", ctypes.c_double),
                ("ties", ctypes.c_char * 160)]

    def __repr__(self):
        # One per line, name and value, as `quibrel --limits` prints them.
        width = max(len(name) for name, _ in self._fields_)
        return "quibrel.limits\n" + "\n".join(f"  {name:<{width}}  {getattr(self, name)!r}"
                                               for name, _ in self._fields_)


Progress = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_int64, ctypes.c_int64, ctypes.c_void_p)

engine.quibrel_version.argtypes = []
engine.quibrel_version.restype = ctypes.c_char_p
engine.quibrel_limit_count.argtypes = []
engine.quibrel_limit_count.restype = ctypes.c_int32
engine.quibrel_limit_at.argtypes = [ctypes.c_int32, ctypes.POINTER(ctypes.c_char_p), c_double_p, c_int32_p,
                                  ctypes.POINTER(ctypes.c_char_p)]
engine.quibrel_limit_at.restype = ctypes.c_int32
engine.quibrel_statistic_names.argtypes = [ctypes.c_char_p]
engine.quibrel_statistic_names.restype = ctypes.c_char_p
engine.quibrel_label_scores.argtypes = [ctypes.POINTER(ctypes.c_char_p), ctypes.c_int32, c_double_p]
engine.quibrel_label_scores.restype = ctypes.c_int32
engine.quibrel_options_init.argtypes = [ctypes.POINTER(Options)]
engine.quibrel_options_init.restype = None
engine.quibrel_options_size.argtypes = []
engine.quibrel_options_size.restype = ctypes.c_size_t
engine.quibrel_result_size.argtypes = []
engine.quibrel_result_size.restype = ctypes.c_size_t
engine.quibrel_count_statistics.argtypes = [ctypes.POINTER(c_double_p), c_int64_p, ctypes.c_int32,
                                          ctypes.POINTER(Options), ctypes.c_char_p, ctypes.c_size_t]
engine.quibrel_count_statistics.restype = ctypes.c_int64
engine.quibrel_null_distribution_size.argtypes = [ctypes.POINTER(c_double_p), c_int64_p, ctypes.c_int32,
                                                ctypes.POINTER(Options), ctypes.c_int32, ctypes.c_char_p,
                                                ctypes.c_size_t]
engine.quibrel_null_distribution_size.restype = ctypes.c_int64
engine.quibrel_test.argtypes = [ctypes.POINTER(c_double_p), c_int64_p, ctypes.c_int32, ctypes.POINTER(Options),
                              c_double_p, c_int64_p, c_double_p, ctypes.c_int64, Progress, ctypes.c_void_p,
                              ctypes.POINTER(Result), ctypes.c_char_p, ctypes.c_size_t]
engine.quibrel_test.restype = ctypes.c_int
engine.quibrel_test_blocked.argtypes = [ctypes.POINTER(c_double_p), ctypes.POINTER(c_int32_p), c_int64_p,
                                      ctypes.c_int32, ctypes.POINTER(Options), c_double_p, c_int64_p, c_double_p,
                                      ctypes.c_int64, Progress, ctypes.c_void_p, ctypes.POINTER(Result),
                                      ctypes.c_char_p, ctypes.c_size_t]
engine.quibrel_test_blocked.restype = ctypes.c_int
engine.quibrel_relabelling_count.argtypes = [ctypes.c_char_p, c_int64_p, ctypes.c_int32, ctypes.c_char_p,
                                           ctypes.c_size_t]
engine.quibrel_relabelling_count.restype = ctypes.c_double
engine.quibrel_relabellings.argtypes = [ctypes.c_char_p, c_int64_p, ctypes.c_int32, ctypes.c_int64, ctypes.c_int32,
                                      ctypes.c_int64, ctypes.c_int64, c_int32_p, ctypes.c_char_p, ctypes.c_size_t]
engine.quibrel_relabellings.restype = ctypes.c_int


class ScreenOutput(ctypes.Structure):
    """Where quibrel_screen writes; the engine states no size for it, so its
    layout rests on quibrel_engine.h alone (pointers and one size_t)."""
    _fields_ = [("statistic", c_double_p), ("pvalue", c_double_p), ("pvalue_low", c_double_p),
                ("pvalue_high", c_double_p), ("extreme", c_int64_p), ("adjusted", c_double_p),
                ("group_sizes", c_int64_p), ("group_means", c_double_p), ("notes", ctypes.POINTER(ctypes.c_char)),
                ("note_size", ctypes.c_size_t)]


engine.quibrel_adjustment_name.argtypes = [ctypes.c_int32]
engine.quibrel_adjustment_name.restype = ctypes.c_char_p
engine.quibrel_screen.argtypes = [c_double_p, ctypes.c_int64, ctypes.c_int64, c_int32_p,
                                ctypes.POINTER(ctypes.c_char_p), ctypes.POINTER(Options), ctypes.c_char_p, Progress,
                                ctypes.c_void_p, ctypes.POINTER(ScreenOutput), ctypes.POINTER(Result),
                                ctypes.c_char_p, ctypes.c_size_t]
engine.quibrel_screen.restype = ctypes.c_int


def _adjustment_names(library=engine):
    """The engine's adjustments in the order of its rows: the names it
    accepts and reports, counted by asking until it has no more."""
    names = []
    while (name := library.quibrel_adjustment_name(len(names))) is not None:
        names.append(name.decode())
    return tuple(names)


ADJUSTMENTS = _adjustment_names()


def check_layout(library=engine):
    """Refuses an engine library whose structs are laid out otherwise than here:
    every field read past a mismatch would be garbage."""
    for struct, size_of in ((Options, library.quibrel_options_size), (Result, library.quibrel_result_size)):
        theirs, ours = int(size_of()), ctypes.sizeof(struct)
        if theirs != ours:
            raise ImportError(f"{ENGINE_FILE} lays out {struct.__name__.lower()} in {theirs} bytes, this package in "
                              f"{ours}: the package and the library come from different versions")


check_layout()


class Limits(collections.abc.Mapping):
    """The driver's limits and defaults, as its table lists them: by name as
    attributes (``limits.max_exact``) or keys (``limits["max_exact"]``);
    counts are ints, levels floats. ``describe(name)`` says what one means;
    printed, the whole table shows."""

    __slots__ = ("_values", "_descriptions")

    def __init__(self, rows):
        rows = list(rows)
        self._values = {name: value for name, value, _ in rows}
        self._descriptions = {name: description for name, _, description in rows}

    def __getitem__(self, name):
        return self._values[name]

    def __iter__(self):
        return iter(self._values)

    def __len__(self):
        return len(self._values)

    def __getattr__(self, name):
        if name.startswith("_"):  # our own slots, not yet set (copying)
            raise AttributeError(name)
        try:
            return self._values[name]
        except KeyError:
            raise AttributeError(f"no limit named {name!r} (the driver has {', '.join(self._values)})") from None

    def __dir__(self):
        return [*super().__dir__(), *self._values]

    def describe(self, name):
        return self._descriptions[name]

    def __repr__(self):
        width = max(map(len, self._values))
        shown = {name: str(value) for name, value in self._values.items()}
        digits = max(map(len, shown.values()))
        return "\n".join(["Quibrel limits and defaults (the test driver's):"] +
                         [f"  {name:<{width}}  {shown[name]:>{digits}}  {self._descriptions[name]}" for name in self])


def _limit_rows(library=engine):
    for index in range(library.quibrel_limit_count()):
        name, value, whole, description = ctypes.c_char_p(), ctypes.c_double(), ctypes.c_int32(), ctypes.c_char_p()
        library.quibrel_limit_at(index, ctypes.byref(name), ctypes.byref(value), ctypes.byref(whole),
                                 ctypes.byref(description))
        yield name.value.decode(), int(value.value) if whole.value else value.value, description.value.decode()


limits = Limits(_limit_rows())


def statistic_names(design, library=engine):
    """The statistics the driver's design takes, in its order (empty for an unknown design)."""
    names = library.quibrel_statistic_names(design.encode())
    return tuple(names.decode().split(", ")) if names else ()


def label_scores(labels, library=engine):
    """lbl's default scores for groups with these labels, by the driver's rule:
    the labels as numbers where every one reads as a number, else None (1 .. k)."""
    texts = (ctypes.c_char_p * len(labels))(*(str(label).encode() for label in labels))
    scores = (ctypes.c_double * len(labels))()
    return list(scores) if library.quibrel_label_scores(texts, len(labels), scores) else None
