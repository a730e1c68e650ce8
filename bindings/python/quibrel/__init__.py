"""Quibrel: exact, fast randomisation (permutation) tests.

    >>> import quibrel
    >>> r = quibrel.permutation_test([0.7, -1.6, -0.2], [1.9, 0.8, 1.1, 0.1])
    >>> r.statistic, r.pvalue, r.pvalue_ci

One sample, paired samples, two or k independent groups, and the
association of two variables (`association_test`); `permutation_test`
runs the same driver as the `quibrel` command and gives the same numbers for
the same inputs and options. `permutation_tests` tests many variables at once
under one set of relabellings, with adjusted p-values (max-T, min-P, BH,
BY). `limits` holds the driver's limits and defaults.
The library's ten routines are here too, under their own names, taking NumPy
arrays; they check their arguments so that the library is never called
outside its limits.
"""
from ._native import engine as _engine, limits
from . import statistics
from ._permutation import Group, PermutationTestResult, association_test, permutation_test
from ._screen import PermutationTestsResult, permutation_tests
from ._routines import (CopieDonnees, DisposePtr, InitRan3, Melange, MemError, MoyenneSerie, MyNewHandle,
                        NewPtrClear, Ran3, StatistiqueTest, kMaxIndex)

__all__ = ["permutation_test", "statistics", "association_test", "PermutationTestResult", "Group", "permutation_tests",
           "PermutationTestsResult", "limits", "CopieDonnees", "DisposePtr", "InitRan3", "Melange", "MemError",
           "MoyenneSerie", "MyNewHandle", "NewPtrClear", "Ran3", "StatistiqueTest", "kMaxIndex"]
__version__ = _engine.quibrel_version().decode()
