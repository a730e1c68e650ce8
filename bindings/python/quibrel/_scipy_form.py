"""scipy's form of permutation_test: permutation_test(data, statistic, ...)
with a callable statistic. The engine draws or enumerates the relabellings
(quibrel_relabellings); the statistic is evaluated here, batch by batch, and
the p-value formed as scipy forms it."""
import ctypes
import inspect
import math

import numpy as np

from . import _native
from ._native import c_int32_p, c_integer
from ._native import engine as _engine

_ERROR_SIZE = 512
# Rows of relabellings asked of the engine at once when batch is None: about
# 2^22 integers, so that memory stays bounded whatever n_resamples is.
_BATCH_ELEMENTS = 1 << 22
# scipy's tolerance: null statistics within this (relative, at least
# absolute) of the observed one count as equal to it.
_EPS = 1e-14


def stream_of(rng, random_state):
    """The engine's stream for scipy's rng / random_state: an integer is the
    stream itself; a NumPy Generator or RandomState gives one draw from it
    (the same seed, the same stream); None is stream 0."""
    if rng is not None and random_state is not None:
        raise ValueError("rng and random_state name the same option: give one of them")
    source = rng if rng is not None else random_state
    if source is None:
        return 0
    top = _native.limits.max_stream
    if isinstance(source, np.random.Generator):
        return int(source.integers(0, top, endpoint=True))
    if isinstance(source, np.random.RandomState):
        return int(source.randint(0, top + 1, dtype=np.int64))
    try:
        return c_integer(source, "rng" if rng is not None else "random_state", ctypes.c_int64)
    except TypeError as e:
        raise TypeError(f"{e}: an integer stream, a numpy Generator or a RandomState") from None


def resamples_of(n_resamples):
    """np.inf, or a whole number (a whole float too)."""
    if isinstance(n_resamples, (float, np.floating)):
        if math.isinf(n_resamples) and n_resamples > 0:
            return math.inf
        if not (math.isfinite(n_resamples) and float(n_resamples).is_integer()):
            raise ValueError(f"n_resamples must be a whole number or np.inf, not {n_resamples!r}")
        return int(n_resamples)
    return c_integer(n_resamples, "n_resamples", ctypes.c_int64)


def _vectorized(statistic, vectorized):
    if vectorized not in (True, False, None):
        raise ValueError(f"vectorized must be True, False or None, not {vectorized!r}")
    if vectorized is None:  # as scipy: an `axis` parameter says so
        try:
            return "axis" in inspect.signature(statistic).parameters
        except (TypeError, ValueError):
            return False
    return vectorized


def _one_at_a_time(statistic):
    """statistic(*samples) of 1-D samples, applied to each slice along the
    last axis of batched samples."""
    def batched(*samples, axis=-1):
        shape = np.broadcast_shapes(*(s.shape[:-1] for s in samples))
        full = [np.broadcast_to(s, shape + s.shape[-1:]) for s in samples]
        out = np.empty(shape)
        for index in np.ndindex(shape):
            out[index] = statistic(*(s[index] for s in full))
        return out
    return batched


def _samples(data, axis):
    """The samples with the observations' axis last, their other axes
    broadcast against each other (as scipy does)."""
    arrays = [np.atleast_1d(np.asarray(sample)) for sample in data]
    for j, a in enumerate(arrays):
        if not -a.ndim <= axis < a.ndim:
            raise ValueError(f"axis {axis} is out of range for sample {j + 1} of {a.ndim} dimension(s)")
    arrays = [np.moveaxis(a, axis, -1) for a in arrays]
    try:
        lead = np.broadcast_shapes(*(a.shape[:-1] for a in arrays))
    except ValueError:
        raise ValueError("the samples' shapes must broadcast against each other except along axis") from None
    return [np.broadcast_to(a, lead + a.shape[-1:]) for a in arrays]


def _check(status, error):
    if status == _native.QUIBREL_ENOMEM:
        raise MemoryError(error.value.decode("utf-8", "replace"))
    if status != _native.QUIBREL_OK:
        raise ValueError(error.value.decode("utf-8", "replace"))


class Relabellings:
    """The engine's relabellings of one kind and design, in batches."""

    def __init__(self, kind, sizes):
        self.kind = kind.encode() if isinstance(kind, str) else kind
        self.k = len(sizes)
        self.sizes = (ctypes.c_int64 * self.k)(*sizes)
        self.width = int(sum(sizes))
        self.error = ctypes.create_string_buffer(_ERROR_SIZE)

    def count(self):
        total = _engine.quibrel_relabelling_count(self.kind, self.sizes, self.k, self.error, _ERROR_SIZE)
        if total < 0:
            raise ValueError(self.error.value.decode("utf-8", "replace"))
        return total

    def rows(self, stream, exact, first, count):
        out = np.empty((max(count, 0), self.width), dtype=np.int32)
        _check(_engine.quibrel_relabellings(self.kind, self.sizes, self.k, stream, 1 if exact else 0, first, count,
                                            out.ctypes.data_as(c_int32_p), self.error, _ERROR_SIZE), self.error)
        return out


