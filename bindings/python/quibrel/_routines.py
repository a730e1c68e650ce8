"""The library's ten routines, thin and typed. Arrays travel as NumPy
buffers (no copy when they are already contiguous doubles or 32-bit
integers); every index the library would read is checked first, so a bad
argument is a Python exception, never a stray memory access."""
import ctypes
import weakref

import numpy as np

from ._native import c_double_p, c_int32_p, c_integer, core, limits

# The library's largest index, as the driver states it (the one place that
# knows the library engine's limit): series of kMaxIndex + 1 entries at most.
kMaxIndex = int(limits.library_max_values) - 1
_ENTRIES = kMaxIndex + 1


def _int32(value, name):
    return c_integer(value, name, ctypes.c_int32)


def _array(values, name, dtype, writable):
    """A contiguous 1-D array of dtype over the caller's data: the same object
    when it already is one. Arrays the library writes must already be one."""
    kind = np.dtype(dtype).name
    if writable:
        if not (isinstance(values, np.ndarray) and values.dtype == dtype and values.flags.c_contiguous
                and values.flags.writeable):
            raise TypeError(f"{name} must be a writable, contiguous {kind} NumPy array")
        return values
    if dtype == np.int32:
        raw = np.asarray(values)
        if raw.size and not np.issubdtype(raw.dtype, np.integer):
            raise TypeError(f"{name} must hold integers")
        bounds = np.iinfo(np.int32)
        if raw.size and (raw.min() < bounds.min or raw.max() > bounds.max):
            raise ValueError(f"{name} entries must fit in 32 bits")
        values = raw
    array = np.ascontiguousarray(values, dtype=dtype)
    if array.ndim != 1:
        raise ValueError(f"{name} must be one-dimensional")
    return array


def _doubles(values, name, writable=False):
    return _array(values, name, np.float64, writable)


def _indexes(values, name, writable=False):
    return _array(values, name, np.int32, writable)


def _ptr(array, kind):
    return array.ctypes.data_as(kind) if array is not None else None


def _check_stretch(length, first, count, what):
    if count >= 1 and (first < 0 or first + count > min(length, _ENTRIES)):
        raise ValueError(f"positions {first}..{first + count - 1} lie outside the {what} "
                         f"({length} entries, at most {_ENTRIES})")


def _check_entries(permutation, first, count, data_length):
    if count >= 1:
        used = permutation[first:first + count]
        limit = min(data_length, _ENTRIES)
        if used.min() < 0 or used.max() >= limit:
            raise ValueError(f"permutation entries must index the series (0..{limit - 1})")


def MoyenneSerie(donnees, permutation=None, nombre=None, debut=0):
    """Mean of `nombre` entries from position `debut`, read directly or through
    `permutation`. `nombre` defaults to the rest of the array."""
    data = _doubles(donnees, "donnees")
    perm = None if permutation is None else _indexes(permutation, "permutation")
    debut = _int32(debut, "debut")
    stretch = len(perm) if perm is not None else len(data)
    nombre = _int32(stretch - debut if nombre is None else nombre, "nombre")
    _check_stretch(stretch, debut, nombre, "permutation" if perm is not None else "series")
    if perm is not None:
        _check_entries(perm, debut, nombre, len(data))
    return core.MoyenneSerie(_ptr(data, c_double_p), _ptr(perm, c_int32_p), nombre, debut)


