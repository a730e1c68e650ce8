"""The engine's statistics as callables, for scipy's form of the call:

    >>> quibrel.permutation_test((x, y), quibrel.statistics.t)

Each is an ordinary vectorized NumPy function (it takes `axis`, and works
with scipy.stats.permutation_test too), and `quibrel.permutation_test`
recognises it: the run is then the engine's own, at full speed, with ties
decided exactly (see quibrel_engine.h), instead of calling the function on
each relabelling. Each belongs to one permutation type; under another it is
called like any other function.
"""
import numpy as np

__all__ = ["t", "diff", "welch", "ranksum", "paired_t", "paired_mean", "pearson"]


def _engine(permutation_type, name):
    """Marks a function as the engine's statistic `name` under permutation_type."""
    def mark(function):
        function._quibrel_statistic = (permutation_type, name)
        return function
    return mark


def _midranks(values, axis):
    values = np.moveaxis(np.asarray(values, dtype=np.float64), axis, -1)
    below = (values[..., None, :] < values[..., :, None]).sum(axis=-1)
    equal = (values[..., None, :] == values[..., :, None]).sum(axis=-1)
    return below + (equal + 1) / 2


@_engine("independent", "diff")
def diff(x, y, axis=-1):
    """mean(x) - mean(y)."""
    return np.mean(x, axis=axis) - np.mean(y, axis=axis)


@_engine("independent", "t")
def t(x, y, axis=-1):
    """Student's t with the pooled variance, x against y."""
    n1, n2 = np.shape(x)[axis], np.shape(y)[axis]
    pooled = ((n1 - 1) * np.var(x, axis=axis, ddof=1) + (n2 - 1) * np.var(y, axis=axis, ddof=1)) / (n1 + n2 - 2)
    return diff(x, y, axis=axis) / np.sqrt(pooled * (1 / n1 + 1 / n2))


@_engine("independent", "welch")
def welch(x, y, axis=-1):
    """Welch's t, x against y."""
    n1, n2 = np.shape(x)[axis], np.shape(y)[axis]
    return diff(x, y, axis=axis) / np.sqrt(np.var(x, axis=axis, ddof=1) / n1 + np.var(y, axis=axis, ddof=1) / n2)


@_engine("independent", "ranksum")
def ranksum(x, y, axis=-1):
    """W, x's mid-rank sum in the pooled sample less n1 (n1 + 1) / 2 (R's
    wilcox.test statistic, scipy's Mann-Whitney U of x)."""
    x, y = np.moveaxis(np.asarray(x, dtype=np.float64), axis, -1), np.moveaxis(np.asarray(y, dtype=np.float64), axis, -1)
    n1 = x.shape[-1]
    lead = np.broadcast_shapes(x.shape[:-1], y.shape[:-1])
    ranks = _midranks(np.concatenate([np.broadcast_to(x, lead + x.shape[-1:]), np.broadcast_to(y, lead + y.shape[-1:])],
                                     axis=-1), -1)
    return ranks[..., :n1].sum(axis=-1) - n1 * (n1 + 1) / 2


@_engine("samples", "t")
def paired_t(x, y=None, axis=-1):
    """The one-sample t of x - y (or of x alone)."""
    d = np.asarray(x) if y is None else np.asarray(x) - np.asarray(y)
    n = d.shape[axis]
    return np.mean(d, axis=axis) / (np.std(d, axis=axis, ddof=1) / np.sqrt(n))


@_engine("samples", "mean")
def paired_mean(x, y=None, axis=-1):
    """mean(x - y) (or of x alone)."""
    d = np.asarray(x) if y is None else np.asarray(x) - np.asarray(y)
    return np.mean(d, axis=axis)


@_engine("pairings", "pearson")
def pearson(x, y, axis=-1):
    """Pearson's r of x and y, matched by position."""
    x, y = np.moveaxis(np.asarray(x, dtype=np.float64), axis, -1), np.moveaxis(np.asarray(y, dtype=np.float64), axis, -1)
    xc, yc = x - x.mean(axis=-1, keepdims=True), y - y.mean(axis=-1, keepdims=True)
    return (xc * yc).sum(axis=-1) / np.sqrt((xc * xc).sum(axis=-1) * (yc * yc).sum(axis=-1))