def _batch_of(kind, samples, rows):
    """The samples under each relabelling of rows: a list, one array a
    sample, relabellings along the first axis, observations along the last."""
    if kind == "independent":
        pooled = np.concatenate(samples, axis=-1)
        moved = np.moveaxis(pooled[..., rows], -2, 0)
        return np.split(moved, np.cumsum([s.shape[-1] for s in samples])[:-1], axis=-1)
    n = samples[0].shape[-1]
    k = len(samples)
    if kind == "samples":
        # rows[r, m k + s]: the sample whose m-th value sample s receives.
        stacked = np.stack(samples, axis=-1)  # (..., n, k)
        lead = stacked.ndim - 2
        index = rows.reshape((rows.shape[0],) + (1,) * lead + (n, k))
        taken = np.take_along_axis(stacked[None], index, axis=-1)  # (R, ..., n, k)
        return [taken[..., s] for s in range(k)]
    # pairings: rows[r, s n + i], the position sample s's i-th value comes from.
    return [np.moveaxis(samples[s][..., rows[:, s * n:(s + 1) * n]], -2, 0) for s in range(k)]


def permutation_test(data, statistic, *, permutation_type, vectorized, n_resamples, batch, alternative, axis,
                     stream):
    """scipy's permutation_test on the engine's relabellings: the observed
    statistic, the p-value by scipy's conventions, the null distribution, and
    whether every relabelling was enumerated."""
    from ._permutation import PermutationTestResult  # the result type both forms return

    if not isinstance(data, (tuple, list)):
        raise TypeError(f"data must be a tuple or list of samples, not {type(data).__name__}")
    axis = c_integer(axis, "axis", ctypes.c_int64)
    samples = _samples(data, axis)
    kind = permutation_type
    if not isinstance(kind, str):
        raise TypeError(f"permutation_type must be a string, not {type(kind).__name__}")
    one_sample = kind == "samples" and len(samples) == 1
    if one_sample:  # as scipy: one sample's values are exchanged with their negatives (signs flipped)
        samples = [samples[0], -samples[0]]
    vectorized = _vectorized(statistic, vectorized)
    evaluate = statistic if vectorized else _one_at_a_time(statistic)
    call = (lambda *s, axis: evaluate(s[0], axis=axis)) if one_sample else evaluate

    relabellings = Relabellings(kind, [s.shape[-1] for s in samples])
    total = relabellings.count()
    resamples = resamples_of(n_resamples)
    exact = resamples >= total
    count = int(total) if exact else resamples
    if batch is not None:
        batch = c_integer(batch, "batch", ctypes.c_int64)
        if batch < 1:
            raise ValueError(f"batch must be a positive whole number or None, not {batch}")
    else:
        batch = max(1, _BATCH_ELEMENTS // max(relabellings.width, 1))
    observed = np.asarray(call(*samples, axis=-1))[()]
    parts = []
    for first in range(0, max(count, 1), batch):  # once at least: the engine judges count
        try:
            rows = relabellings.rows(stream, exact, first, min(batch, count - first))
        except ValueError as e:
            if not exact:
                raise
            what = "np.inf" if resamples == math.inf else f"{resamples} (at least the {total:.6g} there are)"
            raise ValueError(f"n_resamples={what} asks for every relabelling, but {e}; give a smaller finite "
                             "n_resamples for a Monte Carlo test") from None
        parts.append(np.asarray(call(*_batch_of(kind, samples, rows), axis=-1)))
    null = np.concatenate(parts, axis=0) if parts else np.empty(0)

    adjustment = 0 if exact else 1
    gamma = np.maximum(_EPS, np.abs(_EPS * observed))
    tails = {"less": lambda: null <= observed + gamma, "greater": lambda: null >= observed - gamma}
    if alternative == "two-sided":
        p = np.minimum(*((tails[side]().sum(axis=0) + adjustment) / (count + adjustment) for side in tails)) * 2
    elif alternative in tails:
        p = (tails[alternative]().sum(axis=0) + adjustment) / (count + adjustment)
    else:
        raise ValueError(f"alternative must be 'two-sided', 'greater' or 'less' with a callable statistic, "
                         f"not {alternative!r}")
    p = np.clip(p, 0, 1)[()]
    name = getattr(statistic, "__name__", type(statistic).__name__)
    return PermutationTestResult(
        statistic=observed, pvalue=p, null_distribution=null, design=kind, statistic_name=name,
        statistic_label=name, alternative=alternative, method="exact" if exact else "monte-carlo",
        description=(f"every one of {count} relabellings enumerated" if exact
                     else f"{count} relabellings drawn, stream {stream}") + f", {name} evaluated in Python",
        exact=exact, evaluated=count, resamples=None if exact else count, stream=stream, two_sided="doubled")