def StatistiqueTest(donnees1, donnees2=None, permutation=None, n1=None, n2=None, testT=True):
    """Difference of means (testT false) or pooled-variance Student t (true).
    Two-series mode when donnees2 is given; otherwise pooled mode, the groups
    read through permutation (or the first n1 entries and the n2 after)."""
    d1 = _doubles(donnees1, "donnees1")
    d2 = None if donnees2 is None else _doubles(donnees2, "donnees2")
    perm = None if permutation is None else _indexes(permutation, "permutation")
    if d2 is not None:
        n1 = _int32(len(d1) if n1 is None else n1, "n1")
        n2 = _int32(len(d2) if n2 is None else n2, "n2")
        if n1 < 0 or n2 < 0:
            raise ValueError("group sizes must not be negative")
        _check_stretch(len(d1), 0, n1, "first series")
        _check_stretch(len(d2), 0, n2, "second series")
    else:
        if n1 is None or n2 is None:
            raise ValueError("pooled mode needs n1 and n2")
        n1, n2 = _int32(n1, "n1"), _int32(n2, "n2")
        if n1 < 0 or n2 < 0:
            raise ValueError("group sizes must not be negative")
        if perm is None:
            _check_stretch(len(d1), 0, n1 + n2, "pooled series")
        else:
            _check_stretch(len(perm), 0, n1 + n2, "permutation")
            _check_entries(perm, 0, n1 + n2, len(d1))
    slot = int(testT) & 0xFFFFFFFF
    slot = slot - 2 ** 32 if slot >= 2 ** 31 else slot
    return core.StatistiqueTest(_ptr(d1, c_double_p), _ptr(d2, c_double_p), _ptr(perm, c_int32_p), n1, n2, slot)


def InitRan3(count):
    """Restarts the shared generator on the stream chosen by `count`."""
    core.InitRan3(_int32(count, "count"))


def Ran3(seed):
    """Next deviate of the shared generator. `seed` is the caller's seed
    variable: a ctypes.c_int32 or a one-element int32 array, updated in place."""
    if isinstance(seed, ctypes.c_int32):
        return core.Ran3(ctypes.byref(seed))
    if isinstance(seed, np.ndarray) and seed.dtype == np.int32 and seed.shape == (1,) and seed.flags.writeable:
        return core.Ran3(seed.ctypes.data_as(c_int32_p))
    raise TypeError("seed must be a ctypes.c_int32 or a writable one-element int32 array")


def Melange(cles, permutation, n1, n2):
    """Shuffles `permutation` in place with fresh keys left sorted in `cles`;
    both must be writable contiguous arrays (float64, int32) of n1 + n2 or more."""
    keys = _doubles(cles, "cles", writable=True)
    perm = _indexes(permutation, "permutation", writable=True)
    n1, n2 = _int32(n1, "n1"), _int32(n2, "n2")
    if n1 < 0 or n2 < 0:
        raise ValueError("group sizes must not be negative")
    n = n1 + n2
    if n > _ENTRIES or n > len(keys) or n > len(perm):
        raise ValueError(f"n1 + n2 = {n} exceeds the arrays or the limit of {_ENTRIES}")
    if n == 0:
        return
    key_ptr = keys.ctypes.data_as(c_double_p)
    perm_ptr = perm.ctypes.data_as(c_int32_p)
    core.Melange(ctypes.byref(key_ptr), ctypes.byref(perm_ptr), n1, n2)


def CopieDonnees(donnees1, donnees2):
    """The pooled series: a new library block holding both samples, returned
    as a float64 array over that block; the block is released with the array."""
    x, y = _doubles(donnees1, "donnees1"), _doubles(donnees2, "donnees2")
    n1, n2 = len(x), len(y)
    if n1 + n2 > _ENTRIES:
        raise ValueError(f"{n1 + n2} values in all; at most {_ENTRIES}")
    block = core.CopieDonnees(_ptr(x, c_double_p), _ptr(y, c_double_p), n1, n2)
    if not block:
        raise MemoryError("CopieDonnees: no memory")
    if n1 + n2 == 0:
        core.DisposePtr(block)
        return np.empty(0)
    holder = (ctypes.c_double * (n1 + n2)).from_address(block)
    weakref.finalize(holder, core.DisposePtr, block)
    return np.frombuffer(holder, dtype=np.float64)


def NewPtrClear(size):
    """Address of a new zero-filled block of `size` bytes, or None."""
    return core.NewPtrClear(_int32(size, "size"))


def DisposePtr(ptr):
    """Releases a block from NewPtrClear (an address, or None)."""
    core.DisposePtr(ptr)


def MemError():
    """Low 16 bits of the thread's last system error code."""
    return core.MemError()


def MyNewHandle(size):
    """Always None: the library makes no handles."""
    return core.MyNewHandle(_int32(size, "size"))
