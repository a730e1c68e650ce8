"""The two-sample randomisation test, with the same defaults, p-value,
interval and null distribution as the `quibrel` command."""
import ctypes
import dataclasses
import math
from typing import Optional, Tuple

import numpy as np

from ._native import TestOptions, TestResult, c_double_p, host

_STATISTICS = {"t": 0, "diff": 1}
_ALTERNATIVES = {"two-sided": 0, "greater": 1, "less": 2}
_MAX_ENTRIES = 2001
DEFAULT_RESAMPLES = int(host.quibrel_default_resamples())
MAX_EXACT_SPLITS = int(host.quibrel_max_exact_splits())


@dataclasses.dataclass(frozen=True)
class PermutationTestResult:
    statistic: float                  # the observed statistic
    pvalue: float
    pvalue_ci: Optional[Tuple[float, float]]  # 99% Clopper-Pearson interval; None when exact
    null_distribution: np.ndarray     # resampled (or every split's) statistics
    resamples: int                    # resamples, or the number of splits when exact
    method: str                       # "monte-carlo" or "exact"
    statistic_name: str
    alternative: str
    n1: int
    n2: int
    mean1: float
    mean2: float
    stream: int
    extreme: int                      # statistics at least as extreme as the observed one


def _sample(values, name):
    try:
        array = np.ascontiguousarray(values, dtype=np.float64)
    except (TypeError, ValueError) as e:
        raise ValueError(f"{name} must be numbers: {e}") from None
    if array.ndim != 1:
        raise ValueError(f"{name} must be one-dimensional")
    if array.size == 0:
        raise ValueError(f"{name} is empty: each group needs at least one value")
    if not np.all(np.isfinite(array)):
        raise ValueError(f"{name} holds NaN or infinite values")
    return array


def permutation_test(x, y, *, statistic="t", alternative="two-sided", resamples=DEFAULT_RESAMPLES, stream=0,
                     exact=False):
    """Two-sample randomisation test of x (group 1) against y (group 2).

    statistic: "t" (Student, pooled variance) or "diff" (difference of means).
    alternative: "two-sided", "greater" (group 1 larger) or "less".
    resamples: Monte Carlo resamples; stream: the random stream (same inputs,
    same stream, same answer); exact: enumerate every split (at most 1e6).
    """
    x, y = _sample(x, "x"), _sample(y, "y")
    if statistic not in _STATISTICS:
        raise ValueError(f"unknown statistic {statistic!r}: use 't' or 'diff'")
    if alternative not in _ALTERNATIVES:
        raise ValueError(f"unknown alternative {alternative!r}: use 'two-sided', 'greater' or 'less'")
    if x.size + y.size > _MAX_ENTRIES:
        raise ValueError(f"{x.size + y.size} values in all; at most {_MAX_ENTRIES} can be tested")
    if isinstance(resamples, bool) or not isinstance(resamples, (int, np.integer)) or not 1 <= resamples <= 2 ** 31 - 1:
        raise ValueError("resamples must be an integer between 1 and 2147483647")
    if isinstance(stream, bool) or not isinstance(stream, (int, np.integer)) or not 0 <= stream <= 2 ** 31 - 1:
        raise ValueError("stream must be an integer between 0 and 2147483647")
    if statistic == "t" and x.size + y.size < 3:
        raise ValueError("the t statistic needs at least 3 values in all")
    if exact:
        total = int(host.quibrel_count_splits(x.size, y.size, MAX_EXACT_SPLITS))
        if total < 0:
            raise ValueError(f"exact: more than {MAX_EXACT_SPLITS} splits; use Monte Carlo resampling")
    else:
        total = int(resamples)
    null = np.empty(total, dtype=np.float64)
    options = TestOptions(_STATISTICS[statistic], _ALTERNATIVES[alternative], int(resamples), int(stream),
                          1 if exact else 0)
    result = TestResult()
    error = ctypes.create_string_buffer(512)
    status = host.quibrel_permutation_test(x.ctypes.data_as(c_double_p), x.size, y.ctypes.data_as(c_double_p),
                                           y.size, ctypes.byref(options), null.ctypes.data_as(c_double_p), total,
                                           ctypes.byref(result), error, len(error))
    if status == 2:
        raise MemoryError(error.value.decode())
    if status != 0:
        raise ValueError(error.value.decode())
    return PermutationTestResult(
        statistic=result.observed, pvalue=result.pvalue,
        pvalue_ci=(result.ci_low, result.ci_high) if result.has_interval else None,
        null_distribution=null[:result.evaluated], resamples=int(result.evaluated),
        method="exact" if result.exact else "monte-carlo", statistic_name=statistic, alternative=alternative,
        n1=int(x.size), n2=int(y.size), mean1=result.mean1, mean2=result.mean2, stream=int(stream),
        extreme=int(result.extreme))
